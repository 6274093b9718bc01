"""Writes tests/data/pickles.json: pickles of tasks at every protocol, as written by this
build. Run it only on purpose, when the stored format is meant to change:

    BRINDLEWAX_BUILD=build/<dir> python3 tests/data/make_pickles.py
"""

import json
import os
import pathlib
import pickle
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [os.environ.get("BRINDLEWAX_BUILD", str(HERE.parent.parent / "build" / "test")),
                str(HERE.parent)]

from brindlewax import MyTask  # noqa: E402
from pickle_subjects import StoredTask  # noqa: E402


def subjects():
    yield "MyTask", MyTask(-7)
    stored = StoredTask(11)
    stored.label = "kept"
    yield "StoredTask", stored


def main():
    table = {}
    for name, task in subjects():
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            table[f"{name} protocol {protocol}"] = pickle.dumps(task, protocol).hex()
    path = HERE / "pickles.json"
    path.write_text(json.dumps(table, indent=1) + "\n")
    print(f"wrote {len(table)} pickles to {path}")


if __name__ == "__main__":
    main()
