"""Binding of call arguments to parameters, its messages and records, and built-in lookup.

The probe builds real argument vectors, so keyword names that no Python-level call can
pass (non-strings, str subclasses with their own __eq__) reach the binder as a native
caller would hand them over.
"""

from typing import NamedTuple

import pytest

import _wick_binding_probe as probe

RECORD_FUNCTION = "_wick_binding_probe.bind"
RECORD_FILE = "<probe>"
RECORD_SOURCE_LINE = 9
COUNT, KEYWORDS = 100, 200


def lookup(i):
    return 301 + i


def missing(i):
    return 401 + i


class Bound(NamedTuple):
    values: tuple


class Fails(NamedTuple):
    exception: type
    message: str
    line: int | None  # implementation line of the probe's record; None: no record


def probe_records(error):
    tb, records = error.__traceback__, []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == RECORD_FILE:
            records.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return records


def outcome(function, *args):
    """What a call gives: Bound(values), or Fails with the implementation line of its record."""
    try:
        return Bound(function(*args))
    except Exception as error:  # noqa: BLE001 - the outcome is the exception itself
        records = probe_records(error)
        assert len(records) <= 1, records
        line = None
        if records:
            name, file, source_line = records[0]
            prefix = f"{RECORD_FUNCTION} (src/brindlewax:"
            assert (name.startswith(prefix), file, source_line) == (True, RECORD_FILE, RECORD_SOURCE_LINE)
            line = int(name[len(prefix):-1])
        return Fails(type(error), str(error), line)


