"""The snapshot cache's bookkeeping: which of its files are entries, the
locks that let one run make a given snapshot, the memo of file hashes, and
pruning. File-system logic only, no QEMU.

In the cache directory, for a key K (64 hex digits):
  K.snapshot, K.json      an entry: the migration stream and what a restore
                          needs; complete only with both, as regular files
  K.lock                  held (flock) by the run making K's snapshot
  K.never                 QEMU cannot save this configuration; why
  K.tmp-PID-HEX.snapshot  an entry being made (and .json) by process PID
  hashes.json             the memo of file hashes
  qemus.json              the memo of QEMU binaries' versions
  loads.json              the memo of where restores' images were loaded
Any other name is not the cache's: it is never counted, read or removed.

Trust: a run uses a cache only when no one else could have written it: a
directory of this user's (not a link), writable by no one else, in a
directory that is this user's or root's and writable by no one else
(trust_problem). In it, every file is opened without following a link
(open_file), created only where no name stands (create_file), and read
only when it is a regular file of this user's.
"""

import contextlib
import errno
import fcntl
import json
import os
import re
import shutil
import threading
import time

from . import records


KEEP = 40             # entries kept, the most recently used: a matrix of three
                      # firmware sets, and every architecture's, stays warm
KEEP_BYTES = 3 << 29  # bytes of streams kept (1.5 GiB: 25 to 50 MB each)
MEMO = "hashes.json"   # the files' hashes, by the file's identity (snapshot_key)
EXITS = "exits.json"   # Exit's address, by the machine's snapshot key (session)
QEMUS = "qemus.json"   # a QEMU binary's version, by the file's identity (arches)
LOADS = "loads.json"   # where an image was loaded, by snapshot and sizes (probe)
MEMO_ENTRIES = 64

KEY = re.compile(r"[0-9a-f]{64}")
TEMPORARY = re.compile(r"(?P<key>[0-9a-f]{64})\.tmp-(?P<pid>\d+)-[0-9a-f]+\.(?:snapshot|json)")
LOCK = re.compile(r"(?P<key>[0-9a-f]{64})\.lock")
MEMO_TEMPORARY = re.compile(r"(?:hashes|exits|qemus|loads)\.json\.tmp-(?P<pid>\d+)-\d+")


@records.record
class Entry:
    """A snapshot in the cache: the stream and what a restore needs."""
    stream: str
    meta: str

    def load(self, start):
        """The entry's metadata, checked as data for a restore from start;
        ValueError saying what is wrong when it is not what a snapshot's
        maker writes, NotOurs when it is not this user's file."""
        with os.fdopen(open_file(self.meta)) as f:
            meta = json.load(f)
        check_meta(meta, start)
        return meta

    def remove(self):
        """Removes both files; OSError when one cannot be (another
        user's cache)."""
        for path in (self.stream, self.meta):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


UPPER_HEX = re.compile(r"[0-9A-F]+")
HEX = re.compile(r"[0-9a-f]*")


def check_meta(meta, start):
    """Raises ValueError unless meta is a snapshot's metadata for start, as
    warm.create writes it: every field a restore reads, of its type."""
    def need(ok, what):
        if not ok:
            raise ValueError(what)

    def integer(v):
        return isinstance(v, int) and not isinstance(v, bool) and v >= 0

    need(isinstance(meta, dict), "not an object")
    need(meta.get("start") == start, f"not a snapshot for the {start} start")
    need(isinstance(meta.get("sha256"), str) and len(meta["sha256"]) == 64
         and HEX.fullmatch(meta["sha256"]), "no SHA-256 of its stream")
    qemu = meta.get("qemu")
    need(isinstance(qemu, dict) and isinstance(qemu.get("exe"), list)
         and len(qemu["exe"]) == 4 and all(integer(v) for v in qemu["exe"])
         and isinstance(qemu.get("argv"), list)
         and all(isinstance(a, str) for a in qemu["argv"]), "no record of its QEMU")
    fresh = meta.get("fresh")
    need(isinstance(fresh, list), "no list of what a restore writes")
    for write in fresh:
        need(isinstance(write, list) and len(write) == 3 and integer(write[0])
             and integer(write[1]) and write[1] > 0
             and (write[2] is None or (isinstance(write[2], str)
                                       and len(write[2]) == 2 * write[1]
                                       and HEX.fullmatch(write[2]))),
             f"a write it names is not [address, length, data]: {write!r}"[:200])
    # None: a 32-bit machine, whose status the shell's %lasterror% holds whole.
    need("exit_service" in meta and (meta["exit_service"] is None or (
        integer(meta["exit_service"]) and meta["exit_service"] > 0)),
         "no address of the boot services' Exit")
    if start == "shell":
        need(isinstance(meta.get("handle"), str) and UPPER_HEX.fullmatch(meta["handle"]),
             "no file system handle")
        need(isinstance(meta.get("driver"), str) and UPPER_HEX.fullmatch(meta["driver"]),
             "no FAT driver handle")
    # None (or missing, in an older entry): a restore learns it.
    site = meta.get("shell_return")
    need(site is None or (isinstance(site, list) and len(site) == 2
                          and all(integer(v) and v > 0 for v in site)),
         "the shell's return site is not [pc, sp]")
    # None: not found where the snapshot was made; a restore then looks.
    for name, what in (("start_image", "the boot services' StartImage"),
                       ("boot_services", "the boot services table")):
        need(name in meta and (meta[name] is None or (integer(meta[name]) and meta[name] > 0)),
             f"no address of {what}")


