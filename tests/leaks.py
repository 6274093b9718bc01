"""Growth per call of the reference and block totals (debug interpreter only).

A round of calls shows the calls' own growth plus whatever else the round meets: the
interpreter settling some internal table, the measurement's own objects. That rest does
not depend on the round's length (up to about a hundred blocks, in a round of either
length, in either direction), so it cancels in the difference of a short and a long round;
what is left, divided by the calls the long round makes beyond the short one, is the
growth per call. A leak of one reference or one block per call shows as 1 in every pair.
"""

import gc
import sys

# Growth per call below which a pair passes. A constant of a hundred blocks spread over the
# leak sweep's 900 extra calls is about a tenth of a block per call.
PER_CALL = 0.25
PAIRS = 4


# 3.13 keeps references in caches of its own (its type attribute cache among them) that a
# collection leaves alone and that an allocation failure can leave filled differently:
# they are emptied before the totals are read.
_clear_caches = sys._clear_internal_caches if sys.version_info >= (3, 13) else None


def totals():
    gc.collect()
    if _clear_caches is not None:
        _clear_caches()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def _round(fn, n):
    before = totals()
    for _ in range(n):
        fn()
    after = totals()
    return after[0] - before[0], after[1] - before[1]


def within(growth):
    """A pair passes when references neither grow nor shrink by PER_CALL per call (a
    reference lost per call frees its object early, sooner or later) and blocks do not
    grow by it."""
    refs, blocks = growth
    return abs(refs) < PER_CALL and blocks < PER_CALL


def measure(fn, short, long):
    """Returns the (references, blocks) growth per call of each pair of rounds tried; a
    pair within PER_CALL on both ends the measure, so the last pair is the least."""
    seen = []
    for _ in range(PAIRS):
        first = _round(fn, short)
        second = _round(fn, long)
        growth = tuple((b - a) / (long - short) for a, b in zip(first, second))
        seen.append(growth)
        if within(growth):
            break
    return seen


def describe(seen):
    return ", ".join(f"({refs:.2f}, {blocks:.2f})" for refs, blocks in seen)
