"""Native run reaches what `task.run()` reaches, on every shape of subclass instance.

The native call reads the generic attribute lookup's outcome directly where it can prove
it, and looks the attribute up otherwise; each case compares the native outcome with the
Python-level call, once fresh and again after the change that a cache must notice. The
layout cases check that every way of making an instance keeps its attributes where a
pure-Python class's instance keeps them.
"""

import copy
import gc
import pickle
import sys
import threading

import pytest

import _wick_consumer as consumer
import _wick_hooks as hooks
from brindlewax import MyTask, __wick_unpickle_MyTask as unpickle
from run_cache import looks_up

# Empties the interpreter's type cache: from 3.13 on through the call that clears every
# internal cache, the older call being deprecated there (3.14 warns at each use).
clear_type_cache = (sys._clear_internal_caches if sys.version_info >= (3, 13)
                    else sys._clear_type_cache)

CHECKSUM = 61270791


def outcome(call):
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return type(error), str(error)


def assert_same_outcome(task, expected):
    """Python's task.run() and both native entries agree, and give `expected`."""
    assert outcome(lambda: task.run()) == expected
    assert outcome(lambda: consumer.run(task, 0)) == expected
    assert outcome(lambda: consumer.run_vtab(task, 0)) == expected


def keeps(**namespace):
    return type("Keeps", (MyTask,), namespace)


def overrides(**namespace):
    return type("Overrides", (MyTask,), {"run": lambda self: 15, **namespace})


def with_attributes(task, **attributes):
    for name, value in attributes.items():
        setattr(task, name, value)
    return task


def moved_to_dict(task):
    vars(task)  # asking for the dict makes one of the inline values
    return task


class Overrides(MyTask):
    def run(self):
        return 15


class Mixin:
    def run(self):
        return 8


class PropertyMixin:
    run = property(lambda self: lambda: 42)


class CustomDescriptor:
    def __get__(self, obj, cls):
        return lambda: 9


class DictSubclass(dict):
    def __getitem__(self, key):
        return lambda: 0


class Meta(type):
    run = property(lambda cls: lambda: 16)


def raising(self):
    raise ValueError("boom")


def second_instance_of_shared_keys():
    cls = keeps()
    with_attributes(cls(5), run=lambda: 7)  # "run" is now one of the class's shared keys
    return with_attributes(cls(5), offset=1)


def dict_replaced(value):
    task = keeps()(5)
    task.__dict__ = value
    return task


def class_reassigned():
    task = keeps()(5)
    task.__class__ = Overrides
    return task


def bases_replaced():
    class A(MyTask):
        pass

    class B(A):
        pass

    B.__bases__ = (Overrides,)
    return B(5)


def instance_run_deleted():
    task = with_attributes(keeps()(5), run=lambda: 7, offset=1)
    del task.run
    return task


