#!/usr/bin/python3
"""Build-time checks of the linked image, run before and after the flat copy.

  check_image.py elf ELF READELF OBJDUMP   the link: no dynamic relocation, no
                                           undefined symbol, no FP/SIMD code, and
                                           call-frame information for every
                                           function
  check_image.py efi EFI                   the flat file: length and NOP fill

Each failure prints why and exits 1, which fails the build.
"""

import re
import struct
import subprocess
import sys

NOP = bytes.fromhex("1f2003d5")

# Register names that only FP/SIMD/SVE instructions use.
FP_REGISTER = re.compile(r"(?<![\w.])(?:[bhsdqv]\d{1,2}|z\d{1,2}|p\d{1,2}(?:/[mz])?)(?:\.\w+)?(?![\w])")
FP_SYSREG = re.compile(r"\b(?:fpcr|fpsr)\b")


def fail(message):
    print(f"image check failed: {message}", file=sys.stderr)
    sys.exit(1)


def tool(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def check_elf(elf, readelf, objdump):
    relocs = tool(readelf, "--relocations", "--wide", elf)
    if "There are no relocations" not in relocs:
        fail("the link has dynamic relocations; every access to the image's own code, literals "
             "and globals must be PC-relative:\n" + relocs)

    dynsyms = tool(readelf, "--dyn-syms", "--wide", elf)
    undefined = [l for l in dynsyms.splitlines()[3:] if " UND " in l and l.split()[-1] != "UND"]
    symbols = tool(readelf, "--syms", "--wide", elf)
    undefined += [l for l in symbols.splitlines() if re.search(r"\sUND\s+\S+$", l)]
    if undefined:
        fail("the link has undefined symbols (the image imports nothing):\n" + "\n".join(undefined))

    sections = tool(readelf, "--sections", "--wide", elf)
    for name in (".init_array", ".fini_array", ".ctors", ".dtors", ".interp", ".rela.dyn"):
        if re.search(r"\]\s+" + re.escape(name) + r"\s", sections):
            fail(f"the link has a {name} section")

    # Function symbols give the code's extent; literals between them are data.
    functions = []
    for line in symbols.splitlines():
        f = line.split()
        if len(f) >= 8 and f[3] == "FUNC" and f[6] != "UND" and int(f[2], 0) > 0:
            start = int(f[1], 16)
            functions.append((start, start + int(f[2], 0), f[7]))
    if not any(name == "image_entry" for _, _, name in functions):
        fail("image_entry is not a sized function symbol")

    # gdb walks a backtrace by the call-frame information; a function
    # without it (assembly outside the func/endfunc macros) breaks the walk.
    frames = tool(objdump, "--dwarf=frames", elf)
    covered = [(int(lo, 16), int(hi, 16)) for lo, hi in
               re.findall(r"\bFDE\b.*\bpc=([0-9a-f]+)\.\.\.([0-9a-f]+)", frames)]
    bare = [name for lo, hi, name in functions
            if not any(c_lo <= lo and hi <= c_hi for c_lo, c_hi in covered)]
    if bare:
        fail("functions without call-frame information (begin and end assembly routines with "
             "func and endfunc from startup/asm.h): " + ", ".join(sorted(bare)))

    listing = tool(objdump, "--disassemble", "--no-show-raw-insn", "--section=.text", elf)
    offending = []
    for line in listing.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)", line)
        if not m:
            continue
        address = int(m.group(1), 16)
        owner = next((name for lo, hi, name in functions if lo <= address < hi), None)
        if owner is None:
            continue
        mnemonic, operands = m.group(2), m.group(3).split("//")[0]
        if FP_REGISTER.search(operands) or FP_SYSREG.search(operands) or mnemonic.startswith("f"):
            offending.append(f"{owner}: {line.strip()}")
    if offending:
        fail("FP/SIMD instructions in the image's code (general-purpose registers only):\n"
             + "\n".join(offending))


def check_efi(efi):
    data = open(efi, "rb").read()
    if data[:2] != b"MZ":
        fail("the file does not start with the DOS header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    size_of_image = struct.unpack_from("<I", data, pe + 0x18 + 0x38)[0]
    if len(data) != size_of_image:
        fail(f"file length 0x{len(data):X} differs from SizeOfImage 0x{size_of_image:X}")
    # The header ends with the section table; the text starts at the entry
    # point. Both read off the file's own header.
    coff = struct.unpack_from("<I", data, 0x3C)[0] + 4
    sections, optional_size = struct.unpack_from("<H", data, coff + 2)[0], \
        struct.unpack_from("<H", data, coff + 16)[0]
    header_end = coff + 20 + optional_size + 40 * sections
    text_start = struct.unpack_from("<I", data, coff + 20 + 16)[0]
    fill = data[header_end:text_start]
    if fill != NOP * (len(fill) // 4):
        fail("the bytes between the section table and 0x1000 are not all NOP words")


def main(argv):
    if len(argv) == 5 and argv[1] == "elf":
        check_elf(*argv[2:])
    elif len(argv) == 3 and argv[1] == "efi":
        check_efi(argv[2])
    else:
        fail("usage: check_image.py elf ELF READELF OBJDUMP | efi EFI")


if __name__ == "__main__":
    main(sys.argv)