def clear_odd(e):
    """Removes what stands at an entry's names without being a regular file
    (a directory, a link, a FIFO: no snapshot could be saved there, ever).
    Returns the names removed; OSError when one cannot be."""
    removed = []
    for path in (e.stream, e.meta):
        try:
            st = os.stat(path, follow_symlinks=False)
        except FileNotFoundError:
            continue
        if (st.st_mode & 0o170000) == 0o100000:
            continue
        if (st.st_mode & 0o170000) == 0o040000:
            shutil.rmtree(path)
        else:
            os.unlink(path)
        removed.append(os.path.basename(path))
    return removed


def entry(cache, key):
    return Entry(os.path.join(cache, key + ".snapshot"), os.path.join(cache, key + ".json"))


def is_complete(e):
    """Whether an entry's two files are there, as regular files."""
    return _regular(e.stream) is not None and _regular(e.meta) is not None


def temporary(cache, key):
    """A new entry's files while it is made, named after this process."""
    return entry(cache, f"{key}.tmp-{os.getpid()}-{os.urandom(4).hex()}")


def never_path(cache, key):
    return os.path.join(cache, key + ".never")


NOFOLLOW = os.O_NOFOLLOW | os.O_CLOEXEC


class NotOurs(OSError):
    """A file of the cache's names that is not a regular file of this
    user's: it is never read, written or trusted."""


def open_file(path, flags=os.O_RDONLY):
    """A descriptor of the regular file of this user's at path, never
    through a link; NotOurs for anything else (OSError as open raises)."""
    fd = os.open(path, flags | NOFOLLOW)
    st = os.fstat(fd)
    if (st.st_mode & 0o170000) != 0o100000 or st.st_uid != os.geteuid():
        os.close(fd)
        raise NotOurs(errno.EPERM, f"{path} is not a regular file of this user's")
    return fd


def create_file(path, mode=0o644):
    """A descriptor of a new file at path, made here (FileExistsError
    where any name stands, a link included)."""
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | NOFOLLOW, mode)


def write_new(path, text):
    """Writes text to a new file at path (see create_file)."""
    with os.fdopen(create_file(path), "w") as f:
        f.write(text)


def read_text(path):
    with os.fdopen(open_file(path)) as f:
        return f.read()


def _trusted_dir(path, parent):
    """Why the directory at path cannot be trusted, or None. parent: it
    may also be root's (a checkout root made, a system's /tmp)."""
    try:
        st = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return None if parent is False else f"{path} does not exist"
    if (st.st_mode & 0o170000) != 0o040000:
        return f"{path} is not a directory (a link?)"
    owners = (os.geteuid(), 0) if parent else (os.geteuid(),)
    if st.st_uid not in owners:
        return f"{path} belongs to another user (uid {st.st_uid})"
    if st.st_mode & 0o022 and not (parent and st.st_mode & 0o1000):
        return f"{path} can be written by other users (mode {st.st_mode & 0o7777:o})"
    return None


def trust_problem(cache):
    """Why this user's runs cannot trust the cache at the path cache (a
    snapshot in it might be another user's), or None. A cache yet to be
    made is trusted once its directory is."""
    return _trusted_dir(os.path.dirname(os.path.abspath(cache)), True) or \
        _trusted_dir(cache, False)


def lock(cache, key):
    """The open lock file of key, held by this run; None when another run
    holds it. OSError when the cache cannot be written, NotOurs when the
    lock file's name holds anything but a regular file of this user's."""
    os.makedirs(cache, mode=0o755, exist_ok=True)
    path = os.path.join(cache, key + ".lock")
    try:
        fd = create_file(path, 0o600)
    except FileExistsError:
        fd = open_file(path, os.O_WRONLY)
    f = os.fdopen(fd, "w")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        f.close()
        return None
    return f


def _regular(path):
    """os.stat_result of a regular file at path, or None."""
    try:
        st = os.stat(path, follow_symlinks=False)
    except OSError:
        return None
    return st if (st.st_mode & 0o170000) == 0o100000 else None


def stored_bytes(st):
    """What the file of stat result st takes on its file system (st_blocks
    counts 512-byte units whatever the block size)."""
    return st.st_blocks * 512


def complete_entries(cache):
    """(last use, stream bytes, key) of every complete entry, newest first.
    The bytes are those the file system holds: a stream of mapped RAM is as
    long as the machine's RAM, most of it holes."""
    found = []
    for name in _names(cache):
        key, dot, ext = name.partition(".")
        if ext != "snapshot" or not KEY.fullmatch(key):
            continue
        st = _regular(os.path.join(cache, name))
        if st is not None and _regular(os.path.join(cache, key + ".json")) is not None:
            found.append((st.st_mtime, stored_bytes(st), key))
    found.sort(reverse=True)
    return found