# (case, make the task, the outcome of task.run() for data 5)
SHAPES = [
    ("keeps-run", lambda: keeps()(5), 10),
    ("attributes-inline", lambda: with_attributes(keeps()(5), offset=1, other=2), 10),
    ("attributes-in-dict", lambda: moved_to_dict(with_attributes(keeps()(5), offset=1)), 10),
    ("no-dict", lambda: keeps(__slots__=())(5), 10),
    ("dict-slot", lambda: with_attributes(keeps(__slots__=("__dict__",))(5), offset=1), 10),
    ("instance-run-inline", lambda: with_attributes(keeps()(5), run=lambda: 7), 7),
    ("instance-run-in-dict", lambda: with_attributes(moved_to_dict(keeps()(5)), run=lambda: 7), 7),
    ("run-a-shared-key-of-another-instance", second_instance_of_shared_keys, 10),
    ("instance-run-deleted", instance_run_deleted, 10),
    ("dict-replaced", lambda: dict_replaced({"run": lambda: 3}), 3),
    ("dict-subclass", lambda: dict_replaced(DictSubclass(run=lambda: 4)), 4),
    ("dict-with-other-keys", lambda: dict_replaced({1: 2, "offset": 1}), 10),
    ("own-run-aliased", lambda: keeps(run=MyTask.run)(5), 10),
    ("property-in-class", lambda: keeps(run=property(lambda self: lambda: 42))(5), 42),
    ("property-over-instance-run",
     lambda: with_attributes(keeps(run=property(lambda self: lambda: 42, lambda s, v: None))(5),
                             run=lambda: 7), 42),
    ("property-in-base-first", lambda: type("C", (PropertyMixin, MyTask), {})(5), 42),
    ("function-in-base-first", lambda: type("C", (Mixin, MyTask), {})(5), 8),
    ("own-run-before-base", lambda: type("C", (MyTask, Mixin), {})(5), 10),
    ("custom-descriptor", lambda: keeps(run=CustomDescriptor())(5), 9),
    ("staticmethod", lambda: keeps(run=staticmethod(lambda: 12))(5), 12),
    ("classmethod", lambda: keeps(run=classmethod(lambda cls: 13))(5), 13),
    ("raising-property", lambda: keeps(run=property(raising))(5), (ValueError, "boom")),
    ("getattribute-override",
     lambda: keeps(__getattribute__=lambda self, name: (lambda: 14) if name == "run"
                   else object.__getattribute__(self, name))(5), 14),
    ("getattr-hook", lambda: keeps(__getattr__=lambda self, name: lambda: 0)(5), 10),
    ("class-reassigned", class_reassigned, 15),
    ("metaclass-attribute", lambda: Meta("M", (MyTask,), {})(5), 10),
    ("bases-replaced", bases_replaced, 15),
    ("override", lambda: overrides()(5), 15),
    ("override-attributes-in-dict", lambda: moved_to_dict(with_attributes(overrides()(5), offset=1)),
     15),
    ("override-no-dict", lambda: overrides(__slots__=())(5), 15),
    ("override-dict-slot", lambda: with_attributes(overrides(__slots__=("__dict__",))(5), offset=1),
     15),
    ("override-under-instance-run-inline", lambda: with_attributes(overrides()(5), run=lambda: 7), 7),
    ("override-under-instance-run-in-dict",
     lambda: with_attributes(moved_to_dict(overrides()(5)), run=lambda: 7), 7),
    ("override-raising", lambda: keeps(run=raising)(5), (ValueError, "boom")),
    ("override-in-base", lambda: type("C", (Overrides,), {})(5), 15),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in SHAPES], ids=[c[0] for c in SHAPES])
def test_native_run_agrees_with_the_lookup(make, expected):
    task = make()
    assert_same_outcome(task, expected)
    assert_same_outcome(task, expected)  # whatever the first call recorded


def class_gains(name, value):
    return lambda task: setattr(type(task), name, value)


def first_base_gains(name, value):
    return lambda task: setattr(type(task).__mro__[1], name, value)


def bases_become_overrides(task):
    type(task).__bases__ = (Overrides,)


def run_deleted(task):
    del task.run


# (case, make, change after the first calls, the outcome afterwards)
CHANGES = [
    ("class-gains-run", lambda: keeps()(5), class_gains("run", lambda self: 21), 21),
    ("class-gains-run-no-dict", lambda: keeps(__slots__=())(5),
     class_gains("run", lambda self: 21), 21),
    ("base-gains-property", lambda: type("C", (keeps(),), {})(5),
     first_base_gains("run", property(lambda self: lambda: 42)), 42),
    ("base-gains-run", lambda: type("C", (keeps(),), {})(5),
     first_base_gains("run", lambda self: 23), 23),
    ("base-gains-getattribute", lambda: type("C", (keeps(),), {})(5),
     first_base_gains("__getattribute__", lambda self, name: lambda: 14), 14),
    ("instance-gains-run-inline", lambda: keeps()(5),
     lambda task: setattr(task, "run", lambda: 22), 22),
    ("instance-gains-run-in-dict", lambda: moved_to_dict(keeps()(5)),
     lambda task: setattr(task, "run", lambda: 22), 22),
    ("instance-loses-run", lambda: with_attributes(keeps()(5), run=lambda: 7), run_deleted, 10),
    ("class-reassigned", lambda: keeps()(5),
     lambda task: setattr(task, "__class__", Overrides), 15),
    ("class-reassigned-back", class_reassigned,
     lambda task: setattr(task, "__class__", keeps()), 10),
    ("bases-replaced", lambda: type("B", (keeps(),), {})(5), bases_become_overrides, 15),
    ("getattribute-added", lambda: keeps()(5),
     class_gains("__getattribute__", lambda self, name: lambda: 14), 14),
    ("dict-replaced", lambda: keeps()(5),
     lambda task: setattr(task, "__dict__", {"run": lambda: 3}), 3),
    ("override-replaced", lambda: overrides()(5), class_gains("run", lambda self: 23), 23),
    ("override-deleted", lambda: type("C", (Overrides,), {"run": lambda self: 1})(5),
     lambda task: delattr(type(task), "run"), 15),
    ("override-becomes-property", lambda: overrides()(5),
     class_gains("run", property(lambda self: lambda: 42)), 42),
    ("instance-gains-run-over-override", lambda: overrides()(5),
     lambda task: setattr(task, "run", lambda: 22), 22),
]


