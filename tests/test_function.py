"""Function objects: call paths and their messages, attributes, binding, pickling, collection."""

import asyncio.coroutines
import gc
import pickle
import sys
import types
import warnings
import weakref

import pytest

import _wick_second as second
import brindlewax
from brindlewax import MyTask

EXT = second.EXTENSION_METHOD
STATIC = second.EXTENSION_METHOD | second.STATIC_METHOD
FUNCTION_TYPE = "_wick_3_0_10.wick_function_or_method"

OBJ = object()  # a self that is nobody's instance: the function object does not check it
F = "<the function>"  # stands for the function object in expected echoes


def expand(expected, function):
    return tuple(function if item is F else item for item in expected)


def entry_calls():
    return second.counts()[0]


def type_error(text):
    return (TypeError, text)


# kind, function-object flags, positional arguments, keywords, expected echo or error.
VECTOR_CALLS = [
    ("noargs", 0, (), {}, ("noargs", F, None)),
    ("noargs", 0, (1,), {}, type_error("noargs() takes no arguments (1 given)")),
    ("noargs", 0, (), {"x": 1}, type_error("noargs() takes no keyword arguments")),
    ("noargs", 0, (1,), {"x": 1}, type_error("noargs() takes no keyword arguments")),
    ("noargs", EXT, (), {}, type_error("noargs() needs an argument")),
    ("noargs", EXT, (), {"x": 1}, type_error("noargs() needs an argument")),
    ("noargs", EXT, (OBJ,), {}, ("noargs", OBJ, None)),
    ("noargs", EXT, (OBJ, 1, 2), {}, type_error("noargs() takes no arguments (2 given)")),
    ("noargs", EXT, (OBJ,), {"x": 1}, type_error("noargs() takes no keyword arguments")),
    ("noargs", STATIC, (), {}, ("noargs", F, None)),
    ("single", 0, (1,), {}, ("single", F, 1)),
    ("single", 0, (), {}, type_error("single() takes exactly one argument (0 given)")),
    ("single", 0, (1, 2), {}, type_error("single() takes exactly one argument (2 given)")),
    ("single", 0, (), {"x": 1}, type_error("single() takes no keyword arguments")),
    ("single", EXT, (), {"x": 1}, type_error("single() needs an argument")),
    ("single", EXT, (OBJ, 1), {}, ("single", OBJ, 1)),
    ("single", EXT, (OBJ,), {}, type_error("single() takes exactly one argument (0 given)")),
    ("single", STATIC, (1,), {}, ("single", F, 1)),
    ("fast", 0, (), {}, ("fast", F, None, (), None, ())),
    ("fast", 0, (1, 2), {"x": 3}, ("fast", F, None, (1, 2), ("x",), (3,))),
    ("fast", EXT, (), {}, type_error("fast() needs an argument")),
    ("fast", EXT, (), {"x": 1}, type_error("fast() needs an argument")),
    ("fast", EXT, (OBJ, 1), {"y": 2}, ("fast", OBJ, None, (1,), ("y",), (2,))),
    ("fast", STATIC, (1,), {}, ("fast", F, None, (1,), None, ())),
    ("method", 0, (1,), {"k": 2}, ("method", F, None, (1,), ("k",), (2,))),
    ("method", EXT, (), {}, type_error("method() needs an argument")),
    ("method", EXT, (OBJ,), {}, ("method", OBJ, None, (), None, ())),
    ("varargs_keywords", 0, (), {}, ("varargs_keywords", F, (), None)),
    ("varargs_keywords", 0, (1,), {"x": 2}, ("varargs_keywords", F, (1,), {"x": 2})),
    ("varargs_keywords", EXT, (), {},
     type_error("unbound method varargs_keywords() needs an argument")),
    ("varargs_keywords", EXT, (OBJ, 1), {"x": 2}, ("varargs_keywords", OBJ, (1,), {"x": 2})),
    ("varargs_keywords", STATIC, (1,), {}, ("varargs_keywords", F, (1,), None)),
]

