"""A symbol file for gdb, as --symbols names it: an ELF file, or a PE/COFF
file that carries DWARF (lld-link /debug:dwarf), both of which gdb reads as
they are; and the gdb command that loads it where the firmware loaded the
image. Pure functions over the file's bytes."""

import struct

from . import elf, pe, records

I386 = 0x014C  # PE Machine: 32-bit x86
WRAP = 1 << 64  # gdb adds an offset in 64-bit address arithmetic
# COFF's symbol table (PE/COFF specification, 5.4): 18-byte records.
COFF_SYMBOL_SIZE = 18
DTYPE_FUNCTION = 0x20  # Type: a function (MSB 2, "complex type" function)
IMAGE_SCN_MEM_DISCARDABLE = 0x02000000
DWARF_SECTION = ".debug_info"


class NotSymbols(ValueError):
    """Why the file gives gdb no symbols for the image; the text says how
    to get a file that does."""


@records.record
class SymbolFile:
    """What the gdb line needs of a symbol file: the entry point's address
    as the file places it, its loaded sections {name: (address, size)} as
    the file places them, and the entry function's name (None: unnamed)."""
    entry: int
    sections: dict
    entry_name: str = None


def read(path):
    """The SymbolFile at path; NotSymbols when it is neither an ELF file
    nor a PE file with DWARF, OSError when it cannot be read."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(elf.MAGIC):
        try:
            return SymbolFile(elf.entry(path), elf.sections(path), elf.entry_name(path))
        except (ValueError, struct.error, IndexError) as e:
            raise NotSymbols(f"an ELF file gdb cannot use: {e}") from None
    if data[:2] == pe.DOS_MAGIC:
        return _from_pe(data)
    raise NotSymbols("neither an ELF file nor a PE file with DWARF debug information")


def _from_pe(data):
    try:
        coff = pe.coff_facts(data)
    except (ValueError, struct.error, IndexError) as e:
        raise NotSymbols(f"a PE file whose headers cannot be read ({e})") from None
    names = {section.name for section in coff.sections}
    if DWARF_SECTION not in names:
        why = ("its debug information is a PDB, which gdb cannot read"
               if coff.codeview else "it holds no debug information")
        raise NotSymbols(f"a PE file without DWARF ({why}): compile with clang -gdwarf and "
                         "link with lld-link /debug:dwarf, then name that .efi (or an ELF "
                         "copy of it: objcopy -O elf64-littleaarch64 app.efi app.elf)")
    sections = {s.name: (coff.image_base + s.rva, s.size) for s in coff.sections
                if not s.flags & IMAGE_SCN_MEM_DISCARDABLE}
    entry = coff.image_base + coff.entry
    name = next((n for n, address in coff.functions if address == entry), None)
    if name and coff.machine == I386 and name.startswith("_"):
        name = name[1:]  # 32-bit x86 COFF's C decoration, which gdb's names drop
    return SymbolFile(entry, sections, name)


def offset_text(value):
    """An offset as gdb's -o reads it: 64-bit, wrapping below zero."""
    return f"0x{value % WRAP:X}"


def add_symbol_file(quoted, symbols, header, address):
    """gdb's add-symbol-file for symbols (a SymbolFile; quoted: its path as
    gdb reads it) whose PE image, of pe.Header header, was loaded at
    address. The file's entry
    point and the PE's give the offset, which may be negative (a file
    linked above the load address); a section the PE places elsewhere
    (same name, same size, another offset) gets its own -s."""
    delta = header.entry - symbols.entry
    offset = offset_text(address + delta)
    words = [f"add-symbol-file {quoted} -o {offset}"]
    for name, (addr, size) in sorted(symbols.sections.items()):
        placed = header.sections.get(name)
        if placed and placed[1] == size and placed[0] - addr != delta:
            words.append(f"-s {name} {offset_text(address + placed[0])}")
    return " ".join(words)
