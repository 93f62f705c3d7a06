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
                                  [(n, b"x" * 100) for n in shell.SCRIPT_NAMES], sources)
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


class Bootstrap(unittest.TestCase):
    """A restored shell's FAT driver still holds what it read of the
    snapshot's blank disk: the bootstrap it runs from there must lie on
    every run's disk where it lay on the blank one, byte for byte."""

    def test_the_first_file_lies_where_the_blank_disk_has_it(self):
        work = tempfile.mkdtemp(prefix="fwreport-disk-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        big = os.path.join(work, "big")
        with open(big, "wb") as f:
            f.write(os.urandom(300_000))
        blank = disk.blank(os.path.join(work, "blank.img"), shell.bootstrap_file())
        # A run's disk with files named to sort before it, and a large one.
        run = disk.for_shell(os.path.join(work, "run.img"), big, "a.efi",
                             [(n, b"x" * 5000) for n in shell.SCRIPT_NAMES], [(big, "0/big.bin")],
                             shell.bootstrap_file())
        name, data = shell.bootstrap_file()

        def where(image):
            chain = subprocess.run(["mshowfat", "-i", image, "::/" + name], check=True,
                                   capture_output=True, text=True).stdout
            listed = subprocess.run(["mdir", "-a", "-i", image, "::/"], check=True,
                                    capture_output=True, text=True).stdout
            entry = next(line for line in listed.splitlines() if line.startswith("s "))
            return chain[chain.index("<"):].strip(), entry
        self.assertEqual(where(run), where(blank))
        self.assertEqual(where(blank)[0], "<2>")  # the first cluster, the only one
        for image in (blank, run):
            got = subprocess.run(["mtype", "-i", image, "::/" + name], check=True,
                                 capture_output=True).stdout
            self.assertEqual(got, data)
        with open(blank, "rb") as a, open(run, "rb") as b:
            # The root directory's first entry, the bootstrap's: its name,
            # attributes, clusters, size and time alike (its creation and
            # access times are the day the disk was made).
            boot = a.read(512)
            root = (int.from_bytes(boot[14:16], "little")
                    + boot[16] * int.from_bytes(boot[22:24], "little")) * 512
            entries = []
            for f in (a, b):
                f.seek(root)
                entry = f.read(32)
                entries.append(entry[:12] + entry[20:32])
            self.assertEqual(entries[0], entries[1])
            self.assertEqual(entries[0][:11], b"S       NSH")


if __name__ == "__main__":
    support.main()
