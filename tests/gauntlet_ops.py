"""Every public operation of brindlewax as a named, repeatable step, grouped by behaviour.

The leak sweep (test_refcounts), the allocation-failure sweep (test_nomemory) and the
random-input sweep (test_fuzz) share this table.

A step is a `prepare` function that sets the scene (makes the task, rebinds a global)
and returns one `Call`: the callable of the module to call, its arguments, the exception
class it must raise (or None), and how to put back what the scene changed. The call is
made directly, with no Python frame of ours in between, so that the allocation-failure
sweep can fail allocations inside the operation alone and an exception from the module
reaches the sweep's own handler first. Every step leaves the process as it found it, so
it can run thousands of times and any growth is the operation's own.
"""

import abc
import pickle
import sys
import types
import warnings
from dataclasses import dataclass
from typing import Any, Callable

import brindlewax
from brindlewax import MyTask
from free_lists import empty_free_lists  # noqa: F401 - the sweeps' name for it

unpickle = getattr(brindlewax, "__wick_unpickle_MyTask")
wick_runtime = sys.modules["wick_runtime"]
RUN = MyTask.__dict__["run"]
REDUCE = MyTask.__dict__["__reduce_wick__"]
SETSTATE = MyTask.__dict__["__setstate_wick__"]
function_type = type(RUN)
call_slot = function_type.__call__

CHECKSUM = 0x3A6EB07
ACCEPTED_CHECKSUMS = (0x3A6EB07, 0xA17C9AA, 0x8D777F3)

try:
    import _wick_consumer as consumer
except ImportError:  # the suite still runs the rest without the test extensions
    consumer = None
try:
    import _wick_second as second
except ImportError:
    second = None


class Unexpected(AssertionError):
    """An operation succeeded where it must fail, or its failure lacks its record."""


@dataclass
class Call:
    fn: Callable
    args: tuple = ()
    kwargs: dict | None = None
    raises: type | tuple | None = None  # the failure the call must end in
    check: Callable[[Any], None] | None = None  # looks at the result, or the exception
    undo: Callable[[], None] | None = None  # puts back what prepare changed


@dataclass
class Step:
    group: str
    name: str
    prepare: Callable[[], Call]
    needs_consumer: bool = False
    # The operation runs Python code that raises (an override, an __int__): under
    # allocation failure the interpreter itself (3.11 and 3.13) can lose such an exception.
    python_raises: bool = False
    # The operation runs the pickle module, whose own buffers vary from call to call (on
    # 3.13 they also grow under allocation failure, a pickle of a built-in function too).
    pickles: bool = False


def perform(call):
    """Makes the call as every sweep outside allocation failure does; returns the outcome."""
    try:
        result = call.fn(*call.args, **(call.kwargs or {}))
    except BaseException as exc:
        if call.raises is None or not isinstance(exc, call.raises):
            raise
        if call.check is not None:
            call.check(exc)
        return exc
    if call.raises is not None:
        raise Unexpected(f"{call.fn!r} did not raise {call.raises}")
    if call.check is not None:
        call.check(result)
    return result


def run_step(step):
    call = step.prepare()
    try:
        return perform(call)
    finally:
        if call.undo is not None:
            call.undo()


# ---------------------------------------------------------------------- subjects
# Module-level, so that pickles of their instances load by reference.
class Sub(MyTask):
    pass


class Override(MyTask):
    def run(self):
        return 7


class OverrideMinusOne(MyTask):
    def run(self):
        return -1


class OverrideFloat(MyTask):
    def run(self):
        return 3.9


class OverrideStr(MyTask):
    def run(self):
        return "x"


class OverrideBig(MyTask):
    def run(self):
        return 2**31


class OverrideRaises(MyTask):
    def run(self):
        raise LookupError("override failed")


class Slotted(MyTask):
    __slots__ = ("extra",)


class BadDict(MyTask):
    @property
    def __dict__(self):
        raise LookupError("no dictionary today")


class Abstract(MyTask, metaclass=abc.ABCMeta):
    @abc.abstractmethod
    def needed(self):
        pass


class TupleSub(tuple):
    pass


class IntLike:
    def __int__(self):
        return 5


class IntRaises:
    def __int__(self):
        raise ArithmeticError("no int")