# The same entries reached through the type's call slot, with a keyword dict.
SLOT_CALLS = [
    ("fast", 0, (1,), {}, ("fast", F, None, (1,), None, ())),
    ("fast", EXT, (OBJ,), {"x": 1}, ("fast", OBJ, None, (), ("x",), (1,))),
    ("fast", EXT, (OBJ, 5), {"b": 1, "a": 2}, ("fast", OBJ, None, (5,), ("b", "a"), (1, 2))),
    ("fast", EXT, (), {}, type_error("fast() needs an argument")),
    ("fast", EXT, (), {"x": 1}, type_error("fast() needs an argument")),
    ("noargs", 0, (), {"x": 1}, type_error("noargs() takes no keyword arguments")),
    ("noargs", EXT, (OBJ,), {}, ("noargs", OBJ, None)),
    ("single", EXT, (OBJ, 2), {}, ("single", OBJ, 2)),
    ("single", 0, (1, 2), {}, type_error("single() takes exactly one argument (2 given)")),
    ("method", EXT, (OBJ,), {"a": 1}, ("method", OBJ, None, (), ("a",), (1,))),
    ("varargs_keywords", EXT, (OBJ, 1), {"x": 2}, ("varargs_keywords", OBJ, (1,), {"x": 2})),
    ("varargs_keywords", EXT, (), {},
     type_error("unbound method varargs_keywords() needs an argument")),
]


def case_id(case):
    kind, flags, args, kwargs, _ = case
    names = {0: "plain", EXT: "ext", STATIC: "static"}
    return f"{kind}-{names[flags]}-{len(args)}pos-{len(kwargs)}kw"


def check_call(call, function, expected):
    before = entry_calls()
    if isinstance(expected[0], type):
        kind, message = expected
        with pytest.raises(kind) as caught:
            call()
        assert str(caught.value) == message
        assert entry_calls() == before, "the entry ran although the call was refused"
    else:
        result = call()
        assert result == expand(expected, function)
        assert result[1] is expand(expected, function)[1]
        assert entry_calls() == before + 1


@pytest.mark.parametrize("case", VECTOR_CALLS, ids=[case_id(c) for c in VECTOR_CALLS])
def test_vectorcall_paths(case):
    kind, flags, args, kwargs, expected = case
    function = second.make(kind, flags)
    # Without keywords no dict is made at all: the entry sees none.
    call = (lambda: function(*args, **kwargs)) if kwargs else (lambda: function(*args))
    check_call(call, function, expected)


@pytest.mark.parametrize("case", SLOT_CALLS, ids=[case_id(c) for c in SLOT_CALLS])
def test_call_slot_paths(case):
    kind, flags, args, kwargs, expected = case
    function = second.make(kind, flags)
    slot = type(function).__call__
    call = (lambda: slot(function, *args, **kwargs)) if kwargs else (lambda: slot(function, *args))
    check_call(call, function, expected)


def test_defining_class_reaches_the_entry():
    class Owner:
        pass

    function = second.make("method", EXT, defining_class=Owner)
    assert function(OBJ, 1) == ("method", OBJ, Owner, (1,), None, ())
    assert second.call_slot(function, (OBJ,), {"a": 1}) == ("method", OBJ, Owner, (), ("a",), (1,))


@pytest.mark.parametrize("call", [
    pytest.param(lambda f: type(f).__call__(f, **{1: 2}), id="slot-wrapper-int-key"),
    pytest.param(lambda f: second.call_slot(f, (OBJ,), {"a": 1, 2: 3}), id="native-mixed-keys"),
    pytest.param(lambda f: second.call_slot(f, (), {(): 3}), id="native-tuple-key"),
])
@pytest.mark.parametrize("kind", ["fast", "noargs", "method"])
def test_non_string_keyword_refused_before_the_entry(kind, call):
    function = second.make(kind, EXT)
    before = entry_calls()
    with pytest.raises(TypeError) as caught:
        call(function)
    assert str(caught.value) == "keywords must be strings"
    assert entry_calls() == before


def test_string_subclass_keywords_are_accepted():
    class Name(str):
        pass

    function = second.make("fast")
    result = second.call_slot(function, (), {Name("k"): 1})
    assert result == ("fast", function, None, (), ("k",), (1,))
    assert type(result[4][0]) is Name


