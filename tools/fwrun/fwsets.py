"""The firmware sets: Debian's releases of edk2 for QEMU's virt machine,
which one the host has, where a fetched one lies, and the files of each
named set (rows of NAMED_SETS); or a user's own files (Firmware)."""

import functools
import glob
import json
import os

from . import layout, records

# The checkout this package runs from (tools/fwrun/ in it).
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Debian's test keys have a published passphrase (the package's
# README.Debian), which the build writes to this file of the checkout.
DEBIAN_TEST_PASSFILE = layout.relative(layout.TEST_PASSFILE)
PACKAGE = "qemu-efi-aarch64"
# Where tools/fetch_firmware.sh unpacks a release's package the host does
# not have: FETCHED_DIR/RELEASE in the checkout.
FETCHED_DIR = layout.relative(layout.FETCHED)
DPKG_STATUS = "/var/lib/dpkg/status"
OS_RELEASE = "/etc/os-release"


@records.record
class Firmware:
    """The files of one edk2 build for QEMU's virt machine.

    code: the firmware; with vars, a pflash code image (QEMU's first flash
    bank), otherwise an image for -bios. vars: the variable store template
    each run gets a copy of. secure_code, secure_vars: the Secure Boot
    build and a store with its keys enrolled and Secure Boot enforced;
    sign_key, sign_cert: the key and certificate that store trusts, and
    sign_passfile a file holding the key's passphrase ("" for none; a
    relative path is in the checkout). version: what it is, for the run's
    first line (None for a user's file). pxe: whether its network stack
    can boot an image by PXE (a user's file is given the benefit of the
    doubt)."""
    name: str
    code: str
    vars: str = None
    shell: bool = True  # the UEFI Shell is built in
    secure_code: str = None
    secure_vars: str = None
    sign_key: str = None
    sign_cert: str = None
    sign_passfile: str = ""
    version: str = None
    pxe: bool = True
    needs_smm: bool = False  # its variables are kept in SMM (a descriptor's requires-smm)
    secure_needs_smm: bool = False  # the same of its Secure Boot build

    def smm(self, secure_boot):
        """Whether the build a boot uses keeps its variables in SMM."""
        return self.secure_needs_smm if secure_boot else self.needs_smm

    def flash(self, secure_boot):
        """The (code, variables template) pair a boot uses."""
        return (self.secure_code, self.secure_vars) if secure_boot else (self.code, self.vars)


@records.record
class Release:
    """A Debian release's qemu-efi-aarch64: name is the firmware set's,
    codename the suite apt fetches it from, upstream the edk2 version its
    package carries (which tells an installed package's release). network:
    whether its edk2 builds boot by PXE with their own virtio-net driver
    (Debian 13's, of every architecture, offer no network boot: measured,
    each goes on to its UEFI Shell)."""
    name: str
    codename: str
    upstream: str
    network: bool


RELEASES = (Release("debian12", "bookworm", "2022.11", network=True),
            Release("debian13", "trixie", "2025.02", network=False))
BY_RELEASE = {r.name: r for r in RELEASES}


@records.record
class NamedSet:
    """A named firmware set: the release whose package holds it, and its
    files as Firmware names them, relative to the package's root (code, and
    so on; see Firmware)."""
    name: str
    release: str
    code: str
    vars: str = None
    shell: bool = True
    secure_code: str = None
    secure_vars: str = None


AAVMF = "usr/share/AAVMF"
PACKAGE_FILES = f"usr/share/{PACKAGE}"
# Debian 12's and 13's test keys differ: each Secure Boot store trusts its
# own release's key only. Debian 13's strict-NX build enforces W^X on image
# memory (edk2's EFI_MEMORY_ATTRIBUTE_PROTOCOL); being a Secure Boot build,
# it has no UEFI Shell. No firmware file of Debian 13's package offers a
# network boot (QEMU_EFI.fd and every AAVMF_CODE*.fd), so its sets cannot
# boot by PXE.
NAMED_SETS = (
    NamedSet("debian12", "debian12", code=f"{PACKAGE_FILES}/QEMU_EFI.fd",
             secure_code=f"{AAVMF}/AAVMF_CODE.snakeoil.fd",
             secure_vars=f"{AAVMF}/AAVMF_VARS.snakeoil.fd"),
    NamedSet("debian13", "debian13", code=f"{PACKAGE_FILES}/QEMU_EFI.fd",
             secure_code=f"{AAVMF}/AAVMF_CODE.secboot.fd",
             secure_vars=f"{AAVMF}/AAVMF_VARS.snakeoil.fd"),
    NamedSet("debian13-strictnx", "debian13", code=f"{AAVMF}/AAVMF_CODE.secboot.strictnx.fd",
             vars=f"{AAVMF}/AAVMF_VARS.fd", shell=False,
             secure_code=f"{AAVMF}/AAVMF_CODE.secboot.strictnx.fd",
             secure_vars=f"{AAVMF}/AAVMF_VARS.snakeoil.fd"),
)
# Each named set and the release whose package holds it.
SETS = {s.name: s.release for s in NAMED_SETS}
NAMED_FIRMWARE = tuple(SETS)
# The key and certificate every release's Secure Boot store trusts.
SIGN_KEY = f"{PACKAGE_FILES}/PkKek-1-snakeoil.key"
SIGN_CERT = f"{PACKAGE_FILES}/PkKek-1-snakeoil.pem"


