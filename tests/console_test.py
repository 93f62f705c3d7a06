#!/usr/bin/python3
"""The console as the image's lines, and what a person at the terminal sees. Offline: no QEMU."""

import time
import unittest
import unittest.mock

import support
from fwrun import console, errors, fwsets, machine, session


class ConsoleFilter(unittest.TestCase):
    # The control sequences edk2's terminal writes for its terminal types
    # (PC-ANSI, VT100, VT100+, VT-UTF8, TTY): attributes and colours, cursor
    # moves and positions, clearing, modes, character sets, keypad modes,
    # cursor save and restore. Each must go, and the text around it stay.
    ESCAPES = [
        b"\x1b[0m", b"\x1b[1m", b"\x1b[37m", b"\x1b[40m", b"\x1b[1;37;40m",
        b"\x1b[14;08H", b"\x1b[H", b"\x1b[2J", b"\x1b[K", b"\x1b[0K",
        b"\x1b[1A", b"\x1b[2B", b"\x1b[3C", b"\x1b[4D", b"\x1b[=3h", b"\x1b[=7l",
        b"\x1b[?25l", b"\x1b[?25h", b"\x1b(B", b"\x1b(0", b"\x1b)0", b"\x1b=",
        b"\x1b>", b"\x1b7", b"\x1b8",
    ]

    def test_each_kind_goes_and_the_text_around_it_stays(self):
        for escape in self.ESCAPES:
            with self.subTest(escape=escape):
                self.assertEqual(console.text(b"File path: " + escape + b"\\fwreport.efi\r\n"),
                                 "File path: \\fwreport.efi\r\n")
                self.assertEqual(console.text(escape + b"a" + escape + escape + b"b" + escape),
                                 "ab")


class WhatAPersonSees(unittest.TestCase):
    def test_the_console_is_shown_up_to_the_runners_own_words(self):
        visible = console.visible_until(b"fwreport-status-1")
        # (console bytes, how many may be shown)
        for data, shown in [(b"hello\r\n", 7), (b"done", 4),
                            (b"donefwreport-status-1 0x0\r\n", 4),
                            (b"done fwrep", 5),              # perhaps the marker's start
                            (b"done fwrepX", 11), (b"", 0),
                            (b"a\r\nfwreport-status-1 0x0\r\nfwreport-status-1 end", 3)]:
            with self.subTest(data=data):
                self.assertEqual(visible(data), shown)

    def test_a_silent_named_firmware_ends_the_wait_within_seconds(self):
        class Console:
            def __init__(self, text):
                self.said = text

            def text(self):
                return self.said
        named = machine.Machine()
        users = machine.Machine(firmware=fwsets.Firmware("/x/code.fd", "/x/code.fd"))
        began = time.monotonic() - session.BANNER_WITHIN - 1  # its time is up
        with self.assertRaisesRegex(errors.FirmwareStall, r"printed nothing in \d+ s"):
            session.banner_watch(Console(""), named, began)()
        session.banner_watch(Console("UEFI firmware (version ...)"), named, began)()
        session.banner_watch(Console(""), named, time.monotonic())()  # still in time
        self.assertIsNone(session.banner_watch(Console(""), users, began))


if __name__ == "__main__":
    support.main()
