"""Runs code in a fresh interpreter, for behaviours that happen once per process."""

import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import textwrap
from dataclasses import dataclass


@dataclass
class Outcome:
    returncode: int
    stdout: str
    stderr: str

    @property
    def crashed(self) -> bool:
        return self.returncode < 0

    def describe(self) -> str:
        if self.crashed:
            how = f"killed by {signal.Signals(-self.returncode).name}"
        else:
            how = f"exit status {self.returncode}"
        return f"{how}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}"


def run_fresh(code: str, *args: str, python: str = sys.executable, timeout: float = 120,
              env: dict | None = None) -> Outcome:
    """Runs `code` (dedented) in a new interpreter; a crash shows as a negative status."""
    done = subprocess.run(
        [python, "-c", textwrap.dedent(code), *args],
        capture_output=True, text=True, timeout=timeout, env=env,
    )
    return Outcome(done.returncode, done.stdout, done.stderr)


def check_fresh(code: str, *args: str, **kwargs) -> str:
    """Runs `code` in a new interpreter, asserts it succeeded and returns its stdout."""
    outcome = run_fresh(code, *args, **kwargs)
    assert outcome.returncode == 0, outcome.describe()
    return outcome.stdout


def run_reporting(code: str, *args: str, **kwargs) -> tuple[Outcome, dict | None]:
    """Runs `code` in a new interpreter; returns the outcome and the JSON that its line
    "REPORT ..." carries (None when it printed none, as after a crash)."""
    outcome = run_fresh(code, *args, **kwargs)
    report = None
    for line in outcome.stdout.splitlines():
        if line.startswith("REPORT "):
            report = json.loads(line[len("REPORT "):])
    return outcome, report


def each_in_parallel(fn, keys) -> dict:
    """{key: fn(key)} for every key, as many at a time as this process has cores."""
    keys = list(keys)
    workers = max(1, min(len(keys), len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return dict(zip(keys, pool.map(fn, keys)))


def interpreter_path(path: str) -> str:
    """PATH for a build by this interpreter: the commands beside it come first, as on a
    machine of its own (the meson that the 3.14 and 3.15 roots provide for their
    meson-python, say); in a virtual environment (an installed wheel's), the commands
    beside its base interpreter too, where that meson is."""
    beside = dict.fromkeys(os.path.dirname(python) for python in (sys.executable, sys._base_executable))
    return os.pathsep.join([*beside, path])
