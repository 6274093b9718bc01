"""Python code that runs part-way through an operation: no crash, and the sound outcome.

Each scene runs in a fresh interpreter, so that a crash is reported as one (a signal
exit) instead of ending the suite, and the classes it frees leave nothing behind.
"""

import json
import sys

import pytest

from fresh import check_fresh

# The reduction's lookup of its module global consults builtins.__getattr__ once the
# global is gone; the hook moves the instance to another class and lets the old one be
# collected before the reduction is put together.
REDUCTION_AFTER_CLASS_CHANGE = """
import builtins, gc, json, sys, weakref
import brindlewax
from brindlewax import MyTask

slots = {"__slots__": ("a",)} if sys.argv[1] == "slots" else {}
A = type("A", (MyTask,), dict(slots))
B = type("B", (MyTask,), dict(slots))
t = A(3)
if not slots:
    t.x = 1
old = weakref.ref(A)
unpickle = vars(brindlewax).pop("__wick_unpickle_MyTask")

def hook(name):
    global A
    t.__class__ = B
    del A
    gc.collect()
    return unpickle

builtins.__getattr__ = hook
r = t.__reduce__()
del builtins.__getattr__
print(json.dumps({"names_b": r[1][0] is B, "old_freed": old() is None,
                  "function": r[0] is unpickle, "rest": repr((r[1][1:], r[2:]))}))
"""


@pytest.mark.parametrize("shape, rest", [
    ("slots", "((61270791, (3,)), ())"),
    ("dict", "((61270791, None), ((3, {'x': 1}),))"),
], ids=["slots", "dict"])
def test_reduction_names_the_class_the_instance_has_when_it_is_built(shape, rest):
    outcome = json.loads(check_fresh(REDUCTION_AFTER_CLASS_CHANGE, shape))
    assert outcome == {"names_b": True, "old_freed": True, "function": True, "rest": rest}


# The native entry's lookup of run goes through a __getattribute__ that moves the
# instance to another class, frees the old one and hands back the module's own run.
NATIVE_RUN_AFTER_CLASS_CHANGE = """
import gc, json, weakref
import _wick_consumer as consumer
import brindlewax
from brindlewax import MyTask

own = vars(MyTask)["run"]

class B(MyTask):
    pass

class A(MyTask):
    def __getattribute__(self, name):
        if name == "run":
            global A
            object.__setattr__(self, "__class__", B)
            del A
            gc.collect()
            return own
        return object.__getattribute__(self, name)

old = weakref.ref(A)
task = A(4)
first = consumer.run(task, 0)
gc.collect()
# Nothing was recorded for the freed class: an override added to B is found at once.
B.run = lambda self: 77
print(json.dumps({"first": first, "old_freed": old() is None, "moved": type(task) is B,
                  "after": consumer.run(task, 0)}))
"""


def test_native_run_survives_a_class_change_in_its_lookup():
    outcome = json.loads(check_fresh(NATIVE_RUN_AFTER_CLASS_CHANGE))
    assert outcome == {"first": 8, "old_freed": True, "moved": True, "after": 77}


# A finaliser of the cycle makes a weak reference to the function object after the
# collector has cleared the cycle's weak references; a callback run while the cycle is
# cleared then reaches the function object the collector has already cleared.
CLEARED_FUNCTION = """
import gc, json, pickle
import weakref
import _wick_second as second
import brindlewax

reached = []
keep = []

def build():
    function = second.make("fast", second.EXTENSION_METHOD, qualname="Elsewhere.fast")

    class Finaliser:
        def __del__(self):
            again = weakref.ref(self.function)
            keep.append(again)
            keep.append(weakref.ref(self, lambda _: reached.append(again())))

    holder = Finaliser()
    holder.function = function
    function.holder = holder

build()
gc.collect()
f = reached[0]
outcome = {}
for label, read in [
    ("repr", lambda: repr(f).split(" at ")[0]),
    ("qualname", lambda: f.__qualname__),
    ("name", lambda: f.__name__),
    ("reduce", lambda: f.__reduce__()),
    ("globals", lambda: f.__globals__),
    ("module", lambda: f.__module__),
    ("defaults", lambda: f.__defaults__),
    ("method-repr", lambda: repr(f.__get__(1)).split(" of ")[0]),
    ("pickle", lambda: pickle.dumps(f)),
    ("call", lambda: list(f(brindlewax.MyTask(1), 2)[3])),
]:
    try:
        outcome[label] = read()
    except Exception as error:
        outcome[label] = type(error).__name__
print(json.dumps(outcome))
"""


# 3.14 on, the collector also clears the weak references that finalisers made to the
# cycle, without calling them back: no Python code reaches an object it has cleared.
@pytest.mark.skipif(sys.version_info >= (3, 14),
                    reason="3.14 clears a finaliser's weak references to the cycle unheard")
