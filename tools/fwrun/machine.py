"""The machine the image boots on, and QEMU's command line for it. Every
default is written here once."""

import dataclasses
import functools
import os
import re
import shutil

from . import layout

FLASH_BANK = 64 << 20  # each of virt's two flash banks: code, then variables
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


@dataclasses.dataclass(frozen=True)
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

    def flash(self, secure_boot):
        """The (code, variables template) pair a boot uses."""
        return (self.secure_code, self.secure_vars) if secure_boot else (self.code, self.vars)


@dataclasses.dataclass(frozen=True)
class Release:
    """A Debian release's qemu-efi-aarch64: name is the firmware set's,
    codename the suite apt fetches it from, upstream the edk2 version its
    package carries (which tells an installed package's release)."""
    name: str
    codename: str
    upstream: str


RELEASES = (Release("debian12", "bookworm", "2022.11"), Release("debian13", "trixie", "2025.02"))
# Each named set and the release whose package holds it.
SETS = {"debian12": "debian12", "debian13": "debian13", "debian13-strictnx": "debian13"}
NAMED_FIRMWARE = tuple(SETS)


def _release(name):
    return next(r for r in RELEASES if r.name == name)


def installed_version(status=DPKG_STATUS):
    """The version of the host's installed qemu-efi-aarch64, or None."""
    try:
        with open(status, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    # Only the package's own stanzas are parsed: ./run reads this file on
    # every start, and it holds every package's.
    text = "\n" + text
    at = text.find(f"\nPackage: {PACKAGE}\n")
    while at >= 0:
        end = text.find("\n\n", at + 1)
        stanza = text[at + 1:end if end >= 0 else len(text)]
        fields = dict(line.split(": ", 1) for line in stanza.splitlines()
                      if ": " in line and not line.startswith(" "))
        if fields.get("Status", "").endswith(" installed"):
            return fields.get("Version")
        at = text.find(f"\nPackage: {PACKAGE}\n", at + 1)
    return None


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


def release_root(release, top=TOP):
    """The directory a release's package files are under: / for the host's
    own package, else where tools/fetch_firmware.sh unpacks it."""
    return "/" if release == host_release() else os.path.join(top, FETCHED_DIR, release)


def to_fetch(names):
    """The releases that must be fetched for the named sets among names."""
    return sorted({SETS[n] for n in names if n in SETS} - {host_release()})


def fetched_version(root):
    """The package version recorded in a fetched release's SOURCE, or None."""
    try:
        with open(os.path.join(root, "SOURCE")) as f:
            words = f.readline().split()
    except OSError:
        return None
    return words[2] if len(words) > 2 and words[:2] == ["package:", PACKAGE] else None


def available(name, top=TOP):
    """Whether a named set's files are here (a fetched release may not be:
    offline, tools/fetch_firmware.sh said why)."""
    release = SETS[name]
    return release == host_release() or fetched_version(release_root(release, top)) is not None


def named_firmware(name, top=TOP):
    """The Firmware of a named set. Debian 12's and 13's test keys differ:
    each Secure Boot store trusts its own release's key only. Debian 13's
    strict-NX build enforces W^X on image memory (edk2's
    EFI_MEMORY_ATTRIBUTE_PROTOCOL); being a Secure Boot build, it has no
    UEFI Shell. No firmware file of Debian 13's package has a network
    stack (QEMU_EFI.fd and every AAVMF_CODE*.fd: none offers a network
    boot), so its sets cannot boot by PXE."""
    release = SETS[name]
    root = release_root(release, top)
    share = os.path.join(root, "usr", "share")
    aavmf, keys = os.path.join(share, "AAVMF"), os.path.join(share, PACKAGE)
    version = installed_version() if root == "/" else fetched_version(root)
    common = dict(sign_key=os.path.join(keys, "PkKek-1-snakeoil.key"),
                  sign_cert=os.path.join(keys, "PkKek-1-snakeoil.pem"),
                  sign_passfile=DEBIAN_TEST_PASSFILE,
                  version=f"{PACKAGE} {version}" if version else None)
    if release == "debian12":
        return Firmware(name, os.path.join(keys, "QEMU_EFI.fd"),
                        secure_code=os.path.join(aavmf, "AAVMF_CODE.snakeoil.fd"),
                        secure_vars=os.path.join(aavmf, "AAVMF_VARS.snakeoil.fd"), **common)
    strict = os.path.join(aavmf, "AAVMF_CODE.secboot.strictnx.fd")
    if name == "debian13-strictnx":
        plain = dict(code=strict, vars=os.path.join(aavmf, "AAVMF_VARS.fd"), shell=False)
    else:
        plain = dict(code=os.path.join(keys, "QEMU_EFI.fd"))
    return Firmware(name, **plain, pxe=False,
                    secure_code=strict if name == "debian13-strictnx"
                    else os.path.join(aavmf, "AAVMF_CODE.secboot.fd"),
                    secure_vars=os.path.join(aavmf, "AAVMF_VARS.snakeoil.fd"), **common)


QEMU = "qemu-system-aarch64"

# CPU models of QEMU's virt machine that run this firmware.
CPUS = ("cortex-a35", "cortex-a53", "cortex-a57", "cortex-a72", "cortex-a76",
        "neoverse-n1", "max")
MEMORY = re.compile(r"([1-9][0-9]*)([MG])")
MEMORY_RANGE = (128 << 20, 64 << 30)  # the firmware needs 128 MiB; virt's RAM ends at 256 GiB
RAM_BASE = 0x40000000  # start of RAM on QEMU's virt machine
VARIABLE_FLASH = 0x04000000  # virt's second flash bank, edk2's variable store


# The media the image boots from: the QEMU devices for each (DISK: the disk
# or ISO image; TFTP: the directory QEMU's built-in TFTP server serves;
# FIRST: the boot device's bootindex, when the user's devices need one).
# The firmware's boot manager finds each on its own; the UEFI Shell can run
# a startup script from the block media it can write a script to.
MEDIA = {
    "virtio": ["-drive", "if=none,id=disk0,format=raw,file={disk}",
               "-device", "virtio-blk-pci,drive=disk0{first}"],
    "usb": ["-drive", "if=none,id=disk0,format=raw,file={disk}",
            "-device", "qemu-xhci", "-device", "usb-storage,drive=disk0{first}"],
    "nvme": ["-drive", "if=none,id=disk0,format=raw,file={disk}",
             "-device", "nvme,serial=fwreport,drive=disk0{first}"],
    "scsi": ["-drive", "if=none,id=disk0,format=raw,file={disk}",
             "-device", "virtio-scsi-pci", "-device", "scsi-hd,drive=disk0{first}"],
    "cdrom": ["-drive", "if=none,id=disk0,format=raw,media=cdrom,readonly=on,file={disk}",
              "-device", "virtio-scsi-pci", "-device", "scsi-cd,drive=disk0{first}"],
    # QEMU's user network, isolated (restrict=on): DHCP and TFTP answered
    # inside QEMU, no packet leaves it. No option ROM: the firmware's own
    # virtio-net driver and PXE client do the work.
    "pxe": ["-netdev", "user,id=net0,restrict=on,tftp={tftp},bootfile={bootfile}",
            "-device", "virtio-net-pci,netdev=net0,romfile={first}"],
}
SHELL_MEDIA = ("virtio", "usb", "nvme", "scsi")
PXE_BOOTFILE = layout.IMAGE_EFI  # the name the TFTP server offers
# BdsDxe's boot wait on a machine that must wait in it (a boot-manager
# snapshot is taken there, and Exit's probe looks there): one no run ends.
BOOT_MANAGER_WAIT_MS = 60000


@dataclasses.dataclass(frozen=True)
class Machine:
    cpu: str = "cortex-a57"
    memory: str = "512M"
    acpi: bool = True
    secure_boot: bool = False
    media: str = "virtio"
    firmware: Firmware = dataclasses.field(
        default_factory=lambda: named_firmware(default_firmware_name()))
    qemu_args: tuple = ()  # the user's own words for QEMU's command line (--qemu-arg)


def firmware_files(machine):
    """The firmware files a boot of machine reads."""
    return [f for f in machine.firmware.flash(machine.secure_boot) if f]


def opt(value):
    """A value inside QEMU's KEY=VALUE,... option syntax, where a comma is
    written doubled (a TMPDIR or a checkout path may hold one)."""
    return value.replace(",", ",,")


# QEMU options that add a device the firmware may make a boot option of.
DEVICE_OPTIONS = ("-device", "-netdev", "-nic", "-net", "-drive", "-blockdev", "-usbdevice")


def adds_devices(qemu_args):
    return any(word in DEVICE_OPTIONS for word in qemu_args)


def media_devices(media, disk=None, tftp=None, first=False):
    """QEMU's arguments for the boot medium, as MEDIA lists them. first:
    the medium is named first in the boot order QEMU hands the firmware
    (bootindex=0): with devices of the user's, a NIC's network boot or
    another disk's would otherwise come before the run's own start path
    (edk2 then keeps only the named devices' boot options, and its own
    applications, the UEFI Shell among them)."""
    return [a.format(disk=opt(disk or ""), tftp=opt(tftp or ""), bootfile=PXE_BOOTFILE,
                     first=",bootindex=0" if first else "")
            for a in MEDIA[media]]


def memory_available(meminfo="/proc/meminfo"):
    """Bytes of guest RAM this machine can give QEMU, or None when unknown:
    its RAM and swap (QEMU reserves the guest's RAM at once, and Linux
    refuses a reservation larger than both)."""
    try:
        with open(meminfo) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return sum(int(fields[k].split()[0]) << 10 for k in ("MemTotal", "SwapTotal"))
    except (OSError, KeyError, ValueError, IndexError):
        return None


def memory_bytes(memory):
    """Bytes of a size such as 512M or 8G; ValueError when it is not one."""
    m = MEMORY.fullmatch(memory)
    if not m:
        raise ValueError(f"not a size in M or G: {memory!r}")
    return int(m.group(1)) << (20 if m.group(2) == "M" else 30)


def qemu_command(machine, disk, flash=None, qmp=None, gdb=None, paused=False,
                 boot_wait_ms=0, incoming=False):
    """QEMU's argument list. disk: the disk or ISO image, or for PXE the
    directory the TFTP server serves; flash: the run's (code, variables)
    flash files, when the firmware boots from flash (FlashFiles); qmp: a
    Unix socket path for the monitor; gdb: the Unix socket the gdb stub
    listens on; paused: wait for the debugger before the first instruction;
    boot_wait_ms: BdsDxe's boot timeout (0: none; None: the firmware's own,
    5 s); incoming: wait for a migration stream (a snapshot) instead of
    booting."""
    code, template = machine.firmware.flash(machine.secure_boot)
    if template is None:
        firmware = ["-bios", code]
    else:
        if flash is None:
            raise ValueError("a firmware in flash needs the run's flash files")
        firmware = ["-drive", f"if=pflash,format=raw,readonly=on,file={opt(flash.code)}",
                    "-drive", f"if=pflash,format=raw,file={opt(flash.vars)}"]
    cmd = [
        QEMU, "-M", "virt" + ("" if machine.acpi else ",acpi=off"),
        "-cpu", machine.cpu, "-m", machine.memory,
        "-display", "none", "-nodefaults", "-no-user-config", "-serial", "stdio",
        "-monitor", "none",
    ]
    if boot_wait_ms is not None:
        # BdsDxe's boot timeout is a wait with nothing to wait for.
        cmd += ["-boot", f"menu=on,splash-time={boot_wait_ms}"]
    cmd += firmware + media_devices(machine.media, disk, disk, adds_devices(machine.qemu_args))
    cmd += list(machine.qemu_args)
    cmd += ["-no-reboot"]
    if qmp:
        cmd += ["-qmp", f"unix:{opt(qmp)},server=on,wait=off"]
    if gdb:
        cmd += ["-chardev", f"socket,id=gdb0,path={opt(gdb)},server=on,wait=off",
                "-gdb", "chardev:gdb0"]
    if paused:
        cmd += ["-S"]
    if incoming:
        cmd += ["-incoming", "defer"]
    return cmd


@dataclasses.dataclass(frozen=True)
class FlashFiles:
    """A run's flash banks: the code image (the firmware's own file when it
    fills its bank) and its private copy of the variable store."""
    code: str
    vars: str


def flash_files(workdir, machine):
    """The flash banks of one boot, made in workdir, or None for a -bios
    firmware. QEMU wants each bank's file exactly a bank long: a shorter
    code image is used through a copy padded with zeros (as -bios pads
    it), and the variable store is always a copy, padded alike."""
    code, template = machine.firmware.flash(machine.secure_boot)
    if template is None:
        return None
    if code_is_copied(code):
        code = _padded_copy(code, os.path.join(workdir, "code.fd"))
    return FlashFiles(code, _padded_copy(template, os.path.join(workdir, "vars.fd")))


def code_is_copied(code):
    """Whether a flash code image is used through a padded copy."""
    return os.path.getsize(code) != FLASH_BANK


def _padded_copy(source, path):
    shutil.copyfile(source, path)
    if os.path.getsize(path) < FLASH_BANK:
        os.truncate(path, FLASH_BANK)  # sparse
    return path