@pytest.mark.parametrize("make, change, expected", [c[1:] for c in CHANGES],
                         ids=[c[0] for c in CHANGES])
def test_native_run_sees_each_change(make, change, expected):
    task = make()
    first = outcome(lambda: task.run())
    assert_same_outcome(task, first)
    change(task)
    assert_same_outcome(task, expected)


def key_hashing_like_run(equal, text):
    """A str key `text` that hashes like "run", so that a type lookup of run compares it
    when it sits in a class's dict: the comparison answers `equal(other)`."""

    class Key(str):
        def __hash__(self):
            return hash("run")

        def __eq__(self, other):
            return equal(other)

    return Key(text)


def test_type_lookup_that_gives_the_task_a_run_of_its_own():
    # A key of the class's dict that hashes like "run" is compared by the type lookup;
    # the comparison gives the task a run of its own, which must win over the class's.
    armed = []

    def gives_a_run(other):
        if armed:
            armed.pop().run = lambda: 99
        return False

    for cls in (type("C", (Overrides,), {key_hashing_like_run(gives_a_run, "k"): 1}),
                type("C", (MyTask,), {key_hashing_like_run(gives_a_run, "k"): 1})):
        task = cls(5)
        armed.append(task)
        assert consumer.run(task, 0) == 99  # the first lookup of run on this class
        assert not armed
        assert_same_outcome(task, 99)


class ReassignsTheClass:
    """A descriptor for run whose lookup moves its instance to another class."""

    def __get__(self, obj, cls):
        obj.__class__ = Overrides
        return lambda: 30


def test_lookup_that_moves_the_instance_to_another_class():
    Temporary = keeps(run=ReassignsTheClass())
    task = Temporary(5)
    del Temporary
    gc.collect()  # the instance holds the only reference to its class
    assert consumer.run(task, 0) == 30
    assert type(task) is Overrides
    assert consumer.run(task, 0) == 15


# ---------------------------------------------------------------------------------------
# Layout: attributes inline, as for a pure-Python class

class Keeps(MyTask):
    pass


class Pure:
    def __init__(self, data=0):
        self.data = data


def made_by(kind, cls):
    if kind == "call":
        return cls(5)
    if kind == "new":
        return cls.__new__(cls)
    if kind == "base-new":
        return (MyTask if cls is Keeps else object).__new__(cls)
    if kind == "copy":
        return copy.copy(with_attributes(cls(5), offset=1))
    if kind == "deepcopy":
        return copy.deepcopy(with_attributes(cls(5), offset=1))
    assert kind == "pickle"
    return pickle.loads(pickle.dumps(with_attributes(cls(5), offset=1), 5))


# Whether a class's instances can keep their attributes inline where a pure class's do:
# 3.13 keeps them inline only for instances no larger than a bare object, never a task's;
# 3.14 keeps them after the instance, whatever its size.
TASKS_KEEP_INLINE = {(3, 11): True, (3, 13): False, (3, 14): True, (3, 15): True}[
    sys.version_info[:2]]


