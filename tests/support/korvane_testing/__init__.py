"""Helpers shared by the pytest suite (tests/python) and the Python-level fuzzer (fuzz/): where the
`reference`, the plain Python models of the format and of the module's documented behaviour.

Nothing edits sys.path to reach this package: pytest finds it through `pythonpath` in
pyproject.toml, the fuzzer through the PYTHONPATH that fuzz/run-module.sh sets."""
