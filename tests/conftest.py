"""Puts the built module and the test extensions on the path.

With BRINDLEWAX_INSTALLED=1 the module under test is the one installed for the running
interpreter (from a wheel, say): the build tree then gives only the test extensions.
"""

import collections
import importlib.util
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("BRINDLEWAX_BUILD", ROOT / "build" / "test"))
NATIVE = BUILD / "tests" / "native"
INSTALLED = os.environ.get("BRINDLEWAX_INSTALLED") == "1"
MODULE_DIRS = [] if INSTALLED else [str(BUILD)]

for path in (str(NATIVE), *MODULE_DIRS, str(pathlib.Path(__file__).parent)):
    if path not in sys.path:
        sys.path.insert(0, path)
# Fresh interpreters started by the tests find the same modules.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [*MODULE_DIRS, str(NATIVE), str(pathlib.Path(__file__).parent)]
    + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])
)

_found = importlib.util.find_spec("brindlewax")
if INSTALLED and (_found is None or pathlib.Path(_found.origin).resolve().is_relative_to(BUILD.resolve())):
    raise pytest.UsageError(f"BRINDLEWAX_INSTALLED=1, but brindlewax is not installed: {_found}")


@pytest.fixture
def switch():
    """Sets wick_runtime.cline_in_traceback (KeyError removes it); restored afterwards."""
    holder = sys.modules["wick_runtime"]
    saved = holder.__dict__.get("cline_in_traceback", KeyError)

    def set_to(value):
        if value is KeyError:
            holder.__dict__.pop("cline_in_traceback", None)
        else:
            holder.cline_in_traceback = value

    yield set_to
    set_to(saved)


@pytest.fixture
def cline(switch):
    """Records name their implementation line for the test's duration."""
    switch(True)


def pytest_terminal_summary(terminalreporter):
    """Why tests were skipped: one line per reason, with how many, whichever files they are
    in. A run on a release interpreter skips hundreds (the reference totals need a debug
    one), and a skip that no reason explains looks like a test that does not exist."""
    reasons = collections.Counter()
    for report in terminalreporter.stats.get("skipped", []):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        reasons[reason.removeprefix("Skipped: ")] += 1
    if reasons:
        terminalreporter.section("skipped, by reason")
        for reason, count in reasons.most_common():
            terminalreporter.line(f"{count:5d}  {reason}")
