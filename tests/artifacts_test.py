#!/usr/bin/python3
"""The files a user downloads: the signed copy verifies, signing left the
image untouched, the USB image holds the image, and the checksums match."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD, KEY, CERT, PASSFILE = (sys.argv[1:5] + [""])[:4]
import support
from support import TOP
from fwrun import elf
del sys.argv[1:]


def path(name):
    return os.path.join(BUILD, name)


def efi_inside(disk, offset):
    """The removable-media image of the FAT file system at offset in disk."""
    work = tempfile.mkdtemp()
    try:
        out = os.path.join(work, "BOOTAA64.EFI")
        subprocess.run(["mcopy", "-n", "-i", f"{path(disk)}@@{offset}",
                        "::/EFI/BOOT/BOOTAA64.EFI", out], check=True, capture_output=True)
        return open(out, "rb").read()
    finally:
        shutil.rmtree(work)


class Artifacts(unittest.TestCase):
    def test_signed_copy_verifies(self):
        out = subprocess.run(["sbverify", "--cert", CERT, path("fwreport.signed.efi")],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("Signature verification OK", out.stdout + out.stderr)

    def test_unsigned_image_does_not_verify(self):
        out = subprocess.run(["sbverify", "--cert", CERT, path("fwreport.efi")],
                             capture_output=True, text=True)
        self.assertNotEqual(out.returncode, 0)

    def test_signing_leaves_the_image_untouched(self):
        # Sign the image as the build does, into a scratch file: the image's
        # bytes must be exactly what they were.
        image = open(path("fwreport.efi"), "rb").read()
        work = tempfile.mkdtemp()
        try:
            out = os.path.join(work, "signed.efi")
            subprocess.run([os.path.join(TOP, "tools", "sign.sh"), KEY, CERT, PASSFILE,
                            path("fwreport.efi"), out], check=True, capture_output=True)
            self.assertEqual(open(path("fwreport.efi"), "rb").read(), image)
        finally:
            shutil.rmtree(work)
        signed = open(path("fwreport.signed.efi"), "rb").read()
        # The signed copy is the image plus a certificate table at its end;
        # only the header's CheckSum and certificate directory change.
        header_end = elf.symbols(path("fwreport.elf"))["header_template_end"]
        self.assertEqual(signed[header_end:len(image)], image[header_end:])
        checksum, certificates = 0x58 + 64, 0x58 + 112 + 4 * 8
        changed = [i for i in range(header_end) if signed[i] != image[i]]
        self.assertTrue(all(checksum <= i < checksum + 4 or certificates <= i < certificates + 8
                            for i in changed), [hex(i) for i in changed])

    def test_usb_image_holds_the_image_in_an_efi_system_partition(self):
        disk = open(path("fwreport.img"), "rb").read()
        self.assertEqual(disk[510:512], b"\x55\xaa")
        kind, start, sectors = disk[446 + 4], *struct.unpack_from("<II", disk, 446 + 8)
        self.assertEqual(kind, 0xEF)
        self.assertEqual((start + sectors) * 512, len(disk))
        self.assertEqual(efi_inside("fwreport.img", start * 512),
                         open(path("fwreport.efi"), "rb").read())

    def test_checksums(self):
        out = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=BUILD,
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        names = [line.split()[1] for line in open(path("SHA256SUMS"))]
        self.assertEqual(names, ["fwreport.efi", "fwreport.signed.efi", "fwreport.img",
                                 "fwreport.iso"])

    def test_iso_boots_from_a_cd_and_from_a_disk(self):
        iso = open(path("fwreport.iso"), "rb").read()
        # ISO 9660 boot record volume descriptor (sector 17), El Torito.
        record = iso[17 * 2048:18 * 2048]
        self.assertEqual(record[1:6], b"CD001")
        self.assertEqual(record[7:30], b"EL TORITO SPECIFICATION")
        catalog_lba, = struct.unpack_from("<I", record, 0x47)
        catalog = iso[catalog_lba * 2048:catalog_lba * 2048 + 64]
        self.assertEqual(catalog[1], 0xEF, "validation entry: platform EFI")
        self.assertEqual(catalog[30:32], b"\x55\xaa")
        self.assertEqual(catalog[32], 0x88, "default entry: bootable")
        self.assertEqual(catalog[33], 0, "default entry: no emulation")
        boot_lba, = struct.unpack_from("<I", catalog, 40)
        # Hybrid: MBR partition 2 (type EFI System) is the same FAT image.
        self.assertEqual(iso[510:512], b"\x55\xaa")
        kind = iso[446 + 16 + 4]
        first, = struct.unpack_from("<I", iso, 446 + 16 + 8)
        self.assertEqual(kind, 0xEF)
        self.assertEqual(first * 512, boot_lba * 2048)
        self.assertEqual(efi_inside("fwreport.iso", boot_lba * 2048),
                         open(path("fwreport.efi"), "rb").read())


if __name__ == "__main__":
    support.main()
