"""run: the product, its Python-visible checks, native override dispatch and the lookup cache."""

import ctypes
import sys
import threading
import traceback
import types

import pytest

import _wick_consumer as consumer
import _wick_second as second
from brindlewax import MyTask
from run_cache import looks_up

RUN = "brindlewax.MyTask.run"


def module_records(error):
    return [(e.filename, e.lineno, e.name) for e in traceback.extract_tb(error.__traceback__)
            if e.filename in ("src/brindlewax", "<stringsource>")]


def counting(base=MyTask, **namespace):
    """A subclass that counts the lookups of "run" on its instances, outside any dict."""
    lookups = []

    def __getattribute__(self, name):
        if name == "run":
            lookups.append(name)
        return object.__getattribute__(self, name)

    cls = type("Counting", (base,), {"__getattribute__": __getattribute__, **namespace})
    return cls, lookups


PRODUCTS = [(5, 10), (0, 0), (-3, -6), (2**30, -2**31), (2**31 - 1, -2), (-2**31, 0)]


@pytest.mark.parametrize("data, product", PRODUCTS, ids=[str(d) for d, _ in PRODUCTS])
def test_product_wraps_to_32_bits(data, product):
    task = MyTask(data)

    class Sub(MyTask):
        pass

    sub = Sub(data)
    assert [task.run(), MyTask.run(task), sub.run()] == [product] * 3
    for obj in (task, sub):
        for skip in (0, 1):
            assert consumer.run(obj, skip) == product
            assert consumer.run_vtab(obj, skip) == product


