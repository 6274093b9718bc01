"""The type stub src/brindlewax (installed as brindlewax.pyi) against the module at run time."""

import ast
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import brindlewax
from brindlewax import MyTask

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "brindlewax"
TYPED_EXAMPLE = ROOT / "examples" / "typed_example.py"
STUBTEST_ALLOWLIST = pathlib.Path(__file__).parent / "stubtest_allowlist.txt"
MYPY = "/usr/bin/python3"

FunctionType = type(MyTask.run)


def stub_tree() -> ast.Module:
    return ast.parse(STUB.read_text(), filename=str(STUB))


def stub_functions(body: list[ast.stmt]) -> dict[str, ast.FunctionDef]:
    return {node.name: node for node in body if isinstance(node, ast.FunctionDef)}


def stub_classes(body: list[ast.stmt]) -> dict[str, ast.ClassDef]:
    return {node.name: node for node in body if isinstance(node, ast.ClassDef)}


def positional_names(node: ast.FunctionDef) -> tuple[str, ...]:
    return tuple(arg.arg for arg in node.args.posonlyargs + node.args.args)


def runtime_functions(namespace: dict) -> set[str]:
    return {name for name, value in namespace.items() if isinstance(value, FunctionType)}


def runtime_classes(namespace: dict) -> set[str]:
    return {name for name, value in namespace.items()
            if isinstance(value, type) and value.__module__ == "brindlewax"}


def test_stub_declares_what_the_module_defines():
    tree = stub_tree()
    module_dict = vars(brindlewax)
    assert set(stub_classes(tree.body)) == runtime_classes(module_dict)
    assert set(stub_functions(tree.body)) == runtime_functions(module_dict)
    for name, node in stub_classes(tree.body).items():
        declared = set(stub_functions(node.body))
        class_dict = vars(getattr(brindlewax, name))
        # __init__ is a slot of the type and the pickling hooks are its methods, not function
        # objects: the rest must match exactly.
        slots = {"__init__", "__reduce__", "__setstate__"}
        assert declared - slots == runtime_functions(class_dict), name
        assert slots <= declared and slots <= set(class_dict), name


def test_signatures_match_the_function_objects():
    tree = stub_tree()
    pairs = [(brindlewax, node) for node in stub_functions(tree.body).values()]
    for name, cls_node in stub_classes(tree.body).items():
        cls = getattr(brindlewax, name)
        pairs += [(cls, node) for node in stub_functions(cls_node.body).values()
                  if node.name in runtime_functions(vars(cls))]
    assert pairs
    for owner, node in pairs:
        code = vars(owner)[node.name].__code__
        expected = code.co_varnames[:code.co_argcount]
        assert positional_names(node) == expected, f"{owner.__name__}.{node.name}"
        assert not node.args.vararg and not node.args.kwarg and not node.args.kwonlyargs


def test_init_parameter_is_the_keyword_the_constructor_binds():
    node = stub_functions(stub_classes(stub_tree().body)["MyTask"].body)["__init__"]
    names = positional_names(node)
    assert names[0] == "self"
    # The constructor is a slot: its parameter name is read by calling it.
    assert MyTask(**{name: 21 for name in names[1:]}).run() == 42


def test_record_lines_point_at_their_declarations():
    # Records of __init__ and run failures show lines 4 and 7 of "src/brindlewax";
    # a traceback printed in a source tree shows the stub's declaration there.
    node = stub_classes(stub_tree().body)["MyTask"]
    lines = {fn.name: fn.lineno for fn in stub_functions(node.body).values()}
    assert (lines["__init__"], lines["run"]) == (4, 7)
    assert MyTask.run.__code__.co_firstlineno == 7
    assert MyTask.run.__code__.co_filename == "src/brindlewax"


