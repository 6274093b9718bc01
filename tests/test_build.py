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
from fresh import check_fresh, interpreter_path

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
        found = " ".join(probe.stdout.split()) or probe.stderr.strip() or "no answer"
        pytest.skip(f"{python} is not a CPython {VERSION} with suffix {EXT_SUFFIX} (it is {found})")
    # Warnings as errors: a version mismatch would fail the import. The directory of the
    # object under test (a build tree's or an installed one) comes first on the path.
    path = os.pathsep.join([str(SO_PATH.parent)] + os.environ.get("PYTHONPATH", "").split(os.pathsep))
    out = check_fresh(SMOKE, python=python,
                      env={**os.environ, "PYTHONPATH": path, "PYTHONWARNINGS": "error"})
    assert out.strip() == str(SO_PATH)


def test_pip_install_of_the_source_tree_editable_refused_installed_and_uninstalled(tmp_path):
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no venv for {sys.executable}: {made.stderr.strip()}")
    python = str(venv / "bin" / "python")
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["PATH"] = interpreter_path(env.get("PATH", os.defpath))
    # The build backend writes into the source directory it builds: a copy of the tree, so
    # that runs side by side (CI's legs) never share that file.
    source = tmp_path / "source"
    shutil.copytree(ROOT, source, ignore=lambda folder, names: [
        name for name in names
        if name == "__pycache__" or (folder == str(ROOT) and name in (".git", "build", "dist"))])
    pip = [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
           "--disable-pip-version-check"]
    mesonpy = subprocess.run([python, "-c", "import mesonpy; print(hasattr(mesonpy, 'build_editable'))"],
                             capture_output=True, text=True, env=env)
    if mesonpy.stdout.strip() == "False":
        # A meson-python without editable installs: pip must stop at once, saying what to do,
        # and leave the tree and the environment as they were.
        editable = subprocess.run(pip + ["-e", str(source)],
                                  capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
        assert editable.returncode != 0 and "Successfully installed" not in editable.stdout
        output = editable.stdout + editable.stderr
        assert "cannot be installed in editable mode" in output, output
        assert "meson setup build/dev" in output and "tools/test" in output, output
        assert list(source.rglob("*.egg-info")) == []
    installed = subprocess.run(
        pip + ["-q", str(source)],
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
    # Nothing but the module itself answers to its name: no directory beside it that an
    # import could take for a package.
    assert sorted(path.name for path in site.glob("brindlewax*")) == sorted([
        module.name, "brindlewax.pyi", "brindlewax-stubs", "brindlewax-include",
        "brindlewax-0.1.0.dist-info"])
    assert (site / "brindlewax-include" / "brindlewax.h").read_bytes() == (
        ROOT / "include" / "brindlewax.h").read_bytes()
    removed = subprocess.run(
        [python, "-m", "pip", "uninstall", "-y", "--disable-pip-version-check", "brindlewax"],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert removed.returncode == 0, removed.stdout + removed.stderr
    assert [path.name for path in site.glob("brindlewax*")] == []
    gone = subprocess.run([python, "-c", "import brindlewax"],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    assert "ModuleNotFoundError: No module named 'brindlewax'" in gone.stderr, gone.stderr


def supported_versions():
    """The interpreter versions meson.build builds for: the one list the build checks."""
    found = re.search(r"^supported_pythons = \[(.*)\]$", (ROOT / "meson.build").read_text(), re.MULTILINE)
    return re.findall(r"'(\d+\.\d+)'", found.group(1))


def test_the_package_metadata_names_the_versions_the_build_accepts():
    tomllib = pytest.importorskip("tomllib")
    specifiers = pytest.importorskip("packaging.specifiers")
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    requires = specifiers.SpecifierSet(project["requires-python"])
    supported = supported_versions()
    assert supported and VERSION in supported
    candidates = [f"3.{minor}" for minor in range(8, 20)]
    assert [version for version in candidates if f"{version}.0" in requires] == supported
    classified = [c.rsplit(" :: ", 1)[1] for c in project["classifiers"]
                  if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    assert classified == supported


def unsupported_interpreters():
    """pyenv's CPythons of versions the build does not accept: the newest one older than
    every supported version, and every newer one (3.12 among them)."""
    def minor(version):
        return int(version.split(".")[1])
    found = {}
    for path in glob.glob("/root/.pyenv/versions/3.*/bin/python3"):
        version = ".".join(pathlib.Path(path).parts[-3].split(".")[:2])
        if version not in supported_versions():
            found.setdefault(version, path)
    lowest = min(minor(version) for version in supported_versions())
    older = [version for version in found if minor(version) < lowest]
    chosen = [version for version in found if minor(version) > lowest]
    chosen += [max(older, key=minor)] if older else []
    return [found[version] for version in sorted(chosen, key=minor)]


@pytest.mark.parametrize("python", unsupported_interpreters() or ["(none)"])
def test_configure_refuses_an_unsupported_interpreter(tmp_path, python):
    if not os.access(python, os.X_OK):
        pytest.skip("no CPython of an unsupported version on this machine")
    if shutil.which("meson") is None:
        pytest.skip("meson is not installed")
    done = subprocess.run(["meson", "setup", str(tmp_path / "build"), f"-Dpython={python}"],
                          cwd=ROOT, capture_output=True, text=True, timeout=300)
    version = ".".join(pathlib.Path(python).parts[-3].split(".")[:2])
    assert done.returncode != 0
    # The message names what the build accepts and what it was given.
    assert (f"brindlewax builds only for CPython {' or '.join(supported_versions())}"
            in done.stdout), done.stdout + done.stderr
    assert f"(CPython {version})" in done.stdout or f"is CPython {version}" in done.stdout


def interpreters_of_other_versions():
    """One CPython of each other version from 3.10 on, for this build's C library: pyenv's,
    Debian's, and those that tools/cpython built into its cache."""
    cache_home = os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache"))
    cache = os.environ.get("BRINDLEWAX_CACHE", os.path.join(cache_home, "brindlewax"))
    libc = "musl" if MUSL else "glibc"
    candidates = sorted(glob.glob("/root/.pyenv/versions/3.*/bin/python3")) if not MUSL else []
    candidates += sorted(glob.glob(os.path.join(cache, f"cpython3.*-{libc}-*/bin/python3.*")))
    candidates += [] if MUSL else sorted(glob.glob("/usr/bin/python3.1[0-9]"))
    found = {}
    for path in candidates:
        version = re.search(r"(?:python|versions/)(3\.\d+)", path).group(1)
        if (version != VERSION and int(version.split(".")[1]) >= 10 and os.access(path, os.X_OK)
                and not re.search(r"cpython3\.\d+d-", path)):
            found.setdefault(version, path)
    return [found[version] for version in sorted(found, key=lambda v: int(v.split(".")[1]))]


# The pairs whose build finds every interpreter function it needs in the other version
# (built for, running): there the module's own check runs and warns. Every other pair
# fails in the loader first.
LOADS_AND_WARNS = {("3.14", "3.13")}
# A 3.15 build declares a module slot that 3.13 does not know. Whether the loader stops it
# first depends on the build type: the release build of the wheel needs no function that
# 3.13 lacks, and there the interpreter refuses the unknown slot.
LOADS_OR_REFUSES_THE_SLOT = {("3.15", "3.13")}


@pytest.mark.parametrize("python", interpreters_of_other_versions() or ["(none)"])
def test_another_interpreter_version_cannot_use_the_build(tmp_path, python):
    if not os.access(python, os.X_OK):
        pytest.skip("no CPython of another version on this machine")
    if hasattr(sys, "gettotalrefcount") or "libasan" in tool_output("readelf", "-d", str(SO_PATH)):
        # A debug or sanitizer build needs functions that a release interpreter lacks
        # whatever its version: what it meets there is not what a shipped build meets.
        pytest.skip("a debug or sanitizer build (the release builds run this)")
    running, suffix = subprocess.run(
        [python, "-c", "import sys, sysconfig; print('%d.%d' % sys.version_info[:2], "
                       "sysconfig.get_config_var('EXT_SUFFIX'))"],
        capture_output=True, text=True, check=True).stdout.split()
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    probe = "import brindlewax"
    # Under its own name the file carries the version it is for: the other interpreter
    # does not take it for the module.
    shutil.copy(SO_PATH, tmp_path / SO_PATH.name)
    done = subprocess.run([python, "-c", probe], cwd=tmp_path, capture_output=True, text=True, env=env)
    assert "ModuleNotFoundError: No module named 'brindlewax'" in done.stderr, done.stderr
    # Renamed for that interpreter, it is loaded.
    (tmp_path / SO_PATH.name).rename(tmp_path / f"brindlewax{suffix}")
    done = subprocess.run([python, "-W", "error::RuntimeWarning", "-c", probe],
                          cwd=tmp_path, capture_output=True, text=True, env=env)
    last = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ""
    if (VERSION, running) in LOADS_AND_WARNS:
        assert last == (f"RuntimeWarning: compile time Python version {VERSION} of module "
                        f"'brindlewax' does not match runtime version {running}"), done.stderr
    else:
        # glibc's loader and musl's say it each in their own words.
        loader = (rf"ImportError: Error relocating .*brindlewax{re.escape(suffix)}: \w+: symbol not found"
                  if MUSL else rf"ImportError: .*brindlewax{re.escape(suffix)}: undefined symbol: \w+")
        slot = r"SystemError: module brindlewax uses unknown slot ID \d+"
        assert (re.fullmatch(loader, last) or ((VERSION, running) in LOADS_OR_REFUSES_THE_SLOT
                                               and re.fullmatch(slot, last))), done.stderr
