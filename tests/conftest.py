"""Puts the built module and the test extensions on the path."""

import os
import pathlib
import sys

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
