#!/usr/bin/python3
"""Finding the image's headers in RAM. Offline: no QEMU."""

import struct
import unittest
import unittest.mock

import support
from support import TOP, WINAPP
from fwrun import layout, pe, probe, remote


class LoadAddressInRam(unittest.TestCase):
    """The probe's look through RAM for an image that returned from its
    entry point: the loader's copy, never the file's own bytes elsewhere."""

    def test_only_the_loaded_copy_at_a_page_start_counts(self):
        with open(WINAPP, "rb") as f:
            headers = f.read(pe.read(WINAPP).headers_end)
        at = pe.read(WINAPP).image_base_at
        base = 0x5C000000

        def loaded(address):
            copy = bytearray(headers)
            struct.pack_into("<Q", copy, at, address)
            return bytes(copy)
        window = bytearray(0x10000)
        window[0x2000:0x2000 + len(headers)] = headers           # the file as read: ImageBase as linked
        window[0x4010:0x4010 + len(headers)] = loaded(base + 0x4010)  # not at a page start
        self.assertIsNone(probe.find_headers(bytes(window), base, headers, at))
        window[0x9000:0x9000 + len(headers)] = loaded(base + 0x9000)
        self.assertEqual(probe.find_headers(bytes(window), base, headers, at), base + 0x9000)

    def test_a_pe32_images_four_byte_image_base(self):
        # IA32's PE32: ImageBase is 4 bytes, and the 4 after it are the
        # file's own (SectionAlignment), which the loader leaves alone.
        ia32 = layout.build_path(TOP, "winapp-ia32.efi")
        header = pe.read(ia32)
        with open(ia32, "rb") as f:
            headers = f.read(header.headers_end)
        self.assertEqual(header.image_base_size, 4)
        base = 0x1E000000
        copy = bytearray(headers)
        struct.pack_into("<I", copy, header.image_base_at, base)
        self.assertTrue(probe.is_loaded_at(bytes(copy), headers, header.image_base_at, base, 4))
        # Read as 8 bytes, the field would take in the next one: no match.
        self.assertFalse(probe.is_loaded_at(bytes(copy), headers, header.image_base_at, base, 8))
        struct.pack_into("<Q", copy, header.image_base_at, base)  # a write past the field
        self.assertFalse(probe.is_loaded_at(bytes(copy), headers, header.image_base_at, base, 4))

    def test_the_image_is_looked_for_once_the_boot_manager_loads_it(self):
        # (The shell's path is watched from its prompt: every call is its.)
        self.assertFalse(probe.being_started("Shell> "))
        self.assertFalse(probe.being_started("BdsDxe: failed to load Boot0001 \"x\""))
        self.assertTrue(probe.being_started('BdsDxe: loading Boot0001 "x"'))

    def test_an_image_at_its_own_image_base_is_found_there(self):
        # lld-link's IA32 default ImageBase, 0x400000, where edk2 loads it:
        # the bottom of RAM. The stub's "E14" is an address with no RAM.
        ia32 = layout.build_path(TOP, "winapp-ia32.efi")
        header = pe.read(ia32)
        with open(ia32, "rb") as f:
            headers = f.read(header.headers_end)
        preferred = int.from_bytes(headers[header.image_base_at:header.image_base_at + 4],
                                   "little")
        self.assertEqual(preferred, 0x400000)

        class Stub:  # QEMU's gdb stub, as remote.Gdb sees it
            def __init__(self, replies):
                self.replies = replies

            def request(self, command, reply=True):
                return self.replies.pop(command)

        read = f"m{preferred:x},{len(headers):x}"
        for reply, there in [(headers.hex(), True), ("E14", False),
                             (bytes(len(headers)).hex(), False)]:
            with self.subTest(reply=reply[:8]):
                gdb = remote.Gdb.__new__(remote.Gdb)
                gdb.request = Stub({read: reply}).request
                self.assertEqual(probe.at_image_base(gdb, preferred, headers, header), there)


if __name__ == "__main__":
    support.main()
