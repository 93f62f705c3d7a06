"""The FAT disk images the firmware boots from, made with mtools."""

import os
import shutil
import subprocess
import sys

from . import layout
from .instance import new_workdir


def _mtools(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


SECTORS = 65536
BLANK_SIZE = SECTORS * 512


def blank(path):
    """An empty FAT disk image: 32 MiB, one partition-less FAT volume, which
    the firmware maps as FS0:."""
    _mtools("mformat", "-i", path, "-C", "-T", str(SECTORS), "-h", "16", "-s", "32", "::")
    return path


def for_shell(path, image, image_name, script, script_names):
    """The image in the root directory as image_name, and the script (bytes)
    beside it under each of script_names."""
    blank(path)
    files = path + ".files"
    os.mkdir(files)
    try:
        shutil.copyfile(image, os.path.join(files, image_name))
        for name in script_names:
            with open(os.path.join(files, name), "wb") as f:
                f.write(script)
        _mtools("mcopy", "-i", path, *(os.path.join(files, n) for n in sorted(os.listdir(files))),
                "::/")
    finally:
        shutil.rmtree(files)
    return path


def for_boot_manager(path, image):
    """The image on the removable-media path the boot manager starts."""
    blank(path)
    layout.put_removable(_mtools, image, path)
    return path


def iso(path, image):
    """A CD image made as the build makes fwreport.iso, holding image."""
    tool = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "make_iso.py")
    subprocess.run([sys.executable, tool, image, path], check=True, capture_output=True)
    return path


def copy_of(path, ready):
    """A private copy of a ready disk image: booted as given, never written."""
    shutil.copyfile(ready, path)
    return path


def medium_size(image, machine, ready_disk):
    """The size of the medium a run attaches (None for the network)."""
    if machine.media == "pxe":
        return None
    if ready_disk:
        return os.path.getsize(ready_disk)
    if machine.media == "cdrom":
        work = new_workdir("fwreport-geometry-")
        try:
            return os.path.getsize(iso(os.path.join(work.path, "cd.iso"), image))
        finally:
            work.remove()
    return BLANK_SIZE
