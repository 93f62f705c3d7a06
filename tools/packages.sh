# shellcheck shell=bash
# Debian packages the project needs, and installing the missing ones.
# Sourced by ./run, tools/build.sh and tools/fresh_machine.sh. The lists are
# words, split on use; a package may stand on more than one list.
# shellcheck disable=SC2034

# Build: the cross toolchain for the image, the host toolchain for tests, and
# what signs the image and makes the USB disk image and the ISO.
BUILD_PACKAGES="clang lld llvm cmake ninja-build g++ python3 sbsigntool openssl mtools xorriso qemu-efi-aarch64"
# Booting the image on real firmware.
# The other architectures' images: their QEMU and Debian's edk2 builds.
RUN_PACKAGES="python3 qemu-system-arm qemu-efi-aarch64 mtools qemu-system-x86 ovmf ovmf-ia32 qemu-efi-arm"
# The RISC-V 64 and LoongArch 64 images': their QEMU and edk2 builds, on
# every release after Debian 12 (whose QEMU 7.2 cannot run Debian's builds
# of them: ./run refuses their images there, and Debian 12 has no package).
NEWER_RUN_PACKAGES="qemu-system-misc qemu-efi-riscv64 qemu-efi-loongarch64"
# ./run --gdb: the debugger whose command line it prints.
GDB_PACKAGES="gdb-multiarch"
# The emulated-CPU bench, the unit tests, the second-opinion PE parser, gdb
# for the real-firmware debugging tests, the lint stage's checkers, and
# binutils' objcopy, which makes an ELF copy of a PE test image.
TEST_PACKAGES="libunicorn-dev libgtest-dev pkg-config python3-pefile gdb-multiarch clang-format pyflakes3 shellcheck binutils-aarch64-linux-gnu"

# The runner's exit status (tools/fwrun/exits.py's BUILD) when packages are
# missing and cannot be installed here (not root, or apt failed), or the
# checkout cannot be built in.
EXIT_BUILD=3

# packages_for run|test [--gdb]: every package that command needs, each once,
# in list order. ./test runs ./run's paths too, so its list holds ./run's.
packages_for() {
  local lists="$RUN_PACKAGES $BUILD_PACKAGES"
  [ "$(os_codename)" = bookworm ] || lists="$lists $NEWER_RUN_PACKAGES"
  case "$1" in
    run) ;;
    test) lists="$lists $TEST_PACKAGES" ;;
    *) echo "packages_for: run or test, not '$1'" >&2; return 2 ;;
  esac
  [ "${2:-}" = --gdb ] && lists="$lists $GDB_PACKAGES"
  # By the shell itself: every ./run asks, and a process is milliseconds.
  local p seen=' '
  for p in $lists; do
    case "$seen" in *" $p "*) ;; *) seen="$seen$p " && echo "$p" ;; esac
  done
}

# os_codename: this system's release codename, from os-release (empty when
# it names none).
os_codename() {
  local line
  [ -r "${FWREPORT_OS_RELEASE:-/etc/os-release}" ] || return 0
  while read -r line; do
    case "$line" in VERSION_CODENAME=*) line=${line#*=}; echo "${line//\"/}" ;; esac
  done <"${FWREPORT_OS_RELEASE:-/etc/os-release}"
}

# dpkg's database, which it rewrites at every install and removal.
DPKG_STATUS=${FWREPORT_DPKG_STATUS:-/var/lib/dpkg/status}

# missing_packages PKG...: those of PKG that are not installed, one a line.
# PACKAGES_STAMP, when set, names a file that records a list found whole,
# believed while dpkg's database is older: ./run asks on every start, a
# warm run takes half a second, and the query a twentieth of it.
missing_packages() {
  local installed p line missing
  if [ -n "${PACKAGES_STAMP:-}" ] && [ "$PACKAGES_STAMP" -nt "$DPKG_STATUS" ] &&
     read -r line 2>/dev/null <"$PACKAGES_STAMP" && [ "$line" = "$*" ]; then
    return 0
  fi
  # One query for all of them. dpkg-query exits 1 when any name is unknown
  # to it yet still lists the others, so its status says nothing here; a
  # fresh machine knows few of these names.
  installed=" $({ dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' "$@" 2>/dev/null || true; } |
    awk -F'|' '$1 ~ /^ii/ { printf "%s ", $2 }')"
  missing=$(for p in "$@"; do
    case "$installed" in *" $p "*) ;; *) echo "$p" ;; esac
  done | awk '!seen[$0]++')
  if [ -n "$missing" ]; then
    echo "$missing"
  elif [ -n "${PACKAGES_STAMP:-}" ]; then
    { printf '%s\n' "$*" >"$PACKAGES_STAMP"; } 2>/dev/null || true
  fi
}

