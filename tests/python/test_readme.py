"""The README's Python examples do what it says: the interactive session gives the results shown,
and the first example prints the output shown after it."""

import contextlib
import doctest
import io
import re

from korvane_testing import ROOT_PATH

README = (ROOT_PATH / "README.md").read_text(encoding="utf-8")

# Each fenced block: its language (empty for plain output) and its text.
BLOCKS = re.findall(r"^```(\w*)\n(.*?)^```$", README, re.MULTILINE | re.DOTALL)


def test_interactive_examples_give_the_results_shown():
    sessions = [text for language, text in BLOCKS if language == "python" and ">>> " in text]
    assert sessions
    for text in sessions:
        test = doctest.DocTestParser().get_doctest(text, {}, "README", "README.md", 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        output = io.StringIO()
        runner.run(test, out=output.write)
        assert runner.failures == 0, output.getvalue()


def test_first_example_prints_what_the_readme_shows(monkeypatch):
    # The example is the Python block that opens a file; the plain block after it is its output.
    index = next(i for i, (language, text) in enumerate(BLOCKS) if language == "python" and "open(" in text)
    language, shown = BLOCKS[index + 1]
    assert language == ""
    monkeypatch.chdir(ROOT_PATH)  # the example names its torrent relative to the clone
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(BLOCKS[index][1], "README.md", "exec"), {"__name__": "readme_example"})
    assert printed.getvalue() == shown
