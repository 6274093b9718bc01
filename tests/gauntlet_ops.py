"""Every public operation of brindlewax as a named, repeatable step, grouped by behaviour.

The leak sweep (test_refcounts), the allocation-failure sweep (test_nomemory) and the
random-input sweep (test_fuzz) share this table. Each step runs one operation, or one of
its failures, and leaves the process as it found it: whatever it rebinds it restores, so a
step can run thousands of times and any growth is the operation's own.

A step that expects a failure catches only the exception class that failure raises; any
other exception (a MemoryError under allocation failure, say) passes through unchanged.
"""

import abc
import pickle
import sys
import warnings

import brindlewax
from brindlewax import MyTask

unpickle = getattr(brindlewax, "__wick_unpickle_MyTask")
wick_runtime = sys.modules["wick_runtime"]
function_type = type(MyTask.__dict__["run"])

CHECKSUM = 0x3A6EB07
ACCEPTED_CHECKSUMS = (0x3A6EB07, 0xA17C9AA, 0x8D777F3)


class Unexpected(AssertionError):
    """An operation that should have failed succeeded."""


def expect(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise Unexpected(f"{getattr(fn, '__qualname__', fn)!s} did not raise {exc.__name__}")


# Subclasses that reach the dispatch, pickling and dictionary paths. Module-level, so
# that pickles of their instances load by reference.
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


def _sub_with_dict():
    obj = Sub(3)
    obj.x = 1
    return obj


# ---------------------------------------------------------------------- native dispatch
def _consumer():
    try:
        import _wick_consumer
    except ImportError:
        return None
    return _wick_consumer


def native_run(obj, skip_dispatch):
    """The task's native run through the published method table (_wick_consumer)."""
    consumer = _consumer()
    if consumer is None or not hasattr(consumer, "run"):
        raise RuntimeError("_wick_consumer has no run entry yet")
    return consumer.run(obj, skip_dispatch)


def consumer_ready():
    consumer = _consumer()
    return consumer is not None and hasattr(consumer, "run")


# ---------------------------------------------------------------------- helpers
ABSENT = object()


def _with_cline(value, fn):
    """Runs fn with the switch cline_in_traceback set to value (or absent), then restores it."""
    old = wick_runtime.__dict__.get("cline_in_traceback", ABSENT)
    if value is ABSENT:
        wick_runtime.__dict__.pop("cline_in_traceback", None)
    else:
        wick_runtime.cline_in_traceback = value
    try:
        fn()
    finally:
        if old is ABSENT:
            wick_runtime.__dict__.pop("cline_in_traceback", None)
        else:
            wick_runtime.cline_in_traceback = old


def _records(exc):
    tb = exc.__traceback__
    out = []
    while tb is not None:
        out.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return out


def _failure_records(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception as exc:  # the record is what is read here, not the kind
        records = _records(exc)
        assert records, "no traceback records"
        return
    raise Unexpected("no failure")


class TruthRaises:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def _rebind_global(name, value, fn):
    old = brindlewax.__dict__[name]
    brindlewax.__dict__[name] = value
    try:
        fn()
    finally:
        brindlewax.__dict__[name] = old


def _delete_global(name, fn):
    old = brindlewax.__dict__.pop(name)
    try:
        fn()
    finally:
        brindlewax.__dict__[name] = old


def _rebind_pickle_error(value, fn):
    old = pickle.PickleError
    pickle.PickleError = value
    try:
        fn()
    finally:
        pickle.PickleError = old


def _attr_roundtrip(fn, name, value):
    """Writes value to an attribute of a shared function object and puts the old one back."""
    old = getattr(fn, name)
    setattr(fn, name, value)
    setattr(fn, name, old)


def _quiet(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fn()


def _as_error(category, fn):
    with warnings.catch_warnings():
        warnings.simplefilter("error", category)
        fn()


RUN = MyTask.__dict__["run"]
REDUCE = MyTask.__dict__["__reduce_wick__"]
SETSTATE = MyTask.__dict__["__setstate_wick__"]
FUNCTIONS = {"run": RUN, "reduce": REDUCE, "setstate": SETSTATE, "unpickle": unpickle}

ATTRIBUTES = (
    "func_doc", "__doc__", "func_name", "__name__", "__qualname__", "func_dict", "__dict__",
    "func_globals", "__globals__", "func_closure", "__closure__", "func_code", "__code__",
    "func_defaults", "__defaults__", "__kwdefaults__", "__annotations__", "_is_coroutine",
    "__module__",
)


def _read_all(fn):
    for name in ATTRIBUTES:
        getattr(fn, name)
    repr(fn)
    fn.__reduce__()


def _set_defaults(fn):
    old = fn.__defaults__
    fn.__defaults__ = ()
    fn.__defaults__ = old


def _set_kwdefaults(fn):
    old = fn.__kwdefaults__
    fn.__kwdefaults__ = {}
    fn.__kwdefaults__ = old


def _del_defaults(fn):
    old = fn.__defaults__
    del fn.__defaults__
    fn.__defaults__ = old


def _annotations_cycle():
    # A cycle through the function's own dictionaries must be collectable after restore.
    old = RUN.__annotations__
    RUN.__annotations__ = {"self": RUN}
    RUN.__annotations__ = old


def _dict_entry():
    RUN.__dict__["probe"] = RUN
    del RUN.__dict__["probe"]


def _call_kwargs_path():
    # type(f).__call__ goes through the call slot and its keyword conversion.
    function_type.__call__(unpickle, __wick_type=MyTask, __wick_checksum=CHECKSUM,
                           __wick_state=(3,))


def _failing_dunder_record():
    def check():
        try:
            MyTask()
        except TypeError as exc:
            name = _records(exc)[-1][0]
            assert "brindlewax.MyTask.__init__" in name, name
            return
        raise Unexpected("MyTask() succeeded")
    return check


def _dumps_loads(obj, protocol):
    return pickle.loads(pickle.dumps(obj, protocol))


# ---------------------------------------------------------------------- the table
# (group, name, step). Names are unique; the group says which behaviour a step belongs to.
_steps = []


def step(group, name, fn):
    _steps.append((group, f"{group}:{name}", fn))


# Construction and its failures.
step("init", "positional", lambda: MyTask(5))
step("init", "keyword", lambda: MyTask(data=5))
step("init", "minus-one", lambda: MyTask(-1))
step("init", "bounds", lambda: (MyTask(2147483647), MyTask(-2147483648)))
step("init", "two-digit", lambda: MyTask(1073741824))
step("init", "bool", lambda: MyTask(True))
step("init", "float", lambda: MyTask(2.9))
step("init", "int-like", lambda: MyTask(IntLike()))
step("init", "empty-kwargs", lambda: MyTask(5, **{}))
step("init", "reinit", lambda: MyTask(1).__init__(2))
step("init", "new-only", lambda: MyTask.__new__(MyTask))
step("init", "subclass", lambda: Sub(4))
step("init", "no-args", lambda: expect(TypeError, MyTask))
step("init", "two-args", lambda: expect(TypeError, MyTask, 1, 2))
step("init", "wrong-keyword-only", lambda: expect(TypeError, MyTask, x=1))
step("init", "twice", lambda: expect(TypeError, MyTask, 5, data=6))
step("init", "unexpected-keyword", lambda: expect(TypeError, MyTask, data=1, x=2))
# Non-string keys reach the initialisation slot only from a direct call (not through expect).
step("init", "non-string-key", lambda: expect(TypeError, lambda: MyTask(data=1, **{1: 2})))
step("init", "only-non-string-key", lambda: expect(TypeError, lambda: MyTask(**{1: 2})))
step("init", "overflow", lambda: expect(OverflowError, MyTask, 2**31))
step("init", "overflow-three-digits", lambda: expect(OverflowError, MyTask, 2**60))
step("init", "overflow-64", lambda: expect(OverflowError, MyTask, 2**64))
step("init", "str", lambda: expect(TypeError, MyTask, "5"))
step("init", "none", lambda: expect(TypeError, MyTask, None))
step("init", "index-only", lambda: expect(TypeError, MyTask, IndexOnly()))
step("init", "int-raises", lambda: expect(ArithmeticError, MyTask, IntRaises()))
step("init", "int-returns-str", lambda: expect(TypeError, MyTask, IntStr()))
step("init", "nan", lambda: expect(ValueError, MyTask, float("nan")))
step("init", "abstract", lambda: expect(TypeError, Abstract, 1))
step("init", "attribute-write", lambda: expect(AttributeError, setattr, MyTask(1), "data", 2))
step("init", "class-write", lambda: expect(TypeError, setattr, MyTask, "run", None))

# run and its failures.
step("run", "method", lambda: MyTask(5).run())
step("run", "wraps", lambda: (MyTask(1073741824).run(), MyTask(-2147483648).run()))
step("run", "through-class", lambda: MyTask.run(MyTask(3)))
step("run", "subclass", lambda: Sub(3).run())
step("run", "override", lambda: Override(3).run())
step("run", "positional", lambda: expect(TypeError, MyTask(1).run, 1))
step("run", "keyword", lambda: expect(TypeError, MyTask(1).run, x=1))
step("run", "foreign-self", lambda: expect(TypeError, MyTask.run, None))
step("run", "no-self", lambda: expect(TypeError, MyTask.run))

# Native dispatch with and without overrides.
step("native", "plain", lambda: native_run(MyTask(5), 0))
step("native", "skip", lambda: native_run(Override(5), 1))
step("native", "subclass", lambda: native_run(Sub(5), 0))
step("native", "override", lambda: native_run(Override(5), 0))
step("native", "override-minus-one", lambda: native_run(OverrideMinusOne(5), 0))
step("native", "override-float", lambda: native_run(OverrideFloat(5), 0))
step("native", "override-str", lambda: expect(TypeError, native_run, OverrideStr(5), 0))
step("native", "override-big", lambda: expect(OverflowError, native_run, OverrideBig(5), 0))
step("native", "override-raises",
     lambda: expect(LookupError, native_run, OverrideRaises(5), 0))


def _cached_instance():
    obj = Sub(5)
    obj.run = RUN  # the module's own function, unbound: the lookup records the cache
    native_run(obj, 0)
    native_run(obj, 0)
    obj.other = 1  # a changed instance dictionary sends the next call through the lookup
    native_run(obj, 0)


step("native", "cached", _cached_instance)

# Pickling and its failures.
step("reduce", "plain", lambda: MyTask(5).__reduce__())
step("reduce", "by-name", lambda: MyTask(5).__reduce_wick__())
step("reduce", "through-class", lambda: MyTask.__reduce_wick__(MyTask(5)))
step("reduce", "with-dict", lambda: _sub_with_dict().__reduce__())
step("reduce", "empty-dict", lambda: Sub(1).__reduce__())
step("reduce", "slots", lambda: Slotted(1).__reduce__())
step("reduce", "reduce-ex", lambda: [MyTask(5).__reduce_ex__(p) for p in range(6)])
step("reduce", "positional", lambda: expect(TypeError, MyTask(1).__reduce__, 1))
step("reduce", "keyword", lambda: expect(TypeError, MyTask(1).__reduce_wick__, x=1, y=2))
step("reduce", "foreign-self", lambda: expect(TypeError, MyTask.__reduce_wick__, None))
step("reduce", "dict-raises", lambda: expect(LookupError, BadDict(1).__reduce__))
step("reduce", "rebound-global",
     lambda: _rebind_global("__wick_unpickle_MyTask", len, lambda: MyTask(1).__reduce__()))
step("reduce", "deleted-global", lambda: _delete_global(
    "__wick_unpickle_MyTask", lambda: expect(NameError, MyTask(1).__reduce__)))
step("reduce", "deleted-global-dict", lambda: _delete_global(
    "__wick_unpickle_MyTask", lambda: expect(NameError, _sub_with_dict().__reduce__)))

for _protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    step("pickle", f"plain-{_protocol}", lambda p=_protocol: _dumps_loads(MyTask(-7), p))
    step("pickle", f"dict-{_protocol}", lambda p=_protocol: _dumps_loads(_sub_with_dict(), p))
step("pickle", "slots", lambda: _dumps_loads(Slotted(2), pickle.HIGHEST_PROTOCOL))
step("pickle", "function", lambda: pickle.loads(pickle.dumps(unpickle)))

step("setstate", "plain", lambda: MyTask(1).__setstate__((5,)))
step("setstate", "by-name", lambda: MyTask(1).__setstate_wick__((5,)))
step("setstate", "keyword", lambda: MyTask(1).__setstate_wick__(__wick_state=(5,)))
step("setstate", "through-class", lambda: MyTask.__setstate_wick__(MyTask(1), (5,)))
step("setstate", "bounds", lambda: (MyTask(1).__setstate__((2147483647,)),
                                    MyTask(1).__setstate__((-2147483648,))))
step("setstate", "dict-ignored", lambda: MyTask(1).__setstate__((5, {"x": 1}, "extra")))
step("setstate", "subclass-dict", lambda: Sub(1).__setstate__((5, {"x": 1})))
step("setstate", "none", lambda: expect(TypeError, MyTask(1).__setstate__, None))
step("setstate", "empty", lambda: expect(IndexError, MyTask(1).__setstate__, ()))
step("setstate", "overflow", lambda: expect(OverflowError, MyTask(1).__setstate__, (2**31,)))
step("setstate", "bad-item", lambda: expect(TypeError, MyTask(1).__setstate__, ("5",)))
step("setstate", "list", lambda: expect(TypeError, MyTask(1).__setstate__, [5]))
step("setstate", "tuple-subclass",
     lambda: expect(TypeError, MyTask(1).__setstate__, TupleSub((5,))))
step("setstate", "subclass-bad-dict", lambda: expect(TypeError, Sub(1).__setstate__, (5, 42)))
step("setstate", "no-args", lambda: expect(TypeError, MyTask(1).__setstate_wick__))
step("setstate", "two-args", lambda: expect(TypeError, MyTask(1).__setstate_wick__, (1,), (2,)))
step("setstate", "twice",
     lambda: expect(TypeError, MyTask(1).__setstate_wick__, (1,), __wick_state=(2,)))
step("setstate", "unexpected-keyword",
     lambda: expect(TypeError, MyTask(1).__setstate_wick__, (1,), x=2))
step("setstate", "foreign-self",
     lambda: expect(TypeError, MyTask.__setstate_wick__, None, (5,)))

for _checksum in ACCEPTED_CHECKSUMS:
    step("unpickle", f"checksum-{_checksum:x}", lambda c=_checksum: unpickle(MyTask, c, (3,)))
step("unpickle", "no-state", lambda: unpickle(MyTask, CHECKSUM, None))
step("unpickle", "subclass-state", lambda: unpickle(Sub, CHECKSUM, (3, {"x": 1})))
step("unpickle", "float-checksum", lambda: unpickle(MyTask, 61270791.5, (3,)))
step("unpickle", "keywords", lambda: unpickle(__wick_state=None, __wick_checksum=CHECKSUM,
                                              __wick_type=MyTask))
step("unpickle", "refused", lambda: expect(pickle.PickleError, unpickle, MyTask, 255, None))
step("unpickle", "refused-negative",
     lambda: expect(pickle.PickleError, unpickle, MyTask, -1, None))
step("unpickle", "refused-error-rebound", lambda: _rebind_pickle_error(
    7, lambda: expect(TypeError, unpickle, MyTask, 255, None)))
step("unpickle", "checksum-str", lambda: expect(TypeError, unpickle, MyTask, "x", None))
step("unpickle", "checksum-huge", lambda: expect(OverflowError, unpickle, MyTask, 2**64, None))
step("unpickle", "state-list", lambda: expect(TypeError, unpickle, MyTask, CHECKSUM, [5]))
step("unpickle", "state-empty", lambda: expect(IndexError, unpickle, MyTask, CHECKSUM, ()))
step("unpickle", "state-overflow",
     lambda: expect(OverflowError, unpickle, MyTask, CHECKSUM, (2**31,)))
step("unpickle", "state-bad-dict", lambda: expect(TypeError, unpickle, Sub, CHECKSUM, (1, 42)))
step("unpickle", "foreign-type", lambda: expect(TypeError, unpickle, int, CHECKSUM, None))
step("unpickle", "not-a-type", lambda: expect(TypeError, unpickle, 5, CHECKSUM, None))
step("unpickle", "one-arg", lambda: expect(TypeError, unpickle, MyTask))
step("unpickle", "two-args", lambda: expect(TypeError, unpickle, MyTask, CHECKSUM))
step("unpickle", "four-args", lambda: expect(TypeError, unpickle, MyTask, CHECKSUM, None, 4))
step("unpickle", "missing-checksum",
     lambda: expect(TypeError, unpickle, __wick_type=MyTask, __wick_state=None))
step("unpickle", "missing-state", lambda: expect(TypeError, unpickle, MyTask, __wick_checksum=1))
step("unpickle", "twice",
     lambda: expect(TypeError, unpickle, MyTask, CHECKSUM, None, __wick_type=MyTask))
step("unpickle", "unexpected-keyword",
     lambda: expect(TypeError, unpickle, MyTask, CHECKSUM, None, x=1))

# Function-object attributes and call paths.
for _label, _fn in FUNCTIONS.items():
    step("function", f"read-{_label}", lambda f=_fn: _read_all(f))
step("function", "bind", lambda: MyTask(1).run)
step("function", "name", lambda: _attr_roundtrip(RUN, "__name__", "renamed"))
step("function", "qualname", lambda: _attr_roundtrip(RUN, "__qualname__", "Renamed.run"))
step("function", "doc", lambda: _attr_roundtrip(RUN, "__doc__", "text"))
step("function", "module", lambda: _attr_roundtrip(RUN, "__module__", "elsewhere"))
step("function", "dict", lambda: _attr_roundtrip(RUN, "__dict__", {"a": 1}))
step("function", "dict-entry", _dict_entry)
step("function", "annotations", lambda: _attr_roundtrip(RUN, "__annotations__", {"a": int}))
step("function", "annotations-cycle", _annotations_cycle)
step("function", "defaults", lambda: _quiet(lambda: _set_defaults(RUN)))
step("function", "defaults-delete", lambda: _quiet(lambda: _del_defaults(RUN)))
step("function", "kwdefaults", lambda: _quiet(lambda: _set_kwdefaults(RUN)))
step("function", "defaults-warning-error", lambda: _as_error(
    RuntimeWarning, lambda: expect(RuntimeWarning, setattr, RUN, "__defaults__", ())))
step("function", "name-bad", lambda: expect(TypeError, setattr, RUN, "__name__", 5))
step("function", "name-delete", lambda: expect(TypeError, delattr, RUN, "__name__"))
step("function", "qualname-bad", lambda: expect(TypeError, setattr, RUN, "__qualname__", 5))
step("function", "dict-bad", lambda: expect(TypeError, setattr, RUN, "__dict__", 5))
step("function", "dict-delete", lambda: expect(TypeError, delattr, RUN, "__dict__"))
step("function", "defaults-bad", lambda: expect(TypeError, setattr, RUN, "__defaults__", []))
step("function", "kwdefaults-bad", lambda: expect(TypeError, setattr, RUN, "__kwdefaults__", []))
step("function", "annotations-bad",
     lambda: expect(TypeError, setattr, RUN, "__annotations__", []))
step("function", "read-only", lambda: expect(AttributeError, setattr, RUN, "__globals__", {}))
step("function", "pickle", lambda: pickle.dumps(unpickle))
step("function", "call-slot", lambda: function_type.__call__(RUN, MyTask(2)))
step("function", "call-slot-keywords", _call_kwargs_path)
step("function", "call-slot-keyword-refused",
     lambda: expect(TypeError, function_type.__call__, RUN, MyTask(2), x=1))
step("function", "call-slot-non-string-key",
     lambda: expect(TypeError, lambda: function_type.__call__(RUN, MyTask(2), **{1: 2})))
step("function", "call-slot-no-self", lambda: expect(TypeError, function_type.__call__, RUN))

# Traceback records.
step("traceback", "init", lambda: _failure_records(MyTask))
step("traceback", "run-override", lambda: _failure_records(native_run, OverrideRaises(1), 0))
step("traceback", "setstate", lambda: _failure_records(MyTask(1).__setstate__, None))
step("traceback", "unpickle", lambda: _failure_records(unpickle, MyTask, 255, None))
step("traceback", "cline-on", lambda: _with_cline(True, _failing_dunder_record()))
step("traceback", "cline-off", lambda: _with_cline(False, _failing_dunder_record()))
step("traceback", "cline-truth-raises", lambda: _with_cline(TruthRaises(), _failing_dunder_record()))
step("traceback", "cline-none", lambda: _with_cline(None, _failing_dunder_record()))
step("traceback", "cline-absent", lambda: _with_cline(ABSENT, _failing_dunder_record()))

STEPS = tuple(_steps)
BY_NAME = {name: fn for _group, name, fn in STEPS}
assert len(BY_NAME) == len(STEPS), "step names must be unique"


def needs_consumer(name):
    return name.startswith("native:") or name == "traceback:run-override"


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