class IntStr:
    def __int__(self):
        return "5"


class IndexOnly:
    def __index__(self):
        return 5


class TruthRaises:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


# Overrides that no vectorcall entry reaches: an object called through its type's call
# slot, bare or bound to the task by its class's binding, and builtins whose entry is
# called directly (one taking nothing, one taking the task it is bound to).
class CallSlotOnly:
    def __call__(self):
        return 11


class BindsCallSlot:
    def __get__(self, obj, cls=None):
        return self if obj is None else types.MethodType(self, obj)

    def __call__(self, task):
        return 12


class BindsBuiltin:
    def __get__(self, obj, cls=None):
        return self if obj is None else types.MethodType(callable, obj)


class OverrideCallSlot(MyTask):
    run = CallSlotOnly()


class OverrideCallSlotBound(MyTask):
    run = BindsCallSlot()


class OverrideBuiltinNoargs(MyTask):
    run = (255).bit_length


class OverrideBuiltinBound(MyTask):
    run = BindsBuiltin()


if consumer is not None:
    class BrokenOverride(MyTask):
        # A native callee that fails without an exception; builtins do not bind.
        run = consumer.broken


def _sub_with_dict():
    obj = Sub(3)
    obj.x = 1
    return obj


def _cached_instance():
    obj = Sub(5)
    obj.run = RUN  # the module's own function, unbound: the lookup records the cache
    return obj


def _data_is(expected):
    def check(result):
        if consumer is not None and consumer.data(result) != expected:
            raise Unexpected(f"data {consumer.data(result)}, not {expected}")
    check.by_content = True
    return check


def _reduces_to(cls, state, instance_dict=None, fn=None):
    """The reduction's exact content: the reconstruction function itself (as the module
    global holds it), the class itself, the written checksum and the state; with an
    instance dict, no state in the arguments and (data, the dict's copy) after them."""
    def check(result):
        callable_ = unpickle if fn is None else fn
        if instance_dict is None:
            expected = (callable_, (cls, CHECKSUM, state))
        else:
            expected = (callable_, (cls, CHECKSUM, None), (state, instance_dict))
        if not _same(result, expected):
            raise Unexpected(f"reduced to {result!r}, not {expected!r}")
    check.by_content = True
    return check


def _same(got, expected):
    """Equal with the same types all the way down; classes and functions by identity."""
    if type(got) is not type(expected):
        return False
    if type(got) in (tuple, list):
        return len(got) == len(expected) and all(map(_same, got, expected))
    if type(got) is dict:
        return got.keys() == expected.keys() and all(_same(got[k], expected[k]) for k in got)
    if isinstance(got, (type, function_type)) or callable(got):
        return got is expected
    return got == expected


def _has_record(function_name):
    def check(exc):
        tb, names = exc.__traceback__, []
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        if not any(function_name in name for name in names):
            raise Unexpected(f"no record of {function_name} in {names}")
    return check


# ---------------------------------------------------------------------- scenes
ABSENT = object()


def _set_cline(value):
    old = wick_runtime.__dict__.get("cline_in_traceback", ABSENT)
    if value is ABSENT:
        wick_runtime.__dict__.pop("cline_in_traceback", None)
    else:
        wick_runtime.cline_in_traceback = value

    def undo():
        if old is ABSENT:
            wick_runtime.__dict__.pop("cline_in_traceback", None)
        else:
            wick_runtime.cline_in_traceback = old
    return undo


def _rebind(namespace, name, value):
    old = namespace.get(name, ABSENT)
    if value is ABSENT:
        namespace.pop(name, None)
    else:
        namespace[name] = value

    def undo():
        if old is ABSENT:
            namespace.pop(name, None)
        else:
            namespace[name] = old
    return undo


def _warnings_as(action, category=RuntimeWarning):
    manager = warnings.catch_warnings()
    manager.__enter__()
    warnings.simplefilter(action, category)
    return lambda: manager.__exit__(None, None, None)


def _attr_write(fn, name, value, raises=None, quiet=False):
    """A write (or, with value ABSENT, a delete) of a function attribute, then the old value back."""
    old = getattr(fn, name)

    def undo():
        if getattr(fn, name) is not old:
            setattr(fn, name, old)
        if restore_warnings is not None:
            restore_warnings()

    restore_warnings = _warnings_as("ignore") if quiet else None
    if value is ABSENT:
        return Call(delattr, (fn, name), raises=raises, undo=undo)
    return Call(setattr, (fn, name, value), raises=raises, undo=undo)


