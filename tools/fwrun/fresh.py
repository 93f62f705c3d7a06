"""What a restored machine must get fresh before the image starts.

QEMU gives every machine it starts fresh /chosen "rng-seed" and
"kaslr-seed" values in the device tree it leaves at the start of RAM; the
firmware copies that tree and, without ACPI, publishes the copy as a
configuration table. A machine restored from a snapshot would keep the
snapshot's seeds. And a boot-manager snapshot is taken in BdsDxe's boot
wait, a long one, which BdsDxe has recorded in the Timeout variable where
a cold run records none (0).

So when a snapshot is made, locate finds where these lie: the seeds in the
tree at the start of RAM and in the one the EFI system table's
configuration table names; the Timeout variable's record in the variable
store (the second flash bank) and in the variable driver's copies of it at
the top of RAM. Every restore then writes there, through QEMU's gdb stub
(refresh): fresh random bytes into each seed, the cold run's value into
Timeout.

The parsers of the tree, the system table and the variable records are
pure; locate and refresh talk to QEMU.
"""

import os
import struct
import time

from . import guestmem, machine as machines, remote, uefi
from .exitwatch import register

FDT_MAGIC = 0xD00DFEED
FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 1, 2, 3, 4, 9
FDT_HEADER_SIZE = 40
SEED_NAMES = (b"rng-seed", b"kaslr-seed")

# EFI_SYSTEM_TABLE's configuration table, and the device tree's entry there.
EFI_DTB_TABLE_GUID = uefi.EFI_DTB_TABLE_GUID
TOP_OF_RAM = 64 << 20  # where edk2 keeps its tables and its variable caches
# The record of a variable in edk2's store, as its name and GUID begin it:
# NameSize and DataSize (UINT32 each), VendorGuid, then the name.
EFI_GLOBAL_VARIABLE = uefi.guid("8be4df61-93ca-11d2-aa0d-00e098032b8c")
TIMEOUT_NAME = "Timeout".encode("utf-16-le") + b"\0\0"


class FreshError(Exception):
    """What must be fresh cannot be found or written."""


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


def dtb_in(table_bytes, count, records=uefi.RECORDS[64]):
    """The device tree's address among count configuration-table entries,
    or None."""
    size = records.configuration_entry_size
    for i in range(count):
        entry = table_bytes[i * size:(i + 1) * size]
        if entry[:16] == EFI_DTB_TABLE_GUID:
            return struct.unpack_from(records.pointer, entry, 16)[0]
    return None


def timeout_records(window, base, seconds):
    """Addresses of the data of every Timeout record in window (memory read
    from base) that holds seconds."""
    pattern = struct.pack("<II", len(TIMEOUT_NAME), 2) + EFI_GLOBAL_VARIABLE + \
        TIMEOUT_NAME + struct.pack("<H", seconds)
    found, at = [], window.find(pattern)
    while at >= 0:
        found.append(base + at + len(pattern) - 2)
        at = window.find(pattern, at + 1)
    return found


def _tree_seeds(monitor, address, path):
    """Guest addresses and lengths of the seeds of the tree at address."""
    size = fdt_used_size(guestmem.read(monitor, address, FDT_HEADER_SIZE, path))
    return [(address + offset, length)
            for offset, length in chosen_seeds(guestmem.read(monitor, address, size, path))]


def _timeout_writes(monitor, machine, path, waited, cold_wait, store):
    """The writes that give Timeout the cold run's value, in the store and in
    the variable caches at the top of RAM (none when waited is None)."""
    if waited is None:
        return []
    top = machine.arch.ram_base + machines.memory_bytes(machine.memory)
    windows = []
    for base, window in guestmem.ram_windows(monitor, machine.memory, path,
                                             ram_base=machine.arch.ram_base):
        windows.append((base, window))
        if top - base >= TOP_OF_RAM:
            break
    address, size = store or (machines.VARIABLE_FLASH, machines.FLASH_BANK)
    windows.append((address, guestmem.read(monitor, address, size, path)))
    value = struct.pack("<H", cold_wait).hex()
    return [[at, 2, value] for base, window in windows
            for at in timeout_records(window, base, waited)]


def locate(monitor, machine, workdir, waited=None, cold_wait=0, store=None):
    """What a restore of this stopped machine (monitor: its Qmp; machine: a
    machine.Machine) writes: [[address, length, data]], data the hex bytes
    to write, or None for fresh random ones; and the address of Exit
    (exit_service). waited: the boot wait in seconds BdsDxe has recorded as
    Timeout (None: none to undo), cold_wait the one a cold run records;
    store: (address, size) of the variable store's flash. A board without a
    device tree (q35) has no seeds to make fresh."""
    path = os.path.join(workdir, "ram.bin")
    writes, arch = [], machine.arch
    # The system table gives the published device tree and Exit; a 32-bit
    # board without a tree needs neither (its status is the shell's whole).
    if not arch.device_tree and arch.gdb_exit is None:
        return _timeout_writes(monitor, machine, path, waited, cold_wait, store), None
    records = uefi.RECORDS[arch.bits]
    try:
        places = _tree_seeds(monitor, arch.ram_base, path) if arch.device_tree else []
        systab = None
        for base, window in guestmem.ram_windows(monitor, machine.memory, path,
                                                 ram_base=arch.ram_base):
            systab = guestmem.system_table_at(window, base, records)
            if systab is not None:
                break
        if systab is None:
            raise FreshError("the EFI system table was not found in RAM")
        count, tables = struct.unpack("<" + 2 * records.pointer[1], guestmem.read(
            monitor, systab + records.number_of_table_entries, 2 * records.width,
            path))  # ConfigurationTable follows
        dtb = dtb_in(guestmem.read(monitor, tables, count * records.configuration_entry_size,
                                   path), count, records)
        if dtb is not None and dtb != arch.ram_base:
            places += _tree_seeds(monitor, dtb, path)
        if not places and arch.device_tree:
            raise FreshError("the device tree has no seeds")
        writes += [[address, length, None] for address, length in places]
        writes += _timeout_writes(monitor, machine, path, waited, cold_wait, store)
        exit_at = guestmem.boot_service(monitor, systab, path, records) \
            if arch.gdb_exit is not None else None
    except ValueError as e:
        raise FreshError(f"a device tree in RAM cannot be read: {e}") from None
    return writes, exit_at


