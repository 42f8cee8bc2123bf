#!/usr/bin/env bash
# Creates (or repairs) the project's virtual environment at .venv with a CPython 3.14 that has its
# headers, provisioning that interpreter first if the machine has none, and installs the
# development requirements. Idempotent: a ready environment costs one check.
#
#   scripts/setup-venv.sh                   .venv (requirements-dev.txt); also with --python 3.14
#   scripts/setup-venv.sh --debug           .venv-debug on the debug interpreter (python3.14d, which
#                                           counts references), with only what the leak tests need
#   scripts/setup-venv.sh --fuzz            .venv-fuzz with atheris, for the Python-level fuzz target
#                                           (fuzz/run-module.sh), which loads korvane from its own
#                                           instrumented build
#   scripts/setup-venv.sh --wheel           .venv-wheel with the packaging tools (auditwheel, build)
#                                           of `make wheel` and `make sdist`
#   scripts/setup-venv.sh --python VERSION  .venv-VERSION on another interpreter that
#                                           scripts/provision-python.sh provides (3.13, 3.13t for
#                                           the free-threaded build, 3.15), with what the tests
#                                           need there (requirements-dev-VERSION.txt)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=3.14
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
elif [ "${1:-}" = "--python" ] && [ "${2:-}" != 3.14 ]; then
    version=${2:-}
    venv="$root/.venv-$version"
    requirements="$root/requirements-dev-$version.txt"
    [ -n "$version" ] && [ -f "$requirements" ] || { echo "setup-venv: --python takes 3.13, 3.13t, 3.14 or 3.15" >&2; exit 2; }
    python=$("$root/scripts/provision-python.sh" "$version")
else
    venv="$root/.venv"
    requirements="$root/requirements-dev.txt"
    python=$("$root/scripts/provision-python.sh")
fi
stamp="$venv/.requirements.sha256"

# An environment on another version, or on a build with the GIL where the free-threaded one is
# wanted (or the reverse), is made again.
if ! "$venv/bin/python" - "$version" <<'PY' 2>/dev/null; then
import sys, sysconfig
want = sys.argv[1]
assert "%d.%d" % sys.version_info[:2] == want.rstrip("t")
assert bool(sysconfig.get_config_var("Py_GIL_DISABLED")) == want.endswith("t")
PY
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
