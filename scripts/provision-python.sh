#!/usr/bin/env bash
# Prints the path of a CPython interpreter that has its development headers, providing one if the
# machine has none.
#
#   scripts/provision-python.sh [VERSION] [--debug]
#
#   VERSION   3.14  (the default) Debian 12 and 13 ship none: Debian unstable's binary packages
#                   (python3.14, -dev, -venv and the -dbg debug build) are unpacked into a private
#                   prefix and the interpreters patched to load the prefix's own libc
#             3.15  the same, from unstable's python3.15 packages
#             3.13  on Debian 13, its own /usr/bin/python3.13, with python3.13-dev and -venv
#                   installed through apt if they are missing; elsewhere Debian 13's packages,
#                   unpacked into a private prefix like unstable's
#             3.13t the free-threaded build (no GIL), compiled once from the upstream tarball of
#                   Debian 13's python3.13 source package; the first call takes minutes
#   --debug   the debug interpreter (python3.Xd, which counts references) instead of the release
#             one, provisioning the private prefix even when a python3.X is on PATH (Debian 13's
#             python3.13d comes from apt); not for 3.13t
#
# Private prefixes are cached per user outside any clone, in ${XDG_CACHE_HOME:-~/.cache}/korvane/
# cpython-VERSION; KORVANE_PYTHON_PREFIX moves the 3.14 one. KORVANE_PYTHON names an interpreter to
# prefer when it is the version asked for. Apart from Debian packages of the machine's own suite
# (the compilers and libraries 3.13t builds with, python3.13-dev on Debian 13), nothing is installed
# system-wide, and the system's apt state is not touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
version=3.14
want_debug=0
for arg in "$@"; do
  case $arg in
    3.13 | 3.13t | 3.14 | 3.15) version=$arg ;;
    --debug) want_debug=1 ;;
    *) usage ;;
  esac
done
number=${version%t}            # 3.13 for 3.13t
free_threaded=0
[ "$version" != "$number" ] && free_threaded=1
if [ $free_threaded -eq 1 ] && [ $want_debug -eq 1 ]; then
  echo "provision-python: no debug build of $version is provided" >&2; exit 2
fi

# The interpreter runs, is the version asked for (free-threaded or not, as asked), has its Python.h
# and a pyconfig.h that agrees on the GIL, and loads the modules that pip, venv and the tests need
# (in a private prefix these load the prefix's own libraries through the rpath).
check_interpreter() {  # $1: interpreter; prints what went wrong, if anything
  "$1" - "$number" "$free_threaded" <<'PY' 2>&1
import sys, sysconfig, os
want, free = sys.argv[1], sys.argv[2] == "1"
assert "%d.%d" % sys.version_info[:2] == want, sys.version
include = sysconfig.get_paths()["include"]
assert os.path.exists(os.path.join(include, "Python.h")), "no Python.h"
with open(os.path.join(include, "pyconfig.h")) as header:
    declared = "#define Py_GIL_DISABLED 1" in header.read()
assert declared == free and bool(sysconfig.get_config_var("Py_GIL_DISABLED")) == free, "GIL build"
if free:
    assert not sys._is_gil_enabled(), "the GIL is enabled"
import ctypes, ensurepip, hashlib, ssl, zlib
PY
}
has_headers() { (check_interpreter "$1") >/dev/null 2>&1; }

if [ $want_debug -eq 0 ] && [ -n "${KORVANE_PYTHON:-}" ] && has_headers "$KORVANE_PYTHON"; then
  echo "$KORVANE_PYTHON"; exit 0
fi

codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}" || true)
if [ "$version" = 3.13 ] && [ "$codename" = trixie ]; then
  # Debian 13's own interpreter, made complete with its Debian packages.
  python=/usr/bin/python3.13
  [ $want_debug -eq 1 ] && python=/usr/bin/python3.13d
  if ! has_headers "$python"; then
    packages=(python3.13-dev python3.13-venv)
    [ $want_debug -eq 1 ] && packages+=(python3.13-dbg)
    "$root/scripts/install-debian-packages.sh" "${packages[@]}"
  fi
  if ! failure=$(check_interpreter "$python"); then
    echo "$failure" | tail -n 5 >&2
    echo "provision-python: Debian's $python does not pass the check" >&2
    exit 1
  fi
  echo "$python"; exit 0
fi

if [ $want_debug -eq 0 ]; then
  candidate=$(command -v "python$version" || true)
  if [ -n "$candidate" ] && has_headers "$candidate"; then echo "$candidate"; exit 0; fi
fi

cache=${XDG_CACHE_HOME:-$HOME/.cache}/korvane
prefix=$cache/cpython-$version
[ "$version" = 3.14 ] && prefix=${KORVANE_PYTHON_PREFIX:-$prefix}
triplet=$(gcc -print-multiarch 2>/dev/null || true)
[ -n "$triplet" ] || triplet="$(uname -m)-linux-gnu"
if [ $free_threaded -eq 1 ]; then
  release="$prefix/bin/python$version"
  debug=""
else
  release="$prefix/usr/bin/python$version"
  debug="$prefix/usr/bin/python${version}d"
fi
result=$release
[ $want_debug -eq 1 ] && result=$debug

# Debian's debug headers are symlinks into the release folder; with those, a compiler may resolve
# Python.h's "pyconfig.h" next to the link's target and build against the release configuration
# (no reference-count debugging). Real copies keep the debug folder self-contained.
own_debug_headers() {
  local dir="$prefix/usr/include/python${version}d"
  if [ $free_threaded -eq 0 ] && [ -L "$dir/Python.h" ]; then
    cp -rL "$dir" "$dir.copy" && rm -rf "$dir" && mv "$dir.copy" "$dir"
  fi
}

