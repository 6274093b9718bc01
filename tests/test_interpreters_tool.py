"""tools/cpython's command line: what it answers before doing any work."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def cpython(tmp_path, *arguments):
    # An empty cache of its own: any work it started would leave something there.
    env = dict(os.environ, BRINDLEWAX_CACHE=str(tmp_path / "cache"))
    done = subprocess.run(["bash", str(ROOT / "tools" / "cpython"), *arguments], env=env,
                          capture_output=True, text=True, timeout=60)
    assert not (tmp_path / "cache").exists()
    return done


@pytest.mark.parametrize("arguments", [["--help"], ["-h"], ["3.14", "--help"]])
def test_help_prints_the_usage_and_succeeds(tmp_path, arguments):
    done = cpython(tmp_path, *arguments)
    assert done.returncode == 0
    assert done.stdout.startswith("usage: tools/cpython 3.11|3.13|3.14|3.15 [--debug] [--musl]")


@pytest.mark.parametrize("arguments, message", [
    (["3.14", "--musl"], "there is no musl CPython 3.14 here"),
    (["3.15", "--musl", "--debug"], "there is no musl CPython 3.15 here"),
    (["3.12"], "usage: tools/cpython"),
    ([], "usage: tools/cpython"),
    (["3.13", "3.14"], "usage: tools/cpython"),
])
def test_refuses_what_it_cannot_provide(tmp_path, arguments, message):
    done = cpython(tmp_path, *arguments)
    assert done.returncode == 2
    assert done.stdout == "" and message in done.stderr
