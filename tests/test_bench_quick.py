"""The benchmark's quick mode runs to the end and prints its tables."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("BRINDLEWAX_BUILD", ROOT / "build" / "test"))

pytestmark = pytest.mark.skipif(shutil.which("valgrind") is None,
                                reason="the benchmark counts instructions with valgrind")


def quick_command() -> list[str]:
    # A tree already built with the peers is measured as it is; otherwise the project's
    # command builds its own release tree first.
    if list((BUILD / "bench").glob("_bench_caller*")):
        return [sys.executable, str(ROOT / "bench" / "harness.py"), "--quick", "--build", str(BUILD)]
    return [str(ROOT / "tools" / "bench"), "--quick"]


def test_quick_mode_prints_every_table():
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    done = subprocess.run(quick_command(), capture_output=True, text=True, timeout=900,
                          cwd=ROOT, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    for heading in ("Instructions per operation (callgrind)",
                    "Nanoseconds per operation", "Memory per task", "Targets"):
        assert heading in out, out
    instructions = out.split("Instructions per operation (callgrind)")[1].split("Nanoseconds")[0]
    row = next(line for line in instructions.splitlines() if line.startswith("| t.run()"))
    # Every peer was built and measured: no empty cell in the first row.
    assert "—" not in row.split("|")[2:7], row
    assert "ERROR" not in out, out