ARGUMENT_ERRORS = [
    ("positional", lambda t: t.run(1), "run() takes exactly 0 positional arguments (1 given)"),
    ("two-positional", lambda t: t.run(1, 2), "run() takes exactly 0 positional arguments (2 given)"),
    ("keyword", lambda t: t.run(x=1), "run() got an unexpected keyword argument 'x'"),
    ("none-as-self", lambda t: MyTask.run(None),
     "descriptor 'run' requires a 'brindlewax.MyTask' object but received a 'NoneType'"),
    ("int-as-self", lambda t: MyTask.run(5),
     "descriptor 'run' requires a 'brindlewax.MyTask' object but received a 'int'"),
    ("no-self", lambda t: MyTask.run(), "run() needs an argument"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in ARGUMENT_ERRORS],
                         ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors_add_no_record(call, message):
    with pytest.raises(TypeError) as caught:
        call(MyTask(1))
    assert str(caught.value) == message
    assert module_records(caught.value) == []


def vectorcall(fn, args, kwnames):
    """fn called as a native caller may call it, with this very tuple of keyword names."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    vector = (ctypes.py_object * max(len(args), 1))(*args)
    return call(fn, ctypes.addressof(vector), len(args), kwnames)


class Sub(MyTask):
    pass


# A names tuple that is empty is no keyword at all, wherever the call takes its self.
@pytest.mark.parametrize("fn, args", [
    (lambda: MyTask(4).run, ()),
    (lambda: Sub(4).run, ()),
    (lambda: MyTask.run, (MyTask(4),)),
], ids=["bound", "bound-subclass", "unbound"])
def test_empty_keywords_are_no_arguments(fn, args):
    assert MyTask(4).run(**{}) == 8
    assert vectorcall(fn(), args, ()) == 8


def raising(self):
    raise ValueError("boom")


# run defined on a subclass: (returns, outcome of a native call with skip_dispatch 0)
OVERRIDES = [
    ("int", lambda self: 7, 7),
    ("minus-one", lambda self: -1, -1),
    ("zero", lambda self: 0, 0),
    ("one-digit-limits", lambda self: -(2**30 - 1), -(2**30 - 1)),
    ("two-digits", lambda self: -2**31, -2**31),
    ("int-subclass", lambda self: type("I", (int,), {})(-5), -5),
    ("float", lambda self: 3.9, 3),
    ("bool", lambda self: True, 1),
    ("str", lambda self: "x", (TypeError, "an integer is required", 2770)),
    ("above-int32", lambda self: 2**31, (OverflowError, "value too large to convert to int", 2770)),
    ("raises", raising, (ValueError, "boom", 2766)),
    ("not-callable", 5, (TypeError, "'int' object is not callable", 2766)),
]


@pytest.mark.parametrize("run, outcome", [c[1:] for c in OVERRIDES], ids=[c[0] for c in OVERRIDES])
def test_native_call_dispatches_to_override(run, outcome, request):
    Over = type("Over", (MyTask,), {"run": run})
    task = Over(5)
    assert consumer.run(task, 1) == 10
    if not isinstance(outcome, tuple):
        assert task.run() == run(task)
        assert consumer.run(task, 0) == outcome
        assert consumer.run_vtab(task, 0) == outcome
        return
    exception, message, line = outcome
    with pytest.raises(exception) as caught:
        consumer.run(task, 0)
    assert str(caught.value) == message
    assert module_records(caught.value) == [("src/brindlewax", 7, RUN)]
    request.getfixturevalue("cline")
    with pytest.raises(exception) as caught:
        consumer.run_vtab(task, 0)
    assert module_records(caught.value) == [("src/brindlewax", 7, f"{RUN} (src/brindlewax:{line})")]


class CallsWithoutArgument:
    """A callable without a vectorcall entry: called through its type's call slot."""

    def __call__(self):
        return 11


class CallsWithTask:
    def __call__(self, task):
        return consumer.data(task) + 100


def self_taking_function():
    return second.make("noargs", flags=second.EXTENSION_METHOD)


# How the override is reached: (instance attribute or class namespace, outcome for data 5)
CALL_FORMS = [
    ("builtin-noargs", {"instance": lambda t: (255).bit_length}, 8),
    ("builtin-o-bound", {"instance": lambda t: types.MethodType(callable, t)}, 0),
    ("no-vectorcall", {"instance": lambda t: CallsWithoutArgument()}, 11),
    ("no-vectorcall-bound", {"instance": lambda t: types.MethodType(CallsWithTask(), t)}, 105),
    ("staticmethod", {"class": staticmethod(lambda: 12)}, 12),
    ("classmethod", {"class": classmethod(lambda cls: 13)}, 13),
    ("property", {"class": property(lambda self: lambda: 14)}, 14),
    ("null-without-error", {"instance": lambda t: consumer.broken},
     (SystemError, "NULL result without error in PyObject_Call", 2766)),
    # Its entry must receive the instance, never the function object itself.
    ("function-needing-self", {"instance": lambda t: self_taking_function()},
     (TypeError, "noargs() needs an argument", 2766)),
]


@pytest.mark.parametrize("form, outcome", [c[1:] for c in CALL_FORMS], ids=[c[0] for c in CALL_FORMS])
def test_override_call_forms(form, outcome, cline):
    cls = type("Over", (MyTask,), {"run": form["class"]} if "class" in form else {})
    task = cls(5)
    if "instance" in form:
        task.run = form["instance"](task)
    if not isinstance(outcome, tuple):
        assert consumer.run(task, 0) == outcome
        return
    exception, message, line = outcome
    with pytest.raises(exception) as caught:
        consumer.run(task, 0)
    assert str(caught.value) == message
    assert module_records(caught.value) == [("src/brindlewax", 7, f"{RUN} (src/brindlewax:{line})")]


def test_skip_dispatch_never_looks_up():
    Over, lookups = counting(run=lambda self: 7)
    task = Over(5)
    assert [consumer.run(task, 1), consumer.run_vtab(task, 1), consumer.run(task, 2)] == [10, 10, 10]
    assert lookups == []
    assert consumer.run(task, 0) == 7 and len(lookups) == 1


class Plain(MyTask):
    pass


def holding_own_run(cls=Plain, data=3):
    task = cls(data)
    vars(task)  # a dict of its own, whose version the cache can watch
    task.run = MyTask.run  # the module's own function, unbound, in the task's dict
    return task


def test_cache_spares_the_lookup_until_a_dict_changes():
    Counting = type("Counting", (MyTask,), {})
    task = holding_own_run(Counting)
    assert looks_up(task)  # nothing recorded for it yet
    changes = [
        lambda: setattr(task, "other", 1),
        lambda: setattr(Counting, "marker", 1),
        lambda: delattr(task, "other"),
        lambda: delattr(Counting, "marker"),
    ]
    for change in [None, *changes]:
        if change:
            change()
            assert looks_up(task)
        assert consumer.run(task, 0) == 6  # looks up and records
        assert not looks_up(task)
        assert not looks_up(task)

    # One entry for the process: another instance's recording displaces this one.
    other = holding_own_run(Counting, 4)
    assert consumer.run(other, 0) == 8
    assert looks_up(task) and not looks_up(other)


class Named(str):
    pass


# A key beside the task's own run: only a dict whose keys are all exact str is looked up
# without running code of its keys, and so can be recorded.
DICT_KEYS = [("str", "other", True), ("int", 1, False), ("str-subclass", Named("other"), False)]


@pytest.mark.parametrize("key, recorded", [c[1:] for c in DICT_KEYS], ids=[c[0] for c in DICT_KEYS])
def test_only_a_dict_of_str_keys_is_recorded(key, recorded):
    task = holding_own_run()
    vars(task)[key] = None
    for _ in range(2):
        assert consumer.run(task, 0) == 6
        assert looks_up(task) != recorded


def test_subclass_without_own_run_leaves_the_cache_alone():
    task = holding_own_run()
    assert consumer.run(task, 0) == 6 and not looks_up(task)

    class Keeps(MyTask):
        pass

    assert consumer.run(Keeps(4), 0) == 8  # through the bound function
    assert not looks_up(task)


def test_type_changed_during_the_lookup_leaves_the_cache_empty():
    recorded = holding_own_run()
    assert consumer.run(recorded, 0) == 6 and not looks_up(recorded)

    class Mutating(MyTask):
        pass

    changes = []

    class Key(str):
        """Hashes like "run", probed before it: compared during each lookup."""

        def __hash__(self):
            return hash("run")

        def __eq__(self, other):
            if changes:
                Mutating.marker = changes.pop()
            return False

    task = Mutating(2)
    vars(task)[Key("not run")] = None
    task.run = MyTask.run
    changes.append(1)
    assert consumer.run(task, 0) == 4 and changes == []  # Mutating changed meanwhile
    assert looks_up(recorded)
    # Without the change, the same lookup leaves another recording standing.
    assert consumer.run(recorded, 0) == 6
    assert consumer.run(task, 0) == 4
    assert not looks_up(recorded)


class Other(MyTask):
    run = property(lambda self: lambda: 5)


def getattribute_added(A, B):
    A.__getattribute__ = lambda self, name: ((lambda: 14) if name == "run"
                                             else object.__getattribute__(self, name))


# A recording for a subclass must not outlive a change in one of its bases.
BASE_CHANGES = [
    ("data-descriptor-added", lambda A, B: setattr(A, "run", property(lambda self: lambda: 42)), 42),
    ("getattribute-added", getattribute_added, 14),
    ("bases-replaced", lambda A, B: setattr(B, "__bases__", (Other,)), 5),
]


@pytest.mark.parametrize("change, result", [c[1:] for c in BASE_CHANGES],
                         ids=[c[0] for c in BASE_CHANGES])
def test_change_in_a_base_ends_the_recording(change, result):
    A = type("A", (MyTask,), {})
    B = type("B", (A,), {})
    b = holding_own_run(B)
    assert consumer.run(b, 0) == 6 and not looks_up(b)  # recorded for B
    change(A, B)
    assert b.run() == result
    assert consumer.run(b, 0) == result


def test_threads_calling_while_others_rebind():
    class Over(MyTask):
        def run(self):
            return 7

    class Plain(MyTask):
        pass

    class Holder(MyTask):
        pass

    over, plain, holder = Over(1), Plain(4), Holder(5)
    holder.run = MyTask.run
    # A fixed amount of calls, not a time: the same work on a fast machine and a loaded one.
    batches = 100
    callers_done = threading.Event()
    problems = []

    def call(task, allowed):
        try:
            for _ in range(batches):
                for _ in range(100):
                    result = consumer.run(task, 0)
                    if result not in allowed:
                        problems.append((type(task).__name__, result))
                        return
        except BaseException as error:  # noqa: BLE001 - reported below
            problems.append(error)

    def rebind():
        try:
            i = 0
            while not callers_done.is_set():
                i += 1
                holder.run = (lambda: 3) if i % 2 else MyTask.run
                Holder.marker = i
                plain.extra = i
                if i % 3 == 0:
                    del Holder.marker
        except BaseException as error:  # noqa: BLE001 - reported below
            problems.append(error)

    work = [(call, (over, {7})), (call, (plain, {8})), (call, (holder, {10, 3})),
            (call, (holder, {10, 3})), (rebind, ()), (rebind, ())]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=target, args=args) for target, args in work]
        for thread in threads:
            thread.start()
        for thread in threads[:4]:
            thread.join()
        callers_done.set()
        for thread in threads[4:]:
            thread.join()
    finally:
        callers_done.set()
        sys.setswitchinterval(interval)
    assert problems == []
    holder.run = lambda: 3
    assert consumer.run(holder, 0) == 3
    holder.run = MyTask.run
    assert consumer.run(holder, 0) == 10