def test_function_object_reached_after_the_collector_cleared_it():
    outcome = json.loads(check_fresh(CLEARED_FUNCTION))
    assert outcome == {
        "repr": "<wickfunction ", "qualname": "", "name": "fast", "reduce": "",
        "globals": None, "module": None, "defaults": None,
        "method-repr": "<bound method ", "pickle": "PicklingError", "call": [2],
    }


# Making a function object's __dict__ starts a collection (threshold 1), whose finaliser
# sets __dict__ first: what the finaliser stored stays, and nothing is lost.
DICT_SET_BY_A_FINALISER = """
import gc, json, sys
import _wick_second as second

function = second.make("fast", second.EXTENSION_METHOD, qualname="Elsewhere.fast")
mine = {"mine": 1}
armed = [True]

class Finaliser:
    def __init__(self):
        self.cycle = self

    def __del__(self):
        if armed:
            armed.pop()
            function.__dict__ = mine

gc.collect()
gc.disable()
Finaliser()
gc.set_threshold(1)
gc.enable()
read = function.__dict__
print(json.dumps({"read": read is mine, "stored": function.__dict__ is mine,
                  "references": sys.getrefcount(mine)}))
"""


# 3.13 runs the collector only where the evaluation loop checks for pending work, never
# inside an allocation: no finaliser can run while the dict is made.
@pytest.mark.skipif(sys.version_info >= (3, 13),
                    reason="3.13 runs no collection inside an allocation")
def test_lazily_made_dict_keeps_what_a_finaliser_stored():
    outcome = json.loads(check_fresh(DICT_SET_BY_A_FINALISER))
    # mine is held by the global, the function, `read` and getrefcount's argument.
    assert outcome == {"read": True, "stored": True, "references": 4}


# A PickleError whose construction hands back a non-exception: the refusal's message
# shows the repr of the class first, and that repr moves the instance to another class
# and frees the one the message is about to name.
REFUSAL_MESSAGE_AFTER_CLASS_CHANGE = """
import gc, json, pickle, weakref
import brindlewax

unpickle = vars(brindlewax)["__wick_unpickle_MyTask"]

class X:
    pass

class Y:
    pass

made = []

class Meta(type):
    def __repr__(cls):
        global X
        if made:
            made[0].__class__ = Y
            X = None
            gc.collect()
        return "Kind"

class Kind(Exception, metaclass=Meta):
    def __new__(cls, *args):
        made.append(X())
        return made[-1]

pickle.PickleError = Kind
old = weakref.ref(X)
try:
    unpickle(brindlewax.MyTask, 255, None)
except TypeError as error:
    message = str(error)
gc.collect()
print(json.dumps({"message": message, "old_freed": old() is None}))
"""


def test_refusal_message_names_the_class_it_held():
    outcome = json.loads(check_fresh(REFUSAL_MESSAGE_AFTER_CLASS_CHANGE))
    assert outcome == {
        "message": "calling Kind should have returned an instance of BaseException, "
                   "not <class '__main__.X'>",
        "old_freed": True,
    }


# The call slot with 24 keywords from a mapping: as the mapping hands out its last value,
# it finds the interpreter's keyword dict and leaves garbage whose finaliser, run by the
# next allocation (the names tuple's), takes a keyword from that dict or adds one.
KEYWORD_DICT_CHANGES_SIZE = """
import gc, sys
from brindlewax import MyTask

f = vars(MyTask)["__setstate_wick__"]
change = sys.argv[1]
names = [f"k{i}" for i in range(24)]
values = [[name] for name in names]  # containers: the dict holding them is tracked
threshold = gc.get_threshold()
target = []

class Finaliser:
    armed = False

    def __init__(self):
        self.cycle = self

    def __del__(self):
        if Finaliser.armed:
            Finaliser.armed = False
            gc.set_threshold(*threshold)
            if change == "pop":
                target[0].pop("k0")
            else:
                target[0]["added"] = 1

class Source:
    def keys(self):
        return names

    def __getitem__(self, key):
        if key == names[-1]:
            target.append(next(d for d in gc.get_referrers(values[0])
                               if type(d) is dict and "k0" in d))
            Finaliser()
            Finaliser.armed = True
            gc.set_threshold(1)
        return values[names.index(key)]

try:
    type(f).__call__(f, MyTask(3), **Source())
except Exception as error:
    print(type(error).__name__, error)
print(len(target), Finaliser.armed)
"""


# 3.13 on runs the collector only where the evaluation loop checks for pending work, never
# inside an allocation: there the finaliser runs after the call, which binds the dict as
# it was (the keywords are refused, and the state is missing).
CALL_WITH_THE_DICT_CHANGED = {
    (3, 11): "RuntimeError dictionary changed size during iteration",
    (3, 13): "TypeError __setstate_wick__() takes exactly 1 positional argument (0 given)",
    (3, 14): "TypeError __setstate_wick__() takes exactly 1 positional argument (0 given)",
    (3, 15): "TypeError __setstate_wick__() takes exactly 1 positional argument (0 given)",
}[sys.version_info[:2]]