def _combine(*undos):
    def undo():
        for fn in reversed(undos):
            fn()
    return undo


# ---------------------------------------------------------------------- the table
_steps = []


def step(group, name, prepare, needs_consumer=False, python_raises=False, pickles=False):
    _steps.append(Step(group, f"{group}:{name}", prepare, needs_consumer, python_raises,
                       pickles or group == "pickle"))


def native(name, prepare, python_raises=False):
    step("native", name, prepare, needs_consumer=True, python_raises=python_raises)


# Construction and its failures.
step("init", "positional", lambda: Call(MyTask, (5,), check=_data_is(5)))
step("init", "keyword", lambda: Call(MyTask, kwargs={"data": 5}, check=_data_is(5)))
step("init", "minus-one", lambda: Call(MyTask, (-1,), check=_data_is(-1)))
step("init", "upper-bound", lambda: Call(MyTask, (2147483647,), check=_data_is(2147483647)))
step("init", "lower-bound", lambda: Call(MyTask, (-2147483648,), check=_data_is(-2147483648)))
step("init", "two-digit", lambda: Call(MyTask, (1073741824,), check=_data_is(1073741824)))
step("init", "bool", lambda: Call(MyTask, (True,), check=_data_is(1)))
step("init", "float", lambda: Call(MyTask, (2.9,), check=_data_is(2)))
step("init", "int-like", lambda: Call(MyTask, (IntLike(),), check=_data_is(5)))
step("init", "empty-kwargs", lambda: Call(MyTask, (5,), {}, check=_data_is(5)))
step("init", "reinit", lambda: Call(MyTask(1).__init__, (2,)))
step("init", "new-only", lambda: Call(MyTask.__new__, (MyTask,), check=_data_is(0)))
step("init", "subclass", lambda: Call(Sub, (4,), check=_data_is(4)))
step("init", "no-args", lambda: Call(MyTask, raises=TypeError))
step("init", "two-args", lambda: Call(MyTask, (1, 2), raises=TypeError))
step("init", "wrong-keyword-only", lambda: Call(MyTask, kwargs={"x": 1}, raises=TypeError))
step("init", "twice", lambda: Call(MyTask, (5,), {"data": 6}, raises=TypeError))
step("init", "unexpected-keyword", lambda: Call(MyTask, kwargs={"data": 1, "x": 2},
                                                raises=TypeError))
step("init", "non-string-key", lambda: Call(MyTask, kwargs={"data": 1, 1: 2}, raises=TypeError))
step("init", "only-non-string-key", lambda: Call(MyTask, kwargs={1: 2}, raises=TypeError))
step("init", "overflow", lambda: Call(MyTask, (2**31,), raises=OverflowError))
step("init", "underflow", lambda: Call(MyTask, (-(2**31) - 1,), raises=OverflowError))
step("init", "overflow-three-digits", lambda: Call(MyTask, (2**60,), raises=OverflowError))
step("init", "overflow-64", lambda: Call(MyTask, (2**64,), raises=OverflowError))
step("init", "str", lambda: Call(MyTask, ("5",), raises=TypeError))
step("init", "none", lambda: Call(MyTask, (None,), raises=TypeError))
step("init", "index-only", lambda: Call(MyTask, (IndexOnly(),), raises=TypeError))
step("init", "int-raises", lambda: Call(MyTask, (IntRaises(),), raises=ArithmeticError),
     python_raises=True)
step("init", "int-returns-str", lambda: Call(MyTask, (IntStr(),), raises=TypeError))
step("init", "nan", lambda: Call(MyTask, (float("nan"),), raises=ValueError))
step("init", "infinity", lambda: Call(MyTask, (float("inf"),), raises=OverflowError))
step("init", "abstract", lambda: Call(Abstract, (1,), raises=TypeError))
step("init", "attribute-write", lambda: Call(setattr, (MyTask(1), "data", 2),
                                             raises=AttributeError))
step("init", "class-write", lambda: Call(setattr, (MyTask, "run", None), raises=TypeError))

