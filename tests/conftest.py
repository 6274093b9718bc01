"""Puts the built module and the test extensions on the path."""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("BRINDLEWAX_BUILD", ROOT / "build" / "test"))
NATIVE = BUILD / "tests" / "native"

for path in (str(NATIVE), str(BUILD), str(pathlib.Path(__file__).parent)):
    if path not in sys.path:
        sys.path.insert(0, path)
# Fresh interpreters started by the tests find the same modules.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(BUILD), str(NATIVE), str(pathlib.Path(__file__).parent)]
    + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])
)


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
