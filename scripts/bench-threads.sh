#!/usr/bin/env bash
# Two threads against one, on CPython 3.13 and on the free-threaded 3.13t: korvane built for each
# (a release build of the module alone, in build/bench-VERSION), bench/threads.py run under each,
# the results combined into bench/results/threads.json and the threads part of
# docs/performance.md made again from them (bench/report.py --threads).
#
#   scripts/bench-threads.sh [--quick]
#
# --quick takes 3 samples and writes build/bench-threads/quick/threads.json and report.md, leaving
# bench/results and the document alone. scripts/provision-python.sh provides the interpreters.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work="$root/build/bench-threads"
out="$root/bench/results"
options=()
case "${1:-}" in
    "") ;;
    --quick) options+=(--quick); out="$work/quick" ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

found=()
for version in 3.13 3.13t; do
    python=$("$root/scripts/provision-python.sh" "$version")
    build="$root/build/bench-$version"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF \
        -DKORVANE_BUILD_FUZZERS=OFF -DPython_EXECUTABLE="$python" >/dev/null
    cmake --build "$build" -j "${JOBS:-$(nproc)}" --target korvane
    echo "== bench/threads.py on CPython $version"
    PYTHONPATH="$build/src/python_bindings" "$python" "$root/bench/threads.py" "$work/$version.json" \
        "${options[@]}"
    found+=("$work/$version.json")
done

"$python" "$root/bench/threads.py" "$out/threads.json" --combine "${found[@]}"
if [ ${#options[@]} -eq 0 ]; then
    "$python" "$root/bench/report.py" --threads "$out/threads.json"
    echo "refreshed docs/performance.md"
else
    "$python" "$root/bench/report.py" --threads "$out/threads.json" --print >"$out/report.md"
    echo "wrote $out/report.md"
fi
