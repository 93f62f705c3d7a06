"""A user's image as the firmware will see it: the PE/COFF header fields
that decide which architecture's UEFI firmware starts it, and whether as an
application (PE/COFF specification, 3 and 4; UEFI specification, 2.1.1).
Pure functions over the file's first bytes."""

import os
import struct

from . import arches, records

DOS_MAGIC = b"MZ"
PE_SIGNATURE = b"PE\0\0"
E_LFANEW = 0x3C
COFF_SIZE = 20                # after the signature
PE32_MAGIC, PE32_PLUS_MAGIC = 0x10B, 0x20B
IMAGE_BASE = 24               # in the PE32+ optional header, 8 bytes (PE32: 28, 4 bytes)
SUBSYSTEM = 68                # in the optional header, 2 bytes (PE32 and PE32+)
SIZE_OF_IMAGE = 56
ADDRESS_OF_ENTRY_POINT = 16
HEADER_LIMIT = 4096           # the headers a check reads

MACHINES = {0x14C: "32-bit x86 (i386)", 0x8664: "x86-64", 0x1C0: "32-bit Arm",
            0x1C2: "32-bit Arm Thumb", 0x1C4: "32-bit Arm Thumb-2", 0x200: "Itanium",
            0x5032: "32-bit RISC-V", 0x5064: "64-bit RISC-V", 0x6232: "LoongArch 32",
            0x6264: "LoongArch 64", 0xEBC: "EFI byte code"}
EFI_APPLICATION = 10
SUBSYSTEMS = {10: "an EFI application", 11: "an EFI boot-service driver",
              12: "an EFI runtime driver", 13: "an EFI ROM image", 1: "a native (kernel) file",
              2: "a Windows GUI program", 3: "a Windows console program"}


class NotAnImage(ValueError):
    """Why the file cannot be started as a UEFI application."""


def check(data):
    """The header's facts of an image's first bytes (at least HEADER_LIMIT,
    or the whole file); raises NotAnImage saying why no firmware of
    arches.ARCHITECTURES would start it as an application."""
    if data[:2] != DOS_MAGIC or len(data) < E_LFANEW + 4:
        raise NotAnImage("not a PE/COFF file (it does not start with \"MZ\")")
    pe, = struct.unpack_from("<I", data, E_LFANEW)
    if pe + 4 + COFF_SIZE + 2 > len(data) or data[pe:pe + 4] != PE_SIGNATURE:
        raise NotAnImage("not a PE/COFF file (an MZ file without the \"PE\" signature: a DOS "
                         "program?)")
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 4 + COFF_SIZE
    magic, = struct.unpack_from("<H", data, optional)
    arch = arches.BY_MACHINE.get(machine)
    if arch is None:
        what = MACHINES.get(machine, f"the machine 0x{machine:04X}")
        known = ", ".join(f"{a.label} 0x{a.machine:04X}" for a in arches.ARCHITECTURES)
        # lld-link /machine:arm writes Windows' ARMNT, which edk2 refuses.
        armnt = " (UEFI's 32-bit Arm images say 0x01C2, Thumb code that may mix with Arm; " \
            "lld-link /machine:arm writes 0x01C4, Windows' own)" if machine == 0x1C4 else ""
        raise NotAnImage(f"built for {what} (Machine 0x{machine:04X}), which no UEFI "
                         f"firmware ./run knows starts (it boots {known}){armnt}")
    if magic not in (PE32_MAGIC, PE32_PLUS_MAGIC):
        raise NotAnImage(f"its optional header's magic 0x{magic:04X} is neither PE32 nor PE32+")
    if (magic == PE32_MAGIC) != arch.pe32:
        kind, wanted = ("PE32", "PE32+") if magic == PE32_MAGIC else ("PE32+", "PE32")
        raise NotAnImage(f"a {kind} image; UEFI on {arch.label} starts {wanted} only")
    if optional_size < SUBSYSTEM + 2 or optional + SUBSYSTEM + 2 > len(data):
        raise NotAnImage("its optional header is too short to name a subsystem")
    subsystem, = struct.unpack_from("<H", data, optional + SUBSYSTEM)
    if subsystem != EFI_APPLICATION:
        what = SUBSYSTEMS.get(subsystem, f"subsystem {subsystem}")
        driver = " (./run starts applications; loading drivers is not supported)" \
            if subsystem in (11, 12) else ""
        raise NotAnImage(f"{what} (Subsystem {subsystem}), not an EFI application "
                         f"(Subsystem {EFI_APPLICATION}){driver}")
    size_of_image, = struct.unpack_from("<I", data, optional + SIZE_OF_IMAGE)
    entry, = struct.unpack_from("<I", data, optional + ADDRESS_OF_ENTRY_POINT)
    table = optional + optional_size
    return Header(image_base_at=optional + IMAGE_BASE + (4 if arch.pe32 else 0),
                  image_base_size=4 if arch.pe32 else 8, size_of_image=size_of_image, entry=entry, headers_end=table + 40 * sections,
                  sections=_sections(data, table, sections), arch=arch)


@records.record
class Header:
    """image_base_at: the ImageBase field's offset (the loader writes the
    load address there); entry: AddressOfEntryPoint; headers_end: where the
    section table ends; sections: {name: (RVA, VirtualSize)}; arch: the
    arches.Architecture its Machine names."""
    image_base_at: int
    size_of_image: int
    entry: int
    headers_end: int
    sections: dict
    arch: object = arches.AARCH64
    image_base_size: int = 8  # PE32's ImageBase: 4 bytes


