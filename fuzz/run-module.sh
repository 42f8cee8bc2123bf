#!/usr/bin/env bash
# Runs the Python-level fuzz target (fuzz/module_fuzzer.py, atheris) for a while, against korvane
# built by clang with coverage feedback for libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: fuzz/run-module.sh SECONDS [JOBS]. New corpus entries go to build/fuzz-corpus/module_fuzzer,
# the whole log to build/fuzz-python/module_fuzzer.log.
set -euo pipefail
seconds=${1:-60}
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz-python"

# The clang of scripts/clang-version: the bindings use std::source_location, which clang before 16
# cannot compile against libstdc++ 12.
clang=$(cat "$root/scripts/clang-version")
"$root/scripts/install-debian-packages.sh" --clang
"$root/scripts/setup-venv.sh" --fuzz
CXX=clang++-$clang cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_DEVELOPMENT=OFF \
    -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_FUZZERS=OFF -DKORVANE_LIBFUZZER=ON \
    -DPython_EXECUTABLE="$("$root/scripts/provision-python.sh")" >/dev/null
cmake --build "$build" -j "$jobs" --target korvane korvane_torrent

# The module's coverage callbacks must reach libFuzzer, and ASan must be loaded before the
# interpreter: one preloaded library with both, clang's libFuzzer and ASan (whose own weak coverage
# callbacks lose to libFuzzer's at link time). atheris then drives the preloaded libFuzzer.
resources=$(clang++-$clang -print-resource-dir)
archive() {  # the runtime archive $1, in either of clang's layouts
    local path
    for path in "$resources/lib/linux/libclang_rt.$1-x86_64.a" "$resources/lib/x86_64-pc-linux-gnu/libclang_rt.$1.a"; do
        [ -f "$path" ] && { echo "$path"; return; }
    done
    echo "run-module: no $1 runtime under $resources/lib" >&2
    exit 1
}
asan=$(archive asan)
asan_cxx=$(archive asan_cxx)
fuzzer=$(archive fuzzer_no_main)
preload="$build/asan_with_fuzzer.so"
if [ ! -f "$preload" ] || [ "$asan" -nt "$preload" ] || [ "$fuzzer" -nt "$preload" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp "$asan" "$work/asan.a"
    # The pre-initialisation hook of executables is not allowed in a shared library.
    preinit=$(ar t "$work/asan.a" | grep preinit || true)
    [ -z "$preinit" ] || ar d "$work/asan.a" $preinit
    clang++-$clang -shared -o "$work/preload.so" -Wl,--whole-archive "$work/asan.a" "$asan_cxx" "$fuzzer" \
        -Wl,--no-whole-archive -lpthread -ldl -lrt -lm
    mv "$work/preload.so" "$preload"
fi

corpus="$root/build/fuzz-corpus/module_fuzzer"
mkdir -p "$corpus"
symbolizer=$(command -v llvm-symbolizer-$clang || command -v llvm-symbolizer || true)
log="$build/module_fuzzer.log"
echo "== module_fuzzer for ${seconds}s"
# The module's fault reports (dictionary guards tripped by the input's own hooks) go to stderr
# too: left out of the log, they are an expected outcome here. PYTHONPATH: the modules built above
# and korvane_testing (tests/support), the reference models shared with the pytest suite; the
# harness imports module_oracle from its own folder, which Python puts first on the path.
set +e
env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$build/src/python_bindings:$root/tests/support" \
    ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=64${symbolizer:+:external_symbolizer_path=$symbolizer}" \
    UBSAN_OPTIONS=print_stacktrace=1 KORVANE_BACKTRACE=0 \
    "$root/.venv-fuzz/bin/python" "$root/fuzz/module_fuzzer.py" -max_total_time="$seconds" -timeout=120 \
    -max_len=65536 -rss_limit_mb=2048 -entropic_scale_per_exec_time=1 -print_final_stats=1 -dict="$root/fuzz/bencode.dict" \
    -artifact_prefix="$build/" "$corpus" "$root/fuzz/module-seeds" "$root/fuzz/seeds" "$root/tests/data/corpus" 2>&1 |
    grep -avE "^(thread '<unnamed>' \([0-9]+\) panicked at |dictionary (changed size|keys changed) during iteration$|note: run with .KORVANE_BACKTRACE=1)" > "$log"
status=${PIPESTATUS[0]}
set -e
grep -aE '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|Done)' "$log" || true
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "module_fuzzer found a failure (log: $log)" >&2
    exit 1
fi