# ./run holds (blocks) the stop signals from its first line until its runner
# takes them (see run). An install is the one long thing before that, and a
# person's Ctrl-C must still stop it.
STOP_SIGNALS='HUP INT QUIT TERM'

# unheld COMMAND...: runs COMMAND with the stop signals unblocked (perl-base
# is Essential: on every Debian system, however minimal).
unheld() {
  # shellcheck disable=SC2016
  perl -MPOSIX -e 'my $stop = POSIX::SigSet->new(map { POSIX->can("SIG$_")->() } split " ", shift);
    sigprocmask(SIG_UNBLOCK, $stop) or die "sigprocmask: $!\n";
    exec { $ARGV[0] } @ARGV or die "$ARGV[0]: $!\n"' "$STOP_SIGNALS" "$@"
}

# held_stop_signal: the name of a stop signal this shell holds pending, if any.
held_stop_signal() {
  local key value pending=0 s
  while read -r key value; do
    case "$key" in ShdPnd: | SigPnd:) pending=$((pending | 0x${value#"${value%????}"})) ;; esac
  done <"/proc/$$/status"
  for s in $STOP_SIGNALS; do
    if (((pending >> ($(kill -l "$s") - 1)) & 1)); then
      echo "$s"
      return
    fi
  done
}

# ensure_packages [--also COMMAND] PKG...: installs whichever of PKG is
# missing (as root), or prints the one apt-get line that would and exits with
# EXIT_BUILD. That line also names the missing packages of COMMAND (run or
# test): what the user's next commands will need, so that root is asked once.
ensure_packages() {
  local also='' missing
  if [ "${1:-}" = --also ]; then
    also=$2
    shift 2
  fi
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  # What the next commands will need comes in the same round: root's first
  # ./run then leaves nothing for ./test to install.
  local more=()
  [ -z "$also" ] || mapfile -t more < <(packages_for "$also")
  mapfile -t missing < <(missing_packages "$@" "${more[@]}")
  if [ "$(id -u)" -ne 0 ]; then
    echo "fwreport needs these Debian packages; as root, run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit "$EXIT_BUILD"
  fi
  local began=$SECONDS
  echo "Installing ${#missing[@]} Debian packages for ./run and ./test, once (a minute or two): ${missing[*]}" >&2
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/fwreport-apt.XXXXXX") || {
    echo "cannot install ${missing[*]}: no temporary file in ${TMPDIR:-/tmp}" >&2
    exit "$EXIT_BUILD"
  }
  if ! { echo "  reading the package lists (apt-get update)" >&2 &&
         unheld apt-get update -qq >"$log" 2>&1 &&
         echo "  downloading and installing (apt-get install)" >&2 &&
         DEBIAN_FRONTEND=noninteractive unheld apt-get install -y -qq --no-install-recommends \
           "${missing[@]}" >>"$log" 2>&1; }; then
    local stopped
    stopped=$(held_stop_signal)
    if [ -n "$stopped" ]; then
      rm -f "$log"
      echo "ended by SIG$stopped while apt-get installed ${missing[*]}" >&2
      exit $((128 + $(kill -l "$stopped")))
    fi
    tail -n 20 "$log" >&2
    rm -f "$log"
    echo "apt-get could not install ${missing[*]} (its last lines are above); fix that and try again" >&2
    exit "$EXIT_BUILD"
  fi
  rm -f "$log"
  # Installed means installed: a package apt skipped would fail later, less clearly.
  mapfile -t missing < <(missing_packages "$@" "${more[@]}")
  if [ ${#missing[@]} -ne 0 ]; then
    echo "apt-get ran but these are still not installed: ${missing[*]}" >&2
    exit "$EXIT_BUILD"
  fi
  echo "  installed in $((SECONDS - began)) s" >&2
}