@pytest.mark.parametrize("kind", ["call", "new", "base-new", "copy", "deepcopy", "pickle"])
def test_instances_keep_attributes_as_a_pure_class_does(kind):
    ours, theirs = made_by(kind, Keeps), made_by(kind, Pure)
    for task in (ours, theirs):
        task.offset = 1
    assert hooks.attributes_inline(ours) == (hooks.attributes_inline(theirs) and TASKS_KEEP_INLINE)
    assert consumer.run(ours, 0) == ours.run()


@pytest.mark.parametrize("state", [None, (5,), (5, {"offset": 1})], ids=["none", "data", "dict"])
def test_reconstruction_lays_out_as_new(state):
    task = unpickle(Keeps, CHECKSUM, state)
    made = Keeps.__new__(Keeps)
    if state is not None and len(state) > 1:
        vars(made).update(state[1])  # how the state's dict part is applied
    else:
        task.offset = made.offset = 1
    assert hooks.attributes_inline(task) == hooks.attributes_inline(made)
    assert hooks.attributes_inline(Keeps(5)) == TASKS_KEEP_INLINE and vars(task) == vars(made)


# ---------------------------------------------------------------------------------------
# Lookups whose outcome changes while no dict is written
#
# The native call may skip the lookup only where the recording rule lets it: after a
# generic lookup that handed out the module's own run function itself from the instance's
# own dict, where it is an attribute of the instance, and read that dict without running
# code of its keys (they are all str). Everywhere else (a key of another kind that the
# lookup compares, a __getattribute__ or a descriptor that hands the function out, storage
# that no version tag watches) it must reach what task.run() reaches, call after call,
# also when what the lookup finds changes while no dict is written or while it runs.

OWN_RUN = vars(MyTask)["run"]


class Scene:
    """A task whose lookup of run is steered by `on`, and counts the lookups it sees."""

    def __init__(self):
        self.on = False
        self.lookups = 0


def key_for_run(scene, when_on):
    """A key hashing like "run" that counts each comparison and matches once `on` is set;
    `when_on` runs at each comparison made while it is."""

    def counted(other):
        scene.lookups += 1
        return when_on(other) if scene.on else False

    return key_hashing_like_run(counted, "not run")


def with_key(cls, value, when_on=lambda other: other == "run", before=()):
    """An instance of cls whose dict holds, probed first, a key that matches "run" once
    the scene is on, with `value`; `before` are (name, value) stored after it."""
    scene = Scene()
    task = cls(5)
    namespace = vars(task)
    namespace[key_for_run(scene, when_on)] = value
    for name, stored in before:
        namespace[name] = stored
    scene.task = task
    return scene


def moving_class(cls):
    """A scene whose key, once on, moves the task to cls each time it is compared."""
    scene = with_key(keeps(), None, when_on=lambda other: move(other))

    def move(other):
        scene.task.__class__ = cls
        return False
    return scene


def counting_getattribute(scene, when_off, when_on):
    def __getattribute__(self, name):
        if name == "run":
            scene.lookups += 1
            return (when_on if scene.on else when_off)(self)
        return object.__getattribute__(self, name)
    return __getattribute__


def with_getattribute(when_off, when_on):
    scene = Scene()
    scene.task = keeps(__getattribute__=counting_getattribute(scene, when_off, when_on))(5)
    return scene


class Steered:
    """A descriptor for run whose answer follows its scene."""

    def __init__(self, scene, when_off, when_on):
        self.scene, self.when_off, self.when_on = scene, when_off, when_on

    def __get__(self, obj, cls):
        self.scene.lookups += 1
        return (self.when_on if self.scene.on else self.when_off)(obj)


class SteeredData(Steered):
    def __set__(self, obj, value):
        raise AttributeError("read only")


def with_descriptor(kind, when_off, when_on):
    scene = Scene()
    # A dict of its own, whose version the cache can watch.
    scene.task = moved_to_dict(keeps(run=kind(scene, when_off, when_on))(5))
    return scene


def bound_own(task):
    return OWN_RUN.__get__(task, type(task))


