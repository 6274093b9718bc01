"""Runs the `>>>` examples of one Markdown file with the standard doctest, in this process.

    python doc_examples.py FILE

Fence lines (```) are blanked first, so that the end of a fenced block also ends the
expected output of its last example. Exits 1 when an example fails, and prints it.
"""

import doctest
import pathlib
import re
import sys
import types


def main(path: pathlib.Path) -> int:
    text = re.sub(r"(?m)^```.*$", "", path.read_text())
    # The examples run in a fresh __main__, as typed into the REPL: pickle finds their
    # classes there by name.
    main_module = types.ModuleType("__main__")
    sys.modules["__main__"] = main_module
    test = doctest.DocTestParser().get_doctest(text, {}, path.name, str(path), 0)
    test.globs = vars(main_module)  # not the parser's copy
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, clear_globs=False)
    print(f"{path.name}: {runner.tries} examples, {runner.failures} failed")
    return 1 if runner.failures or not runner.tries else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
