#!/usr/bin/python3
"""The UEFI Shell start path: load options escaped for its script line, and
its console, recorded from real boots, read as an outcome. Offline: no QEMU."""

import unittest
import unittest.mock

import support
from support import ERROR, MARKERS, transcript
from fwrun import console, shell


class ShellEscaping(unittest.TestCase):
    # (load options, the script line that the shell turns back into them)
    PASSED = [
        ("", "\\fwreport.efi"),
        ("first second", "\\fwreport.efi first second"),
        ("50% off", "\\fwreport.efi 50^% off"),
        ("%lasterror% %path% x%y %%", "\\fwreport.efi ^%lasterror^% ^%path^% x^%y ^%^%"),
        ("a #comment", "\\fwreport.efi a ^#comment"),
        ("a ^# b", "\\fwreport.efi a ^^# b"),
        ("a ^ b ^^ c^", "\\fwreport.efi a ^ b ^^ c^"),
        ("a ^| b", "\\fwreport.efi a ^| b"),
        ('a "q > | b" c', '\\fwreport.efi a "q > | b" c'),
        ('a ^"b', '\\fwreport.efi a ^"b'),
        ("a>b a<b >b b> a>>b", "\\fwreport.efi a>b a<b >b b> a>>b"),
        ("  two  spaces", "\\fwreport.efi   two  spaces"),
        ("-b --raw", "\\fwreport.efi -b --raw"),
        ("café 日本 😀", "\\fwreport.efi café 日本 😀"),
        ("x 1< 2<", "\\fwreport.efi x 1< 2<"),
        ("%\u0663 %\u00b2", "\\fwreport.efi ^%\u0663 ^%\u00b2"),
    ]
    REFUSED = [
        ("a > out.txt", "redirect"),
        ("a >> out.txt", "redirect"),
        ("a >a x", "redirect"),
        ("a >v x", "redirect"),
        ("a 2> x", "redirect"),
        ("a 1>> x", "redirect"),
        ("a < in", "redirect"),
        ("a >", "redirect"),
        ("a | echo piped", "pipe"),
        ("a|b", "pipe"),
        ('a "|" b |', "pipe"),
        ('open "quote', "unmatched"),
        ('a ^" "b', "unmatched"),
        ("a ^%path%", "^%"),
        ("x %1 y", '"%1" cannot pass'),
        ("%0", '"%0" cannot pass'),
        ("trailing ", "end in a space"),
        ("two\nlines", "control characters"),
        ("tab\there", "control characters"),
        ("\ud800", "valid Unicode"),
    ]

    def test_passed_unchanged(self):
        for options, line in self.PASSED:
            with self.subTest(options=options):
                self.assertEqual(shell.escape(options), line)

    def test_refused_saying_why(self):
        for options, why in self.REFUSED:
            with self.subTest(options=options):
                with self.assertRaises(shell.Refusal) as caught:
                    shell.escape(options)
                self.assertIn(why, str(caught.exception))

    def test_line_limit_counts_the_escaped_line_in_utf16_units(self):
        room = shell.LINE_LIMIT - len("\\fwreport.efi ")
        self.assertEqual(len(shell.escape("a" * room)), shell.LINE_LIMIT)
        with self.assertRaises(shell.Refusal):
            shell.escape("a" * (room + 1))
        with self.assertRaises(shell.Refusal):  # each "#" costs two units
            shell.escape("a" * (room - 1) + "#")
        with self.assertRaises(shell.Refusal):  # outside the BMP: two units
            shell.escape("a" * (room - 1) + "😀")

    def test_script_is_utf16_with_a_byte_order_mark(self):
        (startup, script), (run, warm) = shell.scripts("\\fwreport.efi café", MARKERS)
        self.assertEqual((startup, run), shell.SCRIPT_NAMES)
        self.assertEqual(script[:2], b"\xff\xfe")
        text = script[2:].decode("utf-16-le")
        # The warm run's bootstrap turned echo off and runs it in FS0:\.
        self.assertTrue(text.startswith("@echo -off\r\nfs0:\r\necho " + MARKERS.begin))
        self.assertEqual(warm, b"\xff\xfe" + text[len("@echo -off\r\nfs0:\r\n"):]
                         .encode("utf-16-le"))
        self.assertIn("\r\n\\fwreport.efi café\r\n", text)
        self.assertLess(text.index(MARKERS.begin), text.index("café"))
        self.assertLess(text.index("café"), text.index(MARKERS.status + " %lasterror%"))
        self.assertTrue(text.endswith(f"%lasterror%\r\necho {MARKERS.end}\r\nreset -s\r\n"))
        # An inspection's commands run first; without the reset QEMU runs on.
        text = shell.scripts("\\fwreport.efi", MARKERS, ("dmem", "dmpstore -all"),
                             reset=False)[0][1][2:].decode("utf-16-le")
        self.assertIn("fs0:\r\ndmem\r\ndmpstore -all\r\necho " + MARKERS.begin, text)
        self.assertTrue(text.endswith(f"%lasterror%\r\necho {MARKERS.end}\r\n"))

    def test_markers_differ_between_runs(self):
        self.assertNotEqual(shell.Markers.new(), shell.Markers.new())

    def test_console_rendering_of_units(self):
        # edk2's terminal shows a unit's low byte when it is printable ASCII.
        self.assertEqual(console.rendering("Łódź café 本 😀"), "A?dz caf? , =^@")
        # Units whose low byte is CR, LF, BS or NUL: shown, never obeyed.
        self.assertEqual(console.rendering("ab\u010ddef x\u010ay \u0108"), "ab^Mdef x^Jy ^H")