def own_function(task):
    return OWN_RUN


def returns(value):
    return lambda task: lambda: value


def moving_to(cls, then):
    def hand_out(task):
        object.__setattr__(task, "__class__", cls)
        return then(task)
    return hand_out


# (case, make the scene)
DYNAMIC = [
    ("key-equality", lambda: with_key(keeps(), lambda: 99)),
    ("key-equality-over-instance-run",
     lambda: with_key(keeps(), lambda: 99, before=[("run", lambda: 7)])),
    ("key-equality-moves-the-class", lambda: moving_class(Overrides)),
    ("getattribute-bound-own", lambda: with_getattribute(bound_own, returns(97))),
    ("getattribute-moves-the-class",
     lambda: with_getattribute(bound_own, moving_to(Overrides, bound_own))),
    ("descriptor-bound-own", lambda: with_descriptor(Steered, bound_own, returns(96))),
    ("data-descriptor-bound-own", lambda: with_descriptor(SteeredData, bound_own, returns(95))),
    ("descriptor-moves-the-class",
     lambda: with_descriptor(Steered, bound_own, moving_to(Overrides, returns(94)))),
    # Handed out as the function itself, but by code that no guard watches.
    ("getattribute-own", lambda: with_getattribute(own_function, returns(97))),
    ("descriptor-own", lambda: with_descriptor(Steered, own_function, returns(96))),
    ("data-descriptor-own", lambda: with_descriptor(SteeredData, own_function, returns(95))),
    # Handed out as the function itself from the instance's dict, by a lookup that ran the
    # __eq__ of the key probed before it: what it found first, the key's answer may change.
    ("instance-attribute-own", lambda: with_key(keeps(), lambda: 99, before=[("run", OWN_RUN)])),
]


def through_python(task):
    """task.run() as the native call makes it: the module's own function, handed out
    unbound, computes the product of the task it was looked up on."""
    run = task.run
    return run(task) if run is OWN_RUN else run()


def calls(scene, call):
    """The outcomes of three calls, then of two more once the scene is on."""
    seen = [outcome(lambda: call(scene.task)) for _ in range(3)]
    scene.on = True
    return seen + [outcome(lambda: call(scene.task)) for _ in range(2)]


@pytest.mark.parametrize("make", [c[1] for c in DYNAMIC], ids=[c[0] for c in DYNAMIC])
def test_native_run_follows_a_lookup_that_changes(make):
    python = calls(make(), through_python)
    for entry in (consumer.run, consumer.run_vtab):
        assert calls(make(), lambda task: entry(task, 0)) == python


@pytest.mark.parametrize("make", [c[1] for c in DYNAMIC], ids=[c[0] for c in DYNAMIC])
def test_a_lookup_that_runs_code_is_never_recorded(make):
    scene = make()
    consumer.run(scene.task, 0)
    seen = scene.lookups
    assert seen > 0
    consumer.run(scene.task, 0)
    assert scene.lookups > seen


def class_dict_behind_the_back(task):
    """A write to the class's own dict that the type does not see: its tag stays."""
    gc.get_referents(vars(type(task)))[0]["offset"] = 1


def gets_run_property(cls):
    return lambda task: setattr(cls(task), "run", property(lambda self: lambda: 42))


def own_class(task):
    return type(task)


def first_base(task):
    return type(task).__mro__[1]


def another_class(task):
    task.__class__ = type("D", (keeps(),), {})


# (case, the change made while the cache holds, the outcome then). Each row changes what
# one guard watches: the instance's dict, the class's own dict, or (its tag) the class and
# its bases.
RECORDED_CHANGES = [
    ("instance-gains-an-attribute", lambda task: setattr(task, "offset", 1), 10),
    ("instance-run-replaced", lambda task: setattr(task, "run", lambda: 7), 7),
    ("instance-dict-replaced", lambda task: setattr(task, "__dict__", {"run": lambda: 3}), 3),
    ("class-gains-a-data-descriptor", gets_run_property(own_class), 42),
    ("class-dict-written-behind-its-back", class_dict_behind_the_back, 10),
    ("base-gains-a-data-descriptor", gets_run_property(first_base), 42),
    ("base-gains-getattribute",
     lambda task: setattr(first_base(task), "__getattribute__", lambda self, name: lambda: 14), 14),
    ("class-reassigned", another_class, 10),
]