# run and its failures.
step("run", "method", lambda: Call(MyTask(5).run))
step("run", "wraps", lambda: Call(MyTask(1073741824).run))
step("run", "through-class", lambda: Call(RUN, (MyTask(3),)))
step("run", "subclass", lambda: Call(Sub(3).run))
step("run", "positional", lambda: Call(MyTask(1).run, (1,), raises=TypeError))
step("run", "keyword", lambda: Call(MyTask(1).run, kwargs={"x": 1}, raises=TypeError))
step("run", "foreign-self", lambda: Call(RUN, (None,), raises=TypeError))
step("run", "no-self", lambda: Call(RUN, raises=TypeError))

# Native dispatch through the published method table, with and without overrides.
if consumer is not None:
    native("plain", lambda: Call(consumer.run, (MyTask(5), 0)))
    native("vtab", lambda: Call(consumer.run_vtab, (Sub(5), 0)))
    native("skip", lambda: Call(consumer.run, (Override(5), 1)))
    native("subclass", lambda: Call(consumer.run, (Sub(5), 0)))
    native("override", lambda: Call(consumer.run, (Override(5), 0)))
    native("override-minus-one", lambda: Call(consumer.run, (OverrideMinusOne(5), 0)))
    native("override-float", lambda: Call(consumer.run, (OverrideFloat(5), 0)))
    native("override-str", lambda: Call(consumer.run, (OverrideStr(5), 0), raises=TypeError))
    native("override-big", lambda: Call(consumer.run, (OverrideBig(5), 0), raises=OverflowError))
    native("override-raises", lambda: Call(consumer.run, (OverrideRaises(5), 0),
                                           raises=LookupError), python_raises=True)
    native("override-broken", lambda: Call(consumer.run, (BrokenOverride(5), 0),
                                           raises=SystemError))
    native("cached", lambda: Call(consumer.run, (_cached_instance(), 0)))
    native("override-call-slot", lambda: Call(consumer.run, (OverrideCallSlot(5), 0)))
    native("override-call-slot-bound", lambda: Call(consumer.run, (OverrideCallSlotBound(5), 0)))
    native("override-builtin-noargs", lambda: Call(consumer.run, (OverrideBuiltinNoargs(5), 0)))
    native("override-builtin-bound", lambda: Call(consumer.run, (OverrideBuiltinBound(5), 0)))

# Reduction and its failures.
step("reduce", "plain", lambda: Call(MyTask(5).__reduce__, check=_reduces_to(MyTask, (5,))))
step("reduce", "by-name", lambda: Call(MyTask(5).__reduce_wick__,
                                       check=_reduces_to(MyTask, (5,))))
step("reduce", "through-class", lambda: Call(REDUCE, (MyTask(5),),
                                             check=_reduces_to(MyTask, (5,))))
step("reduce", "with-dict", lambda: Call(_sub_with_dict().__reduce__,
                                         check=_reduces_to(Sub, 3, {"x": 1})))
step("reduce", "empty-dict", lambda: Call(Sub(1).__reduce__, check=_reduces_to(Sub, 1, {})))
step("reduce", "slots", lambda: Call(Slotted(1).__reduce__, check=_reduces_to(Slotted, (1,))))
step("reduce", "reduce-ex", lambda: Call(MyTask(5).__reduce_ex__, (2,),
                                         check=_reduces_to(MyTask, (5,))))
step("reduce", "positional", lambda: Call(MyTask(1).__reduce__, (1,), raises=TypeError))
step("reduce", "keyword", lambda: Call(MyTask(1).__reduce_wick__, kwargs={"x": 1, "y": 2},
                                       raises=TypeError))
step("reduce", "foreign-self", lambda: Call(REDUCE, (None,), raises=TypeError))
step("reduce", "dict-raises", lambda: Call(BadDict(1).__reduce__, raises=LookupError),
     python_raises=True)
step("reduce", "rebound-global", lambda: Call(
    MyTask(1).__reduce__, check=_reduces_to(MyTask, (1,), fn=len),
    undo=_rebind(brindlewax.__dict__, "__wick_unpickle_MyTask", len)))