def _sections(data, table, count):
    found = {}
    for i in range(count):
        at = table + 40 * i
        if at + 40 > len(data):
            break
        name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        size, rva = struct.unpack_from("<II", data, at + 8)
        found.setdefault(name, (rva, size))
    return found


def raw_end(data):
    """Where the last section's bytes end in the file, by the section table
    in data (the file's first bytes)."""
    pe, = struct.unpack_from("<I", data, E_LFANEW)
    _, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    table, end = pe + 4 + COFF_SIZE + optional_size, 0
    for i in range(count):
        at = table + 40 * i
        if at + 40 > len(data):
            break
        size, pointer = struct.unpack_from("<II", data, at + 16)
        if size:
            end = max(end, pointer + size)
    return end


def read(path):
    """check() of the file at path, which must also hold every section's
    bytes (the loader reads them from the file: one cut short it refuses)."""
    with open(path, "rb") as f:
        data = f.read(HEADER_LIMIT)
        header = check(data)
        size = os.fstat(f.fileno()).st_size
    end = raw_end(data)
    if end > size:
        raise NotAnImage(f"the file ends before its sections do: it is {size} bytes, and its "
                         f"sections run to byte {end} (a copy cut short?)")
    return header


@records.record
class Section:
    name: str   # its full name, a long one read from the string table
    rva: int
    size: int   # VirtualSize
    flags: int  # Characteristics


@records.record
class CoffFacts:
    """What a symbol file's reader needs of any PE32+ file, whatever it was
    built for: ImageBase, AddressOfEntryPoint, the sections, the function
    symbols [(name, address as linked)], and whether a CodeView record (a
    PDB's) is in its debug directory."""
    image_base: int
    entry: int
    sections: tuple
    functions: tuple
    codeview: bool
    machine: int = arches.AARCH64.machine


DEBUG_DIRECTORY = 6                 # the data directory's index
DATA_DIRECTORIES = 112              # in the PE32+ optional header (PE32: 96)
IMAGE_DEBUG_TYPE_CODEVIEW = 2


def coff_facts(data):
    """CoffFacts of a whole PE32+ or PE32 file's bytes; ValueError when it
    is neither."""
    pe, = struct.unpack_from("<I", data, E_LFANEW)
    if data[pe:pe + 4] != PE_SIGNATURE:
        raise ValueError("no PE signature")
    machine, count, _, symtab, nsyms, optional_size, _ = struct.unpack_from("<HHIIIHH", data,
                                                                            pe + 4)
    optional = pe + 4 + COFF_SIZE
    magic, = struct.unpack_from("<H", data, optional)
    if magic not in (PE32_MAGIC, PE32_PLUS_MAGIC):
        raise ValueError("neither PE32 nor PE32+")
    plus = magic == PE32_PLUS_MAGIC
    image_base, = struct.unpack_from("<Q" if plus else "<I", data,
                                     optional + IMAGE_BASE + (0 if plus else 4))
    directories = DATA_DIRECTORIES if plus else DATA_DIRECTORIES - 16
    entry, = struct.unpack_from("<I", data, optional + ADDRESS_OF_ENTRY_POINT)
    strings = symtab + nsyms * 18 if symtab else None

    def long_name(raw):
        if raw.startswith(b"/") and strings is not None and raw[1:].rstrip(b"\0").isdigit():
            at = strings + int(raw[1:].rstrip(b"\0"))
            return data[at:data.index(b"\0", at)].decode("ascii", "replace")
        return raw.rstrip(b"\0").decode("ascii", "replace")
    table, sections = optional + optional_size, []
    for i in range(count):
        raw = data[table + 40 * i:table + 40 * i + 8]
        size, rva = struct.unpack_from("<II", data, table + 40 * i + 8)
        flags, = struct.unpack_from("<I", data, table + 40 * i + 36)
        sections.append(Section(long_name(raw), rva, size, flags))
    functions, i = [], 0
    while strings is not None and i < nsyms:
        at = symtab + 18 * i
        raw, value, number, kind, _, aux = struct.unpack_from("<8sIhHBB", data, at)
        if kind & 0xF0 == 0x20 and 0 < number <= len(sections):
            name = long_name(b"/" + str(struct.unpack_from("<I", raw, 4)[0]).encode()
                             if raw[:4] == b"\0\0\0\0" else raw)
            functions.append((name, image_base + sections[number - 1].rva + value))
        i += 1 + aux
    codeview = False
    if optional_size >= directories + 8 * (DEBUG_DIRECTORY + 1):
        rva, size = struct.unpack_from("<II", data, optional + directories +
                                       8 * DEBUG_DIRECTORY)
        for s in sections:
            if size and s.rva <= rva < s.rva + s.size:
                raw_at = struct.unpack_from("<I", data, table + 40 * sections.index(s) + 20)[0]
                at = raw_at + rva - s.rva
                for k in range(size // 28):
                    if struct.unpack_from("<I", data, at + 28 * k + 12)[0] == \
                            IMAGE_DEBUG_TYPE_CODEVIEW:
                        codeview = True
    return CoffFacts(image_base, entry, tuple(sections), tuple(functions), codeview, machine)