@pytest.mark.parametrize("change, expected", [c[1:] for c in RECORDED_CHANGES],
                         ids=[c[0] for c in RECORDED_CHANGES])
def test_recorded_cache_yields_to_each_change(change, expected):
    task = moved_to_dict(type("C", (keeps(),), {})(5))
    task.run = OWN_RUN
    assert consumer.run(task, 0) == 10  # recorded
    assert not looks_up(task) and not looks_up(task)  # and held
    change(task)
    if expected == 10:  # the module's run still found in the task's dict: a lookup shows
        assert looks_up(task)
    assert outcome(lambda: consumer.run(task, 0)) == expected
    assert outcome(lambda: through_python(task)) == expected
    assert outcome(lambda: consumer.run_vtab(task, 0)) == expected


# Calls on other tasks whose lookups record nothing (an override) leave the recording as
# it was: nothing it watches has changed, so the task's next call is spared the lookup.
OTHERS = [
    ("same-class", lambda cls: cls(6)),
    ("another-class", lambda cls: type("D", (keeps(),), {})(6)),
]


@pytest.mark.parametrize("make_other", [c[1] for c in OTHERS], ids=[c[0] for c in OTHERS])
def test_a_recording_outlives_calls_that_record_nothing(make_other):
    cls = type("C", (keeps(),), {})
    task = moved_to_dict(cls(5))
    task.run = OWN_RUN
    assert consumer.run(task, 0) == 10  # recorded
    other = moved_to_dict(make_other(cls))
    other.run = lambda: 3
    assert [consumer.run(other, 0) for _ in range(2)] == [3, 3]
    assert not looks_up(task)


# ---------------------------------------------------------------------------------------
# Lookups that write while they run
#
# Each case makes a fresh task and the steps of its calls: a step may change something and
# returns the task to call. The native calls must reach what task.run() reaches, call after
# call: a lookup that writes the instance's dict, or hands out something that no version
# tag watches, must leave nothing recorded that would outlive it.

STARTED = []  # threads that the cases start, joined by the test


def unchanged(task):
    return task


def getattribute_writing_run():
    """Stores an override in the instance's dict, then hands out the module's own run."""

    class WritesRun(MyTask):
        def __getattribute__(self, name):
            if name != "run":
                return object.__getattribute__(self, name)
            namespace = object.__getattribute__(self, "__dict__")
            if "run" in namespace:
                return namespace["run"]
            namespace["run"] = lambda: 77
            return OWN_RUN

    return moved_to_dict(WritesRun(5))


class FlipsAfterFirstUse:
    """A data descriptor for run that hands out the module's own run once, an override after,
    with its flag kept on itself: no dict is written."""

    def __init__(self):
        self.used = False

    def __get__(self, obj, cls):
        if obj is None:
            return self
        if self.used:
            return lambda: 77
        self.used = True
        return OWN_RUN

    def __set__(self, obj, value):
        raise AttributeError("read only")


def data_descriptor_flipping(own_in_dict):
    task = moved_to_dict(keeps(run=FlipsAfterFirstUse())(5))
    if own_in_dict:
        vars(task)["run"] = OWN_RUN  # shadowed by the data descriptor
    return task


def thread_writing_run():
    """Another thread stores an override on the task while the first lookup waits for it."""
    looked_up, written = threading.Event(), threading.Event()

    class Waits(MyTask):
        def __getattribute__(self, name):
            if name == "run" and not looked_up.is_set():
                looked_up.set()
                written.wait()
                return OWN_RUN  # what the lookup found before the other thread's store
            return object.__getattribute__(self, name)

    task = moved_to_dict(Waits(5))

    def store():
        looked_up.wait()
        task.run = lambda: 77
        written.set()

    thread = threading.Thread(target=store)
    thread.start()
    STARTED.append(thread)
    return task