class ShellOutcome(unittest.TestCase):
    def test_success_even_with_the_marker_in_the_load_options(self):
        found = shell.outcome(transcript("shell_success"), MARKERS)
        self.assertEqual(found.status, 0)
        self.assertFalse(found.refused)
        self.assertEqual(found.lines[:2], ("Hello, world!", "Running on UEFI 2.7"))
        self.assertEqual(found.lines[3],
                         "Load options: \\fwreport.efi see fwreport-status-0123456789abcdef 0x0E")
        self.assertEqual(found.lines[-1], "File path: \\fwreport.efi")
        self.assertEqual(len(found.lines), 6)

    def test_error_status_gets_its_error_bit_back(self):
        found = shell.outcome(transcript("shell_load_error"), MARKERS)
        self.assertEqual((found.lines, found.status), ((), ERROR | 1))

    def test_pending_until_the_status_line(self):
        text = transcript("shell_success")
        cut = text.index(MARKERS.status + " 0x0")
        self.assertIsNone(shell.outcome(text[:cut], MARKERS))
        self.assertIsNone(shell.outcome(text[:text.index(MARKERS.begin)], MARKERS))
        self.assertTrue(shell.countdown_seen(text[:cut]))

    def test_a_status_line_counts_only_once_it_ends(self):
        # The console arrives in pieces: a status line read before its last
        # digit came would give another number (0x1 for 0x12345678).
        whole = transcript("shell_success").replace(f"\n{MARKERS.status} 0x0",
                                                    f"\n{MARKERS.status} 0x12345678")
        line = whole.index(f"\n{MARKERS.status} 0x1") + 1
        end = whole.index(f"\n{MARKERS.end}", line) + len(MARKERS.end) + 3  # and its CR LF
        for cut in range(line, end):
            with self.subTest(pending=whole[line:cut]):
                self.assertIsNone(shell.outcome(whole[:cut], MARKERS))
        self.assertEqual(shell.outcome(whole[:end], MARKERS).status, ERROR | 0x12345678)

    def test_an_unfinished_last_line_is_the_images_last(self):
        # The image's last output had no line end: the shell's status line
        # follows it on the same line; the end line makes it count.
        text = transcript("shell_success").replace("File path: \\fwreport.efi\r\n",
                                                    "File path: \\fwreport.efi")
        self.assertIn(f"fwreport.efi{MARKERS.status} 0x0\r\n", text)
        found = shell.outcome(text, MARKERS)
        self.assertEqual((found.status, found.lines[-1], len(found.lines)),
                         (0, "File path: \\fwreport.efi", 6))
        # Without the end line, the same status line is still pending.
        self.assertIsNone(shell.outcome(text[:text.index(f"\n{MARKERS.end}") + 1], MARKERS))
        # An unfinished line that is all the image printed.
        begin = text.index(MARKERS.begin) + len(MARKERS.begin) + 2
        only = text[:begin] + f"done{MARKERS.status} 0x0\r\n{MARKERS.end}\r\n"
        self.assertEqual(shell.outcome(only, MARKERS).lines, ("done",))

    def test_the_runners_ending_reads_as_the_scripts_own(self):
        # A restore ends where StartImage returns to the shell and marks the
        # script's last two lines itself: the outcome is the one the
        # shell's own lines give, a last line's end or not.
        text = transcript("shell_success")
        at = text.rindex(f"{MARKERS.status} 0x0")
        for status in (0, 0x5, ERROR | 0x5, 0x7FFFFFF000000005, ERROR | 0xFFFFFFFF):
            for head in (text[:at], text[:at - 2]):  # "File path: ..." unfinished
                shells = f"{head}{MARKERS.status} 0x{status & 0xFFFFFFFF:x}\r\n{MARKERS.end}\r\n"
                with self.subTest(status=hex(status), finished=head.endswith("\n")):
                    ours = shell.outcome(head + shell.ending(MARKERS, status).decode(), MARKERS)
                    self.assertEqual(ours, shell.outcome(shells, MARKERS))
                    self.assertEqual(ours.lines[-1], "File path: \\fwreport.efi")

    def test_another_runs_markers_are_not_taken(self):
        other = shell.Markers("fwreport-begin-fedcba9876543210", "fwreport-status-fedcba9876543210")
        self.assertIsNone(shell.outcome(transcript("shell_success"), other))

    def test_a_status_line_forged_inside_the_report_loses_to_the_last(self):
        text = transcript("shell_success").replace(
            "Hello, world!", f"Hello, world!\r\n{MARKERS.status} 0x0E")
        found = shell.outcome(text, MARKERS)
        self.assertEqual(found.status, 0)
        self.assertIn(f"{MARKERS.status} 0x0E", found.lines)

    def test_an_image_the_shell_cannot_load_is_refused_as_from_the_boot_manager(self):
        # The image line's script error with a loader's status: the
        # firmware would not load the file (one cut short, say).
        text = transcript("shell_script_error").replace("Invalid Parameter", "Unsupported")
        found = shell.outcome(text, MARKERS)
        self.assertEqual((found.lines, found.status, found.refused), ((), ERROR | 3, True))
        # Said by the image itself, after its start, it is nothing of the kind.
        begin = text.index(MARKERS.begin) + len(MARKERS.begin) + 2
        forged = text[:begin] + "hello\r\nScript Error Status: Unsupported (line number 4)\r\n"
        self.assertIsNone(shell.outcome(forged, MARKERS))

    def test_script_error_is_a_failure_at_once(self):
        with self.assertRaises(shell.Failure) as caught:
            shell.outcome(transcript("shell_script_error"), MARKERS)
        self.assertIn("Invalid Parameter", str(caught.exception))

    def test_markers_count_only_at_a_line_start(self):
        # The load options hold the status marker mid-line; with the real
        # status line gone, nothing may pass for it.
        text = transcript("shell_success")
        real = f"\n{MARKERS.status} 0x0"
        self.assertIn(real, text)
        self.assertIn(f" {MARKERS.status} 0x0E", text)
        self.assertIsNone(shell.outcome(text.replace(real, "\nsomething else"), MARKERS))
        begin = f"\n{MARKERS.begin}"
        self.assertIsNone(shell.outcome(text.replace(begin, f"\nx {MARKERS.begin}"), MARKERS))

    def test_the_image_cannot_fake_a_script_error(self):
        # What the image prints (its load options) is never the shell's
        # verdict: mid-line, or at a line start after the image's greeting
        # (a load option whose UTF-16 unit has LF as its low byte).
        text = transcript("shell_success")
        cut = text.index(f"\n{MARKERS.status} 0x0") + 1
        for forged in ("Load options: \\fwreport.efi Script Error Status: boom\r\n",
                       "Load options: x\nScript Error Status: boom\r\n"):
            with self.subTest(forged):
                pending = text[:cut].replace("Hello, world!\r\n", "Hello, world!\r\n" + forged)
                self.assertIsNone(shell.outcome(pending, MARKERS))
                whole = text.replace("Hello, world!\r\n", "Hello, world!\r\n" + forged)
                self.assertEqual(shell.outcome(whole, MARKERS).status, 0)