step("reduce", "deleted-global", lambda: Call(
    MyTask(1).__reduce__, raises=NameError,
    undo=_rebind(brindlewax.__dict__, "__wick_unpickle_MyTask", ABSENT)))
step("reduce", "deleted-global-dict", lambda: Call(
    _sub_with_dict().__reduce__, raises=NameError,
    undo=_rebind(brindlewax.__dict__, "__wick_unpickle_MyTask", ABSENT)))

# Pickling through the pickle module, every protocol.
def _loads_as(cls, data, instance_dict=None):
    """What a pickle written by a step must load back as: that class, data and dict."""
    def check(result):
        task = pickle.loads(result)
        _is_task(cls, data, instance_dict)(task)
    check.by_content = True
    return check


def _is_task(cls, data, instance_dict=None):
    def check(task):
        if type(task) is not cls:
            raise Unexpected(f"{task!r} is not a {cls!r}")
        if consumer is not None and consumer.data(task) != data:
            raise Unexpected(f"data {consumer.data(task)}, not {data}")
        if instance_dict is not None and not _same(vars(task), instance_dict):
            raise Unexpected(f"dict {vars(task)!r}, not {instance_dict!r}")
    check.by_content = True
    return check


for _protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    step("pickle", f"dumps-{_protocol}", lambda p=_protocol: Call(
        pickle.dumps, (MyTask(-7), p), check=_loads_as(MyTask, -7)))
    step("pickle", f"loads-{_protocol}", lambda p=_protocol: Call(
        pickle.loads, (pickle.dumps(MyTask(-7), p),), check=_is_task(MyTask, -7)))
    step("pickle", f"dumps-dict-{_protocol}", lambda p=_protocol: Call(
        pickle.dumps, (_sub_with_dict(), p), check=_loads_as(Sub, 3, {"x": 1})))
    step("pickle", f"loads-dict-{_protocol}", lambda p=_protocol: Call(
        pickle.loads, (pickle.dumps(_sub_with_dict(), p),), check=_is_task(Sub, 3, {"x": 1})))
step("pickle", "loads-slots", lambda: Call(pickle.loads, (pickle.dumps(Slotted(2)),),
                                           check=_is_task(Slotted, 2)))
step("pickle", "function", lambda: Call(pickle.dumps, (unpickle,)))

# Restoration and its failures.
step("setstate", "plain", lambda: Call(MyTask(1).__setstate__, ((5,),)))
step("setstate", "by-name", lambda: Call(MyTask(1).__setstate_wick__, ((5,),)))
step("setstate", "keyword", lambda: Call(MyTask(1).__setstate_wick__,
                                         kwargs={"__wick_state": (5,)}))
step("setstate", "through-class", lambda: Call(SETSTATE, (MyTask(1), (5,))))
step("setstate", "upper-bound", lambda: Call(MyTask(1).__setstate__, ((2147483647,),)))
step("setstate", "dict-ignored", lambda: Call(MyTask(1).__setstate__, ((5, {"x": 1}, "extra"),)))
step("setstate", "subclass-dict", lambda: Call(Sub(1).__setstate__, ((5, {"x": 1}),)))
step("setstate", "none", lambda: Call(MyTask(1).__setstate__, (None,), raises=TypeError))
step("setstate", "empty", lambda: Call(MyTask(1).__setstate__, ((),), raises=IndexError))
step("setstate", "overflow", lambda: Call(MyTask(1).__setstate__, ((2**31,),),
                                          raises=OverflowError))
step("setstate", "bad-item", lambda: Call(MyTask(1).__setstate__, (("5",),), raises=TypeError))
step("setstate", "list", lambda: Call(MyTask(1).__setstate__, ([5],), raises=TypeError))
step("setstate", "tuple-subclass", lambda: Call(MyTask(1).__setstate__, (TupleSub((5,)),),
                                                raises=TypeError))
step("setstate", "subclass-bad-dict", lambda: Call(Sub(1).__setstate__, ((5, 42),),
                                                   raises=TypeError))
step("setstate", "no-args", lambda: Call(MyTask(1).__setstate_wick__, raises=TypeError))
step("setstate", "two-args", lambda: Call(MyTask(1).__setstate_wick__, ((1,), (2,)),
                                          raises=TypeError))
step("setstate", "twice", lambda: Call(MyTask(1).__setstate_wick__, ((1,),),
                                       {"__wick_state": (2,)}, raises=TypeError))