def _connect(gdb_path, deadline):
    """A connection to the gdb stub at gdb_path, which stops the machine."""
    try:
        return remote.Gdb.connect(gdb_path, deadline)
    except OSError as e:
        raise FreshError(f"the gdb stub did not answer: {e}") from None


AWAKE_WITHIN = 2.0  # seconds for a waiting firmware to come round to its wait again


def stop_awake(gdb_path, arch, deadline):
    """Stops the running machine of arch (one with timer_rearm) with its CPU
    awake, for its snapshot: at a breakpoint on the idle instruction the
    CPU waits in (it comes there again at its next wait), or where it was
    (a wait that polls comes round again). Left stopped there."""
    gdb = _connect(gdb_path, deadline)
    try:
        pc = register(gdb.request("g"), arch.gdb_pc)
        mask, value = arch.halt
        before = int.from_bytes(gdb.memory(pc - 4, 4), "little")
        at = pc - 4 if before & mask == value else pc
        gdb.break_at(at)
        gdb.resume()
        # A wait comes round within a tick of the firmware's timer: one that
        # does not is no wait, and no snapshot is made of it.
        gdb.sock.settimeout(max(0.1, min(AWAKE_WITHIN, deadline - time.monotonic())))
        gdb.wait_stop()
        gdb.unbreak(at)
    except (OSError, remote.RemoteError) as e:
        raise FreshError(f"the machine could not be stopped awake: {e}") from None
    finally:
        gdb.close()  # no detach: the machine stays stopped


def rearm_timer(gdb_path, monitor, arch, deadline):
    """The first run of a machine of arch restored paused (one with
    timer_rearm), monitor its Qmp: it goes on (QMP's cont, which also gives
    QEMU its disks back) as far as a breakpoint on its first instruction,
    runs arch.timer_rearm there, and is put back as it was, but for its
    timer, stopped."""
    gdb = _connect(gdb_path, deadline)
    try:
        pc = register(gdb.request("g"), arch.gdb_pc)
        gdb.break_at(pc)
        monitor.command("cont")
        while monitor.command("query-status")["running"]:
            if time.monotonic() > deadline:
                raise FreshError("the restored machine did not stop at its first instruction")
            time.sleep(0.002)
        registers = gdb.request("g")
        gdb.unbreak(pc)
        if register(registers, arch.gdb_pc) != pc:
            raise FreshError(f"the restored machine stopped at 0x{register(registers, arch.gdb_pc):x}"
                             f", not at its first instruction, 0x{pc:x}")
        code = arch.timer_rearm
        saved = gdb.memory(pc, len(code))
        _write(gdb, pc, code.hex())
        _step_through(gdb, arch, pc, pc + len(code))
        _write(gdb, pc, saved.hex())
        if gdb.request("G" + registers) != "OK":
            raise FreshError("QEMU did not put the registers back")
    except (OSError, remote.RemoteError) as e:
        raise FreshError(f"the restored machine's timer could not be armed: {e}") from None
    finally:
        gdb.close()  # no detach: the machine stays stopped


# Steps a restore may take to run the re-arming code: its instructions and
# the TLB refill handler (a dozen instructions) that fetching them may
# enter first, when the snapshot's TLB no longer maps their page.
REARM_STEPS = 64


def _step_through(gdb, arch, start, end):
    """Single-steps the stopped machine of arch from start until its pc is
    end. A refill taken on the way returns to start; its handler, left half
    run, would leave the CPU in direct address mode with interrupts off,
    waiting for ever."""
    if not gdb.step_until(lambda registers: register(registers, arch.gdb_pc), end, REARM_STEPS):
        raise FreshError(f"the re-arming code at 0x{start:x} did not reach 0x{end:x} "
                         f"in {REARM_STEPS} steps")


def _write(gdb, address, data):
    """Writes data (hex) at address through the stopped machine's stub."""
    if gdb.request(f"M{address:x},{len(data) // 2:x}:{data}") != "OK":
        raise FreshError(f"QEMU did not write {len(data) // 2} bytes at 0x{address:x}")


def refresh(gdb_path, writes, deadline, keep=False):
    """Makes writes (from locate) through the gdb stub at gdb_path, with
    fresh random bytes where they have no data. Connecting stops the
    machine; the detach lets it run on. keep: the connection is returned,
    the machine still stopped, instead of detached."""
    gdb = _connect(gdb_path, deadline)
    try:
        for address, length, data in writes:
            _write(gdb, address, data or os.urandom(length).hex())
        if keep:
            kept, gdb = gdb, None
            return kept
        gdb.request("D")
    except (OSError, remote.RemoteError) as e:
        raise FreshError(f"the fresh state could not be written: {e}") from None
    finally:
        if gdb is not None:
            gdb.close()