def test_stubtest_finds_the_stub_complete(tmp_path):
    # Only the positional-only __wick_* parameters may differ, each entry with its reason;
    # stubtest also fails on an entry that matches nothing.
    for line in STUBTEST_ALLOWLIST.read_text().splitlines():
        if line and not line.startswith("#"):
            assert re.fullmatch(r"brindlewax\.(MyTask\.)?__wick_\w+  # \S.*", line), line
    # The module under test is imported in stubtest's own process: this interpreter's.
    probe = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--help"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        # Debian 12's mypy does not import under 3.13: its typing_extensions subclasses
        # typing.TypeVar, which 3.12 made final.
        last = (probe.stderr.strip().splitlines() or ["no output"])[-1]
        pytest.skip(f"mypy.stubtest does not run under {sys.executable}: {last}")
    # A stubtest that knows disjoint bases (the mypy of Debian's unstable, beside 3.14 and
    # 3.15) reads the __wick_* parameters as positional-only on both sides, so it needs no
    # allowlist, and it would ask for MyTask's disjoint-base marker, which the type
    # checkers before it refuse in a stub: that one check is left out.
    if "--ignore-disjoint-bases" in probe.stdout:
        options = ["--ignore-disjoint-bases"]
    else:
        options = ["--allowlist", str(STUBTEST_ALLOWLIST)]
    shutil.copy(STUB, tmp_path / "brindlewax.pyi")
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "brindlewax", *options],
        cwd=tmp_path, env={**os.environ, "MYPYPATH": str(tmp_path)},
        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and not done.stderr, done.stdout + done.stderr


# mypy against the stub: the example must pass, and misuse must be caught (a stub that
# degrades to Any would pass everything).
MYPY_CASES = {
    "typed_example": (TYPED_EXAMPLE.read_text(), None),
    # data is converted through __int__, as the constructor does: a str is refused.
    "data_must_convert": ("from brindlewax import MyTask\nMyTask('5')\n",
                          'Argument 1 to "MyTask" has incompatible type "str"; expected "SupportsInt"'),
    "data_converts": ("from fractions import Fraction\nfrom brindlewax import MyTask\n"
                      "print(MyTask(2.9).run() + MyTask(True).run() + MyTask(Fraction(7, 2)).run())\n",
                      None),
    # The pickling hooks under pickle's names, as the README calls them.
    "pickling_hooks": ("from brindlewax import MyTask\nt = MyTask(1)\n"
                       "t.__setstate__((5,))\nr: tuple[object, ...] = t.__reduce__()\n", None),
    "setstate_hook_needs_a_tuple": ("from brindlewax import MyTask\nMyTask(1).__setstate__([5])\n",
                                    'Argument 1 to "__setstate__" of "MyTask" has incompatible type'),
    "data_is_required": ("from brindlewax import MyTask\nMyTask()\n",
                         'Missing positional argument "data" in call to "MyTask"'),
    "run_returns_int": ("from brindlewax import MyTask\nx: str = MyTask(1).run()\n",
                        'Incompatible types in assignment (expression has type "int", '
                        'variable has type "str")'),
    "run_takes_nothing": ("from brindlewax import MyTask\nMyTask(1).run(2)\n",
                          'Too many arguments for "run" of "MyTask"'),
    # The state of __setstate_wick__ is always a tuple: None is refused at run time.
    "setstate_needs_a_tuple": ("from brindlewax import MyTask\nMyTask(1).__setstate_wick__(None)\n",
                               'Argument 1 to "__setstate_wick__" of "MyTask" has incompatible type "None"'),
}


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    if subprocess.run([MYPY, "-m", "mypy", "--version"], capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed for /usr/bin/python3")
    stubs = tmp_path_factory.mktemp("stubs")
    shutil.copy(STUB, stubs / "brindlewax.pyi")
    sources = tmp_path_factory.mktemp("sources")
    for name, (text, _) in MYPY_CASES.items():
        (sources / f"{name}.py").write_text(text)
    done = subprocess.run(
        [MYPY, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
         "--cache-dir", str(tmp_path_factory.mktemp("cache")),
         *(f"{name}.py" for name in MYPY_CASES)],
        cwd=sources, env={"MYPYPATH": str(stubs), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True, timeout=300,
    )
    # Status 1 reports type errors; anything else is mypy failing to run.
    assert done.returncode in (0, 1) and not done.stderr, done.stdout + done.stderr
    report: dict[str, list[str]] = {name: [] for name in MYPY_CASES}
    for line in done.stdout.splitlines():
        filename, _, message = line.partition(":")
        report[filename.removesuffix(".py")].append(message)
    return report


@pytest.mark.parametrize("case", list(MYPY_CASES), ids=list(MYPY_CASES))
def test_mypy_with_the_stub(mypy_report, case):
    expected = MYPY_CASES[case][1]
    messages = mypy_report[case]
    if expected is None:
        assert messages == [], "\n".join(messages)
    else:
        assert len(messages) == 1 and expected in messages[0], textwrap.indent("\n".join(messages), "  ")
