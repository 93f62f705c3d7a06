# shellcheck shell=bash
# Debian packages the project needs, and installing the missing ones.
# Sourced by ./run and tools/build.sh. The lists are words, split on use.
# shellcheck disable=SC2034

# Build: the cross toolchain for the image, the host toolchain for tests, and
# what signs the image and makes the USB disk image and the ISO.
BUILD_PACKAGES="clang lld llvm cmake ninja-build g++ python3 sbsigntool openssl mtools xorriso qemu-efi-aarch64"
# Booting the image on real firmware.
RUN_PACKAGES="qemu-system-arm qemu-efi-aarch64 mtools"
# The emulated-CPU bench, the unit tests, the second-opinion PE parser, gdb
# for the real-firmware debugging tests, and the lint stage's checkers.
TEST_PACKAGES="libunicorn-dev libgtest-dev pkg-config python3-pefile gdb-multiarch clang-format-14 pyflakes3 shellcheck"

# ensure_packages PKG...: installs whichever of PKG is missing, or, when not
# root, prints the command that would and exits.
ensure_packages() {
  local missing=() p installed
  # One query for all of them: ./run calls this on every start.
  installed="$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' "$@" 2>/dev/null |
    awk -F'|' '$1 ~ /^ii/ { printf " %s", $2 }') "
  for p in "$@"; do
    case "$installed" in *" $p "*) ;; *) missing+=("$p") ;; esac
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "fwreport needs these Debian packages; as root, run:" >&2
    echo "  $line" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  if ! { apt-get update -qq >&2 &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
           "${missing[@]}" >&2; }; then
    echo "could not install: ${missing[*]}" >&2
    exit 1
  fi
}