@pytest.mark.parametrize("kind", ["bad", "varargs"])
@pytest.mark.parametrize("flags", [0, EXT, STATIC | second.COROUTINE])
def test_bad_call_flags(kind, flags):
    with pytest.raises(SystemError) as caught:
        second.make(kind, flags)
    assert str(caught.value) == "Bad call flags for WickFunction"


def test_shares_the_type_with_brindlewax():
    assert type(second.make("fast")) is type(MyTask.run)
    assert sys.modules["_wick_3_0_10"].wick_function_or_method is type(MyTask.run)
    # Modules built apart share the type only while its record keeps this layout: each
    # refuses a registered type of another size.
    function_type = type(MyTask.run)
    assert (function_type.__basicsize__, function_type.__dictoffset__,
            function_type.__weakrefoffset__) == (192, 64, 40)


def test_type_cannot_be_instantiated():
    function_type = type(MyTask.run)
    assert f"{function_type.__module__}.{function_type.__qualname__}" == FUNCTION_TYPE
    with pytest.raises(TypeError):
        function_type()

    class Sub(function_type):
        pass

    with pytest.raises(TypeError):
        Sub()


# ---------------------------------------------------------------------------------------
# Binding and repr


def test_binding_of_brindlewax_functions():
    task = MyTask(3)
    assert MyTask.run is MyTask.__dict__["run"]
    bound = task.run
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is task and bound.__func__ is MyTask.run
    with pytest.raises(TypeError) as caught:
        MyTask.run()
    assert str(caught.value) == "run() needs an argument"


@pytest.mark.parametrize("flags, expected", [
    (EXT, lambda holder, f: ("fast", holder, None, (1,), None, ())),
    (STATIC, lambda holder, f: ("fast", f, None, (holder, 1), None, ())),
    (0, lambda holder, f: ("fast", f, None, (holder, 1), None, ())),
], ids=["extension-method", "static-method", "plain"])
def test_binding_through_class_and_instance(flags, expected):
    function = second.make("fast", flags)
    Holder = type("Holder", (), {"m": function})
    holder = Holder()
    assert Holder.m is function
    assert holder.m.__self__ is holder and holder.m.__func__ is function
    assert holder.m(1) == expected(holder, function)
    assert Holder.m(holder, 1) == expected(holder, function)


def test_repr():
    function = second.make("fast", qualname="Outer.fast")
    assert repr(function) == f"<wickfunction Outer.fast at {id(function):#x}>"
    assert repr(MyTask.run) == f"<wickfunction MyTask.run at {id(MyTask.run):#x}>"


# ---------------------------------------------------------------------------------------
# Attributes

CODE_RUN = {"co_argcount": 1, "co_nlocals": 1, "co_varnames": ("self",), "co_firstlineno": 7,
            "co_filename": "src/brindlewax", "co_name": "run"}

BRINDLEWAX_FUNCTIONS = [
    ("run", lambda: MyTask.run, "MyTask.run"),
    ("__reduce_wick__", lambda: MyTask.__reduce_wick__, "MyTask.__reduce_wick__"),
    ("__setstate_wick__", lambda: MyTask.__setstate_wick__, "MyTask.__setstate_wick__"),
    ("__wick_unpickle_MyTask", lambda: brindlewax.__wick_unpickle_MyTask,
     "__wick_unpickle_MyTask"),
]


@pytest.mark.parametrize("name, get, qualname", BRINDLEWAX_FUNCTIONS,
                         ids=[row[0] for row in BRINDLEWAX_FUNCTIONS])
def test_brindlewax_function_attributes(name, get, qualname):
    function = get()
    assert type(function).__module__ + "." + type(function).__qualname__ == FUNCTION_TYPE
    assert (function.__name__, function.func_name) == (name, name)
    assert function.__qualname__ == qualname
    assert function.__module__ == "brindlewax"
    assert function.__globals__ is function.func_globals is vars(brindlewax)
    for absent in ("__doc__", "__closure__", "__defaults__", "__kwdefaults__"):
        assert getattr(function, absent) is None, absent
    assert function._is_coroutine is False
    assert function.__reduce__() == qualname


def test_run_code_object():
    code = MyTask.run.__code__
    assert code is MyTask.run.func_code
    assert {key: getattr(code, key) for key in CODE_RUN} == CODE_RUN


