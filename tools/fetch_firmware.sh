#!/usr/bin/env bash
# fetch_firmware.sh SUITE DEST [PACKAGE]: a Debian release's PACKAGE (an edk2
# build, qemu-efi-aarch64 unless named; SUITE: the release's codename, such
# as bookworm or trixie) unpacked at DEST, fetched the
# Debian way: apt-get download from the archive this machine already uses
# (its own sources, with the suites SUITE and SUITE-security), in a private
# apt state so the system's lists and cache stay as they are. apt checks
# the archive's signatures with Debian's keyring and the package's hash
# against the signed index. DEST/SOURCE records the package's version and
# the SHA-256 of the .deb and of every file. A DEST with its SOURCE is kept
# as it is: nothing is fetched twice.
set -euo pipefail
suite=${1:?the suite to fetch from, such as trixie}
dest=${2:?where to unpack it}
package=${3:-qemu-efi-aarch64}
case $package in
  qemu-efi-* | ovmf | ovmf-ia32) ;;
  *) echo "fetch_firmware.sh: $package is not an edk2 package this fetches" >&2; exit 1 ;;
esac
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

[ -f "$dest/SOURCE" ] && exit 0
say() { echo "fetch_firmware.sh: $*" >&2; }
for tool in apt-get dpkg-deb sha256sum; do
  command -v "$tool" >/dev/null || { say "$tool is missing: Debian $suite's firmware cannot be fetched"; exit 1; }
done
[ -r "$keyring" ] || { say "$keyring is missing (package debian-archive-keyring)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fwreport-fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work"/state/lists/partial "$work"/cache/archives/partial "$work"/etc/parts \
  "$work"/etc/preferences.d "$work"/deb "$work"/root

# The machine's own Debian archives, each URI once: its release's suite
# becomes SUITE, its security suite SUITE-security; other suites are left
# out.
os_release=${FWREPORT_OS_RELEASE:-/etc/os-release}
# shellcheck disable=SC1090
codename=$(. "$os_release" && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { say "$os_release names no release: not a Debian machine?"; exit 1; }
# "URI SUITE" for every deb source apt is given, in either of its formats:
# one-line (sources.list, *.list) and deb822 (*.sources). Read from the
# files, since apt's own view needs the package lists, which a fresh
# machine may not have yet.
sources() {
  local dir=${FWREPORT_APT_SOURCES:-/etc/apt}
  for f in "$dir"/sources.list "$dir"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && NF >= 3 { print $2, $3 }'
  done
  for f in "$dir"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() {
           if (types ~ /(^| )deb( |$)/ && enabled !~ /^[Nn][Oo]$/)
             for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print u[i], s[j]
           types = ""; enabled = ""; nu = 0; ns = 0
         }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         { key = tolower($1); sub(/:$/, "", key); $1 = "" }
         key == "types" { types = $0 }
         key == "enabled" { enabled = $2 }
         key == "uris" { nu = split($0, u, " ") }
         key == "suites" { ns = split($0, s, " ") }
         END { flush() }' "$f"
  done
}
sources | sed 's|/*\( [^ ]*\)$|/\1|' | sort -u |
  while read -r uri release; do
    case $release in
      "$codename") echo "deb [signed-by=$keyring] $uri $suite main" ;;
      "$codename"-security) echo "deb [signed-by=$keyring] $uri $suite-security main" ;;
    esac
  done >"$work/etc/sources.list"
[ -s "$work/etc/sources.list" ] || { say "apt's sources name no Debian $codename archive to ask"; exit 1; }

apt=(-o "Dir::State=$work/state" -o "Dir::Cache=$work/cache"
  -o "Dir::Etc::SourceList=$work/etc/sources.list" -o "Dir::Etc::SourceParts=$work/etc/parts"
  -o "Dir::Etc::Preferences=$work/etc/preferences" -o "Dir::Etc::PreferencesParts=$work/etc/preferences.d"
  -o Debug::NoLocking=1 -o APT::Get::List-Cleanup=0 -q)
if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then
  # apt downloads as _apt: it needs to write where the files go. (Where _apt
  # cannot reach them, apt downloads as root instead, and says so.)
  chown -R _apt "$work/state/lists/partial" "$work/cache/archives/partial" "$work/deb"
fi
problems() { grep '^[WE]:' | grep -v 'Download is performed unsandboxed' || true; }
out=$(apt-get "${apt[@]}" update 2>&1) || true
if [ -n "$(problems <<<"$out")" ]; then
  say "cannot fetch Debian $suite's index from $(awk '{print $3}' "$work/etc/sources.list" | sort -u | paste -sd' '): $(problems <<<"$out" | head -1)"
  exit 1
fi
if ! out=$(cd "$work/deb" && apt-get "${apt[@]}" download "$package/$suite" 2>&1); then
  say "apt-get download $package failed: $(grep '^E:' <<<"$out" | head -1)"
  exit 1
fi
deb=$(echo "$work"/deb/*.deb)
[ -f "$deb" ] || { say "apt-get download $package left no package file"; exit 1; }
dpkg-deb -x "$deb" "$work/root"
{
  echo "package: $package $(dpkg-deb -f "$deb" Version) from Debian $suite"
  echo "sources:"
  sed 's/^/  /' "$work/etc/sources.list"
  echo "deb: $(sha256sum "$deb" | cut -d' ' -f1)  $(basename "$deb")"
  echo "files:"
  (cd "$work/root" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum | sed 's/^/  /')
} >"$work/SOURCE"
mkdir -p "$(dirname "$dest")"
rm -rf "$dest" "$dest.tmp-$$"
mv "$work/root" "$dest.tmp-$$"
mv "$work/SOURCE" "$dest.tmp-$$/SOURCE"
mv "$dest.tmp-$$" "$dest"
say "fetched $(head -1 "$dest/SOURCE" | cut -d' ' -f2-3) into $dest"
