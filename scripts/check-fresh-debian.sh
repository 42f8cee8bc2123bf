#!/usr/bin/env bash
# Runs the README's `make demo` and `make test` from a fresh clone inside a fresh Debian chroot.
#
#   scripts/check-fresh-debian.sh [OPTIONS] RELEASE [REVISION]
#
#   RELEASE         12 or bookworm, 13 or trixie (another codename debootstrap knows is taken as is)
#   REVISION        the commit to check (default HEAD); it is cloned, so uncommitted changes are unseen
#   --repo DIR      the repository to clone (default: the one this script lives in)
#   --make ARGS     run `make ARGS` instead of the two commands (repeatable): --make "fuzz FUZZ_SECONDS=10"
#   --refresh-base  debootstrap the release again instead of reusing the cached base
#   --keep          leave the chroot in place afterwards (its path is printed) instead of deleting it
#
# The machine in the chroot is what a new user has: Debian's minimal system (debootstrap's minbase)
# plus git and make, root, an empty home and the system's PATH. Everything else (compilers, CMake,
# CPython 3.14, the .venv) must come from the project's own provisioning. What the host needs to
# reach the network is copied in: its resolver, its pip configuration (files and PIP_* variables,
# with the local paths they name), its proxy and CA-bundle variables and its extra CA certificates
# (/usr/local/share/ca-certificates, which the chroot's ca-certificates package takes in when the
# project installs it).
#
# Needs root (debootstrap, chroot, mounts); installs debootstrap with apt-get if it is missing.
# The debootstrapped base is cached as a tarball in ${XDG_CACHE_HOME:-~/.cache}/korvane-fresh-debian
# (KORVANE_DEBIAN_CACHE moves it); every check unpacks a pristine copy of it. The mounts live in a
# private mount namespace, so they disappear with the check however it ends. JOBS, if set, is passed
# to make; DEBIAN_MIRROR and DEBIAN_SECURITY_MIRROR choose the mirrors (default deb.debian.org).
# The output is also written to build/fresh-debian-RELEASE.log of the repository this script is in.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
self="$here/scripts/$(basename "$0")"

# The part that runs in the private mount and PID namespaces: mounts the kernel file systems and
# the host's local pip sources into the chroot, then runs the two commands there.
if [ "${1:-}" = "--inside-namespace" ]; then
  root=$2; shift 2
  mounts=()
  unmount_all() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[$i]}" 2>/dev/null || true; done
  }
  trap unmount_all EXIT
  mount_at() {  # mount_at TARGET MOUNT-ARGS...
    local target=$1; shift
    mount "$@" "$target"
    mounts+=("$target")
  }
  mount_at "$root/proc" -t proc proc
  mount_at "$root/sys" -t sysfs -o ro,nosuid,nodev,noexec sysfs
  # A /dev of its own: a few device nodes bound from the host, a private devpts and shared memory.
  mount_at "$root/dev" -t tmpfs -o mode=755,nosuid tmpfs
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount_at "$root/dev/$node" --bind "/dev/$node"
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount_at "$root/dev/pts" -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts
  ln -s pts/ptmx "$root/dev/ptmx"
  mount_at "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  for dir in "$@"; do
    mkdir -p "$root$dir"
    mount_at "$root$dir" --bind "$dir"
    mount -o remount,bind,ro "$root$dir"
  done

  environment=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash)
  while IFS= read -r name; do
    environment+=("$name=${!name}")
  done < <(compgen -e | grep -E '^(PIP_[A-Z0-9_]+|(http|https|ftp|no|all)_proxy|(HTTP|HTTPS|FTP|NO|ALL)_PROXY|SSL_CERT_FILE|SSL_CERT_DIR|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE)$' || true)
  # A login's signal handling too: this script runs as a background job, whose SIGINT a shell
  # ignores, and an interpreter started with SIGINT ignored never raises KeyboardInterrupt.
  while IFS= read -r target; do
    echo "check-fresh-debian: make $target"
    start=$SECONDS
    chroot "$root" /usr/bin/env --default-signal -i "${environment[@]}" /bin/bash --login -c \
      "cd /root/korvane && make $target${JOBS:+ JOBS=$JOBS}"
    echo "check-fresh-debian: make $target passed in $((SECONDS - start)) s"
  done <<< "$KORVANE_CHECK_TARGETS"
  exit 0
