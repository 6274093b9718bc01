"""The commands in tools/: each explains itself on --help and refuses what it does not take,
before any work (a build, an interpreter build, a package install)."""

import os
import pathlib
import subprocess

import pytest

# The commands are shell and the interpreter's own pytest: the gauntlet's interpreters
# would run the same checks again, several times slower, and find nothing new.
pytestmark = pytest.mark.skipif("BRINDLEWAX_GAUNTLET_DIR" in os.environ,
                                reason="the commands do not depend on the interpreter under test")

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = sorted(path.name for path in (ROOT / "tools").iterdir()
               if path.is_file() and os.access(path, os.X_OK))

# For each command, arguments with an unknown option in them: past its own positional
# arguments where it takes some, so that the option itself is what is refused.
UNKNOWN = {
    "test-readme-install": ["/etc/hostname", "/etc/hostname", "--no-such-option"],
    "test-sdist": ["/etc/hostname", "--no-such-option"],
    "test-wheel": ["leg", "/usr/bin/python3", "/etc/hostname", "--no-such-option"],
    "wheel.py": ["--no-such-option"],
    "cpython": ["3.11", "--no-such-option"],
}
NEEDS_ARGUMENTS = ["test-readme-install", "test-sdist", "test-wheel", "wheel.py", "cpython"]


def run(tool: str, *arguments: str, tmp_path: pathlib.Path) -> subprocess.CompletedProcess:
    # A cache and home of their own: a command that started real work would leave
    # something there (an interpreter's build, a log).
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("BRINDLEWAX_", "PYTHON"))}
    env.update(HOME=str(tmp_path / "home"), BRINDLEWAX_CACHE=str(tmp_path / "cache"),
               BRINDLEWAX_LOG_DIR=str(tmp_path / "logs"))
    done = subprocess.run([str(ROOT / "tools" / tool), *arguments], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert not (tmp_path / "cache").exists() and not (tmp_path / "logs").exists(), tool
    return done


def test_every_command_is_covered():
    assert set(UNKNOWN) <= set(TOOLS) and "test" in TOOLS and "dist" in TOOLS


@pytest.mark.parametrize("tool", TOOLS)
def test_help_prints_the_usage(tool, tmp_path):
    done = run(tool, "--help", tmp_path=tmp_path)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr
    assert done.stdout.lstrip("\n").splitlines()[0].startswith(("usage:", "The project's")), done.stdout
    assert "usage:" in done.stdout and tool in done.stdout


@pytest.mark.parametrize("tool", TOOLS)
def test_an_unknown_option_is_refused_with_the_usage(tool, tmp_path):
    done = run(tool, *UNKNOWN.get(tool, ["--no-such-option"]), tmp_path=tmp_path)
    assert done.returncode == 2, done.stdout + done.stderr
    assert "usage:" in done.stderr, done.stderr
    # What was wrong is said after the usage.
    assert "--no-such-option" in done.stderr.split("\n")[-2], done.stderr


@pytest.mark.parametrize("tool", NEEDS_ARGUMENTS)
def test_missing_arguments_are_named(tool, tmp_path):
    done = run(tool, tmp_path=tmp_path)
    assert done.returncode == 2 and "usage:" in done.stderr and "needs" in done.stderr, done.stderr


# What a command cannot do is refused before any work, saying why.
@pytest.mark.parametrize("tool, arguments, message", [
    ("cpython", ["3.14", "--musl"], "there is no musl CPython 3.14 here"),
    ("cpython", ["3.15", "--musl", "--debug"], "there is no musl CPython 3.15 here"),
    ("cpython", ["3.12"], "no CPython 3.12 here: brindlewax builds for 3.11, 3.13, 3.14 and 3.15"),
    ("cpython", ["3.13", "3.14"], "one version at a time: 3.13 and 3.14"),
    ("wheel.py", ["check", "/etc/hostname", "no-such.whl"], "no such file: no-such.whl"),
    ("wheel.py", ["tag", "no-such.whl"], "no such file: no-such.whl"),
    ("wheel.py", ["retag", "/etc/hostname"], "retag needs WHEEL and TAGS"),
], ids=["musl-3.14", "musl-3.15-debug", "version-3.12", "two-versions", "check-missing-wheel",
        "tag-missing-wheel", "retag-without-tags"])
def test_refusals_say_why(tool, arguments, message, tmp_path):
    done = run(tool, *arguments, tmp_path=tmp_path)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert message in done.stderr, done.stderr