@pytest.fixture
def function():
    return second.make("noargs", qualname="Holder.noargs")


@pytest.mark.parametrize("name, expected", [
    ("__name__", "noargs"),
    ("func_name", "noargs"),
    ("__qualname__", "Holder.noargs"),
    ("__doc__", "echoes self"),
    ("func_doc", "echoes self"),
    ("__module__", "_wick_second"),
    ("__closure__", None),
    ("func_closure", None),
    ("__code__", None),
    ("__defaults__", None),
    ("func_defaults", None),
    ("__kwdefaults__", None),
    ("_is_coroutine", False),
])
def test_attribute_reads(function, name, expected):
    assert getattr(function, name) == expected
    assert type(getattr(function, name)) is type(expected)


def test_doc_absent_from_definition_reads_none():
    assert second.make("fast").__doc__ is None


def test_globals_and_code_are_the_given_objects():
    code = compile("pass", "<given>", "exec")
    function = second.make("fast", code=code)
    assert function.__code__ is code
    assert function.__globals__ is vars(second)


@pytest.mark.parametrize("name", ["__dict__", "func_dict", "__annotations__"])
def test_made_on_first_read_and_kept(function, name):
    first = getattr(function, name)
    assert first == {}
    assert getattr(function, name) is first


def test_name_is_interned(function):
    assert function.__name__ is sys.intern("noargs")


def test_instance_attributes_live_in_the_dict(function):
    function.marker = 1
    assert function.__dict__ == {"marker": 1}
    assert function.func_dict is function.__dict__


class Text(str):
    pass


NAME_ERROR = "__name__ must be set to a string object"
QUALNAME_ERROR = "__qualname__ must be set to a string object"
DELETE = object()  # a case that deletes instead of writing

# attribute, value written (or DELETE), outcome: ("reads", value) or (exception, message).
WRITES = [
    ("__name__", "renamed", ("reads", "renamed")),
    ("func_name", Text("sub"), ("reads", Text("sub"))),
    ("__name__", 5, type_error(NAME_ERROR)),
    ("__name__", DELETE, type_error(NAME_ERROR)),
    ("func_name", None, type_error(NAME_ERROR)),
    ("__qualname__", "Other.name", ("reads", "Other.name")),
    ("__qualname__", b"bytes", type_error(QUALNAME_ERROR)),
    ("__qualname__", DELETE, type_error(QUALNAME_ERROR)),
    ("__doc__", 5, ("reads", 5)),
    ("func_doc", "text", ("reads", "text")),
    ("__doc__", DELETE, ("reads", None)),
    ("__dict__", {"a": 1}, ("reads", {"a": 1})),
    ("func_dict", [], type_error("setting function's dictionary to a non-dict")),
    ("__dict__", DELETE, type_error("function's dictionary may not be deleted")),
    ("__annotations__", {"x": int}, ("reads", {"x": int})),
    ("__annotations__", None, ("reads", {})),
    ("__annotations__", DELETE, ("reads", {})),
    ("__annotations__", [], type_error("__annotations__ must be set to a dict object")),
    ("__defaults__", [], type_error("__defaults__ must be set to a tuple object")),
    ("func_defaults", {}, type_error("__defaults__ must be set to a tuple object")),
    ("__kwdefaults__", (), type_error("__kwdefaults__ must be set to a dict object")),
    ("__module__", "elsewhere", ("reads", "elsewhere")),
    ("__module__", DELETE, ("reads", None)),
]

READ_ONLY = ["__globals__", "func_globals", "__closure__", "func_closure", "__code__",
             "func_code", "_is_coroutine"]


def write(function, name, value):
    if value is DELETE:
        delattr(function, name)
    else:
        setattr(function, name, value)


def write_id(row):
    name, value, _ = row
    return f"{name}-{'delete' if value is DELETE else type(value).__name__}"


@pytest.mark.parametrize("name, value, outcome", WRITES, ids=[write_id(r) for r in WRITES])
def test_attribute_writes(function, name, value, outcome):
    before = getattr(function, name)
    if outcome[0] == "reads":
        write(function, name, value)
        assert getattr(function, name) == outcome[1]
        assert type(getattr(function, name)) is type(outcome[1])
    else:
        kind, message = outcome
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # refused writes warn of nothing
            with pytest.raises(kind) as caught:
                write(function, name, value)
        assert str(caught.value) == message
        assert getattr(function, name) == before


