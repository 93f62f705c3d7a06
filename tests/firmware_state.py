#!/usr/bin/python3
"""firmware_state.py TOOLS IMAGE CACHE: what an image can read of the
firmware's state, from a cold run and from warm runs, as JSON on stdout.

The UEFI Shell reads it for us, from the startup script, before the image
runs: every variable (dmpstore -all) and the device tree the firmware
publishes (dmem of the configuration table's entry; with --no-acpi). The
tree's address is found by three boots first: the system table's (dmem),
the configuration table's entries, the tree's header. From the boot
manager, where no shell runs, the variable store itself is read (the
second flash bank, by QMP) once the image has returned. A process of its
own: it changes the runner's startup script and its wait for an outcome."""

import hashlib
import json
import os
import re
import struct
import sys
import uuid

sys.path.insert(0, sys.argv[1])
from fwrun import console, machine, remote, session, shell, warm  # noqa: E402

IMAGE, CACHE = sys.argv[2], sys.argv[3]
DTB_GUID = uuid.UUID("b1b621d5-f19c-41a5-830b-d9152c69aae0")  # EFI_DTB_TABLE_GUID
MACHINE = machine.Machine(acpi=False)
commands = []


def script(command_line, markers):
    text = ("@echo -off\r\nfs0:\r\n" + "".join(c + "\r\n" for c in commands)
            + f"echo {markers.begin}\r\n{command_line}\r\n"
            f"echo {markers.status} %lasterror%\r\nreset -s\r\n")
    return b"\xff\xfe" + text.encode("utf-16-le")


shell.startup_script = script
image_outcome = session.outcome
STORE = {}


def outcome(qemu, start, markers, deadline, watch=None):
    """The image's outcome, and then from the boot manager the variable
    store as the image left it (the second flash bank, read by QMP)."""
    found = image_outcome(qemu, start, markers, deadline, watch)
    if start == "boot-manager":
        qmp = next(a for a in qemu.proc.args if a.startswith("unix:") and "qmp" in a)
        qmp = qmp[len("unix:"):].split(",server=")[0].replace(",,", ",")
        path = os.path.join(CACHE, "store.bin")
        remote.qmp(qmp, "pmemsave", {"val": machine.VARIABLE_FLASH, "size": machine.FLASH_BANK,
                                     "filename": path})
        with open(path, "rb") as f:
            STORE["bytes"] = f.read()
        os.unlink(path)
    return found


session.outcome = outcome


def memory(text):
    """The bytes of the shell's dmem dumps in text, by address."""
    found = {}
    for address, row in re.findall(r"^\s*([0-9A-F]{8,16}): ((?:[0-9A-F]{2}[ -]){1,16})", text,
                                   re.M):
        for i, byte in enumerate(row.replace("-", " ").split()):
            found[int(address, 16) + i] = int(byte, 16)
    return found


def read(found, address, size):
    return bytes(found[address + i] for i in range(size))


def boot(lines, warm_start=False, start="shell"):
    commands[:] = lines
    if warm_start:
        r = warm.run(CACHE, IMAGE, start, MACHINE, None, 120,
                     note=lambda t: print(t, file=sys.stderr))
    else:
        r = session.boot(IMAGE, start, MACHINE, None, 120)
    if r.status != 0:
        sys.exit(f"the image returned {r.status:#x}")
    return console.text(r.raw), r


text, _ = boot(["dmem"])
systab = int(re.search(r"Valid EFI Header at Address ([0-9A-F]+)", text).group(1), 16)
count, tables = struct.unpack("<QQ", read(memory(text), systab + 0x68, 16))
text, _ = boot([f"dmem {tables:x} {count * 24:x}"])
entries = read(memory(text), tables, count * 24)
dtb = next(struct.unpack_from("<Q", entries, i + 16)[0] for i in range(0, len(entries), 24)
           if uuid.UUID(bytes_le=entries[i:i + 16]) == DTB_GUID)
# The tree's header, then as much of it as its blocks take.
text, _ = boot([f"dmem {dtb:x} 28"])
header = struct.unpack(">10I", read(memory(text), dtb, 40))
size = max(header[2] + header[9], header[3] + header[8])
samples = {}
for name in ("cold", "warm", "warm_again"):
    text, r = boot(["dmpstore -all", f"dmem {dtb:x} {size:x}"], warm_start=True)
    variables = text[text.index("Variable "):text.index("Memory Address")]
    samples[name] = dict(warm=r.warm, dtb=read(memory(text), dtb, size).hex(),
                         variables=sorted(re.split(r"\n(?=Variable )", variables.strip())))
for name in ("boot_manager_cold", "boot_manager_warm"):
    text, r = boot([], warm_start=True, start="boot-manager")
    store = STORE.pop("bytes")
    # Each Timeout record's data (the name, then the two bytes), and which
    # 4 KiB pages differ from the cold run's.
    name_at = [m.end() for m in re.finditer(re.escape("Timeout".encode("utf-16-le") + b"\0\0"),
                                              store)]
    pages = [store[i:i + 4096] for i in range(0, len(store), 4096)]
    samples[name] = dict(warm=r.warm, timeout=[store[at:at + 2].hex() for at in name_at],
                         pages=[hashlib.sha256(p).hexdigest()[:16] for p in pages])
print(json.dumps(samples))
