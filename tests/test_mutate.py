"""The mutation tool (tools/mutate): its mutants of src/ are the same on every run, each one
applies to the source it was made from, and the operators leave comments, strings and
preprocessor lines alone. The tool's runs themselves are made by hand."""

import importlib.machinery
import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = ROOT / "tools" / "mutate"


def load_tool():
    loader = importlib.machinery.SourceFileLoader("mutate_tool", str(TOOL))
    spec = importlib.util.spec_from_loader("mutate_tool", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


mutate = load_tool()


def test_every_mutant_of_src_applies_and_the_list_is_stable():
    first, second = mutate.generate(ROOT), mutate.generate(ROOT)
    assert [m.name for m in first] == [m.name for m in second]
    assert len({m.name for m in first}) == len(first), "mutant names must be unique"
    assert {m.operator for m in first} == set(mutate.OPERATORS)
    for mutant in first:
        text = (ROOT / mutant.path).read_text()
        mutated = mutant.apply(text)  # asserts a change that keeps every line number
        assert mutant.after in mutated.splitlines()[mutant.line - 1].strip()
    listed = subprocess.run([sys.executable, str(TOOL), "--list"], capture_output=True,
                            text=True, check=True).stdout
    assert [line.split(":")[0] for line in listed.splitlines()] == list(mutate.OPERATORS)


SNIPPET = """\
#if PY_VERSION_HEX >= 0x030D0000
// if (x < 0) return -1; Py_INCREF(x);
#endif
int f(PyObject* x, int64_t n) {
    const char* text = "if (!x) return";
    if (PyDict_SetItem(d, k, x) < 0) return -1;
    Py_INCREF(x);
    Py_XSETREF(field, Py_NewRef(x));
    if (version == cache.dict_version && tag != 0) return 1;
    return static_cast<int>(n) < limit;
}
"""


@pytest.mark.parametrize("operator, expected", [
    ("skip-check", ["    if ((PyDict_SetItem(d, k, x) < 0) && false) return -1;"]),
    ("drop-hold", ["    ", "    Py_XSETREF(field, (x));"]),
    ("release-before-store", ["    { Py_XDECREF(field); (field) = Py_NewRef(x); }"]),
    ("narrow-int", ["int f(PyObject* x, int32_t n) {"]),
    ("shift-compare", ["    if (PyDict_SetItem(d, k, x) <= 0) return -1;",
                       "    return static_cast<int>(n) <= limit;"]),
    ("drop-guard", ["    if (true && tag != 0) return 1;",
                    "    if (version == cache.dict_version && true) return 1;"]),
])
def test_operator_mutates_code_only(operator, expected):
    mask = mutate.code_mask(SNIPPET)
    lines = []
    for start, end, replacement in sorted(mutate.OPERATORS[operator](SNIPPET, mask)):
        mutated = SNIPPET[:start] + replacement + SNIPPET[end:]
        line = SNIPPET.count("\n", 0, start)
        lines.append(mutated.splitlines()[line])
    assert lines == expected
