#!/usr/bin/python3
"""firmware_state.py TOOLS IMAGE CACHE: what an image can read of the
firmware's state, from a cold run and from warm runs, as JSON on stdout.

From the shell (with --no-acpi), the startup script has the shell list every
variable (dmpstore -all) and the system table's address (dmem) before the
image runs; once the image has returned, the device tree the system table's
configuration table names is read by QMP, as the image found it. From the
boot manager, where no shell runs, the variable store itself (the second
flash bank) is read by QMP once the image has returned. The runner's
plan.Inspection adds the commands and the reads to its runs."""

import hashlib
import json
import os
import re
import struct
import sys
import uuid

sys.path.insert(0, sys.argv[1])
from fwrun import console, guestmem, machine, plan, warm  # noqa: E402

IMAGE, CACHE = sys.argv[2], sys.argv[3]
DTB_GUID = uuid.UUID("b1b621d5-f19c-41a5-830b-d9152c69aae0")  # EFI_DTB_TABLE_GUID
MACHINE = machine.Machine(acpi=False)
READ = {}


def guest(monitor, address, size):
    return guestmem.read(monitor, address, size, os.path.join(CACHE, "memory.bin"))


def read_firmware(vm, start):
    """Once the image has returned, before QEMU ends, what the image could
    read (through the instance's own monitor): the published device tree,
    or from the boot manager the store."""
    qemu, qmp = vm.qemu, vm.monitor
    if start == "boot-manager":
        READ.setdefault("store", []).append(guest(qmp, machine.VARIABLE_FLASH,
                                                  machine.FLASH_BANK))
        return
    systab = int(re.search(r"Valid EFI Header at Address ([0-9A-F]+)", qemu.text()).group(1), 16)
    # The UEFI offsets written here again, apart from the runner's own on
    # purpose: this test is the oracle for what the runner makes fresh.
    # EFI_SYSTEM_TABLE.NumberOfTableEntries, then ConfigurationTable; each
    # EFI_CONFIGURATION_TABLE is 24 bytes, VendorTable at 16.
    count, tables = struct.unpack("<QQ", guest(qmp, systab + 0x68, 16))
    entries = guest(qmp, tables, count * 24)
    dtb = next(struct.unpack_from("<Q", entries, i + 16)[0] for i in range(0, len(entries), 24)
               if uuid.UUID(bytes_le=entries[i:i + 16]) == DTB_GUID)
    header = struct.unpack(">10I", guest(qmp, dtb, 40))
    # As much of the tree as its structure and strings blocks take.
    READ.setdefault("tree", []).append(
        guest(qmp, dtb, max(header[2] + header[9], header[3] + header[8])))


INSPECTION = plan.Inspection(commands=("dmpstore -all", "dmem"), read=read_firmware)


def boot(start):
    """One run, and what was read in it: a first run's cold boot comes
    before the restore that checks the snapshot it makes."""
    READ.clear()
    r = warm.run(CACHE, plan.Run(IMAGE, start, MACHINE, None, 120, inspect=INSPECTION,
                                 note=lambda t: print(t, file=sys.stderr)))
    if r.status != 0:
        sys.exit(f"the image returned {r.status:#x}")
    return console.text(r.raw), r, {what: reads[0] for what, reads in READ.items()}


samples = {}
for name in ("cold", "warm", "warm_again"):
    text, r, read = boot("shell")
    variables = text[text.index("Variable "):text.index("Memory Address")]
    samples[name] = dict(warm=r.warm, dtb=read["tree"].hex(),
                         variables=sorted(re.split(r"\n(?=Variable )", variables.strip())))
for name in ("boot_manager_cold", "boot_manager_warm"):
    _, r, read = boot("boot-manager")
    store = read["store"]
    # Each Timeout record's data (the name, then the two bytes), and a hash
    # of each 4 KiB page, to compare with the cold run's.
    name_at = [m.end() for m in re.finditer(re.escape("Timeout".encode("utf-16-le") + b"\0\0"),
                                              store)]
    pages = [store[i:i + 4096] for i in range(0, len(store), 4096)]
    samples[name] = dict(warm=r.warm, timeout=[store[at:at + 2].hex() for at in name_at],
                         pages=[hashlib.sha256(p).hexdigest()[:16] for p in pages])
print(json.dumps(samples))