# ---------------------------------------------------------------------------------------
# Storage that no version tag watches: slots

def slotted(*slots):
    task = keeps(__slots__=slots)(5)
    task.run = OWN_RUN
    return task


def stores_run(value):
    def step(task):
        task.run = value
        return task
    return step


def deletes_run(task):
    del task.run
    return task


def another_instance(value):
    def step(task):
        other = type(task)(5)
        other.run = value
        return other
    return step


def gains_dict(task):
    task.offset = 1
    return task


# (case, make the task, the steps of its calls)
WRITES = [
    ("getattribute-writes-run", getattribute_writing_run, [unchanged] * 3),
    ("data-descriptor-flips", lambda: data_descriptor_flipping(False), [unchanged] * 3),
    ("data-descriptor-flips-over-own-in-dict", lambda: data_descriptor_flipping(True),
     [unchanged] * 3),
    ("thread-stores-run", thread_writing_run, [unchanged] * 3),
    ("slot-stored", lambda: slotted("run"), [unchanged, stores_run(lambda: 9), unchanged]),
    ("slot-deleted", lambda: slotted("run"), [unchanged, deletes_run, unchanged]),
    ("slot-of-another-instance", lambda: slotted("run"),
     [unchanged, another_instance(lambda: 4), unchanged]),
    ("slot-with-dict-stored", lambda: slotted("run", "__dict__"),
     [unchanged, stores_run(lambda: 9), unchanged]),
    ("slot-with-dict-of-another-instance", lambda: slotted("run", "__dict__"),
     [unchanged, another_instance(lambda: 4), unchanged]),
    ("slot-with-dict-made-then-stored", lambda: slotted("run", "__dict__"),
     [unchanged, gains_dict, unchanged, stores_run(lambda: 9), deletes_run]),
]


