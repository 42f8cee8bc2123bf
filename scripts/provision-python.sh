#!/usr/bin/env bash
# Prints the path of a CPython 3.14 interpreter that has its development headers, providing one if
# the machine has none.
#
# Debian 12 and 13 ship no CPython 3.14, so when no usable python3.14 is on PATH this unpacks Debian
# unstable's binary packages (python3.14, -dev, -venv and the -dbg debug build) into a private
# prefix, cached per user outside any clone, and patches the interpreters to load the prefix's own
# libc. Nothing is installed system-wide and the system's apt state is not touched.
#
#   scripts/provision-python.sh          path of the release interpreter
#   scripts/provision-python.sh --debug  path of the debug interpreter (python3.14d), provisioning
#                                         the private prefix even when python3.14 is on PATH
#
# KORVANE_PYTHON_PREFIX overrides the cache location.
set -euo pipefail

want_debug=0
[ "${1:-}" = "--debug" ] && want_debug=1

# The interpreter runs, is 3.14, has its Python.h, and loads the extension modules that pip and
# the tests need (in a private prefix these load the prefix's own libraries through the rpath).
check_interpreter() {  # $1: interpreter; prints what went wrong, if anything
  "$1" - <<'PY' 2>&1
import sys, sysconfig, os
assert sys.version_info[:2] == (3, 14), sys.version
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")), "no Python.h"
import ctypes, hashlib, ssl, zlib
PY
}
has_headers() { (check_interpreter "$1") >/dev/null 2>&1; }

if [ $want_debug -eq 0 ]; then
  for candidate in "${KORVANE_PYTHON:-}" "$(command -v python3.14 || true)"; do
    if [ -n "$candidate" ] && has_headers "$candidate"; then echo "$candidate"; exit 0; fi
  done
fi

cache=${XDG_CACHE_HOME:-$HOME/.cache}/korvane
prefix=${KORVANE_PYTHON_PREFIX:-$cache/cpython-3.14}
triplet=$(gcc -print-multiarch 2>/dev/null || true)
[ -n "$triplet" ] || triplet="$(uname -m)-linux-gnu"
release="$prefix/usr/bin/python3.14"
debug="$prefix/usr/bin/python3.14d"
result=$release
[ $want_debug -eq 1 ] && result=$debug

# Debian's debug headers are symlinks into the release folder; with those, a compiler may resolve
# Python.h's "pyconfig.h" next to the link's target and build against the release configuration
# (no reference-count debugging). Real copies keep the debug folder self-contained.
own_debug_headers() {
  local dir="$prefix/usr/include/python3.14d"
  if [ -L "$dir/Python.h" ]; then
    cp -rL "$dir" "$dir.copy" && rm -rf "$dir" && mv "$dir.copy" "$dir"
  fi
}

# A prefix is reused whichever version of this script made it, as long as its interpreter works;
# one that is unfinished (no .complete) or does not run is made again.
reuse() {
  if [ -f "$prefix/.complete" ] && has_headers "$result"; then own_debug_headers; echo "$result"; exit 0; fi
}
reuse

command -v patchelf >/dev/null || { echo "provision-python: patchelf is missing (scripts/install-debian-packages.sh installs it)" >&2; exit 1; }
command -v apt-get >/dev/null || { echo "provision-python: no python3.14 and no apt-get to fetch one" >&2; exit 1; }

# One provisioning at a time per prefix (make -j runs the release and the debug set-ups side by
# side); whoever waited finds the prefix made.
if command -v flock >/dev/null; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  reuse
fi

echo "provision-python: unpacking Debian unstable's CPython 3.14 into $prefix" >&2
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-python.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/lists/partial" "$work/debs/partial" "$work/cache"
: > "$work/status"

# The same mirror that the system's own Debian entry uses.
mirror=$(grep -rhoE '^(URIs:[[:space:]]*|deb[[:space:]]+)(\[[^]]*\][[:space:]]*)?https?://[^[:space:]]+/debian/?' \
           /etc/apt/sources.list /etc/apt/sources.list.d 2>/dev/null | grep -oE 'https?://[^[:space:]]+' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
cat > "$work/sources/unstable.sources" <<SRC
Types: deb
URIs: $mirror
Suites: sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC

opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
      -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "Dir::Cache::archives=$work/debs"
      -o "Dir::State::status=$work/status" -o Dir::Etc::Preferences=/dev/null
      -o Dir::Etc::PreferencesParts=/dev/null -o Acquire::Check-Valid-Until=false
      -o APT::Install-Recommends=false -o Debug::NoLocking=true -o APT::Sandbox::User=root -qq)
apt-get "${opts[@]}" update >&2
apt-get "${opts[@]}" install -y --download-only python3.14-dev python3.14-venv python3.14-dbg >&2

rm -rf "$prefix"
mkdir -p "$prefix"
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$prefix"; done

libdir="$prefix/usr/lib/$triplet"
loader=$(ls "$libdir"/ld-linux*.so.* 2>/dev/null | head -n 1)
[ -n "$loader" ] || { echo "provision-python: no dynamic loader in the unpacked packages" >&2; exit 1; }
# The interpreters are non-PIE executables, which patchelf can only grow by moving their first
# sections. Asked for the interpreter and the rpath in one call, patchelf 0.18 (Debian 13) lays them
# out in LOAD segments that overlap, and the kernel refuses to map the result (it dies before its
# loader runs). Setting the rpath first and the interpreter in a second call gives a valid layout
# with 0.14 (Debian 12) and 0.18 (tried with prefixes up to 4,000 characters long); the check
# below proves it for this machine.
for exe in "$prefix/usr/bin/python3.14" "$prefix/usr/bin/python3.14d"; do
  patchelf --force-rpath --set-rpath "$libdir" "$exe"
  patchelf --set-interpreter "$loader" "$exe"
done
# Debian's pyconfig.h is a wrapper that includes a multiarch path outside the prefix.
for abi in python3.14 python3.14d; do
  cp "$prefix/usr/include/$triplet/$abi/pyconfig.h" "$prefix/usr/include/$abi/pyconfig.h"
done

own_debug_headers
for exe in "$release" "$debug"; do
  if ! failure=$(check_interpreter "$exe"); then
    echo "$failure" | tail -n 5 >&2
    echo "provision-python: the unpacked interpreter $exe does not run (patched by $(patchelf --version))" >&2
    exit 1
  fi
done
touch "$prefix/.complete"
echo "$result"
