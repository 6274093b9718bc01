"""Seeded random inputs against the documented outcomes, and mutated pickles.

Each sweep draws a bounded number of argument shapes and values (hypothesis with a
fixed derandomised seed) and compares what the module does with a model of its binding,
conversion and state rules: the exact TypeError, OverflowError or PickleError text where
the module defines it, the interpreter's exception class where the interpreter's own
message stands, or success with the stored value. Mutated pickles of tasks are loaded in
fresh interpreters, where any exception is fine and only a crash is a fault.
"""

import pickle
import random
import sys
import textwrap
import warnings

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import gauntlet_ops
from fresh import run_fresh
from gauntlet_ops import (ACCEPTED_CHECKSUMS, RUN, IndexOnly, IntLike, IntRaises, IntStr,
                          MyTask, Sub, TupleSub, call_slot, consumer, unpickle)

EXAMPLES = 300
FUZZ = settings(max_examples=EXAMPLES, derandomize=True, database=None, deadline=None,
                suppress_health_check=list(HealthCheck))

needs_consumer = pytest.mark.skipif(consumer is None, reason="needs the _wick_consumer test extension")


class Raised:
    """An expected failure: the class, and the message when the module defines it."""

    def __init__(self, kind, message=None):
        self.kind, self.message = kind, message

    def __repr__(self):
        return f"Raised({self.kind.__name__}, {self.message!r})"