# A prefix is reused whichever version of this script made it, as long as its interpreter works;
# one that is unfinished (no .complete) or does not run is made again.
reuse() {
  if [ -f "$prefix/.complete" ] && has_headers "$result"; then own_debug_headers; echo "$result"; exit 0; fi
}
reuse

command -v apt-get >/dev/null || { echo "provision-python: no python$version and no apt-get to fetch one" >&2; exit 1; }
if [ $free_threaded -eq 1 ]; then
  # What the build needs, with the libraries behind ssl, hashlib, ctypes, zlib (which pip needs)
  # and the other optional modules the tests and tools may load.
  "$root/scripts/install-debian-packages.sh" gcc make pkg-config libssl-dev zlib1g-dev libffi-dev \
    libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev libgdbm-dev
else
  command -v patchelf >/dev/null || { echo "provision-python: patchelf is missing (scripts/install-debian-packages.sh installs it)" >&2; exit 1; }
fi

# One provisioning at a time per prefix (make -j runs the release and the debug set-ups side by
# side); whoever waited finds the prefix made.
if command -v flock >/dev/null; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  reuse
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-python.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/lists/partial" "$work/debs/partial" "$work/cache"
: > "$work/status"

# A private apt configuration for one Debian suite, on the mirror that the system's own Debian
# entry uses: its own sources, package lists, cache and an empty status, so that apt downloads the
# whole closure of what is asked for. Unstable's Release file may be past its validity date.
if [ "$version" = 3.13 ] || [ $free_threaded -eq 1 ]; then suite=trixie; else suite=sid; fi
types=deb
[ $free_threaded -eq 1 ] && types=deb-src
mirror=$(grep -rhoE '^(URIs:[[:space:]]*|deb[[:space:]]+)(\[[^]]*\][[:space:]]*)?https?://[^[:space:]]+/debian/?' \
           /etc/apt/sources.list /etc/apt/sources.list.d 2>/dev/null | grep -oE 'https?://[^[:space:]]+' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
cat > "$work/sources/$suite.sources" <<SRC
Types: $types
URIs: $mirror
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
      -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "Dir::Cache::archives=$work/debs"
      -o "Dir::State::status=$work/status" -o Dir::Etc::Preferences=/dev/null
      -o Dir::Etc::PreferencesParts=/dev/null -o Acquire::Check-Valid-Until=false
      -o APT::Install-Recommends=false -o Debug::NoLocking=true -o APT::Sandbox::User=root -qq)
apt-get "${opts[@]}" update >&2

if [ $free_threaded -eq 1 ]; then
  # Only the upstream tarball is used: Debian's patches fit its own build, not this one.
  mkdir -p "$work/src" "$work/build"
  (cd "$work/src" && apt-get "${opts[@]}" source --download-only "python$number" >&2)
  tarball=$(ls "$work/src"/python"$number"_*.orig.tar.* | head -n 1)
  tar -xf "$tarball" -C "$work/build"
  source_dir=$(ls -d "$work/build"/Python-*/ | head -n 1)
  log="$cache/cpython-$version.build.log"
  echo "provision-python: building free-threaded CPython $(basename "$source_dir") into $prefix (several minutes; log in $log)" >&2
  rm -rf "$prefix"
  if ! (cd "$source_dir" && ./configure --disable-gil --prefix="$prefix" && make -j"$(nproc)" && make install) >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "provision-python: the build of free-threaded CPython failed (log in $log)" >&2
    exit 1
  fi
else
  echo "provision-python: unpacking Debian $suite's CPython $version into $prefix" >&2
  apt-get "${opts[@]}" install -y --download-only "python$version-dev" "python$version-venv" "python$version-dbg" >&2

  rm -rf "$prefix"
  mkdir -p "$prefix"
  for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$prefix"; done

  libdir="$prefix/usr/lib/$triplet"
  loader=$(ls "$libdir"/ld-linux*.so.* 2>/dev/null | head -n 1)
  [ -n "$loader" ] || { echo "provision-python: no dynamic loader in the unpacked packages" >&2; exit 1; }
  # The interpreters are non-PIE executables, which patchelf can only grow by moving their first
  # sections. Asked for the interpreter and the rpath in one call, patchelf 0.18 (Debian 13) lays
  # them out in LOAD segments that overlap, and the kernel refuses to map the result (it dies
  # before its loader runs). Setting the rpath first and the interpreter in a second call gives a
  # valid layout with 0.14 (Debian 12) and 0.18 (tried with prefixes up to 4,000 characters long);
  # the check below proves it for this machine.
  for exe in "$release" "$debug"; do
    patchelf --force-rpath --set-rpath "$libdir" "$exe"
    patchelf --set-interpreter "$loader" "$exe"
  done
  # Debian's pyconfig.h is a wrapper that includes a multiarch path outside the prefix.
  for abi in "python$version" "python${version}d"; do
    cp "$prefix/usr/include/$triplet/$abi/pyconfig.h" "$prefix/usr/include/$abi/pyconfig.h"
  done
  own_debug_headers
fi

for exe in "$release" $debug; do
  if ! failure=$(check_interpreter "$exe"); then
    echo "$failure" | tail -n 5 >&2
    if [ $free_threaded -eq 1 ]; then
      echo "provision-python: the interpreter built at $exe does not pass the check (build log in $log)" >&2
    else
      echo "provision-python: the unpacked interpreter $exe does not run (patched by $(patchelf --version))" >&2
    fi
    exit 1
  fi
done
touch "$prefix/.complete"
echo "$result"
