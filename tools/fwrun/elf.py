"""An ELF64 file's symbols and sections (little-endian)."""

import struct

SHT_SYMTAB = 2
SHF_ALLOC = 2
E_ENTRY = 0x18


def _read(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError(f"{path}: not a little-endian ELF64 file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    return data, sections, shstrndx


def sections(path):
    """{name: (address, size)} of the file's allocated sections."""
    data, table, names = _read(path)
    strings = table[names][4] if names < len(table) else None
    found = {}
    for sh in table:
        if strings is None or not sh[2] & SHF_ALLOC:
            continue
        end = data.index(b"\0", strings + sh[0])
        found[data[strings + sh[0]:end].decode(errors="replace")] = (sh[3], sh[5])
    return found


def entry(path):
    data, _, _ = _read(path)
    return struct.unpack_from("<Q", data, E_ENTRY)[0]


STT_FUNC = 2
SHN_ABS = 0xFFF1  # a value, not an address in a section


def entry_name(path):
    """The name of the function at the file's entry point, or None."""
    at = entry(path)
    return next((name for name, value in symbols(path, functions=True).items() if value == at),
                None)


def symbols(path, functions=False):
    """{name: value} of every named symbol in the file's symbol table (of
    every function symbol in a section, with functions: a link script's
    ABSOLUTE(efi_main) is a number lld types as a function too)."""
    data, sections, _ = _read(path)
    found = {}
    for sh in sections:
        if sh[1] != SHT_SYMTAB:
            continue
        strings = sections[sh[6]][4]
        for off in range(sh[4], sh[4] + sh[5], 24):
            name, info, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", data, off)
            if name and (not functions or (info & 0xF == STT_FUNC and shndx != SHN_ABS)):
                end = data.index(b"\0", strings + name)
                found[data[strings + name:end].decode()] = value
    return found
