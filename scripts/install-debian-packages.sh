#!/usr/bin/env bash
# Installs, idempotently and without questions, the Debian packages that building and testing
# korvane need. Packages already present are left alone; nothing is installed from outside Debian's
# own suites. Pass extra package names as arguments (interop-deps adds the BitTorrent tools of the
# interoperability tests); --clang adds the clang of scripts/clang-version with its sanitizer and
# libFuzzer runtimes and its symbolizer, which the fuzz and sanitize targets need.
set -euo pipefail

if [ "${1:-}" = "--clang" ]; then
  shift
  version=$(cat "$(dirname "$0")/clang-version")
  exec "$0" "clang-$version" "libclang-rt-$version-dev" "llvm-$version" "$@"
fi

packages=(cmake make g++ libgtest-dev libbenchmark-dev patchelf ca-certificates xz-utils "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-debian-packages: need root or sudo for: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "install-debian-packages: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