@pytest.mark.parametrize("delete", [False, True], ids=["set", "delete"])
@pytest.mark.parametrize("name", READ_ONLY)
def test_read_only_attributes(function, name, delete):
    before = getattr(function, name)
    with pytest.raises(AttributeError) as caught:
        write(function, name, DELETE if delete else 1)
    assert str(caught.value) == f"attribute '{name}' of '{FUNCTION_TYPE}' objects is not writable"
    assert getattr(function, name) == before


def test_qualname_write_changes_repr_and_reduction(function):
    function.__qualname__ = "Moved.here"
    assert repr(function) == f"<wickfunction Moved.here at {id(function):#x}>"
    assert function.__reduce__() == "Moved.here"


def warning_text(name):
    shown = {"func_defaults": "__defaults__"}.get(name, name)
    return (f"changes to wickfunction.{shown} will not currently affect the values used in "
            "function calls")


# A value of the right kind for each attribute, written before a refused write.
OLD_VALUE = {"__defaults__": (7,), "func_defaults": (7,), "__kwdefaults__": {"old": 7}}


# attribute, value written (or DELETE), value read back.
DEFAULTS_WRITES = [
    ("__defaults__", (), ()),
    ("func_defaults", (1, 2), (1, 2)),
    ("__defaults__", None, None),
    ("__defaults__", DELETE, None),
    ("__kwdefaults__", {"k": 1}, {"k": 1}),
    ("__kwdefaults__", None, None),
    ("__kwdefaults__", DELETE, None),
]
DEFAULTS_IDS = [write_id(row) for row in DEFAULTS_WRITES]


@pytest.mark.parametrize("name, value, reads", DEFAULTS_WRITES, ids=DEFAULTS_IDS)
def test_defaults_writes_warn(function, name, value, reads):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        write(function, name, value)
    assert [(w.category, str(w.message), w.filename) for w in caught] == [
        (RuntimeWarning, warning_text(name), __file__)]
    assert getattr(function, name) == reads


@pytest.mark.parametrize("name, value, reads", DEFAULTS_WRITES, ids=DEFAULTS_IDS)
def test_defaults_writes_fail_when_warnings_are_errors(function, name, value, reads):
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("ignore")
        setattr(function, name, OLD_VALUE[name])
    before = getattr(function, name)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning) as caught:
            write(function, name, value)
    assert str(caught.value) == warning_text(name)
    assert getattr(function, name) is before


# ---------------------------------------------------------------------------------------
# Defaults producer


def test_producer_runs_once_for_both_attributes():
    defaults, kwdefaults = (1, 2), {"k": 3}
    function = second.make_with_defaults(defaults, kwdefaults)
    runs = second.counts()[1]
    assert function.__defaults__ is defaults
    assert function.__kwdefaults__ is kwdefaults
    assert function.func_defaults is defaults
    assert second.counts()[1] == runs + 1


def test_write_before_first_read_survives_the_producer():
    function = second.make_with_defaults((1,), {"k": 1})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        function.__kwdefaults__ = {"mine": 2}
    assert function.__defaults__ == (1,)
    assert function.__kwdefaults__ == {"mine": 2}


def test_producer_failure_is_the_read_failure():
    function = second.make_with_defaults((1,), {}, failing=True)
    runs = second.counts()[1]
    for name in ("__defaults__", "__kwdefaults__"):
        with pytest.raises(LookupError, match="no defaults today"):
            getattr(function, name)
    assert second.counts()[1] == runs + 2  # nothing was stored in place of the values


# ---------------------------------------------------------------------------------------
# _is_coroutine


def test_is_coroutine_marker():
    function = second.make("fast", second.COROUTINE)
    marker = function._is_coroutine
    assert marker is asyncio.coroutines._is_coroutine
    assert function._is_coroutine is marker
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert asyncio.iscoroutinefunction(function)
        assert not asyncio.iscoroutinefunction(second.make("fast"))


