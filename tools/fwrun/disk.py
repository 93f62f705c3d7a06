"""The FAT disk images the firmware boots from, made with mtools."""

import os
import shutil
import subprocess
import sys

from . import layout, workdirs
from .instance import new_workdir


# mtools writes a long name in the locale's character set: UTF-8, for
# names outside ASCII. Its questions (a name that exists) must never wait.
MTOOLS_ENV = dict(os.environ, LC_ALL="C.UTF-8")


def _mtools(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, stdin=subprocess.DEVNULL,
                   env=MTOOLS_ENV)


SECTORS = 65536
BLANK_SIZE = SECTORS * 512


def blank(path):
    """An empty FAT disk image: 32 MiB, one partition-less FAT volume, which
    the firmware maps as FS0:."""
    _mtools("mformat", "-i", path, "-C", "-T", str(SECTORS), "-h", "16", "-s", "32", "::")
    return path


# What the files of a blank disk may take: its free bytes, in clusters of
# CLUSTER bytes (mformat's FAT16 of SECTORS sectors).
CAPACITY = 33277440
CLUSTER = 512
# A long name's limit (UTF-16 units) and the characters FAT never holds.
NAME_LIMIT = 255
NOT_IN_NAMES = set('"*/:<>?\\|') | {chr(c) for c in range(0x20)} | {"\x7f"}


def name_problem(name):
    """Why FAT cannot hold a file or directory called name, or None."""
    if name in (".", ".."):
        return f"{name!r} is not a name"
    if not name:
        return "an empty name"
    bad = sorted({c for c in name if c in NOT_IN_NAMES})
    if bad:
        return f"{name!r} holds {', '.join(repr(c) for c in bad)}, which FAT names never do"
    if name[-1] in ". ":
        return f"{name!r} ends in {'a dot' if name[-1] == '.' else 'a space'}, which FAT drops"
    if len(name.encode("utf-16-le")) // 2 > NAME_LIMIT:
        return f"{name[:20]!r}... is longer than FAT's {NAME_LIMIT} characters"
    return None


def used_bytes(sizes):
    """The clusters' bytes that files of sizes take."""
    return sum(-(-size // CLUSTER) * CLUSTER for size in sizes)


def _put_files(path, files):
    """files: (source, destination) pairs, the destination a path of
    names on the disk joined by "/"; their directories are made first."""
    dirs = sorted({"/".join(dest.split("/")[:n]) for _, dest in files
                   for n in range(1, dest.count("/") + 1)}, key=lambda d: d.count("/"))
    if dirs:
        _mtools("mmd", "-i", path, *("::/" + d for d in dirs))
    for source, dest in files:
        _mtools("mcopy", "-m", "-i", path, source, "::/" + dest)


def for_shell(path, image, image_name, script, script_names, files=()):
    """The image in the root directory as image_name, and the script (bytes)
    beside it under each of script_names; files: more (source, destination)
    pairs."""
    blank(path)
    staged = path + ".files"
    os.mkdir(staged)
    try:
        shutil.copyfile(image, os.path.join(staged, image_name))
        for name in script_names:
            with open(os.path.join(staged, name), "wb") as f:
                f.write(script)
        _mtools("mcopy", "-i", path,
                *(os.path.join(staged, n) for n in sorted(os.listdir(staged))), "::/")
    finally:
        shutil.rmtree(staged)
    _put_files(path, files)
    return path


def for_boot_manager(path, image, files=()):
    """The image on the removable-media path the boot manager starts, and
    files: more (source, destination) pairs."""
    blank(path)
    layout.put_removable(_mtools, image, path)
    _put_files(path, files)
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
        work = new_workdir(workdirs.GEOMETRY)
        try:
            # image: a path, or a session.Payload holding one.
            return os.path.getsize(iso(os.path.join(work.path, "cd.iso"),
                                       getattr(image, "path", image)))
        finally:
            work.remove()
    return BLANK_SIZE
