"""MyTask: construction, the instance record, the type's flags and the published method table."""

import abc
import ctypes
import copy
import gc
import sys
import traceback
import tracemalloc
import weakref

import pytest

import _wick_consumer as consumer
import brindlewax
from brindlewax import MyTask

INIT = "brindlewax.MyTask.__init__"
COUNT_0 = "__init__() takes exactly 1 positional argument (0 given)"


class HashesLikeData:
    """A keyword whose comparison with "data" raises."""

    def __hash__(self):
        return hash("data")

    def __eq__(self, other):
        raise LookupError("no comparing today")


def module_record(error):
    """The one traceback record of the module (its entries name the file "src/brindlewax")."""
    entries = [e for e in traceback.extract_tb(error.__traceback__) if e.filename == "src/brindlewax"]
    assert len(entries) == 1, entries
    return entries[0].filename, entries[0].lineno, entries[0].name


# (args, kwargs, data stored) or (args, kwargs, (exception, message, implementation line))
CONSTRUCTION = [
    ("positional", (5,), {}, 5),
    ("keyword", (), {"data": 5}, 5),
    ("no-argument", (), {}, (TypeError, COUNT_0, 2657)),
    ("two-positional", (1, 2), {}, (TypeError, "__init__() takes exactly 1 positional argument (2 given)", 2657)),
    ("only-unknown-keyword", (), {"x": 1}, (TypeError, COUNT_0, 2657)),
    ("given-twice", (5,), {"data": 6}, (TypeError, "__init__() got multiple values for keyword argument 'data'", 2646)),
    ("unexpected-keyword", (), {"data": 1, "x": 2}, (TypeError, "__init__() got an unexpected keyword argument 'x'", 2646)),
    ("non-string-extra-key", (), {"data": 1, 1: 2}, (TypeError, "__init__() keywords must be strings", 2646)),
    ("non-string-key-only", (), {1: 2}, (TypeError, COUNT_0, 2657)),
    ("raising-keyword-lookup", (), {HashesLikeData(): 1}, (LookupError, "no comparing today", 2641)),
    ("minus-one", (-1,), {}, -1),
    ("int32-max", (2**31 - 1,), {}, 2**31 - 1),
    ("int32-min", (-2**31,), {}, -2**31),
    ("above-int32", (2**31,), {}, (OverflowError, "value too large to convert to int", 2653)),
    ("below-int32", (-2**31 - 1,), {}, (OverflowError, "value too large to convert to int", 2653)),
    ("beyond-int64", (2**100,), {}, (OverflowError, "Python int too large to convert to C long", 2653)),
    ("bool", (True,), {}, 1),
    ("float-truncates", (2.9,), {}, 2),
    ("str", ("5",), {}, (TypeError, "an integer is required", 2653)),
    ("none", (None,), {}, (TypeError, "an integer is required", 2653)),
]


