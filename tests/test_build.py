"""The built shared object: what it exports and needs, where it loads, what installing it gives."""

import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import brindlewax
from fresh import check_fresh

ROOT = pathlib.Path(__file__).resolve().parent.parent
SO_PATH = pathlib.Path(brindlewax.__file__)
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
MUSL = EXT_SUFFIX.endswith("-linux-musl.so")


def tool_output(*command):
    if shutil.which(command[0]) is None:
        pytest.skip(f"{command[0]} is not installed")
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def dynamic_symbols(path, *options):
    """{name: (kind, size)} from nm -D, versions stripped."""
    symbols = {}
    for line in tool_output("nm", "-D", "-S", *options, str(path)).splitlines():
        fields = line.split()
        name = fields[-1].split("@")[0]
        kind = fields[-2]
        size = int(fields[1], 16) if len(fields) == 4 else None
        symbols[name] = (kind, size)
    return symbols


def test_exports_only_the_entry_and_the_main_flag():
    exported = dynamic_symbols(SO_PATH, "--defined-only")
    assert set(exported) == {"PyInit_brindlewax", "__wick_module_is_main_brindlewax"}
    assert exported["PyInit_brindlewax"][0] == "T"
    assert exported["__wick_module_is_main_brindlewax"] == ("B", 4)  # a 32-bit int, 0 at load


def test_needs_only_the_c_library():
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                        tool_output("readelf", "-d", str(SO_PATH)))
    assert needed == (["libc.so"] if MUSL else ["libc.so.6"])


def c_library_path():
    if MUSL:
        # musl's dynamic loader is its C library; the interpreter names it.
        return re.search(r"program interpreter: (\S+)\]",
                         tool_output("readelf", "-l", sys.executable)).group(1)
    return re.search(r"libc\.so\.6 => (\S+)", tool_output("ldd", str(SO_PATH))).group(1)


def test_undefined_symbols_come_from_the_interpreter_or_the_c_library():
    libc = c_library_path()
    provided = set(dynamic_symbols(libc, "--defined-only"))
    interpreter = pathlib.Path(sys.executable).resolve()
    provided |= set(dynamic_symbols(interpreter, "--defined-only"))
    libpython = sysconfig.get_config_var("LDLIBRARY")
    libdir = sysconfig.get_config_var("LIBDIR")
    if libpython and libpython.endswith(".so") and os.path.exists(os.path.join(libdir, libpython)):
        provided |= set(dynamic_symbols(os.path.join(libdir, libpython), "--defined-only"))
    undefined = dynamic_symbols(SO_PATH, "--undefined-only")
    # Weak references of the C start-up files resolve to nothing when absent.
    strong = {name for name, (kind, _) in undefined.items() if kind != "w"}
    assert strong - provided == set()


VERSION = "%d.%d" % sys.version_info[:2]


def other_interpreters():
    """Other CPythons of the running version: pyenv's, Debian's, and those that
    tools/cpython built into its cache."""
    cache_home = os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache"))
    cache = os.environ.get("BRINDLEWAX_CACHE", os.path.join(cache_home, "brindlewax"))
    candidates = glob.glob(f"/root/.pyenv/versions/{VERSION}*/bin/python3")
    candidates += glob.glob(os.path.join(cache, f"cpython{VERSION}*-glibc-*/bin/python{VERSION}"))
    candidates += [path for path in glob.glob(f"/usr/bin/python{VERSION}*")
                   if re.fullmatch(rf"python{re.escape(VERSION)}[a-z\-]*", os.path.basename(path))
                   and not path.endswith("-config")]
    mine = pathlib.Path(sys.executable).resolve()
    return sorted({path for path in candidates if pathlib.Path(path).resolve() != mine})


SMOKE = """
import pickle, sys
import brindlewax
from brindlewax import MyTask
task = MyTask.__new__(MyTask)
assert type(task) is MyTask and task.run() == 0
assert MyTask(21).run() == 42 and pickle.loads(pickle.dumps(MyTask(7))).run() == 14
assert brindlewax.__test__ == {} and "wick_runtime" in sys.modules
assert set(vars(brindlewax)) >= {"MyTask", "__wick_unpickle_MyTask", "__builtins__", "__test__"}
print(brindlewax.__file__)
"""


@pytest.mark.parametrize("python", other_interpreters() or ["(none)"])
def test_loads_under_other_interpreters_of_the_same_abi(python):
    if not os.access(python, os.X_OK):
        pytest.skip(f"no other CPython {VERSION} on this machine")
    probe = subprocess.run(
        [python, "-c", "import sys, sysconfig; print(sys.implementation.name, "
                       "'%d.%d' % sys.version_info[:2], sysconfig.get_config_var('EXT_SUFFIX'))"],
        capture_output=True, text=True)
    if probe.returncode != 0 or probe.stdout.split() != ["cpython", VERSION, EXT_SUFFIX]:
        pytest.skip(f"{python} is not a CPython {VERSION} with suffix {EXT_SUFFIX}: {probe.stdout!r}")
    # Warnings as errors: a version mismatch would fail the import. The directory of the
    # object under test (a build tree's or an installed one) comes first on the path.
    path = os.pathsep.join([str(SO_PATH.parent)] + os.environ.get("PYTHONPATH", "").split(os.pathsep))
    out = check_fresh(SMOKE, python=python,
                      env={**os.environ, "PYTHONPATH": path, "PYTHONWARNINGS": "error"})
    assert out.strip() == str(SO_PATH)


def test_pip_install_puts_the_module_and_its_stub_in_site_packages(tmp_path):
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no venv for {sys.executable}: {made.stderr.strip()}")
    python = str(venv / "bin" / "python")
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    # Commands beside the interpreter come first, as on a machine of its own (the meson
    # that the 3.14 and 3.15 roots provide for their meson-python, say).
    env["PATH"] = os.pathsep.join([os.path.dirname(sys.executable), env.get("PATH", os.defpath)])
    # The build backend writes into the source directory it builds: a copy of the tree, so
    # that runs side by side (CI's legs) never share that file.
    source = tmp_path / "source"
    shutil.copytree(ROOT, source, ignore=lambda folder, names: [
        name for name in names
        if name == "__pycache__" or (folder == str(ROOT) and name in (".git", "build", "dist"))])
    installed = subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
         "--disable-pip-version-check", "-q", str(source)],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    site = pathlib.Path(subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        capture_output=True, text=True, env=env, check=True).stdout.strip())
    module = site / f"brindlewax{EXT_SUFFIX}"
    assert module.is_file()
    assert (site / "brindlewax.pyi").read_text() == (ROOT / "src" / "brindlewax").read_text()
    out = check_fresh(SMOKE, python=python, env=env)
    assert out.strip() == str(module)
