#!/usr/bin/env bash
# build.sh run|test [--gdb] [--no-image] [--fetch RELEASE[:PACKAGE]]...: installs the
# Debian packages a command needs and builds what it uses (with --no-image,
# for a run of the user's own image, only the configuration: the build
# directory and the test key's passphrase file), with another release's
# firmware fetched when asked (for test, every release the host's own
# package is not; offline, the tests say so and skip its rows). One build
# at a time per checkout: concurrent ./run and ./test wait for each other
# here instead of breaking each other's build.
# The build's own output is shown only when it fails. Exits 0, or non-zero
# with a line on stderr saying why.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/packages.sh"
# CMake and Ninja cannot carry these in a path they build in: "$" is
# Ninja's escape, ";" splits a CMake list, a line end ends a rule.
for bad in '$' ';' $'\n'; do
  case "$top" in
    *"$bad"*)
      [ "$bad" = $'\n' ] && bad='a line end'
      echo "build: the checkout's path holds $bad, which CMake and Ninja cannot build in: move or clone it to a path without one" >&2
      exit "$EXIT_BUILD" ;;
  esac
done

what=${1:?run or test}
shift
gdb='' fetch=() image=yes
while [ $# -gt 0 ]; do
  case $1 in
    --gdb) gdb=--gdb ;;
    --no-image) image='' ;;
    --fetch) fetch+=("${2:?--fetch needs a release}"); shift ;;
    *) echo "build: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
mapfile -t packages < <(packages_for "$what" $gdb)
[ ${#packages[@]} -gt 0 ] || exit 2
ensure_packages --also test "${packages[@]}"

build="$top/build"
# A run of the user's own image needs only the configuration; once it is
# there, nothing is built and nothing waits for the lock.
cache="$build/CMakeCache.txt"
if [ -z "$image" ] && [ ${#fetch[@]} -eq 0 ] && [ -f "$cache" ]; then
  exit 0
fi
# Refuses, in one line, a build directory this user cannot build in: the
# reason decides what to do about it.
cannot_build() {
  echo "build: cannot write to $1: $2" >&2
  exit 1
}
if ! mkdir -p "$build" 2>/dev/null; then
  [ -w "$top" ] || [ "$(id -u)" -eq 0 ] ||
    cannot_build "$top" "the checkout is not writable by $(id -un); build in a copy you own"
  cannot_build "$build" "$(mkdir -p "$build" 2>&1 | sed 's/^mkdir: //')"
fi
if [ "$(id -u)" -ne 0 ]; then
  # Files of another user (root's, after a root ./run here) would fail the
  # build halfway; the snapshot cache handles its own owners. This looks
  # before the lock, while another build may be removing its temporary
  # files: find then fails, or names a file that is gone. Only a file that
  # is still there, and still another's, counts.
  me=$(id -u)
  while IFS= read -r path; do
    owner=$(stat -c %u "$path" 2>/dev/null) || continue
    [ "$owner" = "$me" ] && continue
    cannot_build "$build" "$path belongs to $(stat -c %U "$path" 2>/dev/null || echo "uid $owner"), \
not $(id -un): build as that user, or have it remove $build"
  done < <(find "$build" -path "$build/snapshots" -prune -o ! -user "$me" -print 2>/dev/null || true)
fi
if ! touch "$build/.lock" 2>/dev/null || [ ! -w "$build" ]; then
  cannot_build "$build" "$(touch "$build/.lock" 2>&1 | sed 's/^touch: //') (a read-only file system?)"
fi
exec 9>"$build/.lock"
if ! flock -w 1 9; then
  echo "build: waiting for another build in this checkout to finish" >&2
  flock 9
fi

# The build's temporary files (its log, the compiler's and the artifact
# scripts') stay under build/, so that an interrupted build leaves nothing
# elsewhere and the next one clears them; the lock makes the directory ours.
export TMPDIR="$build/.tmp"
rm -rf "$TMPDIR"
mkdir "$TMPDIR"
trap 'rm -rf "$TMPDIR"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
log="$TMPDIR/log"
step() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "build: failed: $*" >&2
    exit 1
  fi
}
# Ninja, because ./run pays for the no-op build on every start (make's
# takes ten times as long). A build directory configured for another
# generator is configured afresh; the snapshots in it are kept.
if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
  rm -rf "$cache" "$build/CMakeFiles"
fi
if [ "$what" = test ]; then
  step cmake -G Ninja -S "$top" -B "$build" -DFWREPORT_TESTS=ON
  step cmake --build "$build"
else
  [ -f "$cache" ] || step cmake -G Ninja -S "$top" -B "$build" -DFWREPORT_TESTS=OFF
  # Ninja itself: cmake --build would add its own start to every ./run.
  [ -z "$image" ] || step ninja -C "$build" image artifacts
fi

# The runner's firmware-set module owns the releases: which to fetch (for test,
# every one the host's package is not), from which suite, and where to; a
# RELEASE:PACKAGE is another architecture's package of that release.
[ "$what" = test ] || [ ${#fetch[@]} -gt 0 ] || exit 0
# shellcheck disable=SC2016 # Python's text
to_fetch=$(PYTHONPATH="$top/tools" /usr/bin/python3 -c 'import sys
from fwrun import fwsets as m
words = sys.argv[1:]
for r in m.RELEASES:
    if r.name in m.to_fetch([w for w in words if ":" not in w] or
                            ([] if words else m.NAMED_FIRMWARE)):
        print(r.codename, m.release_root(r.name), m.PACKAGE)
    for w in words:
        release, _, package = w.partition(":")
        if package and release == r.name:
            print(r.codename, m.release_root(r.name, package=package), package)' "${fetch[@]}") || exit 1
while read -r suite dest package; do
  [ -n "$suite" ] || continue
  if ! "$top/tools/fetch_firmware.sh" "$suite" "$dest" "$package"; then
    [ "$what" = test ] || exit 1  # its line said why
  fi
done <<<"$to_fetch"
