#!/usr/bin/python3
"""The boot manager start path's console, recorded from real boots, read as
an outcome. Offline: no QEMU."""

import threading
import unittest
import unittest.mock

import support
from support import ERROR, transcript
from fwrun import bootmgr, exitwatch, shell


class BootManagerOutcome(unittest.TestCase):
    def test_outcomes(self):
        cases = [
            ("boot_manager_success", 0, False, 6),
            ("boot_manager_load_error", ERROR | 1, False, 0),
            ("secure_boot_refused", ERROR | 15, True, 0),
        ]
        for name, code, refused, count in cases:
            with self.subTest(name):
                found = bootmgr.outcome(transcript(name))
                self.assertEqual((found.status, found.refused, len(found.lines)),
                                 (code, refused, count))

    def test_a_code_edk2_has_no_name_for_comes_as_hex(self):
        started = 'BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)\r\n'
        for said, code in (("00000007", ERROR | 7), ("Device Error", ERROR | 7),
                           ("1234ABCD", ERROR | 0x1234ABCD)):
            with self.subTest(said):
                text = started + 'line\r\nBdsDxe: failed to start Boot0001 "UEFI Misc Device" ' \
                    f'from PciRoot(0x0)/Pci(0x1,0x0): {said}\r\n'
                self.assertEqual(bootmgr.outcome(text).status, code)
        with self.assertRaises(shell.Failure):
            bootmgr.outcome(started + 'BdsDxe: failed to start Boot0001 "UEFI Misc Device" '
                            'from PciRoot(0x0): Mystery\r\n')

    def test_the_status_an_image_gave_exit(self):
        # (start, what the console said, the calls of Exit seen): the status
        Found = shell.Outcome
        watch = exitwatch.ExitWatch.__new__(exitwatch.ExitWatch)
        watch.lock = threading.Lock()
        for start, found, calls, wanted in [
                ("shell", Found((), ERROR | 5), [(1, 5)], 5),            # a warning
                ("shell", Found((), ERROR | 5), [(1, ERROR | 5)], ERROR | 5),
                ("shell", Found((), ERROR | 5), [(1, 5), (2, 0)], 5),    # the last that fits
                ("shell", Found((), 0), [(1, 0)], 0),
                ("shell", Found((), ERROR | 5), [], ERROR | 5),          # nothing seen
                ("boot-manager", Found((), 0), [(1, 0), (2, 3)], 3),     # BdsDxe's "success"
                ("boot-manager", Found((), 0), [(2, ERROR | 3)], 0),     # another's error
                ("boot-manager", Found((), ERROR | 7), [(2, (5 << 61) | 7)], (5 << 61) | 7),
                ("boot-manager", Found((), ERROR | 7), [(2, ERROR | 8)], ERROR | 7),
                ("boot-manager", Found((), ERROR | 15, refused=True), [(2, 1)], ERROR | 15)]:
            with self.subTest(start=start, calls=calls):
                watch.calls = calls
                self.assertEqual(exitwatch.full_status(watch, found, start), wanted)
        self.assertEqual(exitwatch.full_status(None, Found((), ERROR | 5), "shell"), ERROR | 5)

    def test_report_lines_and_boot_path(self):
        text = transcript("boot_manager_success")
        found = bootmgr.outcome(text)
        self.assertEqual(found.lines[0], "Hello, world!")
        self.assertEqual(found.lines[-1], "File path: \\EFI\\BOOT\\BOOTAA64.EFI")
        self.assertEqual(bootmgr.boot_path(text), "PciRoot(0x0)/Pci(0x1,0x0)")

    def test_pending_while_the_image_runs(self):
        text = transcript("boot_manager_success")
        self.assertIsNone(bootmgr.outcome(text[:text.index("File path")]))
        self.assertIsNone(bootmgr.outcome(text[:text.index("BdsDxe: starting")]))

    def test_any_medium_but_the_built_in_shell(self):
        # Other media name their boot option otherwise; the firmware's own
        # shell, which comes last, is never taken for the image.
        text = transcript("boot_manager_success").replace(
            '"UEFI Misc Device"', '"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:01.0-1"')
        self.assertEqual(bootmgr.outcome(text).lines[0], "Hello, world!")
        self.assertIsNone(bootmgr.outcome(transcript("boot_manager_success").replace(
            '"UEFI Misc Device"', '"EFI Internal Shell"')))

    def test_unknown_status_text_is_a_failure(self):
        text = transcript("boot_manager_load_error").replace(": Load Error", ": Mystery")
        with self.assertRaises(shell.Failure):
            bootmgr.outcome(text)


if __name__ == "__main__":
    support.main()
