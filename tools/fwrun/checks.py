"""The checks of what an option names, made before anything is built or
booted: a file to read, an image, a symbol file, a firmware file, the
disk's content as a whole (what FAT holds, what collides, what fits), a
matrix list, a free TCP port. Each refuses with a UsageError saying why."""

import filecmp
import os
import re
import socket
import stat

from . import disk, exits, machine as machines, pe, shell, symfile


class UsageError(exits.RunError):
    """A bad option, or options that do not go together."""
    code = exits.USAGE


def readable_file(name, value, what="file"):
    """Refuses, saying why, a path that is not a readable regular file (a
    what, as the refusal of a directory names it); its os.stat."""
    try:
        st = os.stat(value)
    except OSError as e:
        raise UsageError(f"{name}: cannot use {value}: {e.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise UsageError(f"{name}: {value} is a directory, not a {what}")
    if not stat.S_ISREG(st.st_mode):
        raise UsageError(f"{name}: {value} is not a regular file")
    if not os.access(value, os.R_OK):
        raise UsageError(f"{name}: {value} is not readable by this user")
    return st


def _read_as(name, value, read, not_it, refusal):
    """value, a readable file that read(value) takes (its absolute path);
    not_it: what read raises for a file that is no such thing, said after
    refusal."""
    readable_file(name, value)
    try:
        read(value)
    except not_it as e:
        raise UsageError(f"{name}: {value} {refusal}: {e}") from None
    except OSError as e:
        raise UsageError(f"{name}: cannot read {value}: {e.strerror}") from None
    return os.path.abspath(value)


def image_file(value):
    return _read_as("--image", value, pe.read, pe.NotAnImage, "cannot be started")


def symbols_file(value):
    return _read_as("--symbols", value, symfile.read, symfile.NotSymbols, "gives gdb no symbols")


def esp_dir(value):
    if not os.path.isdir(value):
        raise UsageError(f"--esp: {value} is not a directory")
    return os.path.abspath(value)


def disk_path(name, dest):
    """dest as names on the FAT disk joined by "/", checked."""
    parts = [p for p in dest.strip("/").split("/") if p]
    if not parts:
        raise UsageError(f"{name}: {dest!r} names no file on the disk")
    for part in parts:
        problem = disk.name_problem(part)
        if problem:
            raise UsageError(f"{name}: the disk (FAT) cannot hold this name: {problem}")
    return "/".join(parts)


def esp_files(root):
    """(source, destination) of everything under the directory root: every
    file, and every directory (made on the disk even when empty), through
    links to directories as a copy does; each name checked. UsageError for
    a name FAT cannot hold, a file that is neither a regular file nor a
    directory, or a link that leads back into the tree it is in."""
    found = []

    def refuse(e):
        raise UsageError(f"--esp: cannot read {e.filename}: {e.strerror}")
    for where, dirs, files in os.walk(root, onerror=refuse, followlinks=True):
        dirs.sort()
        real = os.path.realpath(where)
        for name in dirs:
            path = os.path.join(where, name)
            inside = os.path.realpath(path)
            if real == inside or real.startswith(inside + os.sep):
                raise UsageError(f"--esp: {path} leads back to {inside}, a directory it is in: "
                                 "the tree would never end")
            found.append((path, disk_path("--esp", os.path.relpath(path, root))))
        for name in sorted(files):
            path = os.path.join(where, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if not os.path.isfile(path):
                raise UsageError(f"--esp: {path} is not a regular file")
            if not os.access(path, os.R_OK):
                raise UsageError(f"--esp: {path} is not readable by this user")
            found.append((path, disk_path("--esp", relative)))
    return found


SHELL_NAME = re.compile(r"[A-Za-z0-9_+.-]+", re.ASCII)


def image_name(opts):
    """The image's name in the disk's root, on the shell's path: fwreport's,
    or the user's own file name when the shell's command line can hold it
    as it is (no space, no character the shell reads), else "image.efi"."""
    if opts.image is None:
        return shell.IMAGE_NAME
    name = os.path.basename(opts.image)
    if SHELL_NAME.fullmatch(name) and disk.name_problem(name) is None:
        return name
    return "image.efi"


# What a startup script may take on the disk, at most: its longest line
# (the image's, with the load options) in UTF-16, and the marker lines.
SCRIPT_BYTES = 2 * shell.LINE_LIMIT + 4096


def check_payload(opts):
    """The disk's content as a whole: files only on a FAT disk, no two at
    one name (FAT ignores case), none where the runner's own go, and all of
    it within the disk."""
    if opts.esp:
        opts.disk_files = esp_files(opts.esp) + opts.disk_files
    if not opts.disk_files and opts.image is None:
        return
    given = "--esp" if opts.esp else "--file"
    fat = opts.media in machines.SHELL_MEDIA
    if opts.disk_files and not fat:
        raise UsageError(f"{given} needs a FAT disk, and --media {opts.media} boots "
                         f"{'a CD image' if opts.media == 'cdrom' else 'from the network'} "
                         "holding the image alone")
    if opts.start == "shell":
        own = [image_name(opts), shell.BOOTSTRAP_NAME] + list(shell.SCRIPT_NAMES)
    else:
        own = [opts.arch.removable_path]
    taken = {name.casefold(): "the runner's own " + name for name in own}
    # The directories the runner's own files need are the runner's too.
    dirs = {"/".join(name.casefold().split("/")[:n]): name for name in own
            for n in range(1, name.count("/") + 1)}
    # An ESP that holds the image itself where the image goes (its
    # BOOTAA64.EFI, booted with --image) needs no second copy.
    image = opts.image
    opts.disk_files = [(source, dest) for source, dest in opts.disk_files
                       if not (image and dest.casefold() == own[0].casefold()
                               and filecmp.cmp(source, image, shallow=False))]
    made = [dest.casefold() for source, dest in opts.disk_files if os.path.isdir(source)]
    as_given = {name.casefold(): name for name in own}
    for source, dest in opts.disk_files:
        key = dest.casefold()
        if os.path.isdir(source):  # a directory of the ESP's: made, never a file's place
            dirs.setdefault(key, dest)
            continue
        if key in taken:
            raise UsageError(f"{given}: {dest} on the disk is already {taken[key]}")
        taken[key] = f"{source}'s"
        as_given[key] = dest
        parts = key.split("/")
        for n in range(1, len(parts)):
            dirs["/".join(parts[:n])] = dest
    for directory, dest in dirs.items():
        if directory in taken:
            raise UsageError(f"{given}: {as_given.get(directory, directory)} on the disk cannot "
                             f"be a file and the directory of {dest} at once")
    if not fat:
        return
    files = [(dest, os.path.getsize(source)) for source, dest in opts.disk_files
             if not os.path.isdir(source)]
    if image:
        files.append((own[0], os.path.getsize(image)))
    files += [(name, SCRIPT_BYTES) for name in own[1:]]
    problem = disk.layout_problem(files, made)
    if problem:
        what = "the image and its files" if opts.disk_files else "the image"
        raise UsageError(f"{what} do not fit on the FAT disk: {problem}")



MATRIX_FILE_LIMIT = 1 << 20  # bytes: a list of rows is a few lines


def read_list(path):
    """The lines of a matrix list: a regular file of at most
    MATRIX_FILE_LIMIT bytes. Opened without blocking, so that a FIFO is
    refused rather than waited on, and checked as opened."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise UsageError(f"--matrix-file: {path} is not a regular file")
        data = f.read(MATRIX_FILE_LIMIT + 1)
    if len(data) > MATRIX_FILE_LIMIT:
        raise UsageError(f"--matrix-file: {path} is larger than {MATRIX_FILE_LIMIT >> 20} MiB, "
                         "which no list of rows is")
    return data.decode("utf-8").splitlines()


def check_flash_file(name, path):
    """Refuses, saying why, a file that cannot be an edk2 flash image."""
    st = readable_file(name, path, "firmware file")
    if st.st_size == 0:
        raise UsageError(f"{name}: {path} is empty")
    if st.st_size > machines.FLASH_BANK:
        raise UsageError(f"{name}: {path} is {st.st_size} bytes, more than QEMU virt's flash "
                         f"bank of {machines.FLASH_BANK} bytes (64 MiB)")


def check_port_free(port):
    # Found now rather than after the build and the boot; the relay binds
    # it again when QEMU starts.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe_socket:
        probe_socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe_socket.bind(("127.0.0.1", port))
        except OSError as e:
            raise UsageError(f"--gdb-port: cannot listen on 127.0.0.1:{port}: "
                             f"{e.strerror}") from None