class CountsComparisons(str):
    """A keyword "data" that counts its comparisons and admits equality after `denials`."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.comparisons += 1
        return self.comparisons > self.denials


def counting_key(denials):
    key = CountsComparisons("data")
    key.comparisons, key.denials = 0, denials
    return key


def test_a_lone_keyword_is_compared_once(cline):
    # One lookup of "data" in a dict of such a key, by the interpreter: depending on the
    # hash its probe can meet the key more than once.
    probe = counting_key(denials=10**9)
    assert "data" not in {probe: 5}
    one_lookup = probe.comparisons
    # Denied through one such lookup and admitted after: a second lookup would bind it.
    key = counting_key(denials=one_lookup)
    with pytest.raises(TypeError) as caught:
        MyTask(**{key: 5})
    assert (str(caught.value), key.comparisons) == (COUNT_0, one_lookup)
    assert module_record(caught.value) == ("src/brindlewax", 4, f"{INIT} (src/brindlewax:2657)")


@pytest.mark.parametrize("args, kwargs, outcome", [c[1:] for c in CONSTRUCTION],
                         ids=[c[0] for c in CONSTRUCTION])
def test_construction(args, kwargs, outcome, request):
    if not isinstance(outcome, tuple):
        task = MyTask(*args, **kwargs)
        assert consumer.data(task) == outcome
        assert task.run() == ((outcome * 2 + 2**31) % 2**32) - 2**31
        return
    exception, message, line = outcome
    with pytest.raises(exception) as caught:
        MyTask(*args, **kwargs)
    assert str(caught.value) == message
    assert module_record(caught.value) == ("src/brindlewax", 4, INIT)
    request.getfixturevalue("cline")
    with pytest.raises(exception) as caught:
        MyTask(*args, **kwargs)
    assert module_record(caught.value) == ("src/brindlewax", 4, f"{INIT} (src/brindlewax:{line})")


def test_init_replaces_data_only_when_it_succeeds():
    task = MyTask(3)
    task.__init__(4)
    assert consumer.data(task) == 4
    for args, kwargs in [(("x",),), {}], [(2**31,), {}], [(), {"data": 1, "x": 2}], [(1, 2), {}]:
        with pytest.raises((TypeError, OverflowError)):
            task.__init__(*args, **kwargs)
        assert consumer.data(task) == 4
    task.__init__(data=-7)
    assert consumer.data(task) == -7


def test_new_without_init_holds_zero():
    task = MyTask.__new__(MyTask)
    assert consumer.data(task) == 0
    assert task.run() == 0


def test_instance_record_is_bare():
    task = MyTask(1)
    with pytest.raises(AttributeError):
        task.data
    for name in ("data", "x", "run"):
        with pytest.raises(AttributeError):
            setattr(task, name, 1)
    assert not hasattr(task, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(task)
    assert not gc.is_tracked(task)
    assert sys.getsizeof(task) == 32
    assert MyTask.__basicsize__ == 32


def test_class_is_static_immutable_and_subclassable():
    flags = MyTask.__flags__
    assert not flags & (1 << 9)  # Py_TPFLAGS_HEAPTYPE
    assert flags & (1 << 8)  # Py_TPFLAGS_IMMUTABLETYPE
    assert flags & (1 << 10)  # Py_TPFLAGS_BASETYPE
    assert not flags & (1 << 14)  # Py_TPFLAGS_HAVE_GC
    assert MyTask.__name__ == "MyTask" and MyTask.__module__ == "brindlewax"
    assert MyTask.__bases__ == (object,)
    with pytest.raises(TypeError):
        MyTask.x = 1
    with pytest.raises(TypeError):
        MyTask.run = None
    with pytest.raises(TypeError):
        del MyTask.run
    assert "run" in MyTask.__dict__

    class Sub(MyTask):
        pass

    sub = Sub(21)
    assert sub.run() == 42
    sub.extra = 1  # subclasses get the instance dict and weak references that MyTask lacks
    assert weakref.ref(sub)() is sub
    assert brindlewax.MyTask is MyTask


def test_abstract_subclass_cannot_be_instantiated():
    class Abstract(MyTask, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def step(self): ...

    with pytest.raises(TypeError, match="Can't instantiate abstract class Abstract"):
        Abstract(1)

    class Concrete(Abstract):
        def step(self):
            return 1

    assert Concrete(2).run() == 4


def test_subclass_with_finalizer_is_released_once():
    finalized = []

    class Finalizing(MyTask):
        def __del__(self):
            finalized.append(consumer.data(self))

    Finalizing(9)
    gc.collect()
    assert finalized == [9]


class PureTask:
    """The same information as a task subclass instance, all of it in attributes."""

    def __init__(self, data):
        self.data = data


def bytes_per_instance(make, count=2000):
    """The memory that `count` instances made by `make` hold, per instance."""
    keep = [None] * count
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for i in range(count):
            keep[i] = make()
        return (tracemalloc.get_traced_memory()[0] - before) / count
    finally:
        tracemalloc.stop()


def with_attributes(task, count):
    for i in range(count):
        setattr(task, f"a{i}", i)
    return task


@pytest.mark.parametrize("attributes", [1, 5])
def test_subclass_instance_attributes_cost_about_what_a_python_class_pays(attributes):
    # A fresh class each: a class's shared keys fit themselves to the instances made.
    sub = type("Sub", (MyTask,), {})
    pure = type("Pure", (PureTask,), {})
    ours = bytes_per_instance(lambda: with_attributes(sub(5), attributes))
    theirs = bytes_per_instance(lambda: with_attributes(pure(5), attributes))
    assert ours <= 2 * theirs, (ours, theirs)


def test_subclass_instances_keep_every_attribute_past_the_shared_keys():
    # Every instance adds a name of its own: the class's shared keys fill up, and later
    # instances' attributes move to dicts of their own. Each instance must still hold
    # exactly what a Python class's instance holds after the same writes.
    def exercise(cls):
        made = []
        for i in range(60):
            task = cls(i)
            task.common = i
            setattr(task, f"own{i}", -i)
            if i % 3 == 0:
                del task.common
            if i % 7 == 0:
                vars(task)  # the attributes move to a dict of the instance's own early
            task.late = str(i)
            made.append(task)
        for i, task in enumerate(made):
            setattr(task, f"after{i % 5}", i)
        return [sorted((k, v) for k, v in vars(t).items() if k != "data") for t in made]

    sub = type("Sub", (MyTask,), {})
    expected = exercise(type("Pure", (PureTask,), {}))
    assert exercise(sub) == expected
    # A copy takes the pickle's reduction and state; 40 names outgrow the shared keys.
    copies = copy.deepcopy([with_attributes(sub(i), 40) for i in range(40)])
    assert [(vars(c), c.run()) for c in copies] == [
        ({f"a{k}": k for k in range(40)}, 2 * i) for i in range(40)]


CAPSULE_NAME = ctypes.pythonapi.PyCapsule_GetName
CAPSULE_NAME.restype = ctypes.c_char_p
CAPSULE_NAME.argtypes = [ctypes.py_object]
CAPSULE_POINTER = ctypes.pythonapi.PyCapsule_GetPointer
CAPSULE_POINTER.restype = ctypes.c_void_p
CAPSULE_POINTER.argtypes = [ctypes.py_object, ctypes.c_char_p]


def test_method_table_capsule_is_what_every_instance_points_to():
    capsule = MyTask.__dict__["__wick_vtable__"]
    assert type(capsule).__name__ == "PyCapsule"
    assert CAPSULE_NAME(capsule) is None
    address = CAPSULE_POINTER(capsule, None)
    assert address and consumer.table(MyTask) == address

    class Sub(MyTask):
        pass

    class SubSub(Sub):
        def run(self):
            return 0

    for task in (MyTask(1), MyTask.__new__(MyTask), Sub(2), SubSub(3), Sub.__new__(Sub)):
        assert consumer.vtab(task) == address


@pytest.mark.parametrize("owner, exception", [(int, AttributeError), (type("Sub", (MyTask,), {}), AttributeError),
                                              (type("Fake", (), {"__wick_vtable__": 1}), TypeError)],
                         ids=["foreign", "subclass-own-dict", "not-a-capsule"])
def test_method_table_lookup_refuses_other_types(owner, exception):
    with pytest.raises(exception, match="__wick_vtable__"):
        consumer.table(owner)
