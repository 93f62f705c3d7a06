"""The machine the image boots on, and QEMU's command line for it. Every
default is written here once."""

import os
import re

from . import arches, fwsets, layout, records

FLASH_BANK = arches.AARCH64.flash_bank  # each of virt's two flash banks: code, then variables
QEMU = arches.AARCH64.qemu

CPUS = arches.AARCH64.cpus  # the models of QEMU's virt machine that run the firmware
MEMORY = re.compile(r"([1-9][0-9]*)([MG])")
MEMORY_RANGE = (128 << 20, 64 << 30)  # the firmware needs 128 MiB; virt's RAM ends at 256 GiB
RAM_BASE = arches.AARCH64.ram_base  # start of RAM on QEMU's virt machine
VARIABLE_FLASH = arches.AARCH64.variable_flash  # virt's second flash bank, edk2's variable store


# The media the image boots from: the QEMU devices for each (DISK: the disk
# or ISO image; TFTP: the directory QEMU's built-in TFTP server serves;
# FIRST: the boot device's bootindex, when the user's devices need one).
# The firmware's boot manager finds each on its own; the UEFI Shell can run
# a startup script from the block media it can write a script to.
# The disk is the run's own file, removed when it ends (a ready disk is
# copied): its flushes, the guest's and the one QEMU makes at each stop,
# would only wait for the host's disk (RUN_OWN_FILE).
RUN_OWN_FILE = "cache.no-flush=on"
MEDIA = {
    "virtio": ["-drive", f"if=none,id=disk0,format=raw,{RUN_OWN_FILE},file={{disk}}",
               "-device", "virtio-blk-pci,drive=disk0{first}"],
    "usb": ["-drive", f"if=none,id=disk0,format=raw,{RUN_OWN_FILE},file={{disk}}",
            "-device", "qemu-xhci", "-device", "usb-storage,drive=disk0{first}"],
    "nvme": ["-drive", f"if=none,id=disk0,format=raw,{RUN_OWN_FILE},file={{disk}}",
             "-device", "nvme,serial=fwreport,drive=disk0{first}"],
    "scsi": ["-drive", f"if=none,id=disk0,format=raw,{RUN_OWN_FILE},file={{disk}}",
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


@records.record
class Machine:
    cpu: str = CPUS[0]  # None: the board's own (an architecture but AArch64)
    memory: str = "512M"
    acpi: bool = True
    secure_boot: bool = False
    media: str = "virtio"
    firmware: fwsets.Firmware = records.Factory(
        lambda: fwsets.named_firmware(fwsets.default_firmware_name()))
    qemu_args: tuple = ()  # the user's own words for QEMU's command line (--qemu-arg)
    arch: arches.Architecture = arches.AARCH64  # the image's, from its PE Machine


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


@records.record
class Launch:
    """How QEMU starts a machine. boot_wait_ms: BdsDxe's boot timeout (0:
    none; None: the firmware's own, 5 s); paused: wait for the debugger
    before the first instruction; incoming: wait for a migration stream (a
    snapshot) instead of booting."""
    boot_wait_ms: int = 0
    paused: bool = False
    incoming: bool = False


def qemu_command(machine, disk, flash=None, qmp=None, gdb=None, how=Launch()):
    """QEMU's argument list. disk: the disk or ISO image, or for PXE the
    directory the TFTP server serves; flash: the run's (code, variables)
    flash files, when the firmware boots from flash (FlashFiles); qmp: a
    Unix socket path for the monitor; gdb: the Unix socket the gdb stub
    listens on; how: a Launch."""
    code, template = machine.firmware.flash(machine.secure_boot)
    bank = machine.arch.flash_bank
    if template is None:
        firmware = ["-bios", code]
    elif how.incoming:  # sized as the maker's files
        firmware = _flash_drives([RESTORED_FLASH.format(size=bank or os.path.getsize(f))
                                  for f in (code, template)])
    else:
        if flash is None:
            raise ValueError("a firmware in flash needs the run's flash files")
        firmware = _flash_drives([f"file={opt(flash.code)}", f"file={opt(flash.vars)}"])
    arch = machine.arch
    board = arch.board + ("" if machine.acpi else ",acpi=off")
    if machine.firmware.smm(machine.secure_boot):
        # A build that keeps its variables in SMM (requires-smm) runs only on
        # a board with SMM and its flash reachable from SMM alone.
        board += ",smm=on"
        firmware = ["-global", "driver=cfi.pflash01,property=secure,value=on"] + firmware
    cmd = [arch.qemu, "-M", board]
    if machine.cpu is not None:  # else the board's own
        cmd += ["-cpu", machine.cpu]
    cmd += ["-m", machine.memory, "-display", "none", "-nodefaults", "-no-user-config",
            "-serial", "stdio", "-monitor", "none"]
    if how.boot_wait_ms is not None:
        # BdsDxe's boot timeout is a wait with nothing to wait for.
        cmd += ["-boot", f"menu=on,splash-time={how.boot_wait_ms}"]
    if machine.media == "pxe":
        # The firmware's DHCP wait spins on the timer: counted in
        # instructions, guest time runs ahead of the host's while it spins
        # and sleeps while the guest idles, so a network boot takes about
        # half the time and CPU, its report the same.
        cmd += ["-icount", "shift=7,sleep=on"]
    cmd += firmware + media_devices(machine.media, disk, disk, adds_devices(machine.qemu_args))
    cmd += list(machine.qemu_args)
    cmd += ["-no-reboot"]
    if machine.arch.timer_rearm:
        # Its snapshot is saved stopped at a breakpoint, a run state a
        # restore may not enter (QEMU aborts): the state is not saved, and
        # the restore starts paused (-S) instead.
        cmd += ["-global", "migration.store-global-state=off"]
    if qmp:
        cmd += ["-qmp", f"unix:{opt(qmp)},server=on,wait=off"]
    if gdb:
        cmd += ["-chardev", f"socket,id=gdb0,path={opt(gdb)},server=on,wait=off",
                "-gdb", "chardev:gdb0"]
    if how.paused:
        cmd += ["-S"]
    if how.incoming:
        cmd += ["-incoming", "defer"] + (["-S"] if machine.arch.timer_rearm else [])
    return cmd


@records.record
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
    bank = machine.arch.flash_bank
    if code_is_copied(code, bank):
        code = _padded_copy(code, os.path.join(workdir, "code.fd"), bank)
    return FlashFiles(code, _padded_copy(template, os.path.join(workdir, "vars.fd"), bank))


# A restore's flash banks hold nothing of their own: QEMU loads their
# contents with the machine from the snapshot (they are RAM to it). With
# the run's files behind them, it would first read both files into the
# banks and, at the first cont, write the whole variable store back to its
# file: 70 ms of a warm run on 32-bit Arm, whose banks are 64 MiB each.
RESTORED_FLASH = "file.driver=null-co,file.size={size},file.read-zeroes=off"
# The code bank's and the variable store's -drive, but for what is behind
# them (the maker's file=, or a restore's RESTORED_FLASH).
FLASH_BANKS = ("if=pflash,format=raw,readonly=on", f"if=pflash,format=raw,{RUN_OWN_FILE}")
FLASH_BACKENDS = ("file=", RESTORED_FLASH.split("{")[0])


def _flash_drives(backends):
    """The -drive words of the code bank and the variable store's, behind
    them backends (QEMU's words for each)."""
    return [word for bank, backend in zip(FLASH_BANKS, backends)
            for word in ("-drive", f"{bank},{backend}")]


def without_flash_backend(word):
    """A QEMU word as a snapshot's record of its QEMU keeps it: a flash
    bank's -drive without what is behind it (the maker's files, or a
    restore's nothing), which the restored machine never reads."""
    for bank in FLASH_BANKS:
        if word.startswith(f"{bank},") and word[len(bank) + 1:].startswith(FLASH_BACKENDS):
            return bank
    return word


def variable_store(machine, flash):
    """(address, size) of the variable store's flash bank as machine's guest
    sees it, its run's flash files being flash (FlashFiles)."""
    if machine.arch.variable_flash is not None:  # virt: the second bank
        return machine.arch.variable_flash, machine.arch.flash_bank
    # q35 maps its flash drives below 4 GiB, the first (the code) at the top.
    code, store = os.path.getsize(flash.code), os.path.getsize(flash.vars)
    return (1 << 32) - code - store, store


def code_is_copied(code, bank=FLASH_BANK):
    """Whether a flash code image is used through a padded copy (bank: the
    board's bank size, None for a board that takes the files as they are)."""
    return bank is not None and os.path.getsize(code) != bank


CHUNK = 1 << 20
ZEROS = bytes(CHUNK)


def _data_end(f, size):
    """Where the last non-zero byte of the open file f (size bytes long) ends."""
    end = size
    while end > 0:
        start = max(0, end - CHUNK)
        f.seek(start)
        chunk = f.read(end - start)
        if chunk != ZEROS[:len(chunk)]:  # a compare of memory; rstrip looks at each byte
            return start + len(chunk.rstrip(b"\0"))
        end = start
    return 0


def _padded_copy(source, path, bank):
    """A copy of source at path, bank bytes long where it is shorter. Only
    its bytes up to the last non-zero one are written; the zeros after them
    (most of a 64 MiB variable store: 32-bit Arm's is zeros throughout)
    are a hole, read back as zeros. A warm run pays for each copy."""
    size = os.path.getsize(source)
    with open(source, "rb") as src, open(path, "wb") as dst:
        left = _data_end(src, size)
        src.seek(0)
        while left > 0:
            chunk = src.read(min(CHUNK, left))
            if not chunk:
                break
            dst.write(chunk)
            left -= len(chunk)
        dst.truncate(max(size, bank or 0))
    return path
