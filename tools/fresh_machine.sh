#!/usr/bin/env bash
# fresh_machine.sh: the quick start on a machine where nothing is installed
# yet, exactly as a new user meets it. As root, on minbase Debian 12 roots
# made with mmdebstrap (from Debian's archive; the root's tarball is cached
# in $FWREPORT_FRESH_CACHE, default /var/cache/fwreport-fresh):
#
#   1. as root, in a copy of the checkout without .git: ./run prints the
#      full report and exits 0, then ./test passes;
#   2. on a second fresh root, as a new ordinary user, in a clone: ./run
#      prints one apt-get line and stops; root runs that line; the user's
#      ./run and ./test then pass.
#
# Packages are downloaded into a cache shared by the runs (a download cache
# only: each root starts with nothing installed). Says how long each step
# took. Not root, or no route to Debian's archive: says why and skips
# (exit 0). Every mount and directory it makes is gone however it ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/packages.sh"

MIRROR=${FWREPORT_FRESH_MIRROR:-http://deb.debian.org/debian}
SECURITY=${FWREPORT_FRESH_SECURITY:-http://deb.debian.org/debian-security}
cache=${FWREPORT_FRESH_CACHE:-/var/cache/fwreport-fresh}
tarball="$cache/bookworm-minbase.tar"
# A fresh root's environment: no PATH or locale of this machine's user.
CLEAN_ENV=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb)
USER_ID=4242

say() { echo "fresh-machine: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  say "skipped: making and entering a Debian root needs root (run it as root)"
  exit 0
fi
if ! timeout 15 /usr/bin/python3 -c 'import sys, urllib.request
urllib.request.urlopen(sys.argv[1] + "/dists/bookworm/Release", timeout=10).read(64)' \
    "$MIRROR" 2>/dev/null; then
  say "skipped: Debian's archive ($MIRROR) cannot be reached from here"
  exit 0
fi

stage_start=$SECONDS
step_start=$SECONDS
timed() { # timed WHAT: prints how long the step since the last call took
  say "$1: $((SECONDS - step_start)) s"
  step_start=$SECONDS
}

ensure_packages mmdebstrap
mkdir -p "$cache/archives/partial"
if [ ! -s "$tarball" ]; then
  say "making a minbase Debian 12 root (cached in $tarball for later runs)"
  log=$(mktemp "$cache/.mmdebstrap.XXXXXX")
  # mmdebstrap takes the output's format from its name's ending.
  partial="$cache/.partial.tar"
  if ! mmdebstrap --variant=minbase --mode=root bookworm "$partial" \
      "deb $MIRROR bookworm main" "deb $MIRROR bookworm-updates main" \
      "deb $SECURITY bookworm-security main" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -f "$log" "$partial"
    fail "mmdebstrap could not make the root (its last lines are above)"
  fi
  rm -f "$log"
  mv "$partial" "$tarball"
  timed "made the root's tarball"
fi

work=$(mktemp -d /var/tmp/fwreport-fresh.XXXXXX)
roots=()
# Ends whatever still runs inside a root, then unmounts it.
release_root() {
  local root=$1 pid
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "${pid#/proc/}" 2>/dev/null
  done
  local m
  for m in var/cache/apt/archives sys dev proc; do
    mountpoint -q "$root/$m" && { umount -R "$root/$m" 2>/dev/null || umount -R -l "$root/$m"; }
  done
  return 0
}
cleanup() {
  local root
  for root in "${roots[@]}"; do release_root "$root"; done
  # Nothing of the roots may be mounted before their files go.
  if grep -q " $work/" /proc/self/mounts; then
    say "leaving $work: something is still mounted there"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

new_root() { # new_root NAME: a fresh root from the tarball, mounted for use, in $root
  root="$work/$1"
  mkdir "$root"
  roots+=("$root")
  tar -C "$root" -xf "$tarball"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

# The checkout's files as the user has them: tracked and new, not ignored.
copy_sources() { # copy_sources DIR
  mkdir -p "$1"
  if [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
    git -C "$top" ls-files -z --cached --others --exclude-standard |
      tar -C "$top" --null -T - -cf - | tar -C "$1" -xf -
  else
    tar -C "$top" --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
  fi
}

in_root() { # in_root ROOT USERSPEC DIR COMMAND...: runs COMMAND there, as that user
  local root=$1 spec=$2 dir=$3 home=/root
  shift 3
  [ "$spec" = 0:0 ] || home=/home/fresh
  # shellcheck disable=SC2016 # expanded by the inner shell
  chroot --userspec="$spec" "$root" "${CLEAN_ENV[@]}" HOME="$home" \
    /bin/bash -c 'cd "$1" && shift && exec "$@"' bash "$dir" "$@"
}

expect_report() { # expect_report OUT: the full report of a successful run
  local line
  for line in "Hello, world!" "Running on UEFI 2.7" "Load options: \\fwreport.efi" \
      "Exit status: 0x0 (EFI_SUCCESS)"; do
    grep -qxF "$line" "$1" || { cat "$1" >&2; fail "the report has no line '$line'"; }
  done
  if ! grep -q "^Boot device: " "$1" || ! grep -q "^File path: " "$1"; then
    cat "$1" >&2
    fail "the report has no boot device or file path"
  fi
}

fetched() { # fetched CHECKOUT: ./test fetched Debian 13's firmware there (else it skips its rows)
  [ -f "$1/build/firmware/debian13/SOURCE" ] || {
    grep -m1 "fetch_firmware.sh" "$out" >&2 || true
    fail "./test did not fetch Debian 13's firmware on a fresh machine"
  }
}

# 1. Root, a copy without .git.
new_root as-root
copy_sources "$root/src/fwreport"
timed "root 1: unpacked, sources copied without .git"
out="$work/out" err="$work/err"
in_root "$root" 0:0 /src/fwreport ./run >"$out" 2>"$err" ||
  { cat "$out" "$err" >&2; fail "root's first ./run exited $?"; }
expect_report "$out"
timed "root 1: ./run as root, packages installed on the way"
in_root "$root" 0:0 /src/fwreport ./test >"$out" 2>&1 ||
  { tail -n 60 "$out" >&2; fail "root's ./test failed"; }
fetched "$root/src/fwreport"
timed "root 1: ./test as root"
release_root "$root"

# 2. An ordinary user, a clone, a second fresh root.
new_root as-user
in_root "$root" 0:0 / useradd -m -u "$USER_ID" -U fresh
git clone -q "$top" "$root/home/fresh/fwreport" 2>/dev/null || copy_sources "$root/home/fresh/fwreport"
chown -R "$USER_ID:$USER_ID" "$root/home/fresh/fwreport"
timed "root 2: unpacked, a user and a clone"
code=0
in_root "$root" "$USER_ID:$USER_ID" /home/fresh/fwreport ./run >"$out" 2>"$err" || code=$?
mapfile -t lines < <(grep -E '^  apt-get update && apt-get install ' "$err" || true)
if [ "$code" -ne "$PACKAGES_EXIT" ] || [ ${#lines[@]} -ne 1 ]; then
  cat "$out" "$err" >&2
  fail "the user's first ./run exited $code with ${#lines[@]} apt-get lines"
fi
timed "root 2: the user's ./run printed the apt-get line"
in_root "$root" 0:0 / sh -c "${lines[0]}" >"$out" 2>&1 ||
  { tail -n 30 "$out" >&2; fail "root could not run the printed line: ${lines[0]}"; }
timed "root 2: root ran it"
in_root "$root" "$USER_ID:$USER_ID" /home/fresh/fwreport ./run >"$out" 2>"$err" ||
  { cat "$out" "$err" >&2; fail "the user's ./run after the install failed"; }
expect_report "$out"
timed "root 2: the user's ./run"
in_root "$root" "$USER_ID:$USER_ID" /home/fresh/fwreport ./test >"$out" 2>&1 ||
  { tail -n 60 "$out" >&2; fail "the user's ./test failed"; }
fetched "$root/home/fresh/fwreport"
timed "root 2: the user's ./test"
say "passed in $((SECONDS - stage_start)) s"
