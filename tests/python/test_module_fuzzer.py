"""The Python-level fuzz target's checks (fuzz/module_oracle.py), replayed on its seeds and the
torrent corpus, so that the harness and its oracle stay in step with the module."""

import gc
import importlib.util
import signal
import sys

import pytest
from korvane_testing import CORPUS_PATH, ROOT_PATH

SEEDS = sorted(
    path
    for folder in (ROOT_PATH / "fuzz" / "seeds", ROOT_PATH / "fuzz" / "module-seeds", CORPUS_PATH)
    for path in folder.rglob("*")
    if path.is_file()
)


@pytest.fixture(scope="module")
def oracle():
    spec = importlib.util.spec_from_file_location("module_oracle", ROOT_PATH / "fuzz" / "module_oracle.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def interpreter_state(oracle):
    """What the code armed by an input changes while the input's calls run."""
    handler = signal.getsignal(oracle.ARM_SIGNAL)
    return gc.isenabled(), gc.get_threshold(), list(gc.callbacks), handler, sys.unraisablehook


@pytest.mark.parametrize("path", SEEDS, ids=[str(p.relative_to(ROOT_PATH)) for p in SEEDS])
def test_seed_passes_the_checks(oracle, path):
    before = interpreter_state(oracle)
    with oracle.DiagnosticLine() as diagnostic:
        oracle.check_input(path.read_bytes(), diagnostic)
    assert interpreter_state(oracle) == before, "the checks left the interpreter's state changed"