def _names(cache):
    try:
        return os.listdir(cache)
    except OSError:
        return []


def to_keep(entries, keep=KEEP, keep_bytes=KEEP_BYTES):
    """The keys of entries (newest first) that pruning keeps: the newest
    that fit within both bounds, counting only what is kept."""
    kept, total = [], 0
    for _, size, key in entries:
        if len(kept) < keep and total + size <= keep_bytes:
            kept.append(key)
            total += size
    return kept


def has_room(cache, keep=KEEP, keep_bytes=KEEP_BYTES, since=None):
    """Whether one entry more (a stream as large as the largest there) fits
    the bounds beside the complete entries and those being made, so that
    pruning keeps every one. since: entries last used before this time
    (a matrix's start) do not count: pruning removes them first."""
    entries = [e for e in complete_entries(cache) if since is None or e[0] >= since]
    making = [n for n in _names(cache) if TEMPORARY.fullmatch(n) and n.endswith(".snapshot")]
    largest = max((size for _, size, _ in entries), default=0)
    count = len(entries) + len(making) + 1
    return count <= keep and sum(size for _, size, _ in entries) + \
        (len(making) + 1) * largest <= keep_bytes


# A memo's partial file lives for the instant of its writing: one this old
# is a killed run's.
MEMO_PARTIAL_AGE = 60.0


def prune(cache, keep=KEEP, keep_bytes=KEEP_BYTES):
    """Removes the entries beyond the bounds, the files of entries whose
    maker is gone, and lock files no run holds. An entry's maker holds its
    key's lock for as long as it makes it: its partial files are a gone
    run's exactly when that lock is free (whatever the process id in their
    names says: another PID namespace's mean nothing here). Leaves whatever
    is not the cache's, and whatever this user may not remove. Returns the
    keys kept."""
    entries = complete_entries(cache)
    kept = to_keep(entries, keep, keep_bytes)
    for _, _, key in entries:
        if key not in kept:
            with contextlib.suppress(OSError):
                entry(cache, key).remove()
    names = _names(cache)
    held = {m.group("key") for m in map(LOCK.fullmatch, names)
            if m and _held(os.path.join(cache, m.group(0)))}
    for name in names:
        path = os.path.join(cache, name)
        m = TEMPORARY.fullmatch(name)
        st = _regular(path)
        if st is None:
            continue
        if (m and m.group("key") not in held) or (
                MEMO_TEMPORARY.fullmatch(name) and time.time() - st.st_mtime > MEMO_PARTIAL_AGE):
            with contextlib.suppress(OSError):
                os.unlink(path)
    for name in names:
        if LOCK.fullmatch(name) and _regular(os.path.join(cache, name)):
            _remove_unheld_lock(os.path.join(cache, name))
    return kept


def _held(path):
    """Whether a run holds the lock file at path."""
    try:
        f = os.fdopen(open_file(path))
    except OSError:
        return False
    with f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return True
        return False


def _remove_unheld_lock(path):
    # Held by nobody once this run can take it. A run that opened it just
    # before goes on with an unlinked lock: at worst two runs make the same
    # snapshot, each under its own temporary name.
    try:
        f = os.fdopen(open_file(path))
    except OSError:
        return
    with f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return
        with contextlib.suppress(OSError):
            os.unlink(path)


def file_identity(path):
    """What names a file's content for a memo: its real path, device,
    inode, size, and modification and change times (no user can set a
    change time back). OSError when it cannot be read."""
    st = os.stat(path)
    return f"{os.path.realpath(path)}:{st.st_dev}:{st.st_ino}:{st.st_size}:" \
           f"{st.st_mtime_ns}:{st.st_ctime_ns}"


def address(value):
    """value when a memo holds an address there (a positive integer, not a
    bool), else None."""
    return value if isinstance(value, int) and not isinstance(value, bool) and value > 0 \
        else None


def read_memo(cache, name=MEMO):
    try:
        with os.fdopen(open_file(os.path.join(cache, name))) as f:
            memo = json.load(f)
    except (OSError, ValueError):
        return {}
    return memo if isinstance(memo, dict) else {}


def write_memo(cache, memo, name=MEMO):
    """Keeps the newest MEMO_ENTRIES of a memo (name: MEMO, EXITS,
    QEMUS or LOADS). Only a
    memo: a cache this user cannot write still serves its snapshots, and
    what it would hold is found again next time."""
    memo = dict(list(memo.items())[-MEMO_ENTRIES:])
    path = os.path.join(cache, name)
    # Unique per process and thread: runs in one process share the cache.
    partial = f"{path}.tmp-{os.getpid()}-{threading.get_ident()}"
    try:
        os.makedirs(cache, mode=0o755, exist_ok=True)
        write_new(partial, json.dumps(memo))
        os.replace(partial, path)
    except OSError:
        with contextlib.suppress(OSError):
            os.unlink(partial)
