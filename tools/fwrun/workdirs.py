"""The working directories runs make in TMPDIR, and the sweep that removes
those of runs that are gone.

A run proves it is alive by itself: it holds an exclusive flock on its
directory for the directory's whole life, and the kernel lets go of it
however the run ends. So the sweep removes a directory exactly when it can
take that lock (and the directory says a run held it), never by a process
id, which means nothing across PID namespaces (two containers sharing a
TMPDIR) and always seems alive for PID 1. Only this user's directories,
never through a link."""

import contextlib
import errno
import fcntl
import os
import re
import shutil
import stat
import tempfile
import time

# Every name prefix a working directory of the runner or its scripts has:
# a run's QEMU, the snapshot-making one, Exit's probe, the disk geometry
# check, the CD's and the USB disk image's scripts.
QEMU, SNAPSHOT, PROBE, GEOMETRY = ("fwreport-qemu-", "fwreport-snapshot-", "fwreport-probe-",
                                   "fwreport-geometry-")
ISO, USB = "fwreport-iso-", "fwreport-usb-"
PREFIXES = (QEMU, SNAPSHOT, PROBE, GEOMETRY, ISO, USB)
NAME = re.compile("(?:" + "|".join(re.escape(p) for p in PREFIXES) + r")[\w-]+")
HELD = ".held"  # in a directory whose lock its run has taken
# A directory without HELD is one being made (made, not yet locked): only
# one left that long is a run's that died in between.
UNHELD_GRACE = 60.0


class Workdir:
    """A private directory for one QEMU's (or one script's) files, gone
    after remove(), or should the runner be killed outright, at the next
    sweep. fd: a descriptor of the directory, which holds its lock.

    Its Unix sockets are named through that descriptor, /proc/self/fd/N/NAME:
    a socket's path may hold only 107 bytes, and TMPDIR alone can be
    longer. QEMU inherits N under the same number (Qemu passes on each
    descriptor its command line names), so the name means the same
    directory in both processes."""

    def __init__(self, prefix, on_made=None):
        self.path = tempfile.mkdtemp(prefix=f"{prefix}{os.getpid()}-")
        self.fd = None
        if on_made is not None:
            on_made(self.path, True)
        self.on_made = on_made
        try:
            self.fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC |
                              os.O_NOFOLLOW)
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.close(os.open(os.path.join(self.path, HELD), os.O_WRONLY | os.O_CREAT |
                             os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600))
        except OSError:
            self.remove()
            raise

    def file(self, name):
        return os.path.join(self.path, name)

    def socket(self, name):
        return f"/proc/self/fd/{self.fd}/{name}"

    def remove(self):
        remove_tree(self.path)
        if self.fd is not None:  # the lock goes last: the directory is gone by then
            os.close(self.fd)
            self.fd = None
        if self.on_made is not None:
            self.on_made(self.path, False)


def remove_tree(path):
    """Removes a working directory, HELD last: a run killed while it removes
    its own leaves a directory that still says a run held it, which the
    next sweep removes (without HELD it would pass for one being made)."""
    with contextlib.suppress(OSError):
        for name in os.listdir(path):
            if name != HELD:
                child = os.path.join(path, name)
                if os.path.isdir(child) and not os.path.islink(child):
                    shutil.rmtree(child, ignore_errors=True)
                else:
                    with contextlib.suppress(OSError):
                        os.unlink(child)
    with contextlib.suppress(OSError):
        os.unlink(os.path.join(path, HELD))
    with contextlib.suppress(OSError):
        os.rmdir(path)


def is_dead(path):
    """Whether the working directory at path is a run's that is gone: this
    user's, not a link, and its lock free; a directory still being made
    (its lock not yet taken) is not, unless left so for UNHELD_GRACE."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        st = os.fstat(fd)
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return False  # its run holds it
            raise
        try:
            os.stat(HELD, dir_fd=fd, follow_symlinks=False)
            return True
        except FileNotFoundError:
            return time.time() - st.st_mtime > UNHELD_GRACE
    except OSError:
        return False
    finally:
        os.close(fd)


def sweep(tmpdir=None, wait_for=(), patience=0.0):
    """Removes the working directories in tmpdir (TMPDIR) of runs that are
    gone; returns their names. wait_for: process ids (as text) of runs
    just ended, whose directories' locks the processes they started may
    hold a moment longer: those are looked at again for up to patience
    seconds."""
    tmpdir = tmpdir or tempfile.gettempdir()
    removed, end = [], time.monotonic() + patience
    while True:
        try:
            names = os.listdir(tmpdir)
        except OSError:
            return removed
        waiting = False
        for name in names:
            path = os.path.join(tmpdir, name)
            if not NAME.fullmatch(name):
                continue
            if is_dead(path):
                remove_tree(path)
                if not os.path.lexists(path):
                    removed.append(name)
            elif name.split("-")[2] in wait_for:
                waiting = True
        if not waiting or time.monotonic() >= end:
            return removed
        time.sleep(0.02)
