#!/usr/bin/python3
"""restamp.py FILE MACHINE: writes MACHINE (hex) into FILE's PE/COFF Machine
field. lld-link /machine:arm writes Windows' ARMNT (0x01C4), which UEFI
firmware refuses; UEFI's 32-bit Arm images say 0x01C2 (Thumb code that may
mix with Arm), which the same Thumb-2 code is. Nothing else changes: the
field is outside what the image's code or relocations touch."""

import struct
import sys

path, machine = sys.argv[1], int(sys.argv[2], 16)
with open(path, "r+b") as f:
    data = f.read(0x400)
    pe, = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"restamp.py: {path} is not a PE/COFF file")
    f.seek(pe + 4)
    f.write(struct.pack("<H", machine))
