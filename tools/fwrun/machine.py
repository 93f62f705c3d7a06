"""The machine the image boots on, and QEMU's command line for it. Every
default is written here once."""

import dataclasses
import re

FIRMWARE = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"
# The same package's Secure Boot build: its code image, and a variable store
# enrolled with Debian's test ("snakeoil") key, Secure Boot enforced.
SECURE_CODE = "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd"
SECURE_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
QEMU = "qemu-system-aarch64"

# CPU models of QEMU's virt machine that run this firmware.
CPUS = ("cortex-a35", "cortex-a53", "cortex-a57", "cortex-a72", "cortex-a76",
        "neoverse-n1", "max")
MEMORY = re.compile(r"([1-9][0-9]*)([MG])")
MEMORY_RANGE = (128 << 20, 64 << 30)  # the firmware needs 128 MiB; virt's RAM ends at 256 GiB
RAM_BASE = 0x40000000  # start of RAM on QEMU's virt machine


# The media the image boots from: the QEMU devices for each (DISK: the disk
# or ISO image; TFTP: the directory QEMU's built-in TFTP server serves).
# The firmware's boot manager finds each on its own; the UEFI Shell can run
# a startup script from the block media it can write a script to.
MEDIA = {
    "virtio": ["-drive", "if=none,id=disk0,format=raw,file={disk}",
               "-device", "virtio-blk-pci,drive=disk0"],
    "usb": ["-drive", "if=none,id=disk0,format=raw,file={disk}",
            "-device", "qemu-xhci", "-device", "usb-storage,drive=disk0"],
    "nvme": ["-drive", "if=none,id=disk0,format=raw,file={disk}",
             "-device", "nvme,serial=fwreport,drive=disk0"],
    "scsi": ["-drive", "if=none,id=disk0,format=raw,file={disk}",
             "-device", "virtio-scsi-pci", "-device", "scsi-hd,drive=disk0"],
    "cdrom": ["-drive", "if=none,id=disk0,format=raw,media=cdrom,readonly=on,file={disk}",
              "-device", "virtio-scsi-pci", "-device", "scsi-cd,drive=disk0"],
    # QEMU's user network, isolated (restrict=on): DHCP and TFTP answered
    # inside QEMU, no packet leaves it. No option ROM: the firmware's own
    # virtio-net driver and PXE client do the work.
    "pxe": ["-netdev", "user,id=net0,restrict=on,tftp={tftp},bootfile={bootfile}",
            "-device", "virtio-net-pci,netdev=net0,romfile="],
}
SHELL_MEDIA = ("virtio", "usb", "nvme", "scsi")
PXE_BOOTFILE = "fwreport.efi"


@dataclasses.dataclass(frozen=True)
class Machine:
    cpu: str = "cortex-a57"
    memory: str = "512M"
    acpi: bool = True
    secure_boot: bool = False
    media: str = "virtio"
    firmware: str = FIRMWARE  # without Secure Boot: the firmware image for -bios


def firmware_files(machine):
    """The firmware files a boot of machine reads."""
    return [SECURE_CODE, SECURE_VARS] if machine.secure_boot else [machine.firmware]


def opt(value):
    """A value inside QEMU's KEY=VALUE,... option syntax, where a comma is
    written doubled (a TMPDIR or a checkout path may hold one)."""
    return value.replace(",", ",,")


def media_devices(media, disk=None, tftp=None):
    """QEMU's arguments for the boot medium, as MEDIA lists them."""
    return [a.format(disk=opt(disk or ""), tftp=opt(tftp or ""), bootfile=PXE_BOOTFILE)
            for a in MEDIA[media]]


def memory_bytes(memory):
    """Bytes of a size such as 512M or 8G; ValueError when it is not one."""
    m = MEMORY.fullmatch(memory)
    if not m:
        raise ValueError(f"not a size in M or G: {memory!r}")
    return int(m.group(1)) << (20 if m.group(2) == "M" else 30)


def qemu_command(machine, disk, vars_file=None, qmp=None, gdb=None, paused=False,
                 boot_wait_ms=0, incoming=False):
    """QEMU's argument list. disk: the disk or ISO image, or for PXE the
    directory the TFTP server serves; vars_file: a private copy of the
    Secure Boot variable store; qmp: a Unix socket path for the monitor;
    gdb: the Unix socket the gdb stub listens on; paused: wait for the
    debugger before the first instruction; boot_wait_ms: BdsDxe's boot timeout (0: none; None: the
    firmware's own, 5 s); incoming: wait for a migration stream (a snapshot)
    instead of booting."""
    if machine.secure_boot:
        firmware = ["-drive", f"if=pflash,format=raw,readonly=on,file={opt(SECURE_CODE)}",
                    "-drive", f"if=pflash,format=raw,file={opt(vars_file)}"]
    else:
        firmware = ["-bios", machine.firmware]
    cmd = [
        QEMU, "-M", "virt" + ("" if machine.acpi else ",acpi=off"),
        "-cpu", machine.cpu, "-m", machine.memory,
        "-display", "none", "-nodefaults", "-no-user-config", "-serial", "stdio",
        "-monitor", "none",
    ]
    if boot_wait_ms is not None:
        # BdsDxe's boot timeout is a wait with nothing to wait for.
        cmd += ["-boot", f"menu=on,splash-time={boot_wait_ms}"]
    cmd += firmware + media_devices(machine.media, disk, disk) + ["-no-reboot"]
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
