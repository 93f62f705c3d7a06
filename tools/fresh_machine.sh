#!/usr/bin/env bash
# fresh_machine.sh: the quick start on a machine where nothing is installed
# yet, exactly as a new user meets it, on Debian 12 and on Debian 13. As
# root, on minbase roots made with mmdebstrap (from Debian's archive; each
# root's tarball is cached in $FWREPORT_FRESH_CACHE, default
# /var/cache/fwreport-fresh), two rounds, each on a fresh root:
#
#   root: as root, in a copy of the checkout without .git: ./run prints the
#      full report and exits 0, then ./test passes;
#   user: as a new ordinary user, in a clone: ./run prints one apt-get line
#      and stops; root runs that line; the user's ./run and ./test then pass.
#
# FWREPORT_FRESH_PLAN names the rounds, RELEASE:ROUND words. The default,
# "bookworm:root trixie:user", keeps CI within its time on two cores: each
# release once, the archive copy on one and the ordinary user on the other
# (most new users have Debian 13). Every round on both:
# FWREPORT_FRESH_PLAN="bookworm:root bookworm:user trixie:root trixie:user".
# Packages are downloaded into a cache per release shared by its runs (a
# download cache only: each root starts with nothing installed). Says how
# long each step took. Not root, or no route to Debian's archive: says why
# and skips (exit 0). Every mount and directory it makes is gone however it
# ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/packages.sh"

MIRROR=${FWREPORT_FRESH_MIRROR:-http://deb.debian.org/debian}
SECURITY=${FWREPORT_FRESH_SECURITY:-http://deb.debian.org/debian-security}
cache=${FWREPORT_FRESH_CACHE:-/var/cache/fwreport-fresh}
read -r -a plan <<<"${FWREPORT_FRESH_PLAN:-bookworm:root trixie:user}"
for round in "${plan[@]}"; do
  case $round in
    *:root|*:user) ;;
    *) echo "fresh-machine: FWREPORT_FRESH_PLAN: $round is not RELEASE:root or RELEASE:user" >&2
       exit 2 ;;
  esac
done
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
urllib.request.urlopen(sys.argv[1] + "/dists/" + sys.argv[2] + "/Release", timeout=10).read(64)' \
    "$MIRROR" "${plan[0]%%:*}" 2>/dev/null; then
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
make_tarball() { # make_tarball RELEASE: its minbase root's tarball, made once, in $tarball
  tarball="$cache/$1-minbase.tar"
  mkdir -p "$cache/archives-$1/partial"
  [ -s "$tarball" ] && return 0
  say "making a minbase $1 root (cached in $tarball for later runs)"
  local log partial="$cache/.partial-$1.tar"  # mmdebstrap takes the format from the name
  log=$(mktemp "$cache/.mmdebstrap.XXXXXX")
  if ! mmdebstrap --variant=minbase --mode=root "$1" "$partial" \
      "deb $MIRROR $1 main" "deb $MIRROR $1-updates main" \
      "deb $SECURITY $1-security main" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -f "$log" "$partial"
    fail "mmdebstrap could not make the $1 root (its last lines are above)"
  fi
  rm -f "$log"
  mv "$partial" "$tarball"
  timed "made the $1 root's tarball"
}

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

new_root() { # new_root RELEASE NAME: a fresh root of RELEASE, mounted for use, in $root
  make_tarball "$1"
  root="$work/$1-$2"
  mkdir "$root"
  roots+=("$root")
  tar -C "$root" -xf "$tarball"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  mount --bind "$cache/archives-$1" "$root/var/cache/apt/archives"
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

fetched() { # fetched CHECKOUT: ./test fetched the other release's firmware there (else it skips its rows)
  local f
  for f in "$1"/build/firmware/*/SOURCE; do [ -f "$f" ] && return 0; done
  grep -m1 "fetch_firmware.sh" "$out" >&2 || true
  fail "./test did not fetch the other Debian release's firmware on a fresh machine"
}

as_root() { # as_root RELEASE: root, a copy without .git
  local release=$1
  new_root "$release" as-root
  copy_sources "$root/src/fwreport"
  timed "$release root: unpacked, sources copied without .git"
  in_root "$root" 0:0 /src/fwreport ./run >"$out" 2>"$err" ||
    { cat "$out" "$err" >&2; fail "$release: root's first ./run exited $?"; }
  expect_report "$out"
  timed "$release root: ./run as root, packages installed on the way"
  in_root "$root" 0:0 /src/fwreport ./test >"$out" 2>&1 ||
    { tail -n 60 "$out" >&2; fail "$release: root's ./test failed"; }
  fetched "$root/src/fwreport"
  timed "$release root: ./test as root"
  release_root "$root"
}

as_user() { # as_user RELEASE: an ordinary user, a clone, its own fresh root
  local release=$1 code=0 lines
  new_root "$release" as-user
  in_root "$root" 0:0 / useradd -m -u "$USER_ID" -U fresh
  git clone -q "$top" "$root/home/fresh/fwreport" 2>/dev/null || copy_sources "$root/home/fresh/fwreport"
  chown -R "$USER_ID:$USER_ID" "$root/home/fresh/fwreport"
  timed "$release user: unpacked, a user and a clone"
  in_root "$root" "$USER_ID:$USER_ID" /home/fresh/fwreport ./run >"$out" 2>"$err" || code=$?
  mapfile -t lines < <(grep -E '^  apt-get update && apt-get install ' "$err" || true)
  if [ "$code" -ne "$EXIT_BUILD" ] || [ ${#lines[@]} -ne 1 ]; then
    cat "$out" "$err" >&2
    fail "$release: the user's first ./run exited $code with ${#lines[@]} apt-get lines"
  fi
  timed "$release user: ./run printed the apt-get line"
  in_root "$root" 0:0 / sh -c "${lines[0]}" >"$out" 2>&1 ||
    { tail -n 30 "$out" >&2; fail "$release: root could not run the printed line: ${lines[0]}"; }
  timed "$release user: root ran it"
  in_root "$root" "$USER_ID:$USER_ID" /home/fresh/fwreport ./run >"$out" 2>"$err" ||
    { cat "$out" "$err" >&2; fail "$release: the user's ./run after the install failed"; }
  expect_report "$out"
  timed "$release user: the user's ./run"
  in_root "$root" "$USER_ID:$USER_ID" /home/fresh/fwreport ./test >"$out" 2>&1 ||
    { tail -n 60 "$out" >&2; fail "$release: the user's ./test failed"; }
  fetched "$root/home/fresh/fwreport"
  timed "$release user: the user's ./test"
  release_root "$root"
}

out="$work/out" err="$work/err"
for round in "${plan[@]}"; do
  "as_${round#*:}" "${round%%:*}"
done
say "passed in $((SECONDS - stage_start)) s"
