"""The examples of the README and the API reference do what they say: each interactive session
gives the results shown, and the README's first example prints the output shown after it."""

import contextlib
import doctest
import io
import re
import shutil

import pytest
from korvane_testing import CORPUS_PATH, ROOT_PATH

DOCUMENTS = ["README.md", "docs/api.md"]

# The torrent that the sessions read as "file.torrent".
SESSION_TORRENT = CORPUS_PATH / "transmission" / "alice_in_wonderland_librivox_archive.torrent"


def blocks_of(document):
    """The fenced blocks of `document` (a path from the clone's root): (language, text) pairs, the
    language empty for plain output."""
    text = (ROOT_PATH / document).read_text(encoding="utf-8")
    return re.findall(r"^```(\w*)\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


@pytest.mark.parametrize("document", DOCUMENTS)
def test_interactive_sessions_give_the_results_shown(document, tmp_path, monkeypatch):
    sessions = [text for language, text in blocks_of(document) if language == "python" and ">>> " in text]
    assert sessions
    shutil.copyfile(SESSION_TORRENT, tmp_path / "file.torrent")
    monkeypatch.chdir(tmp_path)
    for text in sessions:
        test = doctest.DocTestParser().get_doctest(text, {}, document, document, 0)
        runner = doctest.DocTestRunner()
        output = io.StringIO()
        runner.run(test, out=output.write)
        assert runner.failures == 0, output.getvalue()


def test_first_example_of_the_readme_prints_what_it_shows(monkeypatch):
    # The example is the Python block that opens a file; the plain block after it is its output.
    blocks = blocks_of("README.md")
    index = next(i for i, (language, text) in enumerate(blocks) if language == "python" and "open(" in text)
    language, shown = blocks[index + 1]
    assert language == ""
    monkeypatch.chdir(ROOT_PATH)  # the example names its torrent relative to the clone
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(blocks[index][1], "README.md", "exec"), {"__name__": "readme_example"})
    assert printed.getvalue() == shown
