#!/usr/bin/python3
"""What fits on the FAT disk, with mtools as the oracle. Offline: no QEMU."""

import contextlib
import os
import signal
import subprocess
import tempfile
import time
import unittest
import unittest.mock

import support
from fwrun import disk, shell, signals


class DiskCapacity(unittest.TestCase):
    """The up-front count of a disk's directory entries and clusters, with
    mtools itself as the oracle: what it says fits, mcopy puts on the
    disk; one entry or one cluster more, and it says why."""

    def fits_on_a_real_disk(self, work, files, dirs=()):
        """Whether disk.for_shell puts files [(destination, size)] there."""
        sources = []
        for i, (dest, size) in enumerate(files):
            path = os.path.join(work, f"src{i}")
            with open(path, "wb") as f:
                f.truncate(size)
            sources.append((path, dest))
        for i, dest in enumerate(dirs):
            path = os.path.join(work, f"dir{i}")
            os.makedirs(path, exist_ok=True)
            sources.append((path, dest))
        image = os.path.join(work, "img")
        with open(image, "wb") as f:
            f.write(b"MZ")
        try:
            made = disk.for_shell(os.path.join(work, "disk.img"), image, "winapp.efi",
                                  b"x" * 100, shell.SCRIPT_NAMES, sources)
            for dest in dirs:  # made, though empty
                subprocess.run(["mdir", "-b", "-i", made, "::/" + dest], check=True,
                               capture_output=True)
            return True
        except subprocess.CalledProcessError:
            return False
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(work, "disk.img"))

    def test_a_signal_ends_an_mtools_call_at_once(self):
        with unittest.mock.patch.dict(signals._stop, signum=signal.SIGINT):
            began = time.monotonic()
            with self.assertRaises(signals.Interrupted):
                disk._mtools("sleep", "10")
            self.assertLess(time.monotonic() - began, 2)

    def test_what_the_count_says_fits_is_what_fits(self):
        own = [("winapp.efi", 2), ("startup.nsh", 100), ("s.nsh", 100)]
        big = disk.CAPACITY - 3 * disk.CLUSTER - disk.CLUSTER  # the runner's files, D's entries
        for name, files, dirs, fits in [
                ("root full", [(f"F{i:03}.TXT", 1) for i in range(509)], (), True),
                ("root one over", [(f"F{i:03}.TXT", 1) for i in range(510)], (), False),
                # 15 characters: two long-name entries and the short one.
                ("long names", [(f"long name {i:03}.txt", 1) for i in range(169)], (), True),
                ("long names over", [(f"long name {i:03}.txt", 1) for i in range(170)], (),
                 False),
                ("clusters full", [("D/BIG.BIN", big)], (), True),
                ("a cluster over", [("D/BIG.BIN", big + 1)], (), False),
                ("empty directories", [], [f"E{i}" for i in range(509)], True)]:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as work:
                    problem = disk.layout_problem(own + files, dirs)
                    self.assertEqual(problem is None, fits, problem)
                    self.assertEqual(self.fits_on_a_real_disk(work, files, dirs), fits)


if __name__ == "__main__":
    support.main()
