"""The type stubs go where type checkers look for them when pip installs the modules: beside each
extension module, and as the stub-only packages korvane-stubs and korvane_torrent-stubs (`make
test-typing` runs mypy and stubtest against what is installed)."""

from pathlib import Path

import korvane
import korvane_torrent
import pytest
from korvane_testing import ROOT_PATH

SOURCES_PATH = ROOT_PATH / "src" / "python_bindings"


@pytest.mark.parametrize("module", [korvane, korvane_torrent], ids=lambda module: module.__name__)
def test_stub_is_installed_beside_the_module(module):
    site = Path(module.__file__).parent
    if site.name != "site-packages":
        pytest.skip(f"{module.__name__} is loaded from a build tree ({site}), not installed")
    stub = (SOURCES_PATH / f"{module.__name__}.pyi").read_bytes()
    assert (site / f"{module.__name__}.pyi").read_bytes() == stub
    assert (site / f"{module.__name__}-stubs" / "__init__.pyi").read_bytes() == stub
