"""docs/api.md's table of integer conversions, row by row, through every conversion it
covers: what the reader is told is what each value gives."""

import os
import pathlib
import pickle
import re
import sys
import warnings

import pytest

import brindlewax
from brindlewax import MyTask

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("BRINDLEWAX_BUILD", ROOT / "build" / "test"))
sys.path.insert(0, str(BUILD / "examples" / "consumer"))
CHECKSUM = 61270791


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Int:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class Returns(MyTask):
    def __init__(self, result):
        super().__init__(0)
        self.result = result

    def run(self):
        return self.result


def table_rows():
    text = (ROOT / "docs" / "api.md").read_text()
    found = re.search(r"^<!-- conversions: .*-->\n\|.*\n\|[-|]+\n((?:\|.*\n)+)", text, re.MULTILINE)
    assert found, "docs/api.md has no table of conversions"
    rows = []
    for line in found.group(1).splitlines():
        value, data, checksum = (cell.strip() for cell in line.strip("|").split(" | "))
        rows.append(pytest.param(re.match(r"`([^`]+)`", value).group(1), data, checksum,
                                 id=value.split("`")[1]))
    return rows


ROWS = table_rows()
WARNING = re.compile(r'^(-?\d+), after `(\w+)` "(.*)"$')
FAILURE = re.compile(r'^`(\w+)` "(.*)"$')


def expected(cell, data_cell):
    """(result or None, exception name, message, warning): what a cell of the table says."""
    if cell.endswith(", after the same warning"):
        cell = cell.split(",")[0] + data_cell[data_cell.index(", after"):]
    if re.fullmatch(r"-?\d+", cell):
        return int(cell), None, None, None
    if found := WARNING.match(cell):
        return int(found.group(1)), None, None, (found.group(2), found.group(3))
    found = FAILURE.match(cell)
    assert found, f"a cell of the table is neither a value nor an exception: {cell}"
    return None, found.group(1), found.group(2), None


def outcome(convert, value):
    """(result, exception name, message, warning) of one conversion of value."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            result, name, message = convert(value), None, None
        except Exception as error:
            result, name, message = None, type(error).__name__, str(error)
    assert len(seen) <= 1, seen
    warning = (seen[0].category.__name__, str(seen[0].message)) if seen else None
    return result, name, message, warning


def checksum(value):
    # A checksum that converts is refused unless it is an accepted one: the refusal shows
    # the converted value.
    try:
        brindlewax.__wick_unpickle_MyTask(MyTask, value, None)
    except pickle.PickleError as error:
        found = re.match(r"Incompatible checksums \(0x(-?[0-9a-f]+) vs", str(error))
        assert found, error
        return int(found.group(1), 16)
    raise AssertionError("an accepted checksum in the table")


DATA_CONVERSIONS = {
    "constructor": lambda value: MyTask(value).__reduce__()[1][2][0],
    "__setstate__": lambda value: _set_state(value),
    "__wick_unpickle_MyTask state": lambda value: brindlewax.__wick_unpickle_MyTask(
        MyTask, CHECKSUM, (value,)).__reduce__()[1][2][0],
}


def _set_state(value):
    task = MyTask(7)
    task.__setstate__((value,))
    return task.__reduce__()[1][2][0]


@pytest.fixture(scope="module")
def native_run():
    task_runner = pytest.importorskip("task_runner", reason="examples/consumer is not built")
    return lambda value: task_runner.run(Returns(value))


@pytest.mark.parametrize("expression, data, checksum_cell", ROWS)
def test_conversion_table_row(expression, data, checksum_cell, native_run):
    value = eval(expression, {"Index": Index, "Int": Int})
    conversions = {**DATA_CONVERSIONS, "run's result from native code": native_run}
    for name, convert in conversions.items():
        assert outcome(convert, value) == expected(data, data), name
    assert outcome(checksum, value) == expected(checksum_cell, data), "checksum"


def test_the_table_covers_the_limits_and_the_special_floats():
    expressions = {row.values[0] for row in ROWS}
    assert {"2**31", "-2**31 - 1", "2**63", "-2**63 - 1", 'float("nan")', 'float("inf")',
            'float("-inf")', '"5"', 'Int("5")'} <= expressions
