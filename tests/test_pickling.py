"""Pickling of tasks: reduction, restoration, reconstruction and the layout checksum."""

import builtins
import concurrent.futures
import copy
import json
import multiprocessing
import os
import pathlib
import pickle
import re
import subprocess
import sys

import pytest

import brindlewax
from brindlewax import MyTask
from brindlewax import __wick_unpickle_MyTask as unpickle
from fresh import check_fresh

CHECKSUM = 0x3A6EB07
STORED = pathlib.Path(__file__).parent / "data" / "pickles.json"

REDUCE = "brindlewax.MyTask.__reduce_wick__"
SETSTATE = "brindlewax.MyTask.__setstate_wick__"
UNPICKLE = "brindlewax.__wick_unpickle_MyTask"
SET_STATE = "brindlewax.__wick_unpickle_MyTask__set_state"


# Module level, so that pickle (and worker processes) find them by reference.
class DictTask(MyTask):
    pass


class SlotsTask(MyTask):
    __slots__ = ("tag",)


class TupleSubclass(tuple):
    pass


class RaisingDict(MyTask):
    @property
    def __dict__(self):
        raise RuntimeError("no dict today")


class Collector:
    """Stands in for an instance dictionary: records what update receives."""

    def __init__(self, update=None):
        self.received = []
        self.update = update if update is not None else self.received.append


class CustomDict(MyTask):
    """Its __dict__ is whatever object the test puts in `holder`."""

    holder = None

    @property
    def __dict__(self):
        return type(self).holder


def data_of(task):
    """The task's data, as its own reduction reports it."""
    reduction = MyTask.__reduce_wick__(task)
    return (reduction[2] if len(reduction) == 3 else reduction[1][2])[0]


def records(error):
    """The module's traceback records of `error`, innermost first, as
    (function, implementation line, source line); the implementation line shows only
    while the switch is on (fixture `cline`), else it is None."""
    found = []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "<stringsource>":
            match = re.fullmatch(r"(.*) \(src/brindlewax:(\d+)\)", code.co_name)
            if match:
                found.append((match[1], int(match[2]), tb.tb_lineno))
            else:
                found.append((code.co_name, None, tb.tb_lineno))
        tb = tb.tb_next
    return found[::-1]


def failure(call):
    """Runs `call`, which must raise; returns (type, message, records)."""
    with pytest.raises(BaseException) as caught:
        call()
    return type(caught.value), str(caught.value), records(caught.value)


# ---------------------------------------------------------------------------------------
# Round trips

def plain():
    return MyTask(-7)


def with_dict():
    task = DictTask(3)
    task.x = 1
    return task


def empty_dict():
    return DictTask(-2147483648)


def slots_only():
    task = SlotsTask(2147483647)
    task.tag = "lost"
    return task


SUBJECTS = [plain, with_dict, empty_dict, slots_only]

