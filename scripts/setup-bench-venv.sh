#!/usr/bin/env bash
# Creates (or brings up to date) .venv-bench, the benchmark's own environment: the provisioned
# CPython 3.14, bench/requirements.txt, the peers of bench/peers.txt and korvane itself, built from
# this working tree as users get it (`pip install .`, a release build, incremental in
# build/bench-wheel), so that every benchmark run measures the current source.
#
# Each peer is installed on its own; the outcome of each (installed, or the tail of pip's error)
# goes to .venv-bench/peers-status.tsv, which bench/compare.py reads. A peer that does not install
# does not stop the others.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/.venv-bench"
python=$("$root/scripts/provision-python.sh")
pip=("$venv/bin/python" -m pip --disable-pip-version-check)

if ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 14)' 2>/dev/null; then
    rm -rf "$venv"
    "$python" -m venv --without-pip "$venv"
fi
if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
    # As in setup-venv.sh: a private prefix's ensurepip would look for wheels in the system's
    # folder, so use the pip wheel that came with the interpreter where there is one.
    prefix=$(dirname "$(dirname "$python")")
    wheel=$(ls "$prefix"/share/python-wheels/pip-*.whl 2>/dev/null | head -n 1 || true)
    if [ -n "$wheel" ]; then
        "$venv/bin/python" "$wheel/pip" install --quiet --no-index "$wheel"
    else
        "$venv/bin/python" -m ensurepip --upgrade >/dev/null
    fi
fi

stamp="$venv/.requirements.sha256"
wanted=$(cat "$root/bench/requirements.txt" "$root/bench/peers.txt" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    "${pip[@]}" install --quiet -r "$root/bench/requirements.txt"
    status="$venv/peers-status.tsv"
    printf 'requirement\tfolder\tstatus\n' > "$status.new"
    rm -rf "$venv/peers"
    while read -r requirement folder; do
        case "$requirement" in ''|'#'*) continue ;; esac
        target=()
        [ -n "${folder:-}" ] && target=(--target "$venv/peers/$folder")
        if log=$("${pip[@]}" install --quiet "${target[@]}" "$requirement" 2>&1); then
            printf '%s\t%s\tinstalled\n' "$requirement" "${folder:-}" >> "$status.new"
        else
            echo "setup-bench-venv: $requirement does not install on $("$venv/bin/python" -V)" >&2
            reason=$(printf '%s\n' "$log" | grep -v '^WARNING' | tail -n 3 | tr '\t\n' '  ')
            printf '%s\t%s\tfailed: %s\n' "$requirement" "${folder:-}" "$reason" >> "$status.new"
        fi
    done < "$root/bench/peers.txt"
    mv "$status.new" "$status"
    echo "$wanted" > "$stamp"
fi

"${pip[@]}" install --quiet --no-build-isolation -C build-dir="$root/build/bench-wheel" "$root"