class WarmShellAnswers(unittest.TestCase):
    """What a restored shell's console says, read as the restore reads it:
    each answer pending until the shell prompts again."""

    DH = ("74: SimpleFileSystem DiskIO BlockIO PCIIO DevicePath(PciRoot(0x0)/Pci(0x1,0x0))\r\n"
          "   Managed by         : \r\n"
          "     Drv[4A]          : Virtio PCI Driver\r\n"
          "     Drv[6C]          : Generic Disk I/O Driver\r\n"
          "     Drv[70]          : FAT File System Driver\r\n"
          "   Parent Controllers : \r\n")

    def test_the_fat_driver_among_those_that_manage_the_disk(self):
        for text, found in [(self.DH, None), (self.DH + "FS0:\\> ", "70"),
                            (self.DH.replace("FAT File System", "UDF File System") + "FS0:\\> ",
                             ""),
                            # a name that only begins with the driver's
                            (self.DH.replace("Driver\r\n   Parent", "Driver 2\r\n   Parent")
                             + "FS0:\\> ", "")]:
            with self.subTest(text=text[-40:]):
                self.assertEqual(shell.managing_driver(text), found)
        self.assertEqual(shell.bootstrap_command("74", "70"), "s.nsh 74 70")
        self.assertEqual(shell.reconnect_command("74", "70"), "reconnect 74 70")

    def test_the_bootstrap_reconnects_in_silence_then_runs_the_script(self):
        name, data = shell.bootstrap_file()
        self.assertEqual(name, shell.bootstrap_command("74", "70").split()[0])
        self.assertTrue(data.startswith(b"\xff\xfe"))
        lines = data[2:].decode("utf-16-le").split("\r\n")
        # Its lines into lasterror (no variable the cold run lacks), and
        # the script the run's disk holds, by the name the disk gives it.
        self.assertEqual(lines, ["@reconnect %1 %2 >v lasterror", "@" + shell.SCRIPT_NAMES[1],
                                 ""])
        self.assertNotIn(name, shell.SCRIPT_NAMES)

    def test_the_script_started_or_missing(self):
        begin = MARKERS.begin
        for text, said in [("s\r\n", None), (f"s\r\n{begin}\r\n", "started"),
                           ("s\r\n's' is not recognized as an internal or external command, "
                            "operable program, or script file.\r\nFS0:\\> ", "missing")]:
            with self.subTest(said=said):
                self.assertEqual(shell.script_started(text, begin), said)

    def test_a_reconnection_shown(self):
        for text, said in [("reconnect 74 70\r\nDisconnect - (74,70,00) Result Success.\r\n", None),
                           ("Connect - Handle [74] Result Success.\r\nFS0:\\> ", "success"),
                           ("Connect - Handle [74] Result Not Found.\r\nFS0:\\> ", "failed")]:
            with self.subTest(said=said):
                self.assertEqual(shell.reconnected(text, "74"), said)

if __name__ == "__main__":
    support.main()