step("setstate", "unexpected-keyword", lambda: Call(MyTask(1).__setstate_wick__, ((1,),),
                                                    {"x": 2}, raises=TypeError))
step("setstate", "foreign-self", lambda: Call(SETSTATE, (None, (5,)), raises=TypeError))

# Reconstruction and its failures.
for _checksum in ACCEPTED_CHECKSUMS:
    step("unpickle", f"checksum-{_checksum:x}",
         lambda c=_checksum: Call(unpickle, (MyTask, c, (3,)), check=_data_is(3)))
step("unpickle", "no-state", lambda: Call(unpickle, (MyTask, CHECKSUM, None), check=_data_is(0)))
step("unpickle", "subclass-state", lambda: Call(unpickle, (Sub, CHECKSUM, (3, {"x": 1}))))
step("unpickle", "float-checksum", lambda: Call(unpickle, (MyTask, 61270791.5, (3,))))
step("unpickle", "keywords", lambda: Call(unpickle, kwargs={
    "__wick_state": None, "__wick_checksum": CHECKSUM, "__wick_type": MyTask}))
step("unpickle", "refused", lambda: Call(unpickle, (MyTask, 255, None),
                                         raises=pickle.PickleError))
step("unpickle", "refused-negative", lambda: Call(unpickle, (MyTask, -1, None),
                                                  raises=pickle.PickleError))
step("unpickle", "refused-error-rebound", lambda: Call(
    unpickle, (MyTask, 255, None), raises=TypeError,
    undo=_rebind(pickle.__dict__, "PickleError", 7)))
step("unpickle", "checksum-str", lambda: Call(unpickle, (MyTask, "x", None), raises=TypeError))
step("unpickle", "checksum-huge", lambda: Call(unpickle, (MyTask, 2**64, None),
                                               raises=OverflowError))
step("unpickle", "state-list", lambda: Call(unpickle, (MyTask, CHECKSUM, [5]), raises=TypeError))
step("unpickle", "state-empty", lambda: Call(unpickle, (MyTask, CHECKSUM, ()), raises=IndexError))
step("unpickle", "state-overflow", lambda: Call(unpickle, (MyTask, CHECKSUM, (2**31,)),
                                                raises=OverflowError))
step("unpickle", "state-bad-dict", lambda: Call(unpickle, (Sub, CHECKSUM, (1, 42)),
                                                raises=TypeError))
step("unpickle", "foreign-type", lambda: Call(unpickle, (int, CHECKSUM, None), raises=TypeError))
step("unpickle", "not-a-type", lambda: Call(unpickle, (5, CHECKSUM, None), raises=TypeError))
step("unpickle", "one-arg", lambda: Call(unpickle, (MyTask,), raises=TypeError))
step("unpickle", "two-args", lambda: Call(unpickle, (MyTask, CHECKSUM), raises=TypeError))
step("unpickle", "four-args", lambda: Call(unpickle, (MyTask, CHECKSUM, None, 4),
                                           raises=TypeError))
step("unpickle", "missing-checksum", lambda: Call(
    unpickle, kwargs={"__wick_type": MyTask, "__wick_state": None}, raises=TypeError))
step("unpickle", "missing-state", lambda: Call(unpickle, (MyTask,), {"__wick_checksum": 1},
                                               raises=TypeError))
step("unpickle", "twice", lambda: Call(unpickle, (MyTask, CHECKSUM, None),
                                       {"__wick_type": MyTask}, raises=TypeError))
step("unpickle", "unexpected-keyword", lambda: Call(unpickle, (MyTask, CHECKSUM, None), {"x": 1},
                                                    raises=TypeError))

# Function-object attributes and call paths.
ATTRIBUTES = (
    "func_doc", "__doc__", "func_name", "__name__", "__qualname__", "func_dict", "__dict__",
    "func_globals", "__globals__", "func_closure", "__closure__", "func_code", "__code__",
    "func_defaults", "__defaults__", "__kwdefaults__", "__annotations__", "_is_coroutine",
    "__module__",
)
for _label, _fn in {"run": RUN, "unpickle": unpickle}.items():
    for _attr in ATTRIBUTES:
        step("function", f"read-{_label}-{_attr}",
             lambda f=_fn, a=_attr: Call(getattr, (f, a)))
    step("function", f"repr-{_label}", lambda f=_fn: Call(repr, (f,)))
    step("function", f"reduce-{_label}", lambda f=_fn: Call(f.__reduce__))
