#!/usr/bin/python3
"""make_iso.py EFI OUT [NAME]: an ISO 9660 image that boots EFI on UEFI machines.

The El Torito catalogue names one EFI boot image, with no emulation: a
FAT image holding EFI/BOOT/NAME (1.44 MB, or as large as the image
needs); NAME is the removable-media file of the image's architecture,
BOOTAA64.EFI by default (El Torito's EFI platform is every architecture's). The same FAT image is also
appended as MBR partition 2 of type 0xEF (EFI System), so the file is
hybrid: written to a USB stick with dd, it boots as a disk. The ISO 9660
tree holds the image too, for reading. Made with mtools and xorriso; the
same inputs give the same bytes (fixed volume serial, ids and times).
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fwrun import layout, workdirs  # noqa: E402

EPOCH = "946684800"  # 2000-01-01 00:00:00 UTC, for every time stamp
FILE_TIME = "2000-01-01 00:00:00 UTC"
VOLUME = "FWREPORT"


FLOPPY_SECTORS = 2880  # a 1.44 MB floppy's, enough for an image of FLOPPY_ROOM bytes
FLOPPY_ROOM = 1400 * 1024


def fat_geometry(size):
    """mformat's geometry words for a FAT image that holds a file of size
    bytes in EFI/BOOT: a 1.44 MB floppy while it fits (fwreport's own CD
    keeps the same bytes), otherwise a disk with room for the file, its
    FAT and directories, and some slack."""
    if size <= FLOPPY_ROOM:
        return ["-f", "1440"]
    sectors = (size + size // 16 + (256 << 10)) // 512 + 1
    return ["-T", str(sectors), "-h", "64", "-s", "32"]


def main(efi, out, name=layout.REMOVABLE_NAME):
    # mtools and xorriso take every time stamp from SOURCE_DATE_EPOCH.
    env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH, TZ="UTC")
    run = lambda *cmd: subprocess.run(cmd, check=True, capture_output=True, env=env)
    workdir = workdirs.Workdir(workdirs.ISO)  # a sweep removes it, should this die
    work = workdir.path
    try:
        copy = os.path.join(work, name)
        shutil.copyfile(efi, copy)
        run("touch", "-d", FILE_TIME, copy)
        fat = os.path.join(work, "efiboot.img")
        run("mformat", "-i", fat, "-C", *fat_geometry(os.path.getsize(copy)), "-N", "46575250",
            "-v", VOLUME, "::")
        layout.put_removable(run, copy, fat, name)
        tree = os.path.join(work, "tree", *layout.REMOVABLE_DIRS)
        os.makedirs(tree)
        shutil.copy2(copy, tree)
        run("touch", "-d", FILE_TIME, tree, os.path.dirname(tree), os.path.dirname(os.path.dirname(tree)))
        tmp = out + ".tmp"
        run("xorriso", "-as", "mkisofs", "-o", tmp, "-V", VOLUME, "-r", "-J",
            "-append_partition", "2", "0xef", fat,
            "-e", "--interval:appended_partition_2:all::", "-no-emul-boot",
            os.path.join(work, "tree"))
        os.replace(tmp, out)
    finally:
        workdir.remove()


if __name__ == "__main__":
    main(*sys.argv[1:])
