"""The device tree's random seeds in a restored machine.

QEMU gives every machine it starts fresh /chosen "rng-seed" and
"kaslr-seed" values in the device tree it leaves at the start of RAM; the
firmware copies that tree and, without ACPI, publishes the copy as a
configuration table. A machine restored from a snapshot would keep the
snapshot's seeds. So where they lie is found once, when the snapshot is
made (the tree at the start of RAM, and the one the EFI system table's
configuration table names), and every restore writes fresh random bytes
there, through QEMU's gdb stub, before the image starts.

chosen_seeds and the system-table helpers are pure; locate and refresh
talk to QEMU.
"""

import os
import secrets
import struct
import time
import uuid

from . import machine as machines, remote

FDT_MAGIC = 0xD00DFEED
FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 1, 2, 3, 4, 9
FDT_HEADER_SIZE = 40
SEED_NAMES = (b"rng-seed", b"kaslr-seed")

# EFI_SYSTEM_TABLE: its header's signature, and the two members read here.
EFI_SYSTEM_TABLE_SIGNATURE = b"IBI SYST"
NUMBER_OF_TABLE_ENTRIES = 0x68
CONFIGURATION_TABLE = 0x70
SYSTEM_TABLE_SIZE = 0x78
CONFIGURATION_ENTRY_SIZE = 24  # EFI_CONFIGURATION_TABLE: VendorGuid, VendorTable
EFI_DTB_TABLE_GUID = uuid.UUID("b1b621d5-f19c-41a5-830b-d9152c69aae0")
WINDOW = 16 << 20  # RAM read per look, from the top, where edk2 keeps its tables


class SeedError(Exception):
    """The seeds cannot be found or written."""


def fdt_used_size(header):
    """Bytes of a flattened device tree the blob's structure and strings
    blocks take (totalsize may include free space); ValueError if header is
    not one."""
    magic, total, off_struct, off_strings, _, _, _, _, size_strings, size_struct = \
        struct.unpack(">10I", header[:FDT_HEADER_SIZE])
    if magic != FDT_MAGIC:
        raise ValueError("not a flattened device tree")
    used = max(off_struct + size_struct, off_strings + size_strings)
    if used > total:
        raise ValueError("its blocks run past its total size")
    return used


def chosen_seeds(blob):
    """(offset, length) in blob of each seed property's value in the root's
    /chosen node; ValueError if blob is not a device tree."""
    fdt_used_size(blob)
    _, _, off_struct, off_strings, _, _, _, _, _, size_struct = struct.unpack(">10I", blob[:40])
    found, path, at, end = [], [], off_struct, off_struct + size_struct
    while at < end:
        token, = struct.unpack_from(">I", blob, at)
        at += 4
        if token == FDT_BEGIN_NODE:
            name_end = blob.index(b"\0", at)
            path.append(blob[at:name_end])
            at = (name_end + 4) & ~3
        elif token == FDT_END_NODE:
            path.pop()
        elif token == FDT_PROP:
            length, name_offset = struct.unpack_from(">II", blob, at)
            at += 8
            start = off_strings + name_offset
            name = blob[start:blob.index(b"\0", start)]
            if path == [b"", b"chosen"] and name in SEED_NAMES:
                found.append((at, length))
            at = (at + length + 3) & ~3
        elif token == FDT_END:
            break
        elif token != FDT_NOP:
            raise ValueError(f"unknown structure token {token}")
    return found


def system_table_at(window, base):
    """The address of a valid EFI system table in window (RAM read from
    base), or None. Tables are 8-byte aligned; a header's revision and size
    tell a table from the same eight bytes elsewhere."""
    at = window.rfind(EFI_SYSTEM_TABLE_SIGNATURE)
    while at >= 0:
        if at % 8 == 0 and at + SYSTEM_TABLE_SIZE <= len(window):
            revision, size = struct.unpack_from("<II", window, at + 8)
            if revision >> 16 == 2 and size == SYSTEM_TABLE_SIZE:
                return base + at
        at = window.rfind(EFI_SYSTEM_TABLE_SIGNATURE, 0, at)
    return None


def dtb_in(table_bytes, count):
    """The device tree's address among count configuration-table entries,
    or None."""
    for i in range(count):
        entry = table_bytes[i * CONFIGURATION_ENTRY_SIZE:(i + 1) * CONFIGURATION_ENTRY_SIZE]
        if uuid.UUID(bytes_le=entry[:16]) == EFI_DTB_TABLE_GUID:
            return struct.unpack_from("<Q", entry, 16)[0]
    return None


def _read(qmp, address, size, path):
    remote.qmp(qmp, "pmemsave", {"val": address, "size": size, "filename": path})
    with open(path, "rb") as f:
        return f.read()


def _tree_seeds(qmp, address, path):
    """Guest addresses and lengths of the seeds of the tree at address."""
    size = fdt_used_size(_read(qmp, address, FDT_HEADER_SIZE, path))
    return [(address + offset, length)
            for offset, length in chosen_seeds(_read(qmp, address, size, path))]


def locate(qmp, memory, workdir):
    """Where the seeds of a stopped machine lie: [[address, length], ...]
    in QEMU's tree at the start of RAM and in the tree the firmware
    publishes, if it does. memory: the machine's RAM size, as -m takes it."""
    path = os.path.join(workdir, "ram.bin")
    try:
        places = _tree_seeds(qmp, machines.RAM_BASE, path)
        top = machines.RAM_BASE + machines.memory_bytes(memory)
        systab = None
        for base in range(top - WINDOW, machines.RAM_BASE - 1, -WINDOW):
            systab = system_table_at(_read(qmp, base, WINDOW, path), base)
            if systab is not None:
                break
        if systab is None:
            raise SeedError("the EFI system table was not found in RAM")
        count, tables = struct.unpack("<QQ", _read(qmp, systab + NUMBER_OF_TABLE_ENTRIES, 16,
                                                   path))
        dtb = dtb_in(_read(qmp, tables, count * CONFIGURATION_ENTRY_SIZE, path), count)
        if dtb is not None and dtb != machines.RAM_BASE:
            places += _tree_seeds(qmp, dtb, path)
    except ValueError as e:
        raise SeedError(f"a device tree in RAM cannot be read: {e}") from None
    finally:
        if os.path.exists(path):
            os.unlink(path)
    if not places:
        raise SeedError("the device tree has no seeds")
    return [list(p) for p in places]


def refresh(gdb_path, places, deadline):
    """Writes fresh random bytes into every seed through the gdb stub at
    gdb_path. Connecting stops the machine; the detach lets it run on."""
    while True:
        try:
            gdb = remote.Gdb(gdb_path, timeout=max(0.5, deadline - time.monotonic()))
            break
        except OSError as e:
            if time.monotonic() > deadline:
                raise SeedError(f"the gdb stub did not answer: {e}") from None
            time.sleep(0.005)
    try:
        for address, length in places:
            data = secrets.token_bytes(length)
            if gdb.request(f"M{address:x},{length:x}:{data.hex()}") != "OK":
                raise SeedError(f"QEMU did not write the seed at 0x{address:x}")
        gdb.request("D")
    except (OSError, remote.RemoteError) as e:
        raise SeedError(f"the seeds could not be written: {e}") from None
    finally:
        gdb.close()
