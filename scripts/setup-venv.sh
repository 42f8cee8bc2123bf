#!/usr/bin/env bash
# Creates (or repairs) the project's virtual environment at .venv with a CPython 3.14 that has its
# headers, provisioning that interpreter first if the machine has none, and installs the
# development requirements. Idempotent: a ready environment costs one check.
#
# With --debug: .venv-debug on the debug interpreter (python3.14d, which counts references), with
# only what the leak tests need. With --fuzz: .venv-fuzz with atheris, for the Python-level fuzz
# target (fuzz/run-module.sh), which loads korvane from its own instrumented build. With --wheel:
# .venv-wheel with the packaging tools (auditwheel, build) of `make wheel` and `make sdist`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--debug" ]; then
    venv="$root/.venv-debug"
    requirements="$root/requirements-debug.txt"
    python=$("$root/scripts/provision-python.sh" --debug)
elif [ "${1:-}" = "--fuzz" ]; then
    venv="$root/.venv-fuzz"
    requirements="$root/requirements-fuzz.txt"
    python=$("$root/scripts/provision-python.sh")
elif [ "${1:-}" = "--wheel" ]; then
    venv="$root/.venv-wheel"
    requirements="$root/requirements-wheel.txt"
    python=$("$root/scripts/provision-python.sh")
else
    venv="$root/.venv"
    requirements="$root/requirements-dev.txt"
    python=$("$root/scripts/provision-python.sh")
fi
stamp="$venv/.requirements.sha256"

if ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 14)' 2>/dev/null; then
    rm -rf "$venv"
    "$python" -m venv --without-pip "$venv"
fi
if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
    # A private prefix's ensurepip would look for wheels in the system's folder; use the pip wheel
    # that came with the interpreter, or ensurepip where the interpreter is a regular install.
    prefix=$(dirname "$(dirname "$python")")
    wheel=$(ls "$prefix"/share/python-wheels/pip-*.whl 2>/dev/null | head -n 1 || true)
    if [ -n "$wheel" ]; then
        "$venv/bin/python" "$wheel/pip" install --quiet --no-index "$wheel"
    else
        "$venv/bin/python" -m ensurepip --upgrade >/dev/null
    fi
fi

wanted=$(sha256sum "$requirements" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements"
    echo "$wanted" > "$stamp"
fi
