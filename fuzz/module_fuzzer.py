"""Atheris entry point of the Python-level fuzz target; fuzz/run-module.sh runs it. The checks live
in module_oracle.py, which the pytest suite also replays on the seeds."""

import sys
import traceback

import atheris

# The harness and the reference models give Python-level coverage: which builder operations and
# which format rules an input reaches. korvane itself is instrumented when built for fuzzing.
with atheris.instrument_imports(include=["module_oracle", "korvane_testing"]):
    import module_oracle

diagnostic = module_oracle.DiagnosticLine().__enter__()


def test_one_input(data):
    try:
        module_oracle.check_input(data, diagnostic)
    except BaseException:
        # To standard error: the failure's account would go where atheris writes it, standard
        # output, which the checks take for bdecode's diagnostic line.
        traceback.print_exc()
        raise


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