def installed_version(status=DPKG_STATUS, package=PACKAGE):
    """The version of the host's installed package (qemu-efi-aarch64), or
    None."""
    try:
        st = os.stat(status)
        text = _status_text(status, st.st_ino, st.st_mtime_ns, st.st_size)
    except OSError:
        return None
    # Only the package's own stanzas are parsed: ./run reads this file on
    # every start, and it holds every package's.
    at = text.find(f"\nPackage: {package}\n")
    while at >= 0:
        end = text.find("\n\n", at + 1)
        stanza = text[at + 1:end if end >= 0 else len(text)]
        fields = dict(line.split(": ", 1) for line in stanza.splitlines()
                      if ": " in line and not line.startswith(" "))
        if fields.get("Status", "").endswith(" installed"):
            return fields.get("Version")
        at = text.find(f"\nPackage: {package}\n", at + 1)
    return None


@functools.lru_cache(maxsize=4)
def _status_text(status, *identity):
    """dpkg's status file, read once a run for each of its versions (by
    identity): a start asks it for more than one package's version."""
    with open(status, encoding="utf-8", errors="replace") as f:
        return "\n" + f.read()


def release_of_version(version):
    """The release whose package a version is (epoch and Debian revision
    aside, its upstream part), or None."""
    upstream = version.split(":", 1)[-1].rsplit("-", 1)[0]
    return next((r.name for r in RELEASES if upstream == r.upstream), None)


def host_codename(os_release=OS_RELEASE):
    try:
        with open(os_release) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key == "VERSION_CODENAME":
                    return value.strip('"')
    except OSError:
        pass
    return None


def release_from(version, codename):
    """The release whose firmware a host has: its installed package's
    (version), or, before it is installed, the one its own archive will
    give (the host's codename). None when it is neither of RELEASES."""
    if version is not None:
        return release_of_version(version)
    return next((r.name for r in RELEASES if r.codename == codename), None)


@functools.lru_cache(maxsize=None)
def host_release():
    """This host's release_from."""
    return release_from(installed_version(), host_codename())


def default_firmware_name():
    """The default set: the host's own package, named as what it is (or, on
    a host of another release, Debian 13's, fetched)."""
    return host_release() or RELEASES[-1].name


def release_root(release, top=TOP, package=PACKAGE):
    """The directory a release's package files are under: / for the host's
    own package, else where tools/fetch_firmware.sh unpacks it (another
    architecture's package beside qemu-efi-aarch64's, under its name)."""
    if release == host_release():
        return "/"
    return os.path.join(top, FETCHED_DIR, release if package == PACKAGE else
                        f"{release}-{package}")


def to_fetch(names):
    """The releases that must be fetched for the named sets among names."""
    return sorted({SETS[n] for n in names if n in SETS} - {host_release()})


def package_of(arch, release):
    """arch's edk2 package in release (one of RELEASES' names), or None when
    that release has none."""
    return arch.packages[[r.name for r in RELEASES].index(release)]


def fetch_word(release, arch):
    """What build.sh's --fetch says for arch's package of release: RELEASE
    for qemu-efi-aarch64, RELEASE:PACKAGE for another one; None when the
    host has it."""
    package = package_of(arch, release)
    if release == host_release() or package is None:
        return None
    return release if package == PACKAGE else f"{release}:{package}"


def fetched_version(root, package=PACKAGE):
    """The package version recorded in a fetched release's SOURCE, or None."""
    try:
        with open(os.path.join(root, "SOURCE")) as f:
            words = f.readline().split()
    except OSError:
        return None
    return words[2] if len(words) > 2 and words[:2] == ["package:", package] else None


def available(name, top=TOP):
    """Whether a named set's files are here (a fetched release may not be:
    offline, tools/fetch_firmware.sh said why)."""
    release = SETS[name]
    return release == host_release() or fetched_version(release_root(release, top)) is not None