class EqualToAll(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class EqualToNone(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class EqualityRaises(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise ZeroDivisionError("keyword comparison")


class CollidesWithData:
    """Hashes like "data" and fails the dict's equality test."""

    def __hash__(self):
        return hash("data")

    def __eq__(self, other):
        raise ZeroDivisionError("key comparison")


def fresh(text):
    """An equal str that is not the interned object: matched by contents, not identity."""
    made = "".join(list(text))
    assert made == text and made is not text
    return made


ABC = ("alpha", "beta", "gamma")


def count_message(name, expected, given):
    ending = "" if expected == 1 else "s"
    return f"{name}() takes exactly {expected} positional argument{ending} ({given} given)"


# probe.bind(names, function name, args, kwnames, kwvalues[, separate missing lines])
VECTOR_CASES = {
    "positional": ((ABC, "f", (1, 2, 3), None, ()), Bound((1, 2, 3))),
    "too-many-no-keywords": ((ABC, "f", (1, 2, 3, 4), None, ()),
                             Fails(TypeError, count_message("f", 3, 4), COUNT)),
    "too-few-no-keywords": ((ABC, "f", (1,), None, ()),
                            Fails(TypeError, count_message("f", 3, 1), COUNT)),
    "one-parameter-none-given": ((("alpha",), "f", (), None, ()),
                                 Fails(TypeError, count_message("f", 1, 0), COUNT)),
    "too-many-with-keywords": ((ABC, "f", (1, 2, 3, 4), ("alpha",), (5,)),
                               Fails(TypeError, count_message("f", 3, 4), COUNT)),
    "empty-names-tuple": ((ABC, "f", (1, 2, 3), (), ()), Bound((1, 2, 3))),
    "empty-names-tuple-too-few": ((ABC, "f", (1, 2), (), ()),
                                  Fails(TypeError, count_message("f", 3, 2), COUNT)),
    "all-keywords-any-order": ((ABC, "f", (), ("gamma", "alpha", "beta"), (3, 1, 2)),
                               Bound((1, 2, 3))),
    "mixed": ((ABC, "f", (1,), ("gamma", "beta"), (3, 2)), Bound((1, 2, 3))),
    "keyword-names-by-contents": ((ABC, "f", (1,), (fresh("gamma"), fresh("beta")), (3, 2)),
                                  Bound((1, 2, 3))),
    "missing-before-binder": ((ABC, "f", (1,), ("gamma", "x"), (3, 4)),
                              Fails(TypeError, count_message("f", 3, 1), COUNT)),
    "missing-own-line": ((ABC, "f", (1,), ("gamma", "x"), (3, 4), True),
                         Fails(TypeError, count_message("f", 3, 1), missing(1))),
    "missing-first-own-line": ((ABC, "f", (), ("beta", "gamma"), (2, 3), True),
                               Fails(TypeError, count_message("f", 3, 0), missing(0))),
    "duplicate": ((ABC, "f", (1, 2, 3), ("alpha",), (4,)),
                  Fails(TypeError, "f() got multiple values for keyword argument 'alpha'", KEYWORDS)),
    "duplicate-by-contents": ((ABC, "f", (1, 2), ("gamma", fresh("beta")), (3, 4)),
                              Fails(TypeError, "f() got multiple values for keyword argument 'beta'",
                                    KEYWORDS)),
    "unexpected": ((ABC, "f", (1, 2, 3), ("delta",), (4,)),
                   Fails(TypeError, "f() got an unexpected keyword argument 'delta'", KEYWORDS)),
    "unexpected-after-bound": ((("alpha",), "f", (), ("alpha", "x"), (1, 2)),
                               Fails(TypeError, "f() got an unexpected keyword argument 'x'", KEYWORDS)),
    "same-length-other-kind": ((("ab",), "f", (), ("a\u0101",), (1,)),
                               Fails(TypeError, count_message("f", 1, 0), COUNT)),
    "non-string-surplus": ((("alpha",), "f", (1,), (5,), (2,)),
                           Fails(TypeError, "f() keywords must be strings", KEYWORDS)),
    "non-string-instead-of-parameter": ((("alpha",), "f", (), (5,), (1,)),
                                        Fails(TypeError, count_message("f", 1, 0), COUNT)),
    "none-instead-of-parameter": ((("alpha",), "f", (), (None,), (1,)),
                                  Fails(TypeError, count_message("f", 1, 0), COUNT)),
    # find_keyword asks a str subclass's own __eq__; bind_keywords compares contents.
    "subclass-eq-matches": ((("alpha",), "f", (), (EqualToAll("zz"),), (1,)), Bound((1,))),
    "subclass-eq-refuses": ((("alpha",), "f", (), (EqualToNone("alpha"),), (1,)),
                            Fails(TypeError, count_message("f", 1, 0), COUNT)),
    "subclass-surplus-by-contents": ((("alpha",), "f", (), ("alpha", EqualToAll("x")), (1, 2)),
                                     Fails(TypeError, "f() got an unexpected keyword argument 'x'",
                                           KEYWORDS)),
    "subclass-surplus-rebinds": ((("alpha", "beta"), "f", (), ("alpha", "beta", EqualToNone("alpha")),
                                  (1, 2, 3)), Bound((3, 2))),
    "comparison-raises": ((("alpha",), "f", (), (EqualityRaises("alpha"),), (1,)),
                          Fails(ZeroDivisionError, "keyword comparison", lookup(0))),
    "comparison-raises-second": ((("alpha", "beta"), "f", (1,), (EqualityRaises("beta"),), (2,)),
                                 Fails(ZeroDivisionError, "keyword comparison", lookup(1))),
}


@pytest.mark.parametrize("args,expected", VECTOR_CASES.values(), ids=VECTOR_CASES.keys())
def test_vector_binding(cline, args, expected):
    assert outcome(probe.bind, *args) == expected


# probe.bind_tuple(names, function name, args, kwds[, separate missing lines])
DATA = ("data",)
TUPLE_CASES = {
    "positional": ((DATA, "__init__", (5,), None), Bound((5,))),
    "keyword": ((DATA, "__init__", (), {"data": 6}), Bound((6,))),
    "keyword-by-contents": ((DATA, "__init__", (), {fresh("data"): 6}), Bound((6,))),
    "nothing": ((DATA, "__init__", (), None), Fails(TypeError, count_message("__init__", 1, 0), COUNT)),
    "empty-dict": ((DATA, "__init__", (), {}), Fails(TypeError, count_message("__init__", 1, 0), COUNT)),
    "too-many": ((DATA, "__init__", (1, 2), None), Fails(TypeError, count_message("__init__", 1, 2), COUNT)),
    "too-many-with-dict": ((DATA, "__init__", (1, 2), {}),
                           Fails(TypeError, count_message("__init__", 1, 2), COUNT)),
    "unexpected": ((DATA, "__init__", (), {"data": 1, "x": 2}),
                   Fails(TypeError, "__init__() got an unexpected keyword argument 'x'", KEYWORDS)),
    "duplicate": ((DATA, "__init__", (5,), {"data": 6}),
                  Fails(TypeError, "__init__() got multiple values for keyword argument 'data'", KEYWORDS)),
    "only-non-string-key": ((DATA, "__init__", (), {1: 2}),
                            Fails(TypeError, count_message("__init__", 1, 0), COUNT)),
    "only-non-string-key-own-line": ((DATA, "__init__", (), {1: 2}, True),
                                     Fails(TypeError, count_message("__init__", 1, 0), missing(0))),
    "non-string-key-surplus": ((DATA, "__init__", (), {"data": 1, 1: 2}),
                               Fails(TypeError, "__init__() keywords must be strings", KEYWORDS)),
    "any-order": ((ABC, "f", (), {"gamma": 3, "alpha": 1, "beta": 2}), Bound((1, 2, 3))),
    "dict-lookup-raises": ((DATA, "__init__", (), {CollidesWithData(): 1}),
                           Fails(ZeroDivisionError, "key comparison", lookup(0))),
}


@pytest.mark.parametrize("args,expected", TUPLE_CASES.values(), ids=TUPLE_CASES.keys())
def test_tuple_and_dict_binding(cline, args, expected):
    assert outcome(probe.bind_tuple, *args) == expected


def test_record_names_function_file_and_source_line(switch):
    switch(False)
    with pytest.raises(TypeError) as caught:
        probe.bind(ABC, "f", (1,), None, ())
    assert probe_records(caught.value) == [(RECORD_FUNCTION, RECORD_FILE, RECORD_SOURCE_LINE)]


def test_failed_binding_adds_one_record_to_earlier_ones(cline):
    # The binder adds its record to the pending exception's traceback as it is, once.
    with pytest.raises(TypeError) as caught:
        probe.bind(ABC, "f", (), ("alpha",), (1,))
    tb = caught.value.__traceback__
    frames = []
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    assert frames == [__file__, RECORD_FILE]


LONG = "n" * 250
LONG_NAME_CASES = {
    "count-cut": ((("alpha",), LONG, (), None, ()), count_message(LONG[:200], 1, 0)),
    "non-string-cut": ((("alpha",), LONG, (1,), (5,), (2,)), f"{LONG[:200]}() keywords must be strings"),
    "unexpected-whole": ((("alpha",), LONG, (1,), ("x",), (2,)),
                         f"{LONG}() got an unexpected keyword argument 'x'"),
    "duplicate-whole": ((("alpha",), LONG, (1,), ("alpha",), (2,)),
                        f"{LONG}() got multiple values for keyword argument 'alpha'"),
}


@pytest.mark.parametrize("args,message", LONG_NAME_CASES.values(), ids=LONG_NAME_CASES.keys())
def test_long_function_names(args, message):
    with pytest.raises(TypeError) as caught:
        probe.bind(*args)
    assert str(caught.value) == message


# Operations without parameters refuse every argument and add no record.
REFUSE_CASES = {
    "nothing": ((probe.refuse_arguments, "run", 0, None), Bound(None)),
    "empty-names": ((probe.refuse_arguments, "run", 0, ()), Bound(None)),
    "positional": ((probe.refuse_arguments, "run", 1, None),
                   Fails(TypeError, count_message("run", 0, 1), None)),
    "positional-before-keywords": ((probe.refuse_arguments, "__reduce_wick__", 2, ("x",)),
                                   Fails(TypeError, count_message("__reduce_wick__", 0, 2), None)),
    "keywords-name-the-first": ((probe.refuse_arguments, "__reduce_wick__", 0, ("x", "y")),
                                Fails(TypeError, "__reduce_wick__() got an unexpected keyword argument 'x'",
                                      None)),
    "refuse-keywords-empty": ((probe.refuse_keywords, (), "run"), Bound(1)),
    "refuse-keywords": ((probe.refuse_keywords, ("x",), "run"),
                        Fails(TypeError, "run() got an unexpected keyword argument 'x'", None)),
    "refuse-keywords-subclass": ((probe.refuse_keywords, (EqualToNone("x"),), "run"),
                                 Fails(TypeError, "run() got an unexpected keyword argument 'x'", None)),
    # A non-string first name is refused as such, never formatted as a string.
    "refuse-keywords-non-string": ((probe.refuse_keywords, (5, "x"), "run"),
                                   Fails(TypeError, "run() keywords must be strings", None)),
    "refuse-arguments-non-string": ((probe.refuse_arguments, "run", 0, (None,)),
                                    Fails(TypeError, "run() keywords must be strings", None)),
    "refuse-keywords-long-name": ((probe.refuse_keywords, (5,), LONG),
                                  Fails(TypeError, f"{LONG[:200]}() keywords must be strings", None)),
}


@pytest.mark.parametrize("call,expected", REFUSE_CASES.values(), ids=REFUSE_CASES.keys())
def test_operations_without_parameters(cline, call, expected):
    assert outcome(*call) == expected


@pytest.mark.parametrize("name,expected", [
    ("len", Bound(len)),
    (fresh("len"), Bound(len)),
    ("no_such_builtin", Fails(NameError, "name 'no_such_builtin' is not defined", None)),
], ids=["found", "found-by-contents", "absent"])
def test_lookup_builtin(cline, name, expected):
    assert outcome(probe.lookup_builtin, name) == expected
