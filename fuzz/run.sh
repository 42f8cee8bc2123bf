#!/usr/bin/env bash
# Runs each libFuzzer target for a while, seeded with the test corpus and the hand-made seeds.
# Usage: fuzz/run.sh BUILD_FUZZ_DIR SECONDS_PER_TARGET. New corpus entries go to build/fuzz-corpus.
set -euo pipefail
bin=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
for target in decode_fuzzer utf8_fuzzer span_fuzzer; do
    corpus="$root/build/fuzz-corpus/$target"
    mkdir -p "$corpus"
    echo "== $target for ${seconds}s"
    "$bin/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
        -dict="$root/fuzz/bencode.dict" "$corpus" "$root/fuzz/seeds" "$root/tests/data/corpus" 2>&1 |
        grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|Done)' || true
    [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$target found a failure" >&2; exit 1; }
done