fi

usage() { sed -n '4,11p' "$self" | sed 's/^# \{0,1\}//' >&2; exit 2; }

repo=$here refresh=0 keep=0 release="" revision=HEAD targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --repo) repo=$2; shift 2 ;;
    --make) targets+=("$2"); shift 2 ;;
    --refresh-base) refresh=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) usage ;;
    -*) echo "check-fresh-debian: unknown option $1" >&2; usage ;;
    *) if [ -z "$release" ]; then release=$1; else revision=$1; fi; shift ;;
  esac
done
[ -n "$release" ] || usage
[ ${#targets[@]} -gt 0 ] || targets=(demo test)
case $release in
  12) codename=bookworm ;;
  13) codename=trixie ;;
  *) codename=$release ;;
esac

[ "$(id -u)" -eq 0 ] || { echo "check-fresh-debian: needs root (debootstrap, chroot, mounts): sudo $0 $*" >&2; exit 1; }
if ! command -v debootstrap >/dev/null; then
  echo "check-fresh-debian: installing debootstrap" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    debootstrap debian-archive-keyring >/dev/null
fi
[ -f /usr/share/debootstrap/scripts/"$codename" ] || { echo "check-fresh-debian: debootstrap does not know '$codename'" >&2; exit 1; }

commit=$(git -C "$repo" rev-parse --verify "$revision^{commit}")
arch=$(dpkg --print-architecture)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# A fresh install's packages besides minbase: only what following the README takes.
include=git,make

cache=${KORVANE_DEBIAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane-fresh-debian}
recipe="$codename $arch minbase $include $mirror"
base="$cache/$codename-$arch-$(echo "$recipe" | sha256sum | cut -c1-12).tar"
mkdir -p "$cache" "$here/build"
log="$here/build/fresh-debian-$codename.log"
: > "$log"
say() { echo "check-fresh-debian: $*" | tee -a "$log" >&2; }

work=""
inner=""
cleanup() {
  local status=$?
  # unshare leaves SIGTERM to its child, which as the namespace's first process ignores it; killing
  # unshare outright kills that child (--kill-child), and with it everything in the namespace.
  if [ -n "$inner" ] && kill -0 "$inner" 2>/dev/null; then kill -KILL "$inner" 2>/dev/null || true; wait "$inner" 2>/dev/null || true; fi
  if [ -n "$work" ] && [ -d "$work" ]; then
    if [ $keep -eq 1 ]; then
      say "the chroot stays in $work/root"
    else
      # The mounts were private to the check's namespace; --one-file-system guards against any other.
      rm -rf --one-file-system "$work"
    fi
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

started=$SECONDS
if [ $refresh -eq 1 ] || [ ! -f "$base" ]; then
  say "debootstrapping Debian $codename ($arch, minbase + $include) from $mirror"
  work=$(mktemp -d "$cache/debootstrap.XXXXXX")
  debootstrap --variant=minbase --include="$include" --arch="$arch" "$codename" "$work/root" "$mirror" \
    > "$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
  # The package sources a fresh installation of the release has.
  security=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
  case $codename in
    bookworm|bullseye)
      printf 'deb %s %s main\ndeb %s %s-updates main\ndeb %s %s-security main\n' \
        "$mirror" "$codename" "$mirror" "$codename" "$security" "$codename" > "$work/root/etc/apt/sources.list" ;;
    *)
      : > "$work/root/etc/apt/sources.list"
      cat > "$work/root/etc/apt/sources.list.d/debian.sources" <<SOURCES
