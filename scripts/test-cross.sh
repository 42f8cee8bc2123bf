#!/usr/bin/env bash
# Builds the format core's GoogleTest suite and the fuzz replay drivers for another processor with
# Debian's cross compiler, and runs them on that processor's instruction set through qemu's user
# mode emulation: the code paths that x86-64 never takes (no SSE2, char unsigned, and on s390x the
# other byte order) run on a real instruction set, on this machine.
#
#   scripts/test-cross.sh [--portable] [ARCH]
#
#   ARCH        aarch64 (default) or s390x (big-endian); the toolchain file is
#               cmake/toolchains/ARCH-linux-gnu.cmake, the build folder build/ARCH
#   --portable  with KORVANE_PORTABLE (every SIMD path off), in build/ARCH-portable
#
# Installs what it needs through scripts/install-debian-packages.sh: g++-ARCH-linux-gnu (which
# brings the target's C and C++ libraries under /usr/ARCH-linux-gnu), qemu-user (on Debian 12 the
# dynamically linked emulators, on Debian 13 the static ones; /usr/bin/qemu-ARCH on both) and
# googletest (GoogleTest's sources, built for the target with the suite). Nothing is registered
# with binfmt_misc: ctest starts each test program through the emulator itself. JOBS bounds the
# compile and test jobs (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

portable=OFF
arch=aarch64
for arg in "$@"; do
  case "$arg" in
    --portable) portable=ON ;;
    aarch64|s390x) arch=$arg ;;
    *) echo "usage: $0 [--portable] [aarch64|s390x]" >&2; exit 2 ;;
  esac
done
triple=$arch-linux-gnu
build=$root/build/$arch
[ "$portable" = ON ] && build=$build-portable
jobs=${JOBS:-$(nproc)}

"$root/scripts/install-debian-packages.sh" "g++-$triple" qemu-user googletest

start=$SECONDS
cmake -S "$root" -B "$build" --toolchain "$root/cmake/toolchains/$triple.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_DEVELOPMENT=ON -DKORVANE_BUILD_PYTHON=OFF \
  -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_FUZZERS=ON -DKORVANE_PORTABLE=$portable >/dev/null
cmake --build "$build" -j "$jobs"
built=$SECONDS
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
label=$arch
[ "$portable" = ON ] && label="$arch, portable"
echo "test-cross: $label: built in $((built - start)) s, tests run under qemu in $((SECONDS - built)) s"
