"""Helpers shared by the korvane test modules."""

import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter and returns the finished process.

    Output is captured as bytes from the process's own file descriptors 1 and 2, which is where
    the module writes its diagnostic line and its fault reports. KORVANE_BACKTRACE is removed from
    the environment unless the caller passes it in `env`.
    """

    def run(code, *, env=None):
        environment = {name: value for name, value in os.environ.items() if name != "KORVANE_BACKTRACE"}
        environment.update(env or {})
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            env=environment,
            check=False,
        )

    return run