def outcome_of(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as exc:  # compared with the model below
        return exc


def assert_matches(got, expected, what):
    if isinstance(expected, Raised):
        assert isinstance(got, expected.kind), f"{what}: got {got!r}, expected {expected}"
        if expected.message is not None:
            assert str(got) == expected.message, f"{what}: got {got!r}, expected {expected}"
    else:
        assert not isinstance(got, BaseException), f"{what}: got {got!r}, expected {expected!r}"


def wrap32(value):
    return (value + 2**31) % 2**32 - 2**31


# ---------------------------------------------------------------------- the model
TOO_LARGE = "value too large to convert to int"
NOT_INT = "an integer is required"


def convert(value, bits):
    """What to_c_int (bits 32) or to_c_long (bits 64) makes of value: an int or Raised."""
    if isinstance(value, int):
        if not -(2**63) <= value < 2**63:
            return Raised(OverflowError)  # the interpreter's own message
        if bits == 32 and not -(2**31) <= value < 2**31:
            return Raised(OverflowError, TOO_LARGE)
        return int(value)
    if isinstance(value, float):
        if value != value:
            return Raised(ValueError)
        if value in (float("inf"), float("-inf")):
            return Raised(OverflowError)
        return convert(int(value), bits)
    if isinstance(value, IntLike):
        return 5
    if isinstance(value, IntRaises):
        return Raised(ArithmeticError)
    if isinstance(value, IntStr):
        return Raised(TypeError, "__int__ returned non-int (type str)")
    return Raised(TypeError, NOT_INT)


def count_message(name, expected, given):
    plural = "" if expected == 1 else "s"
    return Raised(TypeError, f"{name}() takes exactly {expected} positional argument{plural} "
                             f"({given} given)")


def bind(name, params, args, kwargs):
    """The module's binding of required parameters: the bound values, or Raised."""
    n, total = len(args), len(params)
    if not kwargs:
        return list(args) if n == total else count_message(name, total, n)
    if n > total:
        return count_message(name, total, n)
    values = list(args)
    for i in range(n, total):
        if params[i] not in kwargs:
            return count_message(name, total, i)
        values.append(kwargs[params[i]])
    if len(kwargs) > total - n:
        for key in kwargs:
            if key in params[n:]:
                continue
            if not isinstance(key, str):
                return Raised(TypeError, f"{name}() keywords must be strings")
            if key in params[:n]:
                return Raised(TypeError, f"{name}() got multiple values for keyword argument '{key}'")
            return Raised(TypeError, f"{name}() got an unexpected keyword argument '{key}'")
    return values


def apply_state(obj_has_dict, state):
    """__wick_unpickle_MyTask__set_state: (data or None if unchanged, Raised or None)."""
    if state is None:
        return None, Raised(TypeError, "'NoneType' object is not subscriptable")
    if len(state) == 0:
        return None, Raised(IndexError)
    data = convert(state[0], 32)
    if isinstance(data, Raised):
        return None, data
    if len(state) == 1 or not obj_has_dict:
        return data, None
    probe = {}
    try:
        probe.update(state[1])
    except Exception as exc:  # the dictionary's own update decides
        return data, Raised(type(exc))
    return data, None


def state_check(state):
    if state is not None and type(state) is not tuple:
        return Raised(TypeError, f"Expected tuple, got {type(state).__name__}")
    return None


# ---------------------------------------------------------------------- strategies
# Every digit-count and range boundary of the conversions, each also given once as an
# explicit example to the sweeps below.
EDGES = [0, 1, -1, 2**30 - 1, 2**30, -(2**30), 2**31 - 1, -(2**31), 2**31, -(2**31) - 1,
         2**60 - 1, 2**60, -(2**60), 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**64,
         True, False]
# Values that a conversion narrowed to 32 or 64 bits would take for an accepted one: each
# accepted value plus a multiple of 2**32 or of 2**64, the multiple drawn as well.
ALIASES = [value + sign * 2**bits for value in (0, 1, -1, 5, 2**31 - 1, -(2**31))
           for bits in (32, 64) for sign in (1, -1)]
CHECKSUM_ALIASES = [checksum + sign * 2**bits for checksum in ACCEPTED_CHECKSUMS
                    for bits in (32, 64) for sign in (1, -1)]


def aliases_of(accepted):
    """An accepted value plus k * 2**32 or k * 2**64, k drawn (never 0)."""
    return st.tuples(st.sampled_from(accepted), st.integers(1, 2**33),
                     st.sampled_from([2**32, -(2**32), 2**64, -(2**64)])).map(
        lambda drawn: drawn[0] + drawn[1] * drawn[2])


INTS = st.one_of(st.sampled_from(EDGES + ALIASES), st.integers(-(2**70), 2**70),
                 aliases_of([0, 1, -1, 5, 2**31 - 1, -(2**31)]))
VALUES = st.one_of(
    st.sampled_from(EDGES + ALIASES),
    st.integers(-(2**70), 2**70),
    aliases_of([0, 1, -1, 5, 2**31 - 1, -(2**31)]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from(["5", None, b"5", IntLike(), IntRaises(), IntStr(), IndexOnly(), 2.9, -2.9]))
STATES = st.one_of(
    st.none(),
    st.lists(VALUES, max_size=3).map(tuple),
    st.tuples(VALUES, st.one_of(st.dictionaries(st.sampled_from("xyz"), INTS, max_size=2),
                                st.sampled_from([42, [("a", 1)], [1], "ab", None]))),
    st.sampled_from([[5], TupleSub((5,)), 5, "x", {}]))
# An accepted checksum moved by a multiple of 2**32 agrees with it in its low 32 bits.
NEAR_ACCEPTED = tuple(c + k * 2**32 for c in ACCEPTED_CHECKSUMS for k in (1, -1, 2**31 - 1))
CHECKSUMS = st.one_of(st.sampled_from(ACCEPTED_CHECKSUMS + (255, -1, 0) + NEAR_ACCEPTED), INTS,
                      st.sampled_from(CHECKSUM_ALIASES), aliases_of(ACCEPTED_CHECKSUMS),
                      st.sampled_from(["x", None, 61270791.5, float("nan"), IntLike()]))
TYPES = st.sampled_from([MyTask, Sub, int, 5, object, gauntlet_ops.Slotted])


def shapes(params, value_strategy, extra_keys, non_string=False):
    """Positional arguments and a keyword dict in insertion order."""
    keys = st.sampled_from(list(params) + list(extra_keys) + ([1] if non_string else []))
    return st.tuples(
        st.lists(value_strategy, max_size=len(params) + 1),
        st.lists(st.tuples(keys, value_strategy), max_size=3, unique_by=lambda kv: kv[0]))


# ---------------------------------------------------------------------- the sweeps
def edge_examples(arguments_of, extra=()):
    def decorate(test):
        for value in EDGES + ALIASES + list(extra) + [2.9, -2.9, float("inf"), float("nan")]:
            test = example(*arguments_of(value))(test)
        return test
    return decorate


@needs_consumer
@FUZZ
@given(shapes(["data"], VALUES, ["x", "__wick_state"], non_string=True))
@edge_examples(lambda value: (([value], []),))
def test_constructor(shape):
    args, pairs = shape
    kwargs = dict(pairs)
    gauntlet_ops.record("random_inputs", 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        got = outcome_of(lambda: MyTask(*args, **kwargs))
    bound = bind("__init__", ["data"], args, kwargs)
    expected = bound if isinstance(bound, Raised) else convert(bound[0], 32)
    assert_matches(got, expected, f"MyTask(*{args!r}, **{kwargs!r})")
    if not isinstance(expected, Raised):
        assert consumer.data(got) == expected
        assert got.run() == wrap32(2 * expected)


@needs_consumer
@FUZZ
@given(shapes(["__wick_state"], STATES, ["x", "data"]), st.sampled_from([MyTask, Sub]))
@edge_examples(lambda value: (([(value,)], []), MyTask))
def test_setstate(shape, cls):
    args, pairs = shape
    kwargs = dict(pairs)
    gauntlet_ops.record("random_inputs", 1)
    obj = cls(11)
    got = outcome_of(lambda: obj.__setstate_wick__(*args, **kwargs))
    bound = bind("__setstate_wick__", ["__wick_state"], args, kwargs)
    data = None
    if isinstance(bound, Raised):
        expected = bound
    else:
        expected = state_check(bound[0])
        if expected is None:
            data, expected = apply_state(cls is Sub, bound[0])
    assert_matches(got, expected if expected is not None else None,
                   f"{cls.__name__}.__setstate_wick__(*{args!r}, **{kwargs!r})")
    assert consumer.data(obj) == (11 if data is None else data)


@needs_consumer
@FUZZ
@given(st.lists(st.tuples(st.sampled_from(["__wick_type", "__wick_checksum", "__wick_state",
                                           "x"]), st.integers(0, 10**6)),
                max_size=4, unique_by=lambda kv: kv[0]),
       st.integers(0, 4), TYPES, CHECKSUMS, STATES, st.booleans())
@edge_examples(lambda checksum: ([], 3, MyTask, checksum, (1,), False),
               extra=ACCEPTED_CHECKSUMS + tuple(CHECKSUM_ALIASES))
def test_unpickle(keyword_seeds, n_positional, cls, checksum, state, through_slot):
    params = ["__wick_type", "__wick_checksum", "__wick_state"]
    pool = {"__wick_type": cls, "__wick_checksum": checksum, "__wick_state": state, "x": 1}
    args = [cls, checksum, state, None][:n_positional]
    kwargs = {key: pool[key] for key, _seed in keyword_seeds}
    gauntlet_ops.record("random_inputs", 1)
    if through_slot:
        got = outcome_of(lambda: call_slot(unpickle, *args, **kwargs))
    else:
        got = outcome_of(lambda: unpickle(*args, **kwargs))
    what = f"__wick_unpickle_MyTask(*{args!r}, **{kwargs!r})"
    bound = bind("__wick_unpickle_MyTask", params, args, kwargs)
    if isinstance(bound, Raised):
        return assert_matches(got, bound, what)
    the_type, the_checksum, the_state = bound
    value = convert(the_checksum, 64)
    if isinstance(value, Raised):
        return assert_matches(got, value, what)
    if value not in ACCEPTED_CHECKSUMS:
        message = ("Incompatible checksums (0x%x vs (0x3a6eb07, 0xa17c9aa, 0x8d777f3) = (data))"
                   % value)
        return assert_matches(got, Raised(pickle.PickleError, message), what)
    if not (isinstance(the_type, type) and issubclass(the_type, MyTask)):
        return assert_matches(got, Raised(TypeError), what)
    if the_state is None:
        assert_matches(got, None, what)
        assert type(got) is the_type and consumer.data(got) == 0
        return
    expected = state_check(the_state)
    if expected is None:
        data, expected = apply_state("__dict__" in dir(the_type) and the_type is not MyTask
                                     and the_type is not gauntlet_ops.Slotted, the_state)
    assert_matches(got, expected, what)
    if expected is None:
        assert type(got) is the_type and consumer.data(got) == data


@FUZZ
@given(shapes([], VALUES, ["x", "self"]), st.sampled_from(["class", "instance", "slot"]),
       st.sampled_from([None, 5, "task", "sub"]))
def test_run_call_shapes(shape, path, first):
    rest, pairs = shape
    kwargs = dict(pairs)
    gauntlet_ops.record("random_inputs", 1)
    self = {"task": MyTask(21), "sub": Sub(21)}.get(first, first)
    if path == "instance":
        if not isinstance(self, MyTask):
            self = MyTask(21)
        got = outcome_of(lambda: self.run(*rest, **kwargs))
        args = [self, *rest]
    else:
        args = ([] if first is None else [self]) + rest
        fn = RUN if path == "class" else (lambda *a, **k: call_slot(RUN, *a, **k))
        got = outcome_of(lambda: fn(*args, **kwargs))
    what = f"run via {path} (*{args!r}, **{kwargs!r})"
    if not args:
        return assert_matches(got, Raised(TypeError, "run() needs an argument"), what)
    if not isinstance(args[0], MyTask):
        return assert_matches(got, Raised(TypeError), what)
    if len(args) > 1:
        return assert_matches(got, count_message("run", 0, len(args) - 1), what)
    if kwargs:
        key = next(iter(kwargs))
        return assert_matches(got, Raised(TypeError, f"run() got an unexpected keyword argument '{key}'"), what)
    assert got == 42


# Attribute writes on the shared function objects: name, value -> expected outcome.
READ_ONLY = ("func_globals", "__globals__", "func_closure", "__closure__", "func_code",
             "__code__", "_is_coroutine")
DELETE = object()
WRITE_VALUES = st.sampled_from(["text", 5, None, (), (1,), TupleSub(), [], {}, {"a": 1},
                                type("D", (dict,), {})(), DELETE])


def expected_write(name, value):
    """(Raised or None, warns, what a later read returns; DELETE for a new empty dict)."""
    if name in READ_ONLY:
        return Raised(AttributeError), False, None
    if name in ("func_doc", "__doc__"):
        return None, False, None if value is DELETE else value
    if name in ("func_name", "__name__", "__qualname__"):
        attr = "__qualname__" if name == "__qualname__" else "__name__"
        if isinstance(value, str) and value is not DELETE:
            return None, False, value
        return Raised(TypeError, f"{attr} must be set to a string object"), False, None
    if name in ("func_dict", "__dict__"):
        if value is DELETE:
            return Raised(TypeError, "function's dictionary may not be deleted"), False, None
        if isinstance(value, dict):
            return None, False, value
        return Raised(TypeError, "setting function's dictionary to a non-dict"), False, None
    if name in ("func_defaults", "__defaults__"):
        if value is DELETE or value is None or isinstance(value, tuple):
            return None, True, None if value is DELETE else value
        return Raised(TypeError, "__defaults__ must be set to a tuple object"), False, None
    if name == "__kwdefaults__":
        if value is DELETE or value is None or isinstance(value, dict):
            return None, True, None if value is DELETE else value
        return Raised(TypeError, "__kwdefaults__ must be set to a dict object"), False, None
    if name == "__annotations__":
        if value is DELETE or value is None:
            return None, False, DELETE
        if isinstance(value, dict):
            return None, False, value
        return Raised(TypeError, "__annotations__ must be set to a dict object"), False, None
    assert name == "__module__"
    return None, False, None if value is DELETE else value


@FUZZ
@given(st.sampled_from(gauntlet_ops.ATTRIBUTES), WRITE_VALUES,
       st.sampled_from(["run", "unpickle"]))
def test_function_attribute_writes(name, value, which):
    fn = RUN if which == "run" else unpickle
    gauntlet_ops.record("random_inputs", 1)
    old = getattr(fn, name)
    expected, warns, reads = expected_write(name, value)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if value is DELETE:
                got = outcome_of(delattr, fn, name)
            else:
                got = outcome_of(setattr, fn, name, value)
        assert_matches(got, expected, f"{which}.{name} = {value!r}")
        wording = "__kwdefaults__" if name == "__kwdefaults__" else "__defaults__"
        assert [str(w.message) for w in caught if w.category is RuntimeWarning] == (
            [f"changes to wickfunction.{wording} will not currently affect the values used "
             "in function calls"] if warns else [])
        now = getattr(fn, name)
        if expected is not None:
            assert now is old or now == old
        elif reads is DELETE:
            assert now == {} and now is not value
        else:
            assert now is reads or now == reads
    finally:
        if name not in READ_ONLY and getattr(fn, name) is not old:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                setattr(fn, name, old)


# ---------------------------------------------------------------------- mutated pickles
LOADS = r"""
import pickle
import random
import sys

import brindlewax
import gauntlet_ops

ALLOWED = {("brindlewax", "MyTask"), ("brindlewax", "__wick_unpickle_MyTask"),
           ("gauntlet_ops", "Sub"), ("gauntlet_ops", "Slotted"), ("copyreg", "_reconstructor"),
           ("builtins", "object"), ("builtins", "int"), ("builtins", "tuple"),
           ("builtins", "dict"), ("builtins", "list")}


class Loader(pickle.Unpickler):
    # Mutated pickles name only what tasks need: nothing else is looked up.
    def find_class(self, module, name):
        if (module, name) not in ALLOWED:
            raise pickle.UnpicklingError(f"{module}.{name} refused")
        return super().find_class(module, name)


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        how = rng.randrange(5)
        at = rng.randrange(len(data)) if data else 0
        if how == 0 and data:
            data[at] ^= 1 << rng.randrange(8)
        elif how == 1 and data:
            data[at] = rng.randrange(256)
        elif how == 2:
            data.insert(at, rng.randrange(256))
        elif how == 3 and data:
            del data[at]
        else:
            data = data[:at]
    return bytes(data)


MEMO = {"PUT", "BINPUT", "LONG_BINPUT", "GET", "BINGET", "LONG_BINGET"}


def costly(data):
    # A damaged memo index makes the unpickler size its memo to that index (gigabytes):
    # the pickle module's cost, not the task's, so such inputs are not loaded.
    try:
        for op, arg, _pos in pickletools.genops(data):
            if op.name in MEMO and isinstance(arg, int) and arg > 10**5:
                return True
    except Exception:  # the rest is damaged: the loader stops there too
        pass
    return False


import io
import pickletools
seed, count = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(seed)
subject = gauntlet_ops.Sub(-7)
subject.x = [1, 2]
bases = [pickle.dumps(obj, protocol) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)
         for obj in (brindlewax.MyTask(-7), subject, gauntlet_ops.Slotted(3))]
outcomes = {}
for i in range(count):
    data = mutate(rng.choice(bases), rng)
    print(i, data.hex(), flush=True) if "-v" in sys.argv else None
    if costly(data):
        outcomes["skipped"] = outcomes.get("skipped", 0) + 1
        continue
    try:
        Loader(io.BytesIO(data)).load()
        kind = "loaded"
    except Exception as exc:  # any exception is a fine outcome for a damaged pickle
        kind = type(exc).__name__
    outcomes[kind] = outcomes.get(kind, 0) + 1
print("OUTCOMES", sorted(outcomes.items()))
"""

PICKLE_BATCHES = 4
PICKLES_PER_BATCH = 1500


@pytest.mark.parametrize("seed", range(PICKLE_BATCHES))
def test_mutated_pickles_never_crash(seed):
    outcome = run_fresh(LOADS, str(seed), str(PICKLES_PER_BATCH), timeout=600)
    gauntlet_ops.record("random_inputs", PICKLES_PER_BATCH)
    assert outcome.returncode == 0 and "OUTCOMES" in outcome.stdout, (
        f"seed {seed} (rerun the script with -v to see the input that crashed): "
        f"{outcome.describe()}")
