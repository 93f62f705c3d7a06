#!/usr/bin/env bash
# build.sh run|test [--gdb]: installs the Debian packages a command needs and
# builds what it uses. One build at a time per checkout: concurrent ./run and
# ./test wait for each other here instead of breaking each other's build.
# The build's own output is shown only when it fails. Exits 0, or non-zero
# with a line on stderr saying why.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/packages.sh"

what=${1:?run or test}
shift
mapfile -t packages < <(packages_for "$what" "${1:-}")
[ ${#packages[@]} -gt 0 ] || exit 2
ensure_packages "${packages[@]}"

build="$top/build"
if ! mkdir -p "$build" 2>/dev/null || [ ! -w "$build" ]; then
  echo "build: cannot write to $build: build as the user who owns it, or remove it" >&2
  exit 1
fi
exec 9>"$build/.lock"
if ! flock -n 9; then
  echo "build: waiting for another build in this checkout to finish" >&2
  flock 9
fi

log=$(mktemp "${TMPDIR:-/tmp}/fwreport-build.XXXXXX")
trap 'rm -f "$log"' EXIT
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
cache="$build/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
  rm -rf "$cache" "$build/CMakeFiles"
fi
if [ "$what" = test ]; then
  step cmake -G Ninja -S "$top" -B "$build" -DFWREPORT_TESTS=ON
  step cmake --build "$build"
else
  [ -f "$cache" ] || step cmake -G Ninja -S "$top" -B "$build" -DFWREPORT_TESTS=OFF
  step cmake --build "$build" --target image artifacts
fi