COPIERS = {
    **{f"protocol {p}": (lambda t, p=p: pickle.loads(pickle.dumps(t, p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("make", SUBJECTS, ids=lambda f: f.__name__)
def test_round_trip(make, copier):
    original = make()
    restored = copier(original)
    assert restored is not original
    assert type(restored) is type(original)
    assert data_of(restored) == data_of(original)
    assert getattr(restored, "__dict__", None) == getattr(original, "__dict__", None)
    assert not hasattr(restored, "tag")  # slot values are not part of the state


class Refuses(str):
    """A key that hashes like a name the module looks up and, once armed, fails every
    comparison."""
    armed = False

    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        if self.armed:
            raise LookupError("refused")
        return False


@pytest.mark.parametrize("make", [plain, with_dict], ids=lambda f: f.__name__)
def test_failed_lookup_of_the_unpickle_global_fails_the_reduction(make):
    # The decoy comes before the name in the name's probe sequence: the lookup compares
    # them, and the comparison's failure is the reduction's.
    namespace = vars(brindlewax)
    function = namespace.pop("__wick_unpickle_MyTask")
    decoy = Refuses("__wick_unpickle_MyTask")
    namespace[decoy] = None
    namespace["__wick_unpickle_MyTask"] = function
    task = make()
    decoy.armed = True
    try:
        with pytest.raises(LookupError, match="refused"):
            task.__reduce__()
        # Nothing is remembered of a failed lookup: with the dict unchanged, the next
        # one finds the function.
        decoy.armed = False
        assert task.__reduce__()[0] is unpickle
    finally:
        decoy.armed = False
        del namespace[decoy]


def test_reduction_shapes():
    task = MyTask(5)
    assert task.__reduce__() == (unpickle, (MyTask, CHECKSUM, (5,)))
    assert len(task.__reduce__()[1][2]) == 1

    subclassed = with_dict()
    function, args, state = subclassed.__reduce__()
    assert (function, args) == (unpickle, (DictTask, CHECKSUM, None))
    assert state[0] == 3 and state[1] is subclassed.__dict__ and len(state) == 2

    assert len(empty_dict().__reduce__()) == 3
    assert slots_only().__reduce__() == (unpickle, (SlotsTask, CHECKSUM, (2147483647,)))
    # Each spelling reaches the same reduction.
    assert task.__reduce_wick__() == MyTask.__reduce_wick__(task) == task.__reduce__()


def test_worker_processes_run_pickled_tasks():
    tasks = [MyTask(n) for n in (1, -3, 2**30)] + [with_dict()]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        assert list(pool.map(MyTask.run, tasks)) == [2, -6, -2**31, 6]


def test_stored_pickles_load():
    """The pickle format is an external interface: what earlier builds wrote must load."""
    from pickle_subjects import StoredTask

    table = json.loads(STORED.read_text())
    assert sorted(table) == sorted(
        f"{name} protocol {p}" for name in ("MyTask", "StoredTask") for p in range(6))
    for key, text in table.items():
        task = pickle.loads(bytes.fromhex(text))
        if key.startswith("MyTask "):
            assert type(task) is MyTask and data_of(task) == -7, key
        else:
            assert type(task) is StoredTask, key
            assert data_of(task) == 11 and task.__dict__ == {"label": "kept"}, key


# A build of the module for another interpreter version, to exchange pickles with:
# BRINDLEWAX_PEER_PYTHON names that interpreter, BRINDLEWAX_PEER_BUILD its build tree.
PEER_PYTHON = os.environ.get("BRINDLEWAX_PEER_PYTHON")
PEER_BUILD = os.environ.get("BRINDLEWAX_PEER_BUILD")
PEER_SCRIPT = """
import json, os, pickle, sys
sys.path[:0] = [os.environ["PEER_BUILD"], os.environ["TESTS"]]
from brindlewax import MyTask
from pickle_subjects import StoredTask

def describe(task):
    reduction = MyTask.__reduce_wick__(task)
    data = (reduction[2] if len(reduction) == 3 else reduction[1][2])[0]
    return [type(task).__name__, data, getattr(task, "__dict__", None)]

if sys.argv[1] == "write":
    stored = StoredTask(11)
    stored.label = "kept"
    tasks = [MyTask(-7), stored]
    print(json.dumps({"version": list(sys.version_info[:2]),
                      "pickles": [pickle.dumps(t, p).hex() for t in tasks for p in range(6)]}))
else:
    print(json.dumps([describe(pickle.loads(bytes.fromhex(text)))
                      for text in json.loads(sys.stdin.read())]))
"""


def describe(task):
    return [type(task).__name__, data_of(task), getattr(task, "__dict__", None)]


def exchanged_subjects():
    from pickle_subjects import StoredTask

    stored = StoredTask(11)
    stored.label = "kept"
    return [MyTask(-7), stored]


@pytest.mark.skipif(not (PEER_PYTHON and PEER_BUILD),
                    reason="no build for another interpreter version "
                           "(BRINDLEWAX_PEER_PYTHON, BRINDLEWAX_PEER_BUILD)")
@pytest.mark.parametrize("direction", ["written-by-peer", "loaded-by-peer"])
def test_pickles_cross_interpreter_versions(direction):
    env = dict(os.environ, PEER_BUILD=PEER_BUILD, TESTS=str(pathlib.Path(__file__).parent))
    expected = [describe(task) for task in exchanged_subjects() for _ in range(6)]
    if direction == "written-by-peer":
        done = subprocess.run([PEER_PYTHON, "-c", PEER_SCRIPT, "write"], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        written = json.loads(done.stdout)
        assert written["version"] != list(sys.version_info[:2]), "the peer is this version"
        loaded = [describe(pickle.loads(bytes.fromhex(text))) for text in written["pickles"]]
    else:
        texts = [pickle.dumps(task, p).hex() for task in exchanged_subjects() for p in range(6)]
        done = subprocess.run([PEER_PYTHON, "-c", PEER_SCRIPT, "load"], env=env,
                              input=json.dumps(texts), capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        loaded = json.loads(done.stdout)
    assert loaded == expected


# ---------------------------------------------------------------------------------------
# Reconstruction

@pytest.mark.parametrize("checksum", [0x3A6EB07, 0xA17C9AA, 0x8D777F3, 61270791.5],
                         ids=["sha256", "sha1", "md5", "float"])
def test_accepted_checksums(checksum):
    task = unpickle(MyTask, checksum, (3,))
    assert type(task) is MyTask and data_of(task) == 3


# An accepted checksum moved by a multiple of 2**32 agrees with it in its low 32 bits: the
# comparison must see all 64.
NEAR_ACCEPTED = [accepted + k * 2**32 for accepted in (0x3A6EB07, 0xA17C9AA, 0x8D777F3)
                 for k in (1, -1, 2**31 - 1)]


@pytest.mark.parametrize("checksum, shown",
                         [(255, "0xff"), (-1, "0x-1"), (0, "0x0"), (2**63 - 1, "0x7fffffffffffffff"),
                          (-2**63, "0x-8000000000000000")]
                         + [(c, "0x%x" % c) for c in NEAR_ACCEPTED],
                         ids=["255", "minus-one", "zero", "int64-max", "int64-min"]
                         + ["0x%x" % c for c in NEAR_ACCEPTED])
def test_refused_checksum(cline, checksum, shown):
    # int as the class: the checksum is refused before the class is used at all.
    assert failure(lambda: unpickle(int, checksum, None)) == (
        pickle.PickleError,
        f"Incompatible checksums ({shown} vs (0x3a6eb07, 0xa17c9aa, 0x8d777f3) = (data))",
        [(UNPICKLE, 3484, 6)],
    )
    with pytest.raises(pickle.PickleError) as caught:
        unpickle(MyTask, checksum, None)
    assert len(caught.value.args) == 1


@pytest.mark.parametrize("checksum, expected", [
    ("61270791", (TypeError, "an integer is required")),
    (2**64, (OverflowError, "Python int too large to convert to C long")),
], ids=["str", "2**64"])
def test_unconvertible_checksum(cline, checksum, expected):
    assert failure(lambda: unpickle(MyTask, checksum, None)) == (
        *expected, [(UNPICKLE, 3388, 1)])


def test_new_of_a_foreign_class_fails(cline):
    with pytest.raises(TypeError) as direct:
        MyTask.__new__(int)
    assert failure(lambda: unpickle(int, CHECKSUM, None)) == (
        TypeError, str(direct.value), [(UNPICKLE, 3522, 7)])


def test_reconstruction_calls_a_new_written_behind_the_types_back():
    # Reconstruction calls MyTask's tp_new itself only while MyTask.__new__ is the wrapper
    # that readying the type made; it compares them at every call. MyTask is immutable, so
    # only a write to its dict behind the type's back replaces it, and the interpreter
    # sees that once its type cache lets the old entry go. A fresh interpreter, as the
    # type is the process's own.
    out = check_fresh(
        """
        import gc, sys
        from brindlewax import MyTask, __wick_unpickle_MyTask as unpickle
        assert unpickle(MyTask, 61270791, (1,)).run() == 2  # the direct call, before
        made = []
        original = MyTask.__new__

        def replacement(cls, *args):
            made.append(cls.__name__)
            return original(cls)

        gc.get_referents(vars(MyTask))[0]["__new__"] = staticmethod(replacement)
        # The older call is deprecated from 3.13 on, and 3.14 warns at each use.
        (sys._clear_internal_caches if sys.version_info >= (3, 13) else sys._clear_type_cache)()
        assert unpickle(MyTask, 61270791, (5,)).run() == 10
        print(made)
        """
    )
    assert out.splitlines() == ["['MyTask']"]


def test_reconstruction_without_state():
    task = unpickle(DictTask, CHECKSUM, None)
    assert type(task) is DictTask and data_of(task) == 0 and task.__dict__ == {}


REFUSED_STATES = [
    ("list", [5], (TypeError, "Expected tuple, got list")),
    ("tuple-subclass", TupleSubclass((5,)), (TypeError, "Expected tuple, got TupleSubclass")),
]


@pytest.mark.parametrize("state, expected", [c[1:] for c in REFUSED_STATES],
                         ids=[c[0] for c in REFUSED_STATES])
def test_refused_state(cline, state, expected):
    assert failure(lambda: unpickle(MyTask, CHECKSUM, state)) == (
        *expected, [(UNPICKLE, 3546, 9)])
    task = MyTask(8)
    assert failure(lambda: task.__setstate__(state)) == (*expected, [(SETSTATE, 3263, 17)])
    assert data_of(task) == 8


def test_reconstruction_passes_state_failures_up(cline):
    assert failure(lambda: unpickle(MyTask, CHECKSUM, ())) == (
        IndexError, "tuple index out of range", [(SET_STATE, 3628, 12), (UNPICKLE, 3547, 9)])


# ---------------------------------------------------------------------------------------
# Restoration

FAILING_STATES = [
    ("none", None, TypeError, "'NoneType' object is not subscriptable", 3626, 12),
    ("empty", (), IndexError, "tuple index out of range", 3628, 12),
    ("too-large", (2**31,), OverflowError, "value too large to convert to int", 3630, 12),
    ("not-an-int", ("5",), TypeError, "an integer is required", 3630, 12),
]


@pytest.mark.parametrize("state, kind, message, line, source", [c[1:] for c in FAILING_STATES],
                         ids=[c[0] for c in FAILING_STATES])
def test_failing_state_leaves_data(cline, state, kind, message, line, source):
    task = DictTask(9)
    assert failure(lambda: task.__setstate__(state)) == (
        kind, message, [(SET_STATE, line, source), (SETSTATE, 3264, 17)])
    assert data_of(task) == 9 and task.__dict__ == {}


APPLIED_STATES = [
    ("max", MyTask, (2147483647,), None),
    ("min", DictTask, (-2147483648,), {}),
    ("dict-ignored-without-one", MyTask, (5, {"x": 1}), None),
    ("dict-updated", DictTask, (5, {"x": 1}), {"x": 1}),
    ("extra-elements", DictTask, (5, {"x": 1}, "ignored", None), {"x": 1}),
    ("slots-ignored", SlotsTask, (5, {"tag": 1}), None),
    ("raising-dict-ignored", RaisingDict, (5, {"x": 1}), None),
]


@pytest.mark.parametrize("cls, state, expected_dict", [c[1:] for c in APPLIED_STATES],
                         ids=[c[0] for c in APPLIED_STATES])
def test_applied_state(cls, state, expected_dict):
    for spelling in ("__setstate__", "__setstate_wick__"):
        task = cls.__new__(cls)
        assert getattr(task, spelling)(state) is None
        if cls is RaisingDict:  # cannot be reduced, so its product tells the data
            assert MyTask.run(task) == 2 * state[0]
        else:
            assert data_of(task) == state[0]
            if expected_dict is not None:
                assert task.__dict__ == expected_dict
            else:
                assert not hasattr(task, "x") and not hasattr(task, "tag")
    assert data_of(unpickle(MyTask, CHECKSUM, state)) == state[0]


class DictOnce(MyTask):
    """Its __dict__ is there at the first read and refused at every later one."""

    reads = []

    @property
    def __dict__(self):
        self.reads.append(1)
        if len(self.reads) > 1:
            raise RuntimeError("gone")
        return {}


def test_dict_refused_after_it_was_found(cline):
    # Applying the dictionary part reads __dict__ twice (is there one, then the one to
    # update): a refusal at the second read is the failure.
    task = DictOnce.__new__(DictOnce)
    DictOnce.reads.clear()
    assert failure(lambda: task.__setstate__((5, {"x": 1}))) == (
        RuntimeError, "gone", [(SET_STATE, 3661, 14), (SETSTATE, 3264, 17)])
    assert MyTask.run(task) == 10


def test_failing_update_keeps_data(cline):
    task = DictTask(1)
    assert failure(lambda: task.__setstate__((5, 42))) == (
        TypeError, "'int' object is not iterable",
        [(SET_STATE, 3691, 14), (SETSTATE, 3264, 17)])
    assert data_of(task) == 5


def test_records_without_implementation_lines():
    runtime = sys.modules["wick_runtime"]
    before = getattr(runtime, "cline_in_traceback", None)
    runtime.cline_in_traceback = False
    try:
        assert failure(lambda: DictTask(1).__setstate__((5, 42)))[2] == [
            (SET_STATE, None, 14), (SETSTATE, None, 17)]
    finally:
        runtime.cline_in_traceback = before


UPDATES = {
    "builtin-one-argument": lambda seen: seen.append,
    "python-function": lambda seen: (lambda value: seen.append(value)),
}


@pytest.mark.parametrize("make_update", UPDATES.values(), ids=UPDATES.keys())
def test_update_is_called_with_the_dict_part(make_update):
    seen = []
    CustomDict.holder = Collector(make_update(seen))
    try:
        task = CustomDict.__new__(CustomDict)
        task.__setstate__((4, "payload"))
        assert data_of(task) == 4 and seen == ["payload"]
    finally:
        CustomDict.holder = None


def test_bound_method_update_gets_its_self():
    class Holder:
        def update(self, value):
            self.value = value

    holder = Holder()
    CustomDict.holder = holder
    try:
        CustomDict.__new__(CustomDict).__setstate__((4, "payload"))
        assert holder.value == "payload"
    finally:
        CustomDict.holder = None


def test_dict_lookup_error_fails_reduction(cline):
    assert failure(lambda: RaisingDict(1).__reduce__()) == (
        RuntimeError, "no dict today", [(REDUCE, 2972, 6)])


# ---------------------------------------------------------------------------------------
# Binding

def count_message(name, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes exactly {expected} positional argument{plural} ({given} given)"


BINDINGS = [
    ("type-only", lambda: unpickle(MyTask), TypeError,
     count_message("__wick_unpickle_MyTask", 3, 1), [(UNPICKLE, 3393, 1)]),
    ("no-arguments", lambda: unpickle(), TypeError,
     count_message("__wick_unpickle_MyTask", 3, 0), [(UNPICKLE, 3393, 1)]),
    ("checksum-missing", lambda: unpickle(__wick_type=MyTask, __wick_state=None), TypeError,
     count_message("__wick_unpickle_MyTask", 3, 1), [(UNPICKLE, 3363, 1)]),
    ("state-missing", lambda: unpickle(MyTask, __wick_checksum=CHECKSUM), TypeError,
     count_message("__wick_unpickle_MyTask", 3, 2), [(UNPICKLE, 3373, 1)]),
    ("type-missing", lambda: unpickle(__wick_checksum=CHECKSUM, __wick_state=None), TypeError,
     count_message("__wick_unpickle_MyTask", 3, 0), [(UNPICKLE, 3393, 1)]),
    ("four-positional", lambda: unpickle(MyTask, 1, None, 4), TypeError,
     count_message("__wick_unpickle_MyTask", 3, 4), [(UNPICKLE, 3393, 1)]),
    ("surplus-keyword", lambda: unpickle(MyTask, CHECKSUM, None, x=1), TypeError,
     "__wick_unpickle_MyTask() got an unexpected keyword argument 'x'", [(UNPICKLE, 3378, 1)]),
    ("duplicate-keyword", lambda: unpickle(MyTask, CHECKSUM, None, __wick_type=MyTask),
     TypeError,
     "__wick_unpickle_MyTask() got multiple values for keyword argument '__wick_type'",
     [(UNPICKLE, 3378, 1)]),
    ("setstate-none", lambda: MyTask(1).__setstate__(), TypeError,
     count_message("__setstate_wick__", 1, 0), [(SETSTATE, 3222, 16)]),
    ("setstate-two", lambda: MyTask(1).__setstate__((1,), (2,)), TypeError,
     count_message("__setstate_wick__", 1, 2), [(SETSTATE, 3222, 16)]),
    ("setstate-surplus-keyword", lambda: MyTask(1).__setstate__((1,), y=2), TypeError,
     "__setstate_wick__() got an unexpected keyword argument 'y'", [(SETSTATE, 3211, 16)]),
    ("reduce-positional", lambda: MyTask(1).__reduce__(1), TypeError,
     count_message("__reduce_wick__", 0, 1), []),
    ("reduce-keywords", lambda: MyTask(1).__reduce_wick__(x=1, y=2), TypeError,
     "__reduce_wick__() got an unexpected keyword argument 'x'", []),
]


@pytest.mark.parametrize("call, kind, message, expected_records", [c[1:] for c in BINDINGS],
                         ids=[c[0] for c in BINDINGS])
def test_binding_failures(cline, call, kind, message, expected_records):
    assert failure(call) == (kind, message, expected_records)


def test_binding_by_keyword():
    task = unpickle(__wick_state=(3,), __wick_checksum=CHECKSUM, __wick_type=DictTask)
    assert type(task) is DictTask and data_of(task) == 3
    task = unpickle(DictTask, __wick_state=(4,), __wick_checksum=CHECKSUM)
    assert data_of(task) == 4
    task.__setstate__(__wick_state=(6,))
    assert data_of(task) == 6


@pytest.mark.parametrize("call", [
    lambda: MyTask.__setstate_wick__(None, (5,)),
    lambda: MyTask.__reduce_wick__(None),
    lambda: MyTask.__reduce_wick__(b"not a task"),
    lambda: MyTask.__setstate_wick__(1.5, (5,)),
], ids=["setstate-none", "reduce-none", "reduce-bytes", "setstate-float"])
def test_foreign_self_is_refused(call):
    with pytest.raises(TypeError, match="brindlewax.MyTask"):
        call()


# ---------------------------------------------------------------------------------------
# The module global and pickle.PickleError

@pytest.fixture
def subjects_of_both_shapes():
    return [MyTask(2), with_dict()]


def test_rebound_global_is_named(monkeypatch, subjects_of_both_shapes):
    for task in subjects_of_both_shapes:
        assert task.__reduce__()[0] is unpickle  # fills both caches
    replacement = object()
    monkeypatch.setattr(brindlewax, "__wick_unpickle_MyTask", replacement)
    assert [t.__reduce__()[0] for t in subjects_of_both_shapes] == [replacement] * 2
    monkeypatch.delattr(brindlewax, "__wick_unpickle_MyTask")
    monkeypatch.setattr(builtins, "__wick_unpickle_MyTask", "from builtins", raising=False)
    assert [t.__reduce__()[0] for t in subjects_of_both_shapes] == ["from builtins"] * 2
    monkeypatch.undo()
    assert [t.__reduce__()[0] for t in subjects_of_both_shapes] == [unpickle] * 2


def test_deleted_global_is_a_name_error(cline, monkeypatch, subjects_of_both_shapes):
    monkeypatch.delattr(brindlewax, "__wick_unpickle_MyTask")
    plain_task, dict_task = subjects_of_both_shapes
    message = "name '__wick_unpickle_MyTask' is not defined"
    assert failure(plain_task.__reduce__) == (NameError, message, [(REDUCE, 3099, 15)])
    assert failure(dict_task.__reduce__) == (NameError, message, [(REDUCE, 3053, 13)])


NAME = "__wick_unpickle_MyTask"
REPLACEMENT = "replacement"


@pytest.fixture
def global_restored():
    """Puts the module global back and takes the built-in away after the test."""
    yield
    vars(brindlewax)[NAME] = unpickle
    vars(builtins).pop(NAME, None)


def absent_from_the_module():
    """The module global gone, a built-in of that name found instead."""
    delattr(brindlewax, NAME)
    setattr(builtins, NAME, "from builtins")


def rebound_then_freed():
    """The memo's value loses its last reference: a fresh object that a reduction looked up
    is rebound, then the reduction runs again."""
    setattr(brindlewax, NAME, object())
    for task in (MyTask(2), with_dict()):
        task.__reduce__()
    setattr(brindlewax, NAME, REPLACEMENT)


# (case, the state that the memos record, the change made while they hold it, what every
# later reduction names). Each write goes through another door of the module dict; none of
# them may leave a memo standing, and the built-ins are never memorised.
GLOBAL_CHANGES = [
    ("found-then-setattr", None, lambda: setattr(brindlewax, NAME, REPLACEMENT), REPLACEMENT),
    ("found-then-dict-item", None,
     lambda: vars(brindlewax).__setitem__(NAME, REPLACEMENT), REPLACEMENT),
    ("found-then-dict-update", None,
     lambda: vars(brindlewax).update({NAME: REPLACEMENT}), REPLACEMENT),
    ("found-then-rebound-and-freed", None, rebound_then_freed, REPLACEMENT),
    ("found-then-dict-pop", None, lambda: vars(brindlewax).pop(NAME), NameError),
    ("found-then-deleted-to-builtins", None,
     lambda: (delattr(brindlewax, NAME), setattr(builtins, NAME, "from builtins")),
     "from builtins"),
    ("builtin-then-shadowed-by-setattr", absent_from_the_module,
     lambda: setattr(brindlewax, NAME, REPLACEMENT), REPLACEMENT),
    ("builtin-then-shadowed-in-the-dict", absent_from_the_module,
     lambda: vars(brindlewax).__setitem__(NAME, REPLACEMENT), REPLACEMENT),
    ("builtin-then-shadowed-by-setdefault", absent_from_the_module,
     lambda: vars(brindlewax).setdefault(NAME, REPLACEMENT), REPLACEMENT),
    ("builtin-then-rebound-in-builtins", absent_from_the_module,
     lambda: setattr(builtins, NAME, "another built-in"), "another built-in"),
    ("builtin-then-removed-from-builtins", absent_from_the_module,
     lambda: delattr(builtins, NAME), NameError),
]


@pytest.mark.parametrize("prepare, change, expected", [c[1:] for c in GLOBAL_CHANGES],
                         ids=[c[0] for c in GLOBAL_CHANGES])
def test_global_memo_follows_every_write(global_restored, prepare, change, expected):
    tasks = [MyTask(2), with_dict()]
    if prepare is not None:
        prepare()
    before = [task.__reduce__()[0] for task in tasks]  # the memos of both shapes now hold
    assert before == [vars(brindlewax).get(NAME, getattr(builtins, NAME, None))] * 2
    change()
    for task in tasks:
        if expected is NameError:
            assert failure(task.__reduce__)[:2] == (NameError, f"name '{NAME}' is not defined")
        else:
            assert task.__reduce__()[0] == expected


class NotAnException(Exception):
    def __new__(cls, *args):
        return 5


PICKLE_ERRORS = [
    ("int", 5, TypeError, "raise: exception class must be a subclass of BaseException", 3484),
    ("instance", ValueError("x"), TypeError,
     "instance exception may not have a separate value", 3484),
    ("returns-non-exception", NotAnException, TypeError,
     f"calling {NotAnException!r} should have returned an instance of BaseException, "
     "not <class 'int'>", 3484),
    ("other-class", KeyError, KeyError, None, 3484),
]


@pytest.mark.parametrize("binding, kind, message, line", [c[1:] for c in PICKLE_ERRORS],
                         ids=[c[0] for c in PICKLE_ERRORS])
def test_rebound_pickle_error(cline, monkeypatch, binding, kind, message, line):
    monkeypatch.setattr(pickle, "PickleError", binding)
    outcome = failure(lambda: unpickle(MyTask, 7, None))
    if message is None:  # the class is called with the message
        message = repr("Incompatible checksums (0x7 vs (0x3a6eb07, 0xa17c9aa, 0x8d777f3) = (data))")
    assert outcome == (kind, message, [(UNPICKLE, line, 6)])


def test_missing_pickle_error(cline, monkeypatch):
    monkeypatch.delattr(pickle, "PickleError")
    assert failure(lambda: unpickle(MyTask, 7, None)) == (
        ImportError, "cannot import name PickleError", [(UNPICKLE, 3463, 5)])
    # As for any from-import, a submodule of that name stands in for the attribute.
    monkeypatch.setitem(sys.modules, "pickle.PickleError", LookupError)
    assert failure(lambda: unpickle(MyTask, 7, None))[:2] == (
        LookupError, "Incompatible checksums (0x7 vs (0x3a6eb07, 0xa17c9aa, 0x8d777f3) = (data))")


# ---------------------------------------------------------------------------------------
# The type's dictionary

@pytest.mark.parametrize("protocol_name, own_name, qualname", [
    ("__reduce__", "__reduce_wick__", "MyTask.__reduce_wick__"),
    ("__setstate__", "__setstate_wick__", "MyTask.__setstate_wick__"),
], ids=["reduce", "setstate"])
def test_type_dict_entries(protocol_name, own_name, qualname):
    descriptor = MyTask.__dict__[protocol_name]
    assert type(descriptor) is type(list.append)
    assert descriptor.__name__ == own_name and descriptor.__objclass__ is MyTask
    function = MyTask.__dict__[own_name]
    assert type(function) is type(MyTask.__dict__["run"])
    assert function.__qualname__ == qualname and function.__module__ == "brindlewax"
