"""The symbol table of the linked image (ELF64, little-endian)."""

import struct

SHT_SYMTAB = 2


def symbols(path):
    """{name: value} of every named symbol in the file's symbol table."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError(f"{path}: not a little-endian ELF64 file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    found = {}
    for sh in sections:
        if sh[1] != SHT_SYMTAB:
            continue
        strings = sections[sh[6]][4]
        for off in range(sh[4], sh[4] + sh[5], 24):
            name, _, _, _, value, _ = struct.unpack_from("<IBBHQQ", data, off)
            if name:
                end = data.index(b"\0", strings + name)
                found[data[strings + name:end].decode()] = value
    return found
