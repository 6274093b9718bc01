"""Whether a native call of run looks the attribute up, or the run cache spares it.

For a task whose own dict holds the module's run, which the lookup finds there: for one
native call, that run is an override returning SWAPPED, stored and put back without a new
version tag of the dict, so that only a lookup finds it.
"""

import _wick_consumer as consumer
import _wick_hooks as hooks

SWAPPED = 99  # never a product of the tasks that the tests probe


def looks_up(task):
    namespace = vars(task)
    own = namespace["run"]
    hooks.store_unversioned(namespace, "run", lambda: SWAPPED)
    try:
        result = consumer.run(task, 0)
    finally:
        hooks.store_unversioned(namespace, "run", own)
    assert result in (SWAPPED, consumer.run(task, 1))
    return result == SWAPPED
