"""Helpers shared by the pytest suite (tests/python) and the Python-level fuzzer (fuzz/): where the
test data lives, and the objects with an __index__ that the tests hand to bencode.

The package's other modules: `reference`, the plain Python models of the format and of the
module's documented behaviour; `strategies`, the hypothesis strategies (for the pytest suite only:
the fuzzer's and the debug interpreter's environments have no hypothesis).

Nothing edits sys.path to reach this package: pytest finds it through `pythonpath` in
pyproject.toml, the fuzzer through the PYTHONPATH that fuzz/run-module.sh sets."""

from pathlib import Path

ROOT_PATH = Path(__file__).resolve().parents[3]
CORPUS_PATH = ROOT_PATH / "tests" / "data" / "corpus"


def corpus_torrent_paths():
    """Every .torrent file of the corpus, in a stable order."""
    return sorted(CORPUS_PATH.rglob("*.torrent"))


def corpus_relative_name(path):
    """`path` relative to the corpus folder, as text: the id of a test on that file."""
    return str(path.relative_to(CORPUS_PATH))


# --- objects with an __index__ -------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index here")


class BigIndex:
    def __index__(self):
        return 2**64


class TextIndex:
    def __index__(self):
        return "7"  # noqa: PLE0305 (an __index__ that breaks its contract, on purpose)


def subclass_with_index(base, result):
    """A new subclass of `base` whose __index__ returns `result`, or raises it when it is an
    exception."""

    def __index__(self):
        if isinstance(result, BaseException):
            raise result
        return result

    return type(f"{base.__name__}WithIndex", (base,), {"__index__": __index__})
