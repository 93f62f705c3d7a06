"""A stopped machine's RAM as the runner reads it: through QMP's pmemsave,
a window at a time from the top down (where edk2 keeps its tables), and
the EFI system table and the boot services (Exit, StartImage) found
there."""

import os
import struct

from . import machine as machines, uefi

WINDOW = 16 << 20  # RAM read per look
# EFI_SYSTEM_TABLE's header's signature (the members read: uefi.Records).
EFI_SYSTEM_TABLE_SIGNATURE = uefi.EFI_SYSTEM_TABLE_SIGNATURE


class NotFound(Exception):
    """What was looked for is not in this machine's RAM."""


def read(monitor, address, size, scratch):
    """size bytes of guest-physical memory from address, through QMP's
    pmemsave (monitor: a Qmp) into the file scratch, which is then removed."""
    monitor.command("pmemsave", {"val": address, "size": size, "filename": scratch})
    try:
        with open(scratch, "rb") as f:
            return f.read()
    finally:
        os.unlink(scratch)


def system_table_at(window, base, records=uefi.RECORDS[64]):
    """The address of a valid EFI system table in window (RAM read from
    base), or None; records: the uefi.Records of the machine's width.
    Tables are 8-byte aligned; a header's revision and size tell a table
    from the same eight bytes elsewhere."""
    at = window.rfind(EFI_SYSTEM_TABLE_SIGNATURE)
    while at >= 0:
        if at % 8 == 0 and at + records.system_table_size <= len(window):
            revision, size = struct.unpack_from("<II", window, at + 8)
            if revision >> 16 == 2 and size == records.system_table_size:
                return base + at
        at = window.rfind(EFI_SYSTEM_TABLE_SIGNATURE, 0, at)
    return None


def pointer_at(monitor, address, path, records=uefi.RECORDS[64]):
    """The pointer (of records' width) at address in guest memory (path: a
    scratch file for the read)."""
    found, = struct.unpack(records.pointer, read(monitor, address, records.width, path))
    return found


def boot_service(monitor, systab, path, records=uefi.RECORDS[64], member="exit"):
    """The address of a boot service (member, as for find_boot_service),
    read off the system table at systab (path: a scratch file for the
    reads)."""
    services = pointer_at(monitor, systab + records.boot_services, path, records)
    return pointer_at(monitor, services + getattr(records, member), path, records)


def ram_windows(monitor, memory, path, overlap=0, ram_base=machines.RAM_BASE, low_ram=None):
    """(base, bytes) of RAM (memory bytes from ram_base, where the board's
    RAM starts, or no more than low_ram of them), WINDOW at a time from the
    top down (where edk2 keeps its tables), read through path; each window
    but the first also holds the overlap bytes above it."""
    top = ram_base + min(machines.memory_bytes(memory), low_ram or float("inf"))
    for base in range(top - WINDOW, ram_base - 1, -WINDOW):
        size = min(WINDOW + overlap, top - base)
        yield base, read(monitor, base, size, path)


def find_boot_service(monitor, machine, workdir, member="exit"):
    """The address of a boot service (member: its uefi.Records offset's
    name, "exit" or "start_image") on this stopped machine (a
    machine.Machine), from the system table found in its RAM, where its
    first instruction is (a Thumb function's pointer less its Thumb bit);
    NotFound when there is none."""
    return boot_service_in(monitor, machine, workdir,
                           find_boot_services(monitor, machine, workdir), member)


def find_boot_services(monitor, machine, workdir):
    """The address of the boot services table on this stopped machine (as
    for find_boot_service)."""
    path = os.path.join(workdir, "ram.bin")
    records = uefi.RECORDS[machine.arch.bits]
    for base, window in ram_windows(monitor, machine.memory, path,
                                    ram_base=machine.arch.ram_base, low_ram=machine.arch.low_ram):
        systab = system_table_at(window, base, records)
        if systab is not None:
            return pointer_at(monitor, systab + records.boot_services, path, records)
    raise NotFound("the EFI system table was not found in RAM")


def boot_service_in(monitor, machine, workdir, services, member):
    """A boot service's first instruction (as for find_boot_service), read
    off the boot services table at services."""
    records = uefi.RECORDS[machine.arch.bits]
    pointer = pointer_at(monitor, services + getattr(records, member),
                         os.path.join(workdir, "ram.bin"), records)
    return pointer & ~1 if machine.arch.thumb else pointer
