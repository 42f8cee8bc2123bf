#!/usr/bin/env bash
# Runs the whole Python suite on one CPython that korvane supports, with the modules (korvane,
# korvane_torrent and the test-only _korvane_testing) built for it from this tree, warnings as
# errors, into build/python-VERSION. `make test-all` runs it for each.
#
#   scripts/test-python-version.sh VERSION [--portable]
#
# VERSION is one of 3.13, 3.13t (free-threaded), 3.14, 3.15; scripts/provision-python.sh provides
# the interpreter and scripts/setup-venv.sh its test environment (.venv-VERSION, .venv for 3.14).
# --portable builds with KORVANE_PORTABLE, the code that machines without x86 SIMD run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=${1:?usage: $0 VERSION [--portable]}
options=()
build="$root/build/python-$version"
if [ "${2:-}" = "--portable" ]; then
    options+=(-DKORVANE_PORTABLE=ON)
    build="$build-portable"
fi

python=$("$root/scripts/provision-python.sh" "$version")
"$root/scripts/setup-venv.sh" --python "$version"
venv="$root/.venv-$version"
[ "$version" = 3.14 ] && venv="$root/.venv"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_DEVELOPMENT=ON -DKORVANE_BUILD_TESTS=ON \
    -DKORVANE_BUILD_FUZZERS=OFF "${options[@]}" -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target korvane korvane_torrent _korvane_testing
echo "== the Python suite on $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0], "free-threaded" if not getattr(sys, "_is_gil_enabled", lambda: True)() else "")')${options:+ (portable code)}"
# Absolute paths, so that the examples the tests run in other folders load these modules too.
PYTHONPATH="$build/src/python_bindings:$build/tests/bindings" KORVANE_REQUIRE_TESTING_MODULE=1 \
    KORVANE_REQUIRE_INTEROP=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python"