@pytest.mark.parametrize("make, steps", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_native_run_agrees_call_after_call(make, steps):
    def sequence(call):
        task = make()
        return [outcome(lambda: call(step(task))) for step in steps]

    try:
        expected = sequence(through_python)
        for entry in (consumer.run, consumer.run_vtab):
            assert sequence(lambda task: entry(task, 0)) == expected
    finally:
        while STARTED:
            STARTED.pop().join()


# ---------------------------------------------------------------------------------------
# Changes that the class's type tag does not show
#
# The interpreter's own type cache may go on answering from a class's earlier state where
# the class kept its tag through a change; once the cache forgets that answer, task.run()
# sees the change, and the native call must see it as well.

def mro_with_another_class(own_run_in_dict):
    """A task whose class's MRO holds, by its metaclass's mro(), a class that is no base of
    it: a change to that class leaves the tag of the task's class standing."""
    other = type("NotABase", (), {})

    class PutsInMro(type):
        def mro(cls):
            default = super().mro()
            return [default[0], other, *default[1:]]

    task = PutsInMro("C", (keeps(),), {})(5)
    if own_run_in_dict:
        moved_to_dict(task).run = OWN_RUN
    return task, other


def outside_the_bases_gains(value, own_run_in_dict=False):
    def make():
        task, other = mro_with_another_class(own_run_in_dict)
        return task, lambda task: setattr(other, "run", value)
    return make


def class_changed_by_its_own_lookup(value, own_run_in_dict=False):
    """A task whose class gains run (`value`), and then a new tag, while a type lookup of run
    runs: a key of a base's dict makes the change when that lookup compares it. The change
    is a native call whose lookup it is."""
    armed = []

    def changes_the_class(other):
        if armed:
            armed.clear()
            cls.run = value
            getattr(cls, "tagged", None)  # a lookup gives the changed class a tag
        return False

    key = key_hashing_like_run(changes_the_class, "key")
    cls = type("C", (type("B", (MyTask,), {key: None}),), {})

    def change(task):
        cls.tagged = True  # no tag, so that the native call's lookup is the first
        armed.append(True)
        clear_type_cache()
        consumer.run(task, 0)
        assert not armed

    task = cls(5)
    if own_run_in_dict:
        moved_to_dict(task).run = OWN_RUN
    return task, change


def key_whose_equality_turns(value, own_run_in_dict=False):
    """A task whose class's dict holds `value` under a key that hashes like "run" and first
    compares unequal to it; the change makes it compare equal, and writes no dict."""
    equal = []
    key = key_hashing_like_run(lambda other: bool(equal) and str.__eq__(other, "run"), "key")
    task = type("C", (MyTask,), {key: value})(5)
    if own_run_in_dict:
        moved_to_dict(task).run = OWN_RUN
    return task, lambda task: equal.append(True)


def through_the_collector(task):
    """Leaves the task's class reachable from garbage alone, whose finaliser keeps it: the
    collector clears the weak references to the class, by which its bases' registries hold
    it, before it runs the finaliser (before 3.15). The task is of that class again after."""
    kept = []

    class Keeper:
        def __del__(self):
            kept.append(self.cls)

    keeper = Keeper()
    keeper.cls, keeper.cycle = type(task), keeper
    task.__class__ = type("Parked", (MyTask,), {})
    del keeper
    gc.collect()
    task.__class__ = kept.pop()


def kept_by_a_finaliser(value, own_run_in_dict=False, before_the_calls=False):
    """A task whose class, below a base, goes through the collector and is kept by a
    finaliser, before or after the calls that the class's state first gives; the change
    gives the base run (`value`)."""
    base = type("B", (MyTask,), {})
    task = type("C", (base,), {})(5)
    if own_run_in_dict:
        moved_to_dict(task).run = OWN_RUN
    if before_the_calls:
        through_the_collector(task)

    def change(task):
        if not before_the_calls:
            through_the_collector(task)
        base.run = value

    return task, change


# (case, make the task and the change, the outcome of task.run() after the change)
UNTAGGED_CHANGES = [
    ("class-outside-the-bases-gains-run", outside_the_bases_gains(lambda self: 21), 21),
    ("class-outside-the-bases-gains-a-data-descriptor-over-own-run-in-dict",
     outside_the_bases_gains(property(lambda self: lambda: 42), own_run_in_dict=True), 42),
    ("class-gains-run-while-its-lookup-runs",
     lambda: class_changed_by_its_own_lookup(lambda self: 77), 77),
    ("class-gains-a-data-descriptor-while-its-lookup-runs-over-own-run-in-dict",
     lambda: class_changed_by_its_own_lookup(property(lambda self: lambda: 42), True), 42),
    ("class-key-turns-equal-to-run", lambda: key_whose_equality_turns(lambda self: 7), 7),
    ("class-key-turns-equal-to-run-a-data-descriptor-over-own-run-in-dict",
     lambda: key_whose_equality_turns(property(lambda self: lambda: 42), True), 42),
    ("class-kept-by-a-finaliser-then-its-base-gains-run",
     lambda: kept_by_a_finaliser(lambda self: 77), 77),
    ("class-kept-by-a-finaliser-before-its-calls-then-its-base-gains-run",
     lambda: kept_by_a_finaliser(lambda self: 77, before_the_calls=True), 77),
    ("class-kept-by-a-finaliser-then-its-base-gains-a-data-descriptor-over-own-run-in-dict",
     lambda: kept_by_a_finaliser(property(lambda self: lambda: 42), True), 42),
    ("class-kept-by-a-finaliser-before-its-calls-then-its-base-gains-a-data-descriptor-over-own-run-in-dict",
     lambda: kept_by_a_finaliser(property(lambda self: lambda: 42), True, True), 42),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in UNTAGGED_CHANGES],
                         ids=[c[0] for c in UNTAGGED_CHANGES])
def test_native_run_sees_a_change_that_keeps_the_tag(make, expected):
    def agree(expected):
        for call in (through_python, lambda task: consumer.run(task, 0),
                     lambda task: consumer.run_vtab(task, 0)):
            assert outcome(lambda: call(task)) == expected

    task, change = make()
    agree(10)
    agree(10)  # whatever the calls recorded
    change(task)
    clear_type_cache()  # the interpreter's type cache forgets the earlier answers
    agree(expected)
