"""The function-object type shared through "_wick_3_0_10" by modules of one runtime version."""

import json

import pytest

from fresh import check_fresh

SHARED_USE = """
import importlib, json, sys
for name in sys.argv[1:]:
    importlib.import_module(name)
import brindlewax, _wick_second as second

registered = sys.modules["_wick_3_0_10"].wick_function_or_method
own = brindlewax.MyTask.run
made = second.make("fast", second.EXTENSION_METHOD, qualname="Elsewhere.fast")
task = brindlewax.MyTask(1)
echo = made(task, 2, k=3)
try:
    own()
    refusal = None
except TypeError as error:
    refusal = str(error)
print(json.dumps({
    "same_type": type(own) is type(made) is registered,
    "second_registered": registered is second.own_type(),
    # Each module's functions work through the slots of whichever type was registered.
    "reprs": [repr(own).split(" at ")[0], repr(made).split(" at ")[0]],
    "names": [own.__qualname__, own.__module__, made.__qualname__, made.__module__],
    "bound": task.run.__self__ is task and made.__get__(task).__self__ is task,
    "echo": [echo[1] is task, list(echo[3]), list(echo[4]), list(echo[5])],
    "refusal": refusal,
}))
"""


@pytest.mark.parametrize("order, second_registered", [
    (("brindlewax", "_wick_second"), False),
    (("_wick_second", "brindlewax"), True),
], ids=["brindlewax-first", "second-first"])
def test_first_import_registers_the_type(order, second_registered):
    outcome = json.loads(check_fresh(SHARED_USE, *order))
    assert outcome == {
        "same_type": True,
        "second_registered": second_registered,
        "reprs": ["<wickfunction MyTask.run", "<wickfunction Elsewhere.fast"],
        "names": ["MyTask.run", "brindlewax", "Elsewhere.fast", "_wick_second"],
        "bound": True,
        "echo": [True, [2], ["k"], [3]],
        "refusal": "run() needs an argument",
    }


PRE_REGISTERED = """
import json, sys, traceback, types
registry = types.ModuleType("_wick_3_0_10")
registry.wick_function_or_method = eval(sys.argv[1])
sys.modules["_wick_3_0_10"] = registry
try:
    import brindlewax
    failure = None
except BaseException as error:
    failure = [type(error).__name__, str(error),
               [(frame.filename, frame.name) for frame in traceback.extract_tb(error.__traceback__)]]
# A later import with a sound registry runs execution again and registers its own type.
del registry.wick_function_or_method
import brindlewax
print(json.dumps({
    "failure": failure,
    "retry": type(brindlewax.MyTask.run) is registry.wick_function_or_method,
}))
"""


@pytest.mark.parametrize("registered, message", [
    ("5", "Shared Wick type wick_function_or_method is not a type object"),
    ("types.SimpleNamespace()", "Shared Wick type wick_function_or_method is not a type object"),
    ("type('wick_function_or_method', (), {})",
     "Shared Wick type wick_function_or_method has the wrong size, try recompiling"),
    ("int", "Shared Wick type wick_function_or_method has the wrong size, try recompiling"),
    # The size of a function object (192 bytes) made of slots, which the collector would
    # then traverse as such.
    ("type('wick_function_or_method', (), {'__slots__': tuple(f's{i}' for i in range(22))})",
     "Shared Wick type wick_function_or_method has the wrong size, try recompiling"),
], ids=["int-instance", "namespace", "python-class", "int-type", "python-class-same-size"])
def test_foreign_registered_object_fails_import(registered, message):
    outcome = json.loads(check_fresh(PRE_REGISTERED, registered))
    kind, text, frames = outcome["failure"]
    assert (kind, text) == ("TypeError", message)
    module_frames = [frame for frame in frames
                     if frame[0] in ("src/brindlewax", "<stringsource>")
                     or "brindlewax" in frame[1]]
    assert module_frames == []
    assert outcome["retry"] is True