Types: deb
URIs: $mirror
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
      ;;
  esac
  chroot "$work/root" apt-get clean
  tar --numeric-owner -C "$work/root" -cf "$base.partial" .
  mv "$base.partial" "$base"
  rm -rf --one-file-system "$work"
  say "base cached in $base ($((SECONDS - started)) s)"
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/korvane-fresh-$codename.XXXXXX")
root="$work/root"
mkdir "$root"
tar --numeric-owner -C "$root" -xpf "$base"

# The host's resolver, pip configuration and extra CA certificates.
rm -f "$root/etc/resolv.conf"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
copy_in() {  # copy_in HOST-PATH [CHROOT-PATH]
  local to="$root${2:-$1}"
  [ -e "$1" ] || return 0
  mkdir -p "$(dirname "$to")"
  cp -rLT "$1" "$to"
}
copy_in /etc/pip.conf
copy_in /etc/xdg/pip
copy_in "$HOME/.config/pip" /root/.config/pip
copy_in "$HOME/.pip" /root/.pip
[ -z "${PIP_CONFIG_FILE:-}" ] || copy_in "$PIP_CONFIG_FILE"
copy_in /usr/local/share/ca-certificates

# Local paths that the pip configuration and the environment name (find-links folders, file://
# indexes, constraint files, certificate bundles) exist in the chroot too: files as copies, folders
# bound read-only. A PEP 503 index links its files relative to its `simple` folder, so the folder
# above is bound. The system bundle in /etc/ssl/certs is left to the chroot's ca-certificates.
config_values() {
  local file
  for file in /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf" \
              ${PIP_CONFIG_FILE:-}; do
    [ -f "$file" ] && sed -n 's/^[^#;[]*=\(.*\)$/\1/p; s/^[[:space:]]\{1,\}\([^#;].*\)$/\1/p' "$file"
  done
  compgen -e | grep -E '^(PIP_[A-Z0-9_]+|SSL_CERT_FILE|SSL_CERT_DIR|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE)$' |
    while IFS= read -r name; do echo "${!name}"; done
  return 0
}
bound=()
while IFS= read -r word; do
  path=${word#file://}
  case $path in /etc/ssl/certs|/etc/ssl/certs/*) continue ;; /*) ;; *) continue ;; esac
  path=${path%/}
  if [ -f "$path" ]; then
    copy_in "$path"
  elif [ -d "$path" ]; then
    [ "$(basename "$path")" = simple ] && path=$(dirname "$path")
    [[ " ${bound[*]} " == *" $path "* ]] || bound+=("$path")
  fi
done < <(config_values | tr -s ' \t' '\n\n')

# A fresh clone of the revision, as a new user makes it.
git clone --quiet --no-checkout --no-hardlinks "$repo" "$root/root/korvane"
git -C "$root/root/korvane" cat-file -e "$commit^{commit}" 2>/dev/null ||
  git -C "$root/root/korvane" fetch --quiet "$repo" "$commit"
git -C "$root/root/korvane" checkout --quiet --detach "$commit"

say "Debian $codename, $(cat "$root/etc/debian_version"); checking $(git -C "$repo" log -1 --format='%h %s' "$commit")"
[ ${#bound[@]} -eq 0 ] || say "bound read-only for pip: ${bound[*]}"
mkfifo "$work/output"
tee -a "$log" < "$work/output" &
tee=$!
KORVANE_CHECK_TARGETS=$(printf '%s\n' "${targets[@]}") \
  unshare --mount --pid --fork --propagation private --kill-child "$self" --inside-namespace "$root" "${bound[@]}" \
  > "$work/output" 2>&1 &
inner=$!
status=0
wait "$inner" || status=$?
inner=""
wait "$tee"
if [ $status -eq 0 ]; then
  # What ctest and pytest counted, and how long each command took.
  grep -E '^check-fresh-debian: make .* passed in|tests passed, .* tests failed out of|^[0-9]+ passed' "$log" >&2 || true
  say "Debian $codename: $(printf '[make %s] ' "${targets[@]}")passed ($((SECONDS - started)) s in all; log: $log)"
else
  say "Debian $codename: FAILED (status $status; log: $log)"
fi
exit $status
