"""The user guide and docs/ against the module and the tree: every `>>>` example runs, every
excerpt of a file is still in that file, every link into the tree leads somewhere."""

import doctest
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("BRINDLEWAX_BUILD", ROOT / "build" / "test"))
DOCUMENTS = [ROOT / "README.md", ROOT / "CHANGELOG.md", *sorted((ROOT / "docs").glob("*.md"))]
WITH_EXAMPLES = [path for path in DOCUMENTS if re.search(r"(?m)^>>> ", path.read_text())]
# <!-- excerpt: PATH --> right before a fenced block: the block is a piece of PATH.
EXCERPT = re.compile(r"^<!-- excerpt: (\S+) -->\n```[^\n]*\n(.*?)^```$", re.MULTILINE | re.DOTALL)
LINK = re.compile(r"\]\(([^)#:]+)(#[^)]*)?\)")


def name(path: pathlib.Path) -> str:
    return str(path.relative_to(ROOT))


def test_the_examples_are_there():
    assert {"README.md", "docs/api.md", "docs/native-api.md"} <= {name(p) for p in WITH_EXAMPLES}


@pytest.mark.parametrize("document", WITH_EXAMPLES, ids=name)
def test_examples_run(document):
    # A fresh interpreter per document, as a reader's REPL: the examples define classes in
    # __main__ and set the process-wide traceback switch. The module comes from where the
    # suite takes it; the example consumer from the build tree.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(BUILD / "examples" / "consumer"), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, str(ROOT / "tests" / "doc_examples.py"), str(document)],
                          cwd="/", env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert " 0 failed" in done.stdout


@pytest.mark.parametrize("document", WITH_EXAMPLES, ids=name)
def test_examples_paste_into_the_repl(document):
    # The REPL ends a compound statement at its first blank line, where doctest does not:
    # a class with a blank line between its methods passes here and fails when pasted.
    for example in doctest.DocTestParser().get_examples(document.read_text()):
        lines = example.source.rstrip("\n").split("\n")
        assert all(line.strip() for line in lines), \
            f"{name(document)}, line {example.lineno + 1}: a blank line inside\n{example.source}"


def excerpts() -> list[tuple[pathlib.Path, str, str]]:
    return [(document, match.group(1), match.group(2))
            for document in DOCUMENTS for match in EXCERPT.finditer(document.read_text())]


def test_excerpts_are_pieces_of_their_files():
    found = excerpts()
    assert {name(document) for document, _, _ in found} >= {"README.md", "docs/native-api.md"}
    for document, target, text in found:
        source = ROOT / target
        assert source.is_file(), f"{name(document)}: no file {target}"
        assert text and text in source.read_text(), f"{name(document)}: excerpt not in {target}:\n{text}"


def test_a_block_after_an_excerpt_mark_is_checked():
    # The mark must stand right before the block: a blank line between hides it from the test.
    for document in DOCUMENTS:
        text = document.read_text()
        assert text.count("<!-- excerpt:") == len(EXCERPT.findall(text)), name(document)


def test_links_into_the_tree_lead_somewhere():
    for document in DOCUMENTS:
        for target, _ in LINK.findall(document.read_text()):
            assert (document.parent / target).exists(), f"{name(document)}: {target}"


def shell_settings(text: str) -> dict[str, set[str]]:
    """The sanitizer settings of a piece of shell: each option list as a set (the log paths,
    which only the gauntlet has, left out), the tests deselected, the meson options."""
    settings = {}
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        found = re.search(rf'{variable}="?([^"\s]+)', text)
        settings[variable] = {option for option in found.group(1).split(":")
                              if not option.startswith("log_path=")} if found else set()
    settings["PYTHONMALLOC"] = set(re.findall(r"PYTHONMALLOC=(\w+)", text))
    settings["deselected"] = set(re.findall(r"--deselect ([^\s)]+)", text))
    settings["meson"] = set(re.findall(r"-Db_\w+=\S+|-fno-sanitize-recover=\w+", text))
    return settings


def test_the_sanitizer_recipe_is_what_the_gauntlet_runs():
    recipe = re.search(r"^<!-- gauntlet: asan -->\n```sh\n(.*?)^```$",
                       (ROOT / "docs" / "reliability.md").read_text(), re.MULTILINE | re.DOTALL)
    assert recipe, "docs/reliability.md has no sanitizer recipe"
    gauntlet = (ROOT / "tools" / "gauntlet").read_text()
    mode = re.search(r"^    asan\)\n(.*?)^        ;;$", gauntlet, re.MULTILINE | re.DOTALL).group(1)
    flags = re.search(r"^asan_flags=(\S+)", gauntlet, re.MULTILINE).group(1)
    expected = shell_settings(mode.replace('"$asan_flags"', flags))
    assert "allocator_may_return_null=1" in expected["ASAN_OPTIONS"] and expected["deselected"]
    assert shell_settings(recipe.group(1).replace("$f", flags)) == expected
