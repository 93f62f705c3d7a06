"""An ELF file's symbols and sections (little-endian; ELF64, and ELF32 as
32-bit Arm's)."""

import struct

from . import records

MAGIC = b"\x7fELF"
SHT_SYMTAB = 2
SHF_ALLOC = 2
ELFCLASS32, ELFCLASS64 = 1, 2


@records.record
class Form:
    """Where a class's fields are: e_entry's offset and format, e_shoff's,
    e_shentsize's (then e_shnum, e_shstrndx), a section header's format
    (name, type, flags, addr, offset, size, link, ...), and a symbol's
    format with its size, its fields reordered to (name, info, other,
    shndx, value, size)."""
    entry: tuple
    shoff: tuple
    shentsize: int
    section: str
    symbol: str
    symbol_size: int
    symbol_order: tuple


FORMS = {
    ELFCLASS64: Form((0x18, "<Q"), (0x28, "<Q"), 0x3A, "<IIQQQQIIQQ", "<IBBHQQ", 24,
                     (0, 1, 2, 3, 4, 5)),
    ELFCLASS32: Form((0x18, "<I"), (0x20, "<I"), 0x2E, "<IIIIIIIIII", "<IIIBBH", 16,
                     (0, 3, 4, 5, 1, 2)),
}


def _read(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != MAGIC or data[4] not in FORMS or data[5] != 1:
        raise ValueError(f"{path}: not a little-endian ELF file")
    form = FORMS[data[4]]
    shoff, = struct.unpack_from(form.shoff[1], data, form.shoff[0])
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, form.shentsize)
    sections = [struct.unpack_from(form.section, data, shoff + i * shentsize)
                for i in range(shnum)]
    return data, sections, shstrndx, form


def is_elf(path):
    """Whether the file at path starts as an ELF file does."""
    with open(path, "rb") as f:
        return f.read(len(MAGIC)) == MAGIC


def sections(path):
    """{name: (address, size)} of the file's allocated sections."""
    data, table, names, _ = _read(path)
    strings = table[names][4] if names < len(table) else None
    found = {}
    for sh in table:
        if strings is None or not sh[2] & SHF_ALLOC:
            continue
        end = data.index(b"\0", strings + sh[0])
        found[data[strings + sh[0]:end].decode(errors="replace")] = (sh[3], sh[5])
    return found


def entry(path):
    data, _, _, form = _read(path)
    return struct.unpack_from(form.entry[1], data, form.entry[0])[0]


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
    data, sections, _, form = _read(path)
    found = {}
    for sh in sections:
        if sh[1] != SHT_SYMTAB:
            continue
        strings = sections[sh[6]][4]
        for off in range(sh[4], sh[4] + sh[5], form.symbol_size):
            fields = struct.unpack_from(form.symbol, data, off)
            name, info, _, shndx, value, _ = (fields[i] for i in form.symbol_order)
            if name and (not functions or (info & 0xF == STT_FUNC and shndx != SHN_ABS)):
                end = data.index(b"\0", strings + name)
                found[data[strings + name:end].decode()] = value
    return found
