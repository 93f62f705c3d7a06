"""The snapshot key: one hash over everything that can change what the
firmware does (the QEMU binary's hash, the firmware files' hashes, QEMU's
whole argument list with the run's own paths left out, the medium's size,
the start path and this recipe's version), and what identifies the QEMU
process that runs, for the check that it is the one that made a snapshot."""

import errno
import hashlib
import json
import os
import shutil

from . import cache as cache_files, machine as machines, shell
from .errors import Unusable

RECIPE = 13  # 2: the medium attached writable, as in cold runs; 3: reconnect typed;
# 4: the device tree's seeds made fresh; 5: and Timeout; 6: Exit's address kept;
# 7: waiting in FS0:\; 8: StartImage's address kept; 9: reconnect typed silent;
# 10: the bootstrap typed; 11: with its extension, and the shell's return site kept;
# 12: its QEMU recorded without its flash banks' files; 13: RAM mapped in the stream
PLACEHOLDERS = {"disk": "@DISK@", "code": "@CODE@", "vars": "@VARS@", "qmp": "@QMP@",
                "gdb": "@GDB@"}


def hash_file(path):
    """The SHA-256 of the file's bytes."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


# What hash_stream reads and checks at a time, at offsets its multiples.
STREAM_CHUNK = 1 << 16
_ZEROS = bytes(STREAM_CHUNK)


def hash_stream(fd):
    """The hash a snapshot's metadata holds of its stream, open at fd: the
    SHA-256 of its size and of each chunk of it that is not all zeros, with
    where it is. A stream of mapped RAM is mostly holes (all of the RAM the
    machine never wrote), which are zeros without being read; so the hash is
    of what the file holds, not of where its holes are: a copy that wrote
    out the zeros hashes the same, only more slowly (a file system that
    reports no holes is read whole). The descriptor's offset, from which a
    QEMU given it reads, is left where it was."""
    h, where = hashlib.sha256(), os.lseek(fd, 0, os.SEEK_CUR)
    try:
        size = os.fstat(fd).st_size
        h.update(size.to_bytes(8, "little"))
        chunk = 0  # the next chunk to read
        while chunk < size:
            try:
                start = os.lseek(fd, chunk, os.SEEK_DATA)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                break  # a hole to the end
            end = os.lseek(fd, start, os.SEEK_HOLE)
            chunk = start - start % STREAM_CHUNK
            while chunk < end:
                block = os.pread(fd, STREAM_CHUNK, chunk)
                if not block:  # shortened meanwhile: the size hashed says so
                    break
                if block != _ZEROS[:len(block)]:
                    h.update(chunk.to_bytes(8, "little") + len(block).to_bytes(8, "little"))
                    h.update(block)
                chunk += STREAM_CHUNK
            chunk = max(chunk, end)
        return h.hexdigest()
    finally:
        os.lseek(fd, where, os.SEEK_SET)


def hash_stream_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return hash_stream(fd)
    finally:
        os.close(fd)


def _file_hash(path, memo):
    """The hash of a file the key covers, memoised in the cache by the file's
    identity, so that the QEMU binary and a 64 MiB variable store are read
    only when they change."""
    identity = cache_files.file_identity(path)
    if identity not in memo:
        memo[identity] = hash_file(path)
    return memo[identity]


def boot_wait(start):
    return machines.BOOT_MANAGER_WAIT_MS if start == "boot-manager" else 0


def command(machine, start, disk_path, flash, qmp, gdb):
    # The gdb stub writes what the restored machine gets fresh (fresh.refresh).
    return machines.qemu_command(machine, disk_path, flash, qmp, gdb,
                                 machines.Launch(boot_wait_ms=boot_wait(start), incoming=True))


def key(machine, start, medium_size, cache):
    """The snapshot key of a configuration, as a hex digest."""
    qemu = shutil.which(machine.arch.qemu)
    if qemu is None:
        raise Unusable(f"{machine.arch.qemu} is not installed")
    writable = writable_drives(machine.qemu_args)
    if writable:
        raise Unusable(f"a disk of --qemu-arg can be written ({writable[0]}): a snapshot would "
                       "hold the machine's view of it while the file changes, and the machine "
                       "that makes one would open it beside the run's (add readonly=on to "
                       "start warm)", damaged=False)
    memo = cache_files.read_memo(cache)
    known = len(memo)
    facts = {
        "recipe": RECIPE,
        "start": start,
        "qemu": _file_hash(qemu, memo),
        "firmware": [_file_hash(f, memo) for f in machines.firmware_files(machine)],
        "command": command(machine, start, PLACEHOLDERS["disk"], _placeholder_flash(machine),
                           PLACEHOLDERS["qmp"], PLACEHOLDERS["gdb"]),
        "medium_size": medium_size,
    }
    if start == "shell":
        # The bootstrap the snapshot's blank disk holds, which its FAT
        # driver may have read: a run's disk must hold the same.
        facts["bootstrap"] = hashlib.sha256(shell.bootstrap_file()[1]).hexdigest()
    # What the user's own QEMU words name (a second disk's image, a table's
    # file): the firmware may have read it before the snapshot.
    named = named_files(machine.qemu_args)
    if named:
        facts["qemu_files"] = [_file_hash(f, memo) for f in named]
    if len(memo) != known:
        cache_files.write_memo(cache, memo)
    return hashlib.sha256(json.dumps(facts, sort_keys=True).encode()).hexdigest()


def writable_drives(words):
    """The -drive and -blockdev values among QEMU words that QEMU may open
    for writing (without readonly=on, and not a CD's media=cdrom)."""
    found = []
    for option, value in zip(words, words[1:]):
        if option.lstrip("-") not in ("drive", "blockdev"):
            continue
        fields = [p.strip() for p in value.replace(",,", "\0").split(",")]
        if "readonly=on" in fields or "read-only=on" in fields or "media=cdrom" in fields:
            continue
        found.append(value)
    return found


def named_files(words):
    """The regular files QEMU words name: a word that is a file's path, or
    a KEY=PATH in a word's comma-separated options (",," a comma)."""
    found = []
    for word in words:
        parts = [word] + [p.split("=", 1)[1] for p in word.replace(",,", "\0").split(",")
                          if "=" in p]
        for part in parts:
            path = part.replace("\0", ",")
            if os.path.isfile(path) and path not in found:
                found.append(path)
    return found


def _placeholder_flash(machine):
    """The flash files as the key sees them: a run's own copies left out."""
    code, template = machine.firmware.flash(machine.secure_boot)
    if template is None:
        return None
    copied = machines.code_is_copied(code, machine.arch.flash_bank)
    return machines.FlashFiles(PLACEHOLDERS["code"] if copied else code, PLACEHOLDERS["vars"])


def run_paths(workdir, medium, flash, qmp, gdb):
    """A run's own paths (those in workdir) and their placeholders in a
    recorded command line."""
    paths = {medium: PLACEHOLDERS["disk"], qmp: PLACEHOLDERS["qmp"], gdb: PLACEHOLDERS["gdb"]}
    if flash is not None:
        paths[flash.vars] = PLACEHOLDERS["vars"]
        if os.path.dirname(flash.code) == workdir:  # a padded copy
            paths[flash.code] = PLACEHOLDERS["code"]
    return paths


def running_qemu(pid, paths):
    """What identifies the QEMU process pid: its executable file (device,
    inode, size, change time: a replaced binary differs) and its whole
    command line, with the run's own paths in paths given their
    placeholders, and -incoming's words (and the -S some take) and what
    is behind its flash banks left out: only a restore has them, or has
    its banks so."""
    st = os.stat(f"/proc/{pid}/exe")
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        argv = f.read().decode(errors="replace").split("\0")[:-1]
    paths = {machines.opt(p): name for p, name in paths.items() if p}
    words = []
    for arg in argv[1:]:
        for path, name in paths.items():
            arg = arg.replace(path, name)
        words.append(machines.without_flash_backend(arg))
    if "-incoming" in words:
        for word in ("-incoming", "defer", "-S"):
            if word in words:
                words.remove(word)
    return {"exe": [st.st_dev, st.st_ino, st.st_size, st.st_ctime_ns], "argv": words}
