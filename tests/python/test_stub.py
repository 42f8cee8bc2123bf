"""The type stub goes where type checkers look for it when pip installs the module: beside the
extension module, and as the stub-only package korvane-stubs (`make test-typing` runs mypy and
stubtest against what is installed)."""

from pathlib import Path

import korvane
import pytest

SOURCE = Path(__file__).resolve().parents[2] / "src" / "python_bindings" / "korvane.pyi"


def test_stub_is_installed_beside_the_module():
    site = Path(korvane.__file__).parent
    if site.name != "site-packages":
        pytest.skip(f"korvane is loaded from a build tree ({site}), not installed")
    stub = SOURCE.read_bytes()
    assert (site / "korvane.pyi").read_bytes() == stub
    assert (site / "korvane-stubs" / "__init__.pyi").read_bytes() == stub