@pytest.mark.parametrize("replacement", [
    pytest.param(None, id="import-fails"),
    pytest.param(types.ModuleType("asyncio.coroutines"), id="marker-missing"),
])
def test_is_coroutine_without_asyncio_marker(monkeypatch, replacement):
    function = second.make("fast", second.COROUTINE)
    monkeypatch.setitem(sys.modules, "asyncio.coroutines", replacement)
    assert function._is_coroutine is True
    monkeypatch.undo()
    assert function._is_coroutine is True  # kept once made


# ---------------------------------------------------------------------------------------
# Pickling, weak references, collection


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("get", [lambda: MyTask.run, lambda: brindlewax.__wick_unpickle_MyTask],
                         ids=["MyTask.run", "__wick_unpickle_MyTask"])
def test_pickles_by_reference(get, protocol):
    function = get()
    data = pickle.dumps(function, protocol)
    assert b"brindlewax" in data and function.__name__.encode() in data
    assert b"wick_function_or_method" not in data
    assert pickle.loads(data) is function


def test_weak_references():
    function = second.make("fast")
    called = []
    ref = weakref.ref(function, called.append)
    assert ref() is function
    del function
    assert ref() is None and called == [ref]


def defining_class_cycle():
    Owner = type("Owner", (), {})
    function = second.make("method", defining_class=Owner)
    Owner.function = function
    return function


def block_cycle():
    holder = []
    function = second.make_with_defaults(holder, {})
    holder.append(function)
    return function


def set_quietly(name, value_of):
    def make():
        function = second.make("fast")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            setattr(function, name, value_of(function))
        return function
    return make


def attribute_cycle(name):
    def make():
        function = second.make("fast")
        getattr(function, name)["me"] = function
        return function
    return make


CYCLES = [
    pytest.param(attribute_cycle("__dict__"), id="dict"),
    pytest.param(attribute_cycle("__annotations__"), id="annotations"),
    pytest.param(set_quietly("__doc__", lambda f: [f]), id="doc"),
    pytest.param(set_quietly("__module__", lambda f: [f]), id="module"),
    pytest.param(set_quietly("__defaults__", lambda f: (f,)), id="defaults"),
    pytest.param(set_quietly("__kwdefaults__", lambda f: {"f": f}), id="kwdefaults"),
    pytest.param(defining_class_cycle, id="defining-class"),
    pytest.param(block_cycle, id="defaults-block"),
]


@pytest.mark.parametrize("make_cycle", CYCLES)
def test_reference_cycles_are_collected(make_cycle):
    gc.collect()
    function = make_cycle()
    ref = weakref.ref(function)
    del function
    gc.collect()
    assert ref() is None


class Dying:
    """Mixed into a value's class: its finaliser reads the attribute that held it."""
    def __del__(self):
        self.seen.append(getattr(self.function, self.name))


def dying(base, *args):
    return type(f"Dying{base.__name__}", (Dying, base), {})(*args)


# The attribute, its dying old value, the new value written (DELETE: deleted).
REPLACED = [
    ("__doc__", lambda: dying(object), "new text"),
    ("__doc__", lambda: dying(object), DELETE),
    ("__name__", lambda: dying(str, "old"), "new"),
    ("__qualname__", lambda: dying(str, "Old.name"), "New.name"),
    ("__dict__", lambda: dying(dict), {"new": 1}),
    ("__annotations__", lambda: dying(dict), {"new": int}),
    ("__annotations__", lambda: dying(dict), DELETE),
    ("__defaults__", lambda: dying(tuple, (1,)), (2,)),
    ("__kwdefaults__", lambda: dying(dict), {"new": 2}),
]


@pytest.mark.parametrize("name, old, new", REPLACED,
                         ids=[f"{n}-{'delete' if v is DELETE else 'set'}" for n, _, v in REPLACED])
def test_old_value_finaliser_sees_the_new_value(function, name, old, new):
    # A write stores the new value before it releases the old one: the old value's
    # finaliser (or anything it frees) reads the attribute and must find the new value,
    # never the object being released.
    seen = []
    value = old()
    value.function, value.name, value.seen = function, name, seen
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the defaults writes warn
        setattr(function, name, value)
        del value
        write(function, name, new)
    assert len(seen) == 1
    assert not isinstance(seen[0], Dying)
    assert seen[0] == getattr(function, name)
