"""The FAT disk images the firmware boots from, made with mtools."""

import contextlib
import os
import re
import shutil
import subprocess
import sys

from . import layout, signals, workdirs
from .instance import new_workdir


# mtools writes a long name in the locale's character set: UTF-8, for
# names outside ASCII. Its questions (a name that exists) must never wait.
MTOOLS_ENV = dict(os.environ, LC_ALL="C.UTF-8")


def _mtools(*cmd):
    """Runs an mtools command; a signal to the runner ends it within a
    few milliseconds (a large tree's one mcopy takes seconds)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=MTOOLS_ENV)
    try:
        while True:
            signals.check_stop()
            try:
                out, err = proc.communicate(timeout=0.01)
                break
            except subprocess.TimeoutExpired:
                pass
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, cmd, out, err)


SECTORS = 65536
BLANK_SIZE = SECTORS * 512


def blank(path, first=None):
    """An empty FAT disk image: 32 MiB, one partition-less FAT volume, which
    the firmware maps as FS0:. first: a (name, bytes) file in its root
    directory, copied before anything else: in the first directory entry
    and the first clusters, which are then the same on every disk made
    with it (for_shell's too)."""
    _mtools("mformat", "-i", path, "-C", "-T", str(SECTORS), "-h", "16", "-s", "32", "::")
    if first is not None:
        _fill(path, [], first)
    return path


FIRST_TIME = 1577836800  # 2020-01-01, a blank disk's first file's time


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


# FAT's directories (Microsoft's FAT specification, "Directory Structure"):
# 32-byte entries; a name that is not an upper-case 8.3 name also takes
# long-name entries of 13 UTF-16 units each (mtools writes one for any
# other name). The root directory of mformat's FAT16 has ROOT_ENTRIES
# places (no volume label takes one); any other directory takes clusters,
# with its "." and ".." entries.
ENTRY = 32
ROOT_ENTRIES = 512
SHORT_NAME = re.compile(r"[A-Z0-9_~!#$%&'()@^`{}-]{1,8}(?:\.[A-Z0-9_~!#$%&'()@^`{}-]{1,3})?")


def entries(name):
    """The directory entries a file or directory called name takes: an 8.3
    name whose base and extension are each all upper or all lower case
    takes one (the lower case is kept in the entry's case bits)."""
    base, _, ext = name.partition(".")
    if SHORT_NAME.fullmatch(name.upper()) and all(
            part in (part.upper(), part.lower()) for part in (base, ext)):
        return 1
    return 1 + -(-(len(name.encode("utf-16-le")) // 2) // 13)


def layout_problem(files, dirs=()):
    """Why the blank disk cannot hold files ((destination, size) pairs, the
    destination names joined by "/") and the directories dirs (each made,
    even when empty), or None: its root directory's places and its
    clusters, counted for the files and for every directory's entries."""
    children = {"": set()}
    for dest in [d for d, _ in files] + list(dirs):
        parts = dest.split("/")
        for n in range(1, len(parts) + 1):
            children.setdefault("/".join(parts[:n - 1]), set()).add(parts[n - 1])
            if n < len(parts) or dest in dirs:
                children.setdefault("/".join(parts[:n]), set())
    root = sum(entries(name) for name in children[""])
    if root > ROOT_ENTRIES:
        return (f"the disk's root directory holds {ROOT_ENTRIES} directory entries, and the "
                f"files there take {root} (a long name takes more than one): put them in a "
                "directory")
    directories = sum(-(-(2 + sum(entries(c) for c in names)) * ENTRY // CLUSTER) * CLUSTER
                      for where, names in children.items() if where)
    need = used_bytes(size for _, size in files) + directories
    if need > CAPACITY:
        return (f"they take {need} bytes (files {need - directories}, directories "
                f"{directories}), more than the FAT disk holds ({CAPACITY} bytes)")
    return None


def _stage(staged, files):
    """The tree of a disk's content in the directory staged: a link to each
    file's source at its destination; a source that is a directory is made
    as one (an ESP's, empty or not)."""
    for source, dest in files:
        target = os.path.join(staged, *dest.split("/"))
        if os.path.isdir(source):
            os.makedirs(target, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.symlink(source, target)


def _fill(path, files, first=None):
    """Copies files ((source, destination) pairs) onto the FAT disk at path
    with one mcopy for the whole tree: one per file took 45 s for 10,000.
    first: as for blank, copied ahead of them."""
    staged, ahead = path + ".files", path + ".first"
    os.mkdir(staged)
    os.mkdir(ahead)
    try:
        _stage(staged, files)
        sources = [os.path.join(staged, n) for n in sorted(os.listdir(staged))]
        if first is not None:
            name, data = first
            source = os.path.join(ahead, name)
            with open(source, "wb") as f:
                f.write(data)
            os.utime(source, (FIRST_TIME, FIRST_TIME))  # its entry's time too
            sources.insert(0, source)  # mcopy takes its sources in turn
        if sources:
            _mtools("mcopy", "-s", "-m", "-i", path, *sources, "::/")
    finally:
        shutil.rmtree(staged)
        shutil.rmtree(ahead)


def for_shell(path, image, image_name, scripts, files=(), first=None):
    """The image in the root directory as image_name, and the scripts
    beside it (a (name, bytes) each); files: more (source, destination)
    pairs; first: as for blank."""
    blank(path)
    made = []
    try:
        for number, (name, script) in enumerate(scripts):
            made.append(f"{path}.script{number}")
            with open(made[-1], "wb") as f:
                f.write(script)
        _fill(path, [(image, image_name)] + [(source, name) for source, (name, _) in
                                             zip(made, scripts)] + list(files), first)
    finally:
        for source in made:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(source)
    return path


def for_boot_manager(path, image, files=(), removable=layout.REMOVABLE_PATH):
    """The image on the removable-media path the boot manager starts (the
    architecture's: removable), and files: more (source, destination)
    pairs."""
    blank(path)
    _fill(path, [(image, removable)] + list(files))
    return path


def iso(path, image, removable=layout.REMOVABLE_NAME):
    """A CD image made as the build makes fwreport.iso, holding image as
    EFI/BOOT/removable (its architecture's file name)."""
    tool = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "make_iso.py")
    subprocess.run([sys.executable, tool, image, path, removable], check=True,
                   capture_output=True)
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
                                       getattr(image, "path", image), machine.arch.removable))
        finally:
            work.remove()
    return BLANK_SIZE
