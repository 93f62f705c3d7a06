"""What every offline and QEMU test file shares: the checkout's places, the
runner's package on the import path (importing this module puts it there),
and the fixtures more than one file uses."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))  # tests/
TOP = os.path.dirname(HERE)                         # the checkout
TOOLS = os.path.join(TOP, "tools")
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)

from fwrun import console, layout, shell  # noqa: E402

# Marker lines a test names, as the recorded transcripts hold them.
MARKERS = shell.Markers("fwreport-begin-0123456789abcdef", "fwreport-status-0123456789abcdef")
ERROR = 1 << 63  # EFI_STATUS's error bit, written here on purpose (a test's oracle)
# The second toolchain's image, and its ELF copy, as the build makes them.
WINAPP = layout.build_path(TOP, "winapp.efi")
WINAPP_ELF = layout.build_path(TOP, "winapp.elf")


def transcript(name):
    """A recorded console (tests/transcripts/NAME.txt), as text."""
    with open(os.path.join(HERE, "transcripts", name + ".txt"), "rb") as f:
        return console.text(f.read())


def main():
    """A test file's entry: its tests, each named as it runs."""
    import unittest
    unittest.main(module="__main__", verbosity=2)
