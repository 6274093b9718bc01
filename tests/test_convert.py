"""Conversion of Python objects to 32-bit and 64-bit native integers."""

import sys
import warnings

import pytest

import _wick_binding_probe as probe

INT_OVERFLOW = (OverflowError, "value too large to convert to int")
LONG_OVERFLOW = (OverflowError, "Python int too large to convert to C long")
INTEGER_REQUIRED = (TypeError, "an integer is required")


class OwnInt(int):
    """An int subclass whose __int__ must never be consulted: its digits are read."""

    def __int__(self):
        raise AssertionError("__int__ of an int subclass was called")


class Returns:
    """An object whose __int__ returns a fixed object."""

    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class IndexOnly:
    def __index__(self):
        return 5


class Raises:
    def __int__(self):
        raise KeyError("from __int__")


# value, outcome of to_c_int, outcome of to_c_long: an int result or (exception, message).
CASES = [
    (0, 0, 0),
    (1, 1, 1),
    (-1, -1, -1),
    (2**30 - 1, 2**30 - 1, 2**30 - 1),
    (-(2**30 - 1), -(2**30 - 1), -(2**30 - 1)),
    (2**30, 2**30, 2**30),
    (-(2**30), -(2**30), -(2**30)),
    (2**31 - 1, 2**31 - 1, 2**31 - 1),
    (-(2**31), -(2**31), -(2**31)),
    (2**31, INT_OVERFLOW, 2**31),
    (-(2**31) - 1, INT_OVERFLOW, -(2**31) - 1),
    (2**60 - 1, INT_OVERFLOW, 2**60 - 1),
    (-(2**60 - 1), INT_OVERFLOW, -(2**60 - 1)),
    (2**60, INT_OVERFLOW, 2**60),
    (2**63 - 1, INT_OVERFLOW, 2**63 - 1),
    (-(2**63), INT_OVERFLOW, -(2**63)),
    (2**63, LONG_OVERFLOW, LONG_OVERFLOW),
    (-(2**63) - 1, LONG_OVERFLOW, LONG_OVERFLOW),
    (2**100, LONG_OVERFLOW, LONG_OVERFLOW),
    (True, 1, 1),
    (False, 0, 0),
    (OwnInt(7), 7, 7),
    (OwnInt(-(2**40)), INT_OVERFLOW, -(2**40)),
    (2.9, 2, 2),
    (-2.9, -2, -2),
    (1e12, INT_OVERFLOW, 10**12),
    (float("nan"), (ValueError, "cannot convert float NaN to integer"),
     (ValueError, "cannot convert float NaN to integer")),
    (float("inf"), (OverflowError, "cannot convert float infinity to integer"),
     (OverflowError, "cannot convert float infinity to integer")),
    ("5", INTEGER_REQUIRED, INTEGER_REQUIRED),
    (None, INTEGER_REQUIRED, INTEGER_REQUIRED),
    (IndexOnly(), INTEGER_REQUIRED, INTEGER_REQUIRED),
    (Returns(2**31), INT_OVERFLOW, 2**31),
    (Returns(2**64), LONG_OVERFLOW, LONG_OVERFLOW),
    (Returns("7"), (TypeError, "__int__ returned non-int (type str)"),
     (TypeError, "__int__ returned non-int (type str)")),
    (Returns(7.0), (TypeError, "__int__ returned non-int (type float)"),
     (TypeError, "__int__ returned non-int (type float)")),
    (Raises(), (KeyError, "'from __int__'"), (KeyError, "'from __int__'")),
]
IDS = [
    "zero", "one", "minus-one", "largest-one-digit", "smallest-one-digit",
    "smallest-two-digit", "largest-negative-two-digit", "int32-max", "int32-min",
    "int32-max-plus-one", "int32-min-minus-one", "largest-two-digit", "smallest-two-digit-negative",
    "three-digits", "int64-max", "int64-min", "int64-max-plus-one", "int64-min-minus-one",
    "huge", "true", "false", "subclass-own-int", "subclass-two-digits", "float", "negative-float",
    "float-beyond-int32", "nan", "inf", "str", "none", "index-only", "int-returns-big",
    "int-returns-huge", "int-returns-str", "int-returns-float", "int-raises",
]


def outcome(convert, value):
    try:
        result = convert(value)
    except Exception as error:  # noqa: BLE001 - the outcome is the exception itself
        return type(error), str(error)
    assert type(result) is int
    return result


@pytest.mark.parametrize("value,as_int,as_long", CASES, ids=IDS)
def test_conversions(value, as_int, as_long):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert (outcome(probe.to_c_int, value), outcome(probe.to_c_long, value)) == (as_int, as_long)


SUBCLASS_WARNING = (
    "__int__ returned non-int (type {}).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python."
)


class Small(int):
    pass


@pytest.mark.parametrize("convert", [probe.to_c_int, probe.to_c_long], ids=["int", "long"])
@pytest.mark.parametrize("result,expected", [(True, 1), (Small(-9), -9)], ids=["bool", "int-subclass"])
def test_int_returning_a_subclass_warns_then_converts(convert, result, expected):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert convert(Returns(result)) == expected
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, SUBCLASS_WARNING.format(type(result).__name__))
    ]


@pytest.mark.parametrize("convert", [probe.to_c_int, probe.to_c_long], ids=["int", "long"])
def test_subclass_warning_as_error_fails_the_conversion(convert):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as caught:
            convert(Returns(True))
    assert str(caught.value) == SUBCLASS_WARNING.format("bool")


def test_out_of_range_subclass_result_still_overflows_after_the_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(OverflowError, match="^value too large to convert to int$"):
            probe.to_c_int(Returns(Small(2**31)))


def test_result_of_int_is_released():
    # The object __int__ returns is owned by the conversion and must be let go on
    # every path, success and failure alike.
    big, text = 2**31 + 12345, "not an int"
    big_carrier, text_carrier = Returns(big), Returns(text)
    before = sys.getrefcount(big), sys.getrefcount(text)
    for _ in range(100):
        probe.to_c_long(big_carrier)
        with pytest.raises(OverflowError):
            probe.to_c_int(big_carrier)
        with pytest.raises(TypeError):
            probe.to_c_int(text_carrier)
    assert (sys.getrefcount(big), sys.getrefcount(text)) == before
