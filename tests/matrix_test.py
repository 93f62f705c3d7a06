#!/usr/bin/python3
"""The matrix's table and its JSON. Offline: no QEMU."""

import types
import unittest
import unittest.mock

import support
from support import ERROR
from fwrun import arches, matrix, outcome, session, shell
from fwrun import options as option_table


class MatrixTable(unittest.TestCase):
    """The matrix's table: each row's status against its expectation, and
    only the report lines unlike the first row's."""

    LINES = ["Hello, world!", "Running on UEFI 2.7", "Have ACPI 2.0 table", "Load options: <none>",
             "Boot device: PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0x00000000,0x0,0x10000)",
             "File path: \\EFI\\BOOT\\BOOTAA64.EFI"]

    def row(self, number, words, lines, code=0, refused=False, expect=0, start="warm",
            error=None):
        r = matrix.Row(number, words, expect)
        if error is None:
            r.outcome = {"lines": lines, "status": {"code": code, "refused": refused},
                         "boot": start}
        else:
            r.error = error
        r.seconds = 1.25
        return r

    def test_a_row_without_an_outcome_has_every_key(self):
        opts = option_table.parse(["--no-acpi"])
        done = outcome.outcome_json(opts, session.Result(shell.Outcome(("x",), ERROR | 15, True),
                                                         b""), 1, 0.5)
        r = matrix.Row(7, ["--no-acpi"], 0)
        r.options, r.code, r.seconds, r.error = opts, 3, 0.25, "cannot sign the image"
        row = matrix.row_json(r)
        self.assertEqual(set(row) - {"row", "expect", "as_expected"}, set(done))
        self.assertEqual(set(row["configuration"]), set(done["configuration"]))
        self.assertEqual((row["exit"], row["error"], row["status"], row["boot"], row["row"],
                          row["as_expected"]), (3, "cannot sign the image", None, None, 7, False))
        self.assertEqual(row["configuration"]["options"], ["--no-acpi"])
        # The status code also as text: above 2^53 a double cannot hold it.
        self.assertEqual(done["status"]["code_hex"], "0x800000000000000F")

    def test_table(self):
        d13 = list(self.LINES)
        d13[2], d13[4] = "Have device tree", "Boot device: PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0x0)"
        rows = [self.row(1, ["--boot-manager"], self.LINES),
                self.row(2, ["--firmware", "debian13", "--no-acpi"], d13, start="cold"),
                self.row(3, ["--secure-boot", "--sign-with", "debian13"], [], ERROR | 15, True,
                         expect=ERROR | 15),
                self.row(4, ["--args", "a b"], self.LINES[:3]),
                self.row(5, ["--firmware", "x.fd"], [], error="the firmware stalled")]
        # Each row names its architecture, its image's.
        rows[0].options = option_table.parse(["--boot-manager"])
        rows[3].options = types.SimpleNamespace(arch=arches.BY_NAME["x86-64"])
        text = matrix.table(rows)
        lines = text.splitlines()
        self.assertEqual(len(lines), 1 + 1 + 2 + 1 + 3 + 1 + 1, text)
        self.assertRegex(lines[0], r"^row +architecture +configuration +status ")
        self.assertRegex(lines[1], r"^1 +aarch64 +--boot-manager +EFI_SUCCESS +ok +warm +1\.2 *$")
        self.assertRegex(lines[2], r"^2 +- +--firmware debian13 --no-acpi +EFI_SUCCESS +ok +cold"
                                   r" +1\.2 +Have device tree$")
        self.assertEqual(lines[3].strip(), d13[4])
        self.assertEqual(lines[3].index(d13[4]), lines[2].index("Have device tree"))
        self.assertRegex(lines[4], r"EFI_ACCESS_DENIED \(refused\) +ok .*\(no report\)$")
        self.assertRegex(lines[5], r"^4 +x86-64 +--args 'a b' .* ok .*- Load options: <none>$")
        self.assertRegex(lines[8], r"^5 .* no result +FAILED, expected EFI_SUCCESS +- .*"
                                   r"the firmware stalled$")
        self.assertEqual(lines[-1], "4 of 5 rows ended as expected")

    def test_a_row_is_as_expected_only_with_its_own_status(self):
        for code, expect, ok in ((0, 0, True), (ERROR | 15, 0, False), (0, ERROR | 15, False),
                                 (ERROR | 15, ERROR | 15, True)):
            with self.subTest(code=code, expect=expect):
                self.assertEqual(matrix.ended_as_expected(
                    self.row(1, [], [], code, expect=expect)), ok)
        self.assertFalse(matrix.ended_as_expected(self.row(1, [], [], error="timed out")))


if __name__ == "__main__":
    support.main()