@pytest.mark.parametrize("change", ["pop", "add"])
def test_keyword_dict_that_changes_size_while_the_names_are_made(change):
    assert check_fresh(KEYWORD_DICT_CHANGES_SIZE, change) == (
        f"{CALL_WITH_THE_DICT_CHANGED}\n1 False\n")


# A finaliser run by the frame's own allocation rebinds the module's __builtins__ to a
# new dict each time, so that the dict the frame looked up loses its last reference.
BUILTINS_REBOUND_WHILE_THE_FRAME_IS_MADE = """
import builtins, gc, json
import brindlewax
from brindlewax import MyTask

namespace = vars(brindlewax)
rebound = [0]

class Finaliser:
    live = True

    def __init__(self):
        self.cycle = self

    def __del__(self):
        if Finaliser.live and rebound[0] < 50:
            rebound[0] += 1
            namespace["__builtins__"] = dict(vars(builtins))
            Finaliser()

for _ in range(3):  # the record's code object is cached from here on
    try:
        MyTask()
    except TypeError:
        pass
namespace["__builtins__"] = dict(vars(builtins))
threshold = gc.get_threshold()
Finaliser()
gc.set_threshold(1)
try:
    MyTask()
except TypeError as error:
    failure = error
finally:
    Finaliser.live = False
    gc.set_threshold(*threshold)
    namespace["__builtins__"] = builtins
junk = [dict(a=i) for i in range(1000)]  # reuses what a freed dict left
gc.collect()
tb = failure.__traceback__
while tb.tb_next is not None:
    tb = tb.tb_next
named = tb.tb_frame.f_builtins
print(json.dumps({"function": tb.tb_frame.f_code.co_name, "rebound": rebound[0] > 1,
                  "live": type(named) is dict and named.get("len") is len}))
"""


# Whether the finaliser runs inside the frame's allocation, again and again (3.11), or
# only once the call is over (3.13 on, see above).
REBOUND_WHILE_THE_FRAME_IS_MADE = {(3, 11): True, (3, 13): False, (3, 14): False,
                                   (3, 15): False}[sys.version_info[:2]]


def test_record_keeps_the_builtins_its_frame_names():
    outcome = json.loads(check_fresh(BUILTINS_REBOUND_WHILE_THE_FRAME_IS_MADE))
    assert outcome == {"function": "brindlewax.MyTask.__init__",
                       "rebound": REBOUND_WHILE_THE_FRAME_IS_MADE, "live": True}


# A first execution fails once MyTask is ready (a key of the module's dict hashes like
# "MyTask" and raises when compared); the import is retried with a new module. Releasing
# the first execution's globals, or the runtime module that it held, runs a finaliser
# that fails in the module: its record must read the live globals and switch.
RE_EXECUTION_RELEASES_THE_FAILED_ONE = """
import _imp, gc, importlib.util, json, sys

released = sys.argv[1]
spec = importlib.util.find_spec("brindlewax")
records = []
modules = []

class Fails:
    def __del__(self):
        task_type = next(c for c in object.__subclasses__()
                         if c.__module__ == "brindlewax" and c.__name__ == "MyTask")
        try:
            task_type()
        except TypeError as error:
            tb = error.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            records.append({"function": tb.tb_frame.f_code.co_name.split(" ")[0],
                            "live": tb.tb_frame.f_globals is vars(modules[-1])})

class Refuses(str):
    def __hash__(self):
        return hash("MyTask")

    def __eq__(self, other):
        raise LookupError("refused")

modules.append(_imp.create_dynamic(spec))
vars(modules[0])[Refuses("decoy")] = None
if released == "globals":
    vars(modules[0])["fails"] = Fails()
else:
    runtime = sys.modules["wick_runtime"] = type(sys)("wick_runtime")
    runtime.cline_in_traceback = [1]  # released before the finaliser runs
    runtime.fails = Fails()
    del runtime
try:
    _imp.exec_dynamic(modules[0])
except LookupError:
    pass
del modules[0]
sys.modules.pop("brindlewax", None)
if released == "runtime":
    del sys.modules["wick_runtime"]  # the next execution makes a new one
gc.collect()
modules.append(_imp.create_dynamic(spec))
_imp.exec_dynamic(modules[0])
print(json.dumps({"records": records, "run": modules[0].MyTask(4).run()}))
"""


@pytest.mark.parametrize("released", ["globals", "runtime"])
def test_re_execution_releases_what_the_failed_one_kept(released):
    outcome = json.loads(check_fresh(RE_EXECUTION_RELEASES_THE_FAILED_ONE, released))
    assert outcome == {"records": [{"function": "brindlewax.MyTask.__init__", "live": True}],
                       "run": 8}
