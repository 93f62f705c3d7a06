#!/usr/bin/python3
"""make_usb_image.py EFI OUT: a small disk image to write to a USB stick.

One MBR partition of type 0xEF (EFI System), 1 MiB in, holding a FAT file
system with EFI/BOOT/BOOTAA64.EFI. Made with mtools; the same inputs give
the same bytes (fixed volume serial and file times).
"""

import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fwrun import layout, workdirs  # noqa: E402

SECTOR = 512
START = 2048            # first sector of the partition: 1 MiB
SECTORS = 16 * 2048     # 16 MiB of FAT
FILE_TIME = "2000-01-01 00:00:00"


def main(efi, out):
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.truncate((START + SECTORS) * SECTOR)
    mbr = bytearray(SECTOR)
    # Partition entry 1: not bootable, CHS fields unused (0xFFFFFE), LBA start and size.
    mbr[446:462] = struct.pack("<B3sB3sII", 0x00, b"\xfe\xff\xff", 0xEF, b"\xfe\xff\xff",
                               START, SECTORS)
    mbr[510:512] = b"\x55\xaa"
    with open(tmp, "r+b") as f:
        f.write(mbr)
    target = f"{tmp}@@{START * SECTOR}"
    # mtools stamps new directories with SOURCE_DATE_EPOCH when it is set.
    env = dict(os.environ, SOURCE_DATE_EPOCH="946684800", TZ="UTC")
    run = lambda *cmd: subprocess.run(cmd, check=True, capture_output=True, env=env)
    run("mformat", "-i", target, "-T", str(SECTORS), "-h", "64", "-s", "32", "-H", str(START),
        "-N", "46575250", "-v", "FWREPORT", "::")
    workdir = workdirs.Workdir(workdirs.USB)  # a sweep removes it, should this die
    work = workdir.path
    try:
        copy = os.path.join(work, layout.REMOVABLE_NAME)
        shutil.copyfile(efi, copy)
        subprocess.run(["touch", "-d", FILE_TIME + " UTC", copy], check=True)
        layout.put_removable(run, copy, target)
    finally:
        workdir.remove()
    os.replace(tmp, out)


if __name__ == "__main__":
    main(*sys.argv[1:])