step("function", "bind", lambda: Call(getattr, (MyTask(1), "run")))
step("function", "name", lambda: _attr_write(RUN, "__name__", "renamed"))
step("function", "qualname", lambda: _attr_write(RUN, "__qualname__", "Renamed.run"))
step("function", "doc", lambda: _attr_write(RUN, "__doc__", "text"))
step("function", "doc-delete", lambda: _attr_write(RUN, "__doc__", ABSENT))
step("function", "module", lambda: _attr_write(RUN, "__module__", "elsewhere"))
step("function", "dict", lambda: _attr_write(RUN, "__dict__", {"a": 1}))
step("function", "annotations", lambda: _attr_write(RUN, "__annotations__", {"a": int}))
step("function", "annotations-cycle", lambda: _attr_write(RUN, "__annotations__", {"f": RUN}))
step("function", "annotations-none", lambda: _attr_write(RUN, "__annotations__", None))
step("function", "defaults", lambda: _attr_write(RUN, "__defaults__", (), quiet=True))
step("function", "defaults-delete", lambda: _attr_write(RUN, "__defaults__", ABSENT, quiet=True))
step("function", "kwdefaults", lambda: _attr_write(RUN, "__kwdefaults__", {}, quiet=True))
class _ReadsBack:
    """Mixed into an attribute's old value: its finaliser reads the attribute back, which
    must by then give the new value (never the dying one)."""

    def __del__(self):
        fn, name, seen = self.__dict__.get("reads_back", (None, None, None))
        if seen is not None:
            seen.append(getattr(fn, name))


class _DyingStr(_ReadsBack, str):
    pass


class _DyingDict(_ReadsBack, dict):
    pass


class _DyingTuple(_ReadsBack, tuple):
    pass


_DYING = {"__name__": (_DyingStr, "renamed"), "__qualname__": (_DyingStr, "Renamed.run"),
          "__doc__": (_DyingStr, "text"), "__dict__": (_DyingDict, {"a": 1}),
          "__annotations__": (_DyingDict, {"a": int}), "__defaults__": (_DyingTuple, ()),
          "__kwdefaults__": (_DyingDict, {}), "__module__": (_DyingStr, "elsewhere")}


def _released_while_read_back(fn, name):
    """The attribute holds an old value that only it references; the step stores a new
    one, and the old value's finaliser reads the attribute back."""
    kind, new = _DYING[name]
    original = getattr(fn, name)
    restore_warnings = _warnings_as("ignore")
    seen = []
    if kind is _DyingStr:
        old = kind("old")
    else:
        old = kind(original or ())
    old.reads_back = (fn, name, seen)
    setattr(fn, name, old)
    del old
    value = type(new)(new)

    def check(_result):
        if len(seen) != 1 or seen[0] is not value:
            raise Unexpected(f"the old {name}'s finaliser read {seen!r}, not the new value")

    def undo():
        setattr(fn, name, original)
        restore_warnings()
    return Call(setattr, (fn, name, value), check=check, undo=undo)


# The finaliser is Python code that raises when an allocation fails in it, as the
# allocation-failure sweep makes one: left out of that sweep with the others that raise.
for _label, _fn in {"run": RUN, "unpickle": unpickle}.items():
    for _attr in _DYING:
        step("function", f"release-{_label}-{_attr}",
             lambda f=_fn, a=_attr: _released_while_read_back(f, a), python_raises=True)
step("function", "defaults-warning-error", lambda: Call(
    setattr, (RUN, "__defaults__", ()), raises=RuntimeWarning, undo=_warnings_as("error")))