def named_firmware(name, top=TOP):
    """The Firmware of a named set (one of NAMED_SETS), its files where its
    release's package is."""
    named = next(s for s in NAMED_SETS if s.name == name)
    root = release_root(named.release, top)

    def path(relative):
        return relative and os.path.join(root, relative)

    version = installed_version() if root == "/" else fetched_version(root)
    return Firmware(name, path(named.code), vars=path(named.vars), shell=named.shell,
                    secure_code=path(named.secure_code), secure_vars=path(named.secure_vars),
                    sign_key=path(SIGN_KEY), sign_cert=path(SIGN_CERT),
                    sign_passfile=DEBIAN_TEST_PASSFILE, pxe=BY_RELEASE[named.release].network,
                    version=f"{PACKAGE} {version}" if version else None)


# QEMU's firmware descriptors (docs/interop/firmware.json in QEMU's tree):
# every Debian edk2 package installs one per build, naming its files, the
# architecture and boards it is for, and its features.
DESCRIPTORS = "usr/share/qemu/firmware"


class NoFirmware(Exception):
    """No firmware of the host's is for this architecture; the text says why."""


def descriptors(root="/"):
    """The descriptors under root, parsed, in QEMU's order (by file name);
    one that cannot be read or parsed is passed over."""
    found = []
    for path in sorted(glob.glob(os.path.join(root, DESCRIPTORS, "*.json"))):
        try:
            with open(path) as f:
                found.append(json.load(f))
        except (OSError, ValueError):
            continue
    return found


def from_descriptors(arch, found, secure=False):
    """The descriptor of arch's UEFI build for its QEMU board that boots an
    unsigned image with its UEFI Shell: a flash build without Secure Boot
    where there is one, else one whose store enrols no keys (Secure Boot
    then stays off); with secure, the Secure Boot build whose store enrols
    no keys (a store of Debian's test key goes with it). None when there
    is none."""
    def fits(d):
        mapping = d.get("mapping", {})
        return "uefi" in d.get("interface-types", ()) and mapping.get("device") == "flash" \
            and "enrolled-keys" not in d.get("features", ()) and any(
                t.get("architecture") == arch.descriptor and any(
                    _board_matches(pattern, arch.board) for pattern in t.get("machines", ()))
                for t in d.get("targets", ()))
    usable = [d for d in found if fits(d)]
    secure_builds = [d for d in usable if "secure-boot" in d.get("features", ())]
    if secure:
        return (secure_builds or [None])[0]
    plain = [d for d in usable if d not in secure_builds]
    return (plain or usable or [None])[0]


def _board_matches(pattern, board):
    # QEMU's versioned names (pc-q35-7.2, virt-7.2) are what -M q35 and
    # -M virt alias.
    name = pattern.rstrip("*").rstrip("-")
    return name in (board, f"pc-{board}")


def descriptor_firmware(arch, release, top=TOP):
    """The Firmware of arch's package of release (the host's own, or one
    fetched into the checkout), as its descriptor names it; NoFirmware
    saying why there is none."""
    package = package_of(arch, release)
    if package is None:
        raise NoFirmware(f"Debian's {release} has no edk2 build for {arch.label}")
    root = release_root(release, top, package)
    if root != "/" and fetched_version(root, package) is None:
        raise NoFirmware(f"{release}'s {package} is not fetched into {root} "
                         "(tools/fetch_firmware.sh said why)")
    d = from_descriptors(arch, descriptors(root))
    if d is None:
        raise NoFirmware(f"no firmware descriptor in /{DESCRIPTORS} is for {arch.label} "
                         f"(package {package}; ./run installs it as root, or names the apt-get "
                         "line)")
    def path(name):
        return os.path.join(root, name.lstrip("/"))

    mapping = d["mapping"]
    version = installed_version(package=package) if root == "/" else \
        fetched_version(root, package)
    secure = {}
    s = from_descriptors(arch, descriptors(root), secure=True) \
        if arch.secure_store else None
    if s is not None:
        store, key, cert = arch.secure_store
        secure = dict(secure_code=path(s["mapping"]["executable"]["filename"]),
                      secure_vars=path(store), sign_key=path(key), sign_cert=path(cert),
                      sign_passfile=DEBIAN_TEST_PASSFILE,
                      secure_needs_smm="requires-smm" in s.get("features", ()))
    return Firmware(release, path(mapping["executable"]["filename"]),
                    vars=path(mapping["nvram-template"]["filename"]),
                    pxe=BY_RELEASE[release].network,
                    needs_smm="requires-smm" in d.get("features", ()),
                    version=f"{package} {version}" if version else None, **secure)
