#!/usr/bin/python3
"""Symbol files for gdb: an ELF, or a PE with DWARF. Offline: no QEMU."""

import os
import shlex
import shutil
import subprocess
import tempfile
import unittest
import unittest.mock

import support
from support import WINAPP, WINAPP_ELF
from fwrun import options as option_table
from fwrun import gdbline, pe, symfile


class SymbolFiles(unittest.TestCase):
    """--symbols: what gdb can read, and the offset that puts it where the
    firmware loaded the image, for a file linked above or below it."""

    def test_an_elf_and_a_pe_with_dwarf_say_the_same(self):
        from_elf, from_pe = symfile.read(WINAPP_ELF), symfile.read(WINAPP)
        self.assertEqual((from_elf.entry, from_elf.entry_name), (0x140001000, "efi_main"))
        self.assertEqual((from_pe.entry, from_pe.entry_name), (from_elf.entry, "efi_main"))
        self.assertEqual(from_pe.sections[".text"], from_elf.sections[".text"])
        self.assertNotIn(".debug_info", from_pe.sections)  # not loaded: no -s for it

    def test_an_absolute_alias_of_the_entry_is_not_its_function(self):
        # The ELF-linked test images' header takes ABSOLUTE(efi_main) from
        # the link script, a number lld types as a function at the entry.
        path = os.path.join(os.path.dirname(WINAPP), "winapp", "winapp-riscv64.elf")
        self.assertEqual(symfile.read(path).entry_name, "efi_main")

    def test_a_32_bit_arm_elf_gives_its_thumb_entry_and_sections(self):
        # ELF32: its own header and symbol layouts. A Thumb function's
        # address has bit 0 set, in e_entry, the symbol and the PE alike.
        arm = os.path.dirname(WINAPP)
        symbols = symfile.read(os.path.join(arm, "winapp", "winapp-arm-elf.elf"))
        header = pe.read(os.path.join(arm, "winapp-arm-elf.efi"))
        self.assertEqual((symbols.entry, symbols.entry_name), (header.entry, "efi_main"))
        self.assertEqual(symbols.entry & 1, 1)
        self.assertEqual(symbols.sections[".text"][0], 0)
        self.assertEqual(symfile.add_symbol_file('"a.elf"', symbols, header, 0x5C758000),
                         'add-symbol-file "a.elf" -o 0x5C758000')

    def test_what_gives_gdb_no_symbols_says_how_to_get_some(self):
        with open(WINAPP, "rb") as f:
            data = f.read()
        # The same image with its DWARF gone, as a PDB link leaves it.
        no_dwarf = data.replace(b".debug_info\0", b".debug_infx\0")
        self.assertNotEqual(no_dwarf, data)
        with tempfile.TemporaryDirectory() as d:
            for name, content, said in [
                    ("pdb.efi", no_dwarf, r"PDB, which gdb cannot read.*lld-link /debug:dwarf"),
                    ("text.txt", b"not symbols\n", r"neither an ELF file nor a PE file"),
                    ("short.elf", b"\x7fELF\x02\x01" + b"\0" * 20, r"an ELF file gdb cannot use")]:
                with self.subTest(name):
                    path = os.path.join(d, name)
                    with open(path, "wb") as f:
                        f.write(content)
                    with self.assertRaisesRegex(symfile.NotSymbols, said):
                        symfile.read(path)
                    with self.assertRaisesRegex(option_table.UsageError,
                                                r"--symbols: .* gives gdb no symbols"):
                        option_table.parse(["--image", WINAPP, "--gdb", "--symbols", path])
        option_table.parse(["--image", WINAPP, "--gdb", "--symbols", WINAPP])

    def test_a_file_cut_short_is_refused_before_booting(self):
        import pefile  # a second opinion on where the sections' bytes end
        with open(WINAPP, "rb") as f:
            data = f.read()
        end = max(s.PointerToRawData + s.SizeOfRawData for s in pefile.PE(data=data).sections)
        self.assertLess(end, len(data))  # COFF symbols follow the sections
        with tempfile.TemporaryDirectory() as d:
            for keep, refused in ((len(data), False), (end, False), (end - 1, True),
                                  (5000, True)):
                with self.subTest(keep=keep):
                    path = os.path.join(d, f"cut-{keep}.efi")
                    with open(path, "wb") as f:
                        f.write(data[:keep])
                    if not refused:
                        option_table.parse(["--image", path])
                        continue
                    with self.assertRaisesRegex(option_table.UsageError,
                                                rf"ends before its sections do: it is {keep} "
                                                rf"bytes, and its sections run to byte {end}"):
                        option_table.parse(["--image", path])

    def test_offsets_for_any_base(self):
        header = pe.read(WINAPP)  # entry RVA 0x1000
        # (the file's entry as linked, the load address, the -o gdb gets)
        for linked, address, offset in [
                (0x140001000, 0x5C73A000, "0xFFFFFFFF1C73A000"),  # linked above
                (0x1000, 0x5C73A000, "0x5C73A000"),               # linked at 0
                (0x10001000, 0x5C73A000, "0x4C73A000"),           # linked below
                (0x5C73B000, 0x5C73A000, "0x0")]:                 # linked where it runs
            with self.subTest(linked=hex(linked)):
                symbols = symfile.SymbolFile(linked, {})
                self.assertEqual(symfile.add_symbol_file("F", symbols, header, address),
                                 f"add-symbol-file F -o {offset}")

    @unittest.skipUnless(shutil.which("gdb-multiarch"), "gdb-multiarch is not installed")
    def test_gdb_puts_the_entry_function_at_the_entry_point(self):
        # gdb itself reads the wrapping offset: efi_main lands where the
        # firmware loaded the image, from the ELF copy and from the PE.
        address = 0x5C73A000
        for path in (WINAPP_ELF, WINAPP):
            with self.subTest(os.path.basename(path)):
                text = gdbline.gdb_announcement("/top", path, 40123, address, pe.read(WINAPP),
                                            WINAPP)
                argv = shlex.split(next(x for x in text.splitlines() if "gdb-multiarch" in x))
                ex = [argv[i + 1] for i, a in enumerate(argv) if a == "-ex"]
                self.assertEqual(ex[0], "set confirm off")
                self.assertLess(ex.index(f'exec-file "{path}"'),
                                ex.index("target remote 127.0.0.1:40123"))
                self.assertEqual(ex[-2:], ["break efi_main", "continue"])
                add = next(e for e in ex if e.startswith("add-symbol-file"))
                r = subprocess.run(["gdb-multiarch", "-q", "-batch", "-nx", "-ex", ex[0], "-ex",
                                    add, "-ex", "info address efi_main"], capture_output=True,
                                   text=True, timeout=60)
                self.assertRegex(r.stdout, rf"at address 0x{address + 0x1000:x}", r.stderr)


if __name__ == "__main__":
    support.main()