step("function", "name-bad", lambda: _attr_write(RUN, "__name__", 5, raises=TypeError))
step("function", "name-delete", lambda: _attr_write(RUN, "__name__", ABSENT, raises=TypeError))
step("function", "qualname-bad", lambda: _attr_write(RUN, "__qualname__", 5, raises=TypeError))
step("function", "dict-bad", lambda: _attr_write(RUN, "__dict__", 5, raises=TypeError))
step("function", "dict-delete", lambda: _attr_write(RUN, "__dict__", ABSENT, raises=TypeError))
step("function", "defaults-bad", lambda: _attr_write(RUN, "__defaults__", [], raises=TypeError))
step("function", "kwdefaults-bad", lambda: _attr_write(RUN, "__kwdefaults__", [],
                                                       raises=TypeError))
step("function", "annotations-bad", lambda: _attr_write(RUN, "__annotations__", [],
                                                        raises=TypeError))
step("function", "read-only", lambda: _attr_write(RUN, "__globals__", {}, raises=AttributeError))
step("function", "pickle", lambda: Call(pickle.dumps, (unpickle,)), pickles=True)
step("function", "call-slot", lambda: Call(call_slot, (RUN, MyTask(2))))
step("function", "call-slot-keywords", lambda: Call(call_slot, (unpickle,), {
    "__wick_type": MyTask, "__wick_checksum": CHECKSUM, "__wick_state": (3,)}))
step("function", "call-slot-keyword-refused", lambda: Call(call_slot, (RUN, MyTask(2)),
                                                           {"x": 1}, raises=TypeError))
step("function", "call-slot-non-string-key", lambda: Call(call_slot, (RUN, MyTask(2)), {1: 2},
                                                          raises=TypeError))
step("function", "call-slot-no-self", lambda: Call(call_slot, (RUN,), raises=TypeError))
if second is not None:
    # A function of the shared type whose entry takes a tuple, and its self from the
    # arguments: the rest of them are a new tuple.
    _VARARGS_METHOD = second.make("varargs_keywords", flags=second.EXTENSION_METHOD)
    step("function", "call-slot-varargs-self", lambda: Call(
        call_slot, (_VARARGS_METHOD, MyTask(2), None), {}))
    step("function", "call-slot-varargs-no-self", lambda: Call(
        call_slot, (_VARARGS_METHOD,), raises=TypeError))
# Too many keywords for the tuple free lists: making the names tuple can start the collector.
step("function", "call-slot-many-keywords", lambda: Call(
    call_slot, (SETSTATE, MyTask(1)), {f"k{i}": [i] for i in range(24)}, raises=TypeError))

# Traceback records, with the switch in each of its states.
INIT = "brindlewax.MyTask.__init__"
step("traceback", "init", lambda: Call(MyTask, raises=TypeError, check=_has_record(INIT)))
step("traceback", "setstate", lambda: Call(
    MyTask(1).__setstate__, (None,), raises=TypeError,
    check=_has_record("brindlewax.MyTask.__setstate_wick__")))
step("traceback", "unpickle", lambda: Call(
    unpickle, (MyTask, 255, None), raises=pickle.PickleError,
    check=_has_record("brindlewax.__wick_unpickle_MyTask")))
if consumer is not None:
    step("traceback", "native-override", lambda: Call(
        consumer.run, (OverrideStr(1), 0), raises=TypeError,
        check=_has_record("brindlewax.MyTask.run")), needs_consumer=True)
for _label, _value in {"on": True, "off": False, "none": None, "list": [1],
                       "truth-raises": TruthRaises(), "absent": ABSENT}.items():
    step("traceback", f"cline-{_label}", lambda v=_value: Call(
        MyTask, raises=TypeError, check=_has_record(INIT), undo=_set_cline(v)),
        python_raises=isinstance(_value, TruthRaises))

STEPS = tuple(_steps)
BY_NAME = {s.name: s for s in STEPS}
assert len(BY_NAME) == len(STEPS), "step names must be unique"
NAMES = tuple(BY_NAME)


# ---------------------------------------------------------------------- figures
def record(kind, count):
    """Adds count to one of the gauntlet's figures (operations, allocation points, inputs).

    tools/gauntlet sets BRINDLEWAX_GAUNTLET_DIR and adds up every line written there;
    outside it nothing is written.
    """
    import json
    import os

    directory = os.environ.get("BRINDLEWAX_GAUNTLET_DIR")
    if not directory or not count:
        return
    with open(os.path.join(directory, f"figures-{os.getpid()}.jsonl"), "a") as out:
        out.write(json.dumps({"kind": kind, "count": count}) + "\n")
