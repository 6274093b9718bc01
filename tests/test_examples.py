"""The examples of the user guide: the tour, the native consumer, the typed and Dask
programs, and type checking against an installed copy."""

import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import traceback

import pytest

from brindlewax import MyTask
from dask_support import skip_without_dask
from fresh import interpreter_path

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("BRINDLEWAX_BUILD", ROOT / "build" / "test"))

CONSUMER_DIR = BUILD / "examples" / "consumer"
# The module under test: the build tree's, or the interpreter's installed copy (conftest.py).
MODULE_DIRS = [] if os.environ.get("BRINDLEWAX_INSTALLED") == "1" else [str(BUILD)]
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(CONSUMER_DIR))


@pytest.fixture(scope="module")
def task_runner():
    return pytest.importorskip("task_runner", reason="examples/consumer is not built")


def run_example(name: str, *, timeout: float = 300, **settings: str) -> str:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*MODULE_DIRS, str(CONSUMER_DIR)]),
               **settings)
    done = subprocess.run([sys.executable, str(EXAMPLES / name)], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_demo_tour(task_runner):
    lines = run_example("demo.py").splitlines()
    expected = [
        ("MyTask(5).run()", "-> 10"),
        ("MyTask(2**30).run()", "-> -2147483648"),
        ("task_runner.run(Offset(5, offset=1))", "-> 11"),
        ("task_runner.run_direct(Offset(5, offset=1))", "-> 10"),
        ("round trip of Offset(20, offset=2), run()", "-> 42"),
        ("  its instance dictionary", "-> {'offset': 2, 'label': 'kept'}"),
        ("a pickle of another layout (checksum 0xff)", "-> PickleError('Incompatible checksums (0xff"),
        ('  File "src/brindlewax", line 4, in brindlewax.MyTask.__init__', ""),
        ('  File "src/brindlewax", line 4, in brindlewax.MyTask.__init__ (src/brindlewax:2657)', ""),
        ('  File "src/brindlewax", line 7, in brindlewax.MyTask.run (src/brindlewax:2770)', ""),
        ("TypeError: an integer is required", ""),
    ]
    for start, end in expected:
        assert any(line.startswith(start) and (end == "" and line == start or end and end in line)
                   for line in lines), (start, end)


class Returns(MyTask):
    """A replacement of run that returns a given object."""

    def __init__(self, data, result):
        super().__init__(data)
        self.result = result

    def run(self):
        return self.result


class Raises(MyTask):
    def run(self):
        raise ValueError("replacement failed")


class Plain(MyTask):
    pass


RUN_RECORD = ("src/brindlewax", 7, "brindlewax.MyTask.run")

# (function, task, expected result or (exception type, message, innermost record or None))
CONSUMER_CASES = {
    "task": ("run", MyTask(5), 10),
    "task wraps": ("run", MyTask(2**30), -2147483648),
    "subclass without replacement": ("run", Plain(21), 42),
    "replacement": ("run", Returns(5, 7), 7),
    "replacement returns -1": ("run", Returns(5, -1), -1),
    "replacement returns 0": ("run", Returns(5, 0), 0),
    "replacement returns a float": ("run", Returns(5, 3.9), 3),
    "replacement skipped": ("run_direct", Returns(5, 7), 10),
    "replacement returns a str": ("run", Returns(5, "x"), (TypeError, "an integer is required", RUN_RECORD)),
    "replacement returns 2**31": ("run", Returns(5, 2**31),
                                  (OverflowError, "value too large to convert to int", RUN_RECORD)),
    "replacement raises": ("run", Raises(1), (ValueError, "replacement failed", RUN_RECORD)),
    "not a task": ("run", 5, (TypeError, "expected a brindlewax.MyTask, got int", None)),
    "total": ("total", [MyTask(1), Returns(0, 100), Plain(2)], 106),
    "total beyond 32 bits": ("total", [MyTask(2**30 - 1)] * 4, 4 * (2**31 - 2)),
    "total with a failure": ("total", [MyTask(1), Raises(1)],
                             (ValueError, "replacement failed", RUN_RECORD)),
    "total over a non-task": ("total", [MyTask(1), None],
                              (TypeError, "expected a brindlewax.MyTask, got NoneType", None)),
}


@pytest.mark.parametrize("function, task, expected", CONSUMER_CASES.values(), ids=CONSUMER_CASES)
def test_consumer(task_runner, function, task, expected):
    call = getattr(task_runner, function)
    if not isinstance(expected, tuple):
        assert call(task) == expected
        return
    kind, message, record = expected
    with pytest.raises(kind) as caught:
        call(task)
    assert str(caught.value) == message
    # A failure inside run carries its record (below it, the frames of a replacement that
    # raised); the consumer's own refusal of a non-task adds none.
    entries = [(entry.filename, entry.lineno, entry.name)
               for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert (RUN_RECORD in entries) == (record is not None), entries


def test_consumer_needs_no_cpp_runtime(task_runner):
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    shared_object = task_runner.__file__
    dynamic = subprocess.run([readelf, "-d", "-W", str(shared_object)], capture_output=True,
                             text=True, check=True).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert not [line for line in needed if "libstdc++" in line or "libgcc_s" in line], needed


def test_typed_example_runs():
    assert run_example("typed_example.py").splitlines() == ["[10, -2147483648, 60]"] * 2


def test_dask_example():
    skip_without_dask()
    # Worker processes start slowly on a loaded machine: Dask's own 30 s for a connection
    # is a time a correct run can exceed, so the hang guard is the subprocess timeout alone.
    assert run_example("dask_scaleout.py", DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="300s",
                       DASK_DISTRIBUTED__DEPLOY__LOST_WORKER_TIMEOUT="300s").splitlines() == [
        str([2 * d for d in range(10)]),
        str([2 * d + 100 for d in range(10)]),
        "[-2147483648, 7]",
    ]


def copy_source_tree(target: pathlib.Path) -> pathlib.Path:
    ignore = shutil.ignore_patterns("build", "__pycache__", ".git", ".hypothesis", "*.pyc")
    return pathlib.Path(shutil.copytree(ROOT, target / "source", ignore=ignore))


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    for module in ("venv", "pip", "mesonpy"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not available to {sys.executable}")
    work = tmp_path_factory.mktemp("install")
    source = copy_source_tree(work)
    # --system-site-packages: the build uses the meson-python, meson and ninja installed here.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(work / "venv")],
                   check=True, capture_output=True, timeout=120)
    python = work / "venv" / "bin" / "python"
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["PATH"] = interpreter_path(env.get("PATH", os.defpath))
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation",
                           "--no-index", "--quiet", str(source)],
                          cwd=work, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return python


def test_mypy_finds_the_installed_stub(venv_python, tmp_path):
    # What the install puts into site-packages is tests/test_build.py's business; this is
    # the user guide's promise that mypy needs no configuration for an installed copy.
    # Where this interpreter has a mypy that runs (Debian 12's on 3.11, unstable's beside
    # 3.14 and 3.15), the environment's interpreter runs it, as the guide does; elsewhere
    # Debian 12's mypy is pointed at the environment.
    mypy_python = next((python for python in (sys.executable, "/usr/bin/python3")
                        if subprocess.run([python, "-m", "mypy", "--version"],
                                          capture_output=True).returncode == 0), None)
    if mypy_python is None:
        pytest.skip(f"mypy is not installed for {sys.executable} or /usr/bin/python3")
    if mypy_python == sys.executable:
        command = [str(venv_python), "-m", "mypy"]
    else:
        # Debian 12's mypy asks the interpreter for its search paths with a helper script
        # that 3.13 cannot run (it imports mypy's own types module as the standard one).
        helper = subprocess.run(
            [mypy_python, "-c", "import mypy.pyinfo as m; print(m.__file__)"],
            capture_output=True, text=True)
        probe = subprocess.run([str(venv_python), helper.stdout.strip(), "getsearchdirs"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            pytest.skip(f"{mypy_python}'s mypy cannot query CPython "
                        f"{sys.version_info.major}.{sys.version_info.minor}: "
                        + (probe.stderr.strip().splitlines() or ["(no message)"])[-1])
        command = [mypy_python, "-m", "mypy", "--python-executable", str(venv_python)]
    shutil.copy(EXAMPLES / "typed_example.py", tmp_path)
    (tmp_path / "misuse.py").write_text("from brindlewax import MyTask\nMyTask('5')\n")
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "MYPYPATH")}
    done = subprocess.run(
        [*command, "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "typed_example.py", "misuse.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.stdout.splitlines() == [
        'misuse.py:2: error: Argument 1 to "MyTask" has incompatible type "str"; '
        'expected "SupportsInt"  [arg-type]'], done.stdout + done.stderr


def test_mypy_for_313_as_the_guide_says(venv_python, tmp_path):
    # The guide's way round Debian's mypy in a 3.13 environment: Debian's 3.11 mypy, the
    # installed stub copied aside. Run here against this interpreter's environment (whose
    # site-packages carries its own version in its path) and, if this is 3.11, its version.
    if subprocess.run(["/usr/bin/python3", "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed for /usr/bin/python3")
    text = (ROOT / "README.md").read_text()
    block = re.search(r"^<!-- mypy: 3\.13 -->\n```sh\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)
    assert block, "README.md has no mypy block for 3.13"
    version = "%d.%d" % sys.version_info[:2]
    commands = (block.group(1).replace("~/brindlewax-venv", str(venv_python.parent.parent))
                .replace("/tmp/stubs", str(tmp_path / "stubs")).replace("3.13", version)
                .replace("your_program.py", "typed_example.py misuse.py"))
    shutil.copy(EXAMPLES / "typed_example.py", tmp_path)
    (tmp_path / "misuse.py").write_text("from brindlewax import MyTask\nMyTask('5')\n")
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "MYPYPATH")}
    done = subprocess.run(["bash", "-euo", "pipefail", "-c",
                           commands.replace("-m mypy", "-m mypy --cache-dir=mypy-cache --no-error-summary")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.stdout.splitlines() == [
        'misuse.py:2: error: Argument 1 to "MyTask" has incompatible type "str"; '
        'expected "SupportsInt"  [arg-type]'], done.stdout + done.stderr
