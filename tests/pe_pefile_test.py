#!/usr/bin/python3
"""A second opinion on the image's PE/COFF layout, from python3-pefile."""

import sys
import unittest

import pefile

EFI, ELF = sys.argv[1], sys.argv[2]
del sys.argv[1:]


class PeFileView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = open(EFI, "rb").read()
        cls.pe = pefile.PE(data=cls.data, fast_load=False)

    def test_headers(self):
        fh, oh = self.pe.FILE_HEADER, self.pe.OPTIONAL_HEADER
        self.assertEqual(self.pe.DOS_HEADER.e_magic, 0x5A4D)
        self.assertEqual(self.pe.DOS_HEADER.e_lfanew, 0x40)
        self.assertEqual(self.data[0x38:0x3C], b"ARMd")
        self.assertEqual(self.pe.NT_HEADERS.Signature, 0x4550)
        self.assertEqual((fh.Machine, fh.NumberOfSections, fh.TimeDateStamp), (0xAA64, 3, 0))
        self.assertEqual((fh.SizeOfOptionalHeader, fh.Characteristics), (0xA0, 0x022E))
        self.assertEqual(oh.Magic, 0x20B)
        self.assertEqual((oh.MajorLinkerVersion, oh.MinorLinkerVersion), (2, 0x14))
        self.assertEqual((oh.AddressOfEntryPoint, oh.BaseOfCode, oh.ImageBase), (0x1000, 0x1000, 0))
        self.assertEqual((oh.SectionAlignment, oh.FileAlignment), (0x1000, 0x200))
        self.assertEqual((oh.SizeOfInitializedData, oh.SizeOfUninitializedData), (0, 0))
        self.assertEqual((oh.SizeOfHeaders, oh.CheckSum, oh.Subsystem), (0x1000, 0, 10))
        self.assertEqual(oh.DllCharacteristics, 0)
        self.assertEqual((oh.SizeOfStackReserve, oh.SizeOfStackCommit), (0, 0))
        self.assertEqual((oh.SizeOfHeapReserve, oh.SizeOfHeapCommit, oh.LoaderFlags), (0, 0, 0))
        self.assertEqual(oh.NumberOfRvaAndSizes, 6)
        self.assertEqual(len(oh.DATA_DIRECTORY), 6)
        for d in oh.DATA_DIRECTORY:
            self.assertEqual((d.VirtualAddress, d.Size), (0, 0), d.name)
        self.assertEqual(oh.SizeOfImage, len(self.data))

    def test_sections(self):
        reloc, text, data = self.pe.sections
        self.assertEqual(reloc.Name, b".reloc\0\0")
        self.assertEqual((reloc.Misc_VirtualSize, reloc.VirtualAddress, reloc.SizeOfRawData,
                          reloc.PointerToRawData, reloc.Characteristics), (0, 0, 0, 0, 0x42000040))
        self.assertEqual(text.Name, b".text\0\0\0")
        self.assertEqual((text.VirtualAddress, text.PointerToRawData), (0x1000, 0x1000))
        self.assertEqual(text.Misc_VirtualSize, text.SizeOfRawData)
        self.assertEqual(text.SizeOfRawData, self.pe.OPTIONAL_HEADER.SizeOfCode)
        self.assertEqual(text.SizeOfRawData % 0x200, 0)
        self.assertEqual(text.Characteristics, 0x60000020)
        self.assertEqual(data.Name, b".data\0\0\0")
        self.assertEqual(data.VirtualAddress, (0x1000 + text.SizeOfRawData + 0xFFF) & ~0xFFF)
        self.assertEqual(data.PointerToRawData, data.VirtualAddress)
        self.assertEqual(data.Misc_VirtualSize, data.SizeOfRawData)
        self.assertEqual(data.SizeOfRawData % 0x200, 0)
        self.assertEqual(data.Characteristics, 0xC0000040)
        self.assertEqual(data.VirtualAddress + data.SizeOfRawData, len(self.data))
        for s in self.pe.sections:
            self.assertEqual((s.PointerToRelocations, s.PointerToLinenumbers,
                              s.NumberOfRelocations, s.NumberOfLinenumbers), (0, 0, 0, 0))
        # The gap between the regions is zeros, covered by no section.
        gap = self.data[0x1000 + text.SizeOfRawData:data.VirtualAddress]
        self.assertEqual(gap, bytes(len(gap)))

    def test_no_imports_exports_or_base_relocations(self):
        self.pe.parse_data_directories()
        for attr in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_EXPORT",
                     "DIRECTORY_ENTRY_BASERELOC"):
            self.assertFalse(hasattr(self.pe, attr), attr)
        self.assertEqual(self.pe.get_warnings(), [])

    def test_nop_fill(self):
        # From the end of the section table, as pefile reads it, to the entry point.
        last = self.pe.sections[-1]
        start = last.get_file_offset() + last.sizeof()
        fill = self.data[start:self.pe.OPTIONAL_HEADER.AddressOfEntryPoint]
        self.assertGreater(len(fill), 0)
        self.assertEqual(fill, bytes.fromhex("1f2003d5") * (len(fill) // 4))


if __name__ == "__main__":
    unittest.main(verbosity=2)
