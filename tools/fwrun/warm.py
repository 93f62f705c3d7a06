"""Warm starts: the firmware restored from a snapshot of itself, taken where
it waits, and only then given the image.

A snapshot is QEMU's migration stream of a machine booted with a blank
medium of the same geometry (attached as every run attaches its own): at the
UEFI Shell prompt, or in BdsDxe's boot wait (a long one in the snapshot;
Enter ends it). A warm run starts QEMU with the same arguments, its own
medium and -incoming, loads the stream and then:

  - from the shell: reconnects the file system's handle (the FAT driver
    otherwise keeps what it read of the blank disk; the command is typed in
    the snapshot, Enter runs it) and runs the disk's startup.nsh by name;
  - from the boot manager: presses Enter.

Before either, it writes fresh device-tree seeds where the snapshot's lie,
as QEMU would have made them for a machine of its own, and undoes the
boot-manager snapshot's long wait in the Timeout variable (fresh).

A snapshot is found by a key over everything that can change what the
firmware does: the QEMU binary's hash, the firmware files' hashes, QEMU's
whole argument list with the per-run paths left out, the medium's size, the
start path and this recipe's version. It is written under a temporary
name, validated once (the cold run's image restored from it must give the
cold run's output) and renamed into place; its own hash is checked before
every restore. One that fails to load, or whose firmware does not answer
as expected before the image starts, is deleted and the run boots cold.

The cache lives in build/snapshots/ and may be deleted at any time.
"""

import contextlib
import hashlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import threading
import time

from . import cache as cache_files, console, disk, fresh, machine as machines, process, remote
from . import session, shell
from .instance import Instance
from .process import Ended, check_stop
from .shell import Failure

RECIPE = 5  # 2: the medium attached writable, as in cold runs; 3: reconnect typed;
# 4: the device tree's seeds made fresh; 5: and Timeout
BOOT_MANAGER_WAIT_MS = 60000  # BdsDxe's wait in a boot-manager snapshot
ANSWER_TIMEOUT = 10.0         # for the restored firmware's first answer
CLEAR_SCREEN = b"\x1b[2J"       # the terminal driver's, once BdsDxe connects the consoles
PLACEHOLDERS = {"disk": "@DISK@", "code": "@CODE@", "vars": "@VARS@", "qmp": "@QMP@",
                "gdb": "@GDB@"}


class Unusable(Exception):
    """This snapshot cannot be used; the run boots cold. damaged: for a
    fault of its own (it is then deleted)."""

    def __init__(self, reason, damaged=True):
        super().__init__(reason)
        self.damaged = damaged


# How a QEMU killed from outside ends (a crash of its own is SIGABRT or
# SIGSEGV): no fault of the snapshot it was restoring.
KILLED_FROM_OUTSIDE = (-signal.SIGKILL, -signal.SIGTERM, -signal.SIGINT, -signal.SIGHUP)


class Impossible(Unusable):
    """QEMU cannot save this machine at all (a device without migration
    support, such as its NVMe controller)."""


def _hash_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return _hash_fd(fd)
    finally:
        os.close(fd)


def _file_hash(path, memo):
    """The hash of a file the key covers, memoised in the cache by the file's
    identity and its change time (which no user can set back), so that the
    QEMU binary and a 64 MiB variable store are read only when they change."""
    st = os.stat(path)
    identity = f"{os.path.realpath(path)}:{st.st_dev}:{st.st_ino}:{st.st_size}:" \
               f"{st.st_mtime_ns}:{st.st_ctime_ns}"
    if identity not in memo:
        memo[identity] = _hash_file(path)
    return memo[identity]


def _boot_wait(start):
    return BOOT_MANAGER_WAIT_MS if start == "boot-manager" else 0


def _command(machine, start, disk_path, flash, qmp, gdb):
    # The gdb stub writes what the restored machine gets fresh (fresh.refresh).
    return machines.qemu_command(machine, disk_path, flash, qmp, gdb=gdb,
                                 boot_wait_ms=_boot_wait(start), incoming=True)


def key(machine, start, medium_size, cache):
    """The snapshot key of a configuration, as a hex digest."""
    qemu = shutil.which(machines.QEMU)
    if qemu is None:
        raise Unusable(f"{machines.QEMU} is not installed")
    memo = cache_files.read_memo(cache)
    known = len(memo)
    facts = {
        "recipe": RECIPE,
        "start": start,
        "qemu": _file_hash(qemu, memo),
        "firmware": [_file_hash(f, memo) for f in machines.firmware_files(machine)],
        "command": _command(machine, start, PLACEHOLDERS["disk"], _placeholder_flash(machine),
                            PLACEHOLDERS["qmp"], PLACEHOLDERS["gdb"]),
        "medium_size": medium_size,
    }
    if len(memo) != known:
        cache_files.write_memo(cache, memo)
    return hashlib.sha256(json.dumps(facts, sort_keys=True).encode()).hexdigest()


def _placeholder_flash(machine):
    """The flash files as the key sees them: a run's own copies left out."""
    code, template = machine.firmware.flash(machine.secure_boot)
    if template is None:
        return None
    return machines.FlashFiles(PLACEHOLDERS["code"] if machines.code_is_copied(code) else code,
                               PLACEHOLDERS["vars"])


def _run_paths(workdir, medium, flash, qmp, gdb):
    """A run's own paths (those in workdir) and their placeholders in a
    recorded command line."""
    paths = {medium: PLACEHOLDERS["disk"], qmp: PLACEHOLDERS["qmp"], gdb: PLACEHOLDERS["gdb"]}
    if flash is not None:
        paths[flash.vars] = PLACEHOLDERS["vars"]
        if os.path.dirname(flash.code) == workdir:  # a padded copy
            paths[flash.code] = PLACEHOLDERS["code"]
    return paths


def _medium_size(image, machine, ready_disk):
    """The size of the medium a run attaches (None for the network)."""
    if machine.media == "pxe":
        return None
    if ready_disk:
        return os.path.getsize(ready_disk)
    if machine.media == "cdrom":
        work = session.new_workdir("fwreport-geometry-")
        try:
            return os.path.getsize(disk.iso(os.path.join(work.path, "cd.iso"), image))
        finally:
            work.remove()
    return disk.BLANK_SIZE


def _blank_like(workdir, machine, start, size, image, ready_disk):
    """A medium of the run's geometry with nothing on it. A CD is the
    exception: the firmware in BdsDxe's wait with a CD of zeros does not
    boot the CD put in on restore, so the snapshot is taken with the run's
    own CD (a later CD of the same size differs only in the image's bytes,
    which the firmware reads afresh when it loads it)."""
    path = os.path.join(workdir, "blank.img")
    if machine.media == "pxe":
        os.mkdir(path)
    elif machine.media == "cdrom":
        path = session.medium(workdir, image, start, machine, "", shell.Markers.new(), ready_disk)
    elif size == disk.BLANK_SIZE:
        disk.blank(path)  # the FAT disk of every run without a ready disk
    else:
        with open(path, "wb") as f:
            f.truncate(size)
    return path


# QEMU's file: migration transport (8.2), which later QEMUs prefer to fd:
# for a file (they warn). The stream is named by its descriptor in QEMU,
# which the runner opened: its path may hold a comma, which the URI's
# syntax takes for an option.
FILE_MIGRATION = (8, 2)


def _stream_uri(version, fd, legacy):
    """The migration URI for the stream open at fd in QEMU; legacy: the one
    a QEMU before FILE_MIGRATION takes."""
    return f"file:/proc/self/fd/{fd}" if version >= FILE_MIGRATION else legacy


def _type(qemu, text):
    # QEMU reads the serial input only as fast as the UART takes it, so no
    # character is lost however fast it is sent.
    qemu.send(text.encode())


def _wait_quiet(qemu, seconds, deadline, watch):
    """Until the console has not changed for seconds."""
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        check_stop()
        watch()
        now = qemu.raw_bytes()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return
        time.sleep(0.05)
    raise Unusable("the firmware never settled")


def create(machine, start, medium_size, stream, image=None, ready_disk=None, timeout=120.0,
           abandon=None):
    """Boots a blank medium to the firmware's wait and saves the machine to
    stream; returns the metadata a restore needs. abandon: an Event that,
    once set, ends the making at its next wait."""
    abandon = abandon or threading.Event()

    def watch():
        if abandon.is_set():
            raise Unusable("abandoned: the run it was made beside has failed")

    stream_fd = None
    try:
        with Instance(machine, "fwreport-snapshot-") as vm:
            blank = vm.files(lambda workdir: _blank_like(workdir, machine, start, medium_size,
                                                         image, ready_disk))
            stream_fd = os.open(stream, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC,
                                0o644)
            deadline = time.monotonic() + timeout
            vm.launch(deadline, boot_wait_ms=_boot_wait(start), gdb=True, pass_fds=(stream_fd,))
            return _make(vm, machine, start, blank, stream, stream_fd, deadline, watch)
    except (Ended, remote.RemoteError, session.BootError, OSError) as e:
        raise Unusable(str(e)) from None
    finally:
        if stream_fd is not None:
            os.close(stream_fd)


def _make(vm, machine, start, blank, stream, stream_fd, deadline, watch):
    """The snapshot's making, on the running Instance vm; its metadata."""
    qemu, monitor = vm.qemu, vm.monitor
    meta = {"start": start,
            "qemu": running_qemu(qemu.proc.pid,
                                 _run_paths(vm.path, blank, vm.flash, vm.qmp_path, vm.gdb_path))}
    if start == "shell":
        qemu.wait(lambda t: True if shell.countdown_seen(t) else None, deadline, "the shell",
                  watch)
        while "Shell> " not in qemu.text():  # ESC skips the countdown once it counts keys
            check_stop()
            watch()
            _type(qemu, "\x1b")
            time.sleep(0.2)
            if time.monotonic() > deadline:
                raise Unusable("the shell prompt never came")
        mark = len(qemu.text())
        _type(qemu, "dh -p SimpleFileSystem\r")
        found = qemu.wait(lambda t: _handle(t[mark:]), deadline, "the file system's handle",
                          watch)
        meta["handle"] = found
        _wait_quiet(qemu, 0.3, deadline, watch)
        # The warm run's first command, typed but not entered: the shell
        # takes a key about every 10 ms, and a restore then needs only
        # Enter.
        mark = len(qemu.text())
        _type(qemu, f"reconnect {found}")
        qemu.wait(lambda t: True if f"reconnect {found}" in t[mark:] else None, deadline,
                  "the typed command", watch)
        _wait_quiet(qemu, 0.3, deadline, watch)
    else:
        # The banner comes first, from the firmware's earliest phase; the
        # screen is cleared once BdsDxe has connected the consoles, and
        # its wait follows. Quiet alone is not enough: on a loaded machine
        # the firmware was seen quiet for a second in its DXE phase.
        qemu.wait(lambda t: True if "UEFI firmware" in t else None, deadline, "the firmware",
                  watch)
        banner = qemu.raw_bytes().find(b"UEFI firmware")
        qemu.wait(lambda t: True if CLEAR_SCREEN in qemu.raw_bytes()[banner:] else None,
                  deadline, "the firmware's consoles", watch)
        _wait_quiet(qemu, 1.0, deadline, watch)  # BdsDxe is in its wait
        if "BdsDxe: loading" in qemu.text():
            raise Unusable("BdsDxe did not wait")
    monitor.command("stop")
    try:
        meta["fresh"] = fresh.locate(
            monitor, machine.memory, vm.path,
            BOOT_MANAGER_WAIT_MS // 1000 if start == "boot-manager" else None)
    except fresh.FreshError as e:
        raise Unusable(f"what a restore makes fresh cannot be found: {e}") from None
    uri = _stream_uri(remote.qemu_version(monitor), stream_fd,
                      "exec:cat > " + shlex.quote(stream))
    try:
        monitor.command("migrate", {"uri": uri})
    except remote.RemoteError as e:
        if "non-migratable" in str(e):
            raise Impossible(f"QEMU cannot save it: {e}") from None
        raise
    _migrated(monitor, deadline, "save the machine")
    meta["sha256"] = _hash_file(stream)
    return meta


def _migrated(monitor, deadline, what):
    """Until QEMU's migration (out to a snapshot, or in from one) completes."""
    while True:
        check_stop()
        state = monitor.command("query-migrate").get("status")
        if state == "completed":
            return
        if state in ("failed", "cancelled"):
            raise Unusable(f"QEMU could not {what} ({state})")
        if time.monotonic() > deadline:
            raise Ended(f"timed out waiting for QEMU to {what} ({state})")
        time.sleep(0.005)


def running_qemu(pid, paths):
    """What identifies the QEMU process pid: its executable file (device,
    inode, size, change time: a replaced binary differs) and its whole
    command line, with the run's own paths in paths given their
    placeholders and -incoming's words left out (only a restore has them)."""
    st = os.stat(f"/proc/{pid}/exe")
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        argv = f.read().decode(errors="replace").split("\0")[:-1]
    paths = {machines.opt(p): name for p, name in paths.items() if p}
    words = []
    for arg in argv[1:]:
        for path, name in paths.items():
            arg = arg.replace(path, name)
        words.append(arg)
    for word in ("-incoming", "defer"):
        if word in words:
            words.remove(word)
    return {"exe": [st.st_dev, st.st_ino, st.st_size, st.st_ctime_ns], "argv": words}


def _reconnected(text, handle):
    """"success", "failed" once the shell prompts again without success, or
    None while reconnect runs. text: the console since it was typed."""
    if f"Connect - Handle [{handle}] Result Success" in text:
        return "success"
    return "failed" if "Shell> " in text else None


def _handle(text):
    # "BD: SimpleFileSystem DiskIO ..." once the command has answered.
    for line in text.splitlines():
        head, _, rest = line.strip().partition(": ")
        if rest.startswith("SimpleFileSystem") and head and all(
                c in "0123456789ABCDEF" for c in head):
            return head
    return None


def restore(entry_meta, stream, image, start, machine, load_options, timeout, echo_raw=False,
            ready_disk=None, progress=None, markers=None, note=None):
    """One run from a snapshot; returns a session.Result. Raises Unusable
    when the snapshot does not work before the image starts (the run then
    boots cold), session.BootError when the run fails after that or its
    time runs out; OSError for a problem of this run's own files."""
    markers = markers or shell.Markers.new()
    command_line = shell.escape(load_options or "")
    deadline = time.monotonic() + timeout
    # QEMU reads the stream from this open file, the one whose hash is
    # checked: the name may be replaced or removed meanwhile (pread keeps
    # the offset QEMU starts from at 0).
    try:
        stream_fd = os.open(stream, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise Unusable("the snapshot is gone") from None
    vm = None
    try:
        vm = Instance(machine, "fwreport-qemu-").open()
        # The run's own files: when they cannot be made (a full TMPDIR),
        # neither can a cold boot's, and the run ends here.
        medium = vm.files(lambda workdir: session.medium(workdir, image, start, machine,
                                                         command_line, markers, ready_disk))
        # Not echoed until the image starts: an attempt that fails here gives
        # way to a cold boot, whose console alone is then shown.
        qemu = vm.start(boot_wait_ms=_boot_wait(start), incoming=True, gdb=True,
                        pass_fds=(stream_fd,))
        gdb = vm.gdb_path
        answer = min(deadline, time.monotonic() + ANSWER_TIMEOUT)
        # Checked while QEMU starts, before it reads a byte of the stream.
        if _hash_fd(stream_fd) != entry_meta["sha256"]:
            raise Unusable("the snapshot is damaged (its hash does not match)")
        try:
            monitor = vm.ready(answer)
            # The key covers the QEMU on PATH; this is the one that runs (a
            # wrapper may run another, or add arguments).
            running = running_qemu(qemu.proc.pid, _run_paths(vm.path, medium, vm.flash,
                                                             vm.qmp_path, gdb))
            if running != entry_meta["qemu"]:
                raise Unusable("the QEMU that runs is not the one that made the snapshot "
                               "(its binary or its arguments differ)")
            monitor.command("migrate-incoming",
                            {"uri": _stream_uri(remote.qemu_version(monitor), stream_fd,
                                                f"fd:{stream_fd}")})
            _migrated(monitor, answer, "load the snapshot")
            # Written once the machine has run: until the first cont, QEMU
            # keeps an incoming machine's block devices inactive, and a
            # write into the variable store's flash then aborts QEMU 10.
            # Stopped again for the writes (the gdb stub's own stop on
            # connecting is not awaited by QEMU 7.2, whose writes then
            # fail); the firmware is in its wait meanwhile, and the image
            # starts only at the key typed below.
            monitor.command("cont")
            monitor.command("stop")
            fresh.refresh(gdb, entry_meta["fresh"], answer)
            monitor.command("cont")
            if progress is not None:
                progress(f"warm start from a snapshot of the firmware "
                         f"{session.firmware_label(machine.firmware)}")
            if start == "shell":
                handle = entry_meta["handle"]
                mark = len(qemu.text())
                _type(qemu, "\r")  # "reconnect HANDLE" is typed in the snapshot
                # Done once the shell prompts again; a success says so before.
                done = qemu.wait(lambda t: _reconnected(t[mark:], handle), answer,
                                 "the file system's reconnection")
                if done != "success":
                    raise Unusable(f"the shell could not reconnect the file system: "
                                   f"{console.tail(qemu.text()[mark:])}")
                # The short name, without ".nsh", which the shell adds.
                _type(qemu, f"fs0:\\{os.path.splitext(shell.SCRIPT_NAMES[1])[0]}\r")
                qemu.wait(lambda t: True if session.image_started(t, start, markers) else None,
                          answer, "the startup script")
            else:
                # Enter ends BdsDxe's wait. Pressed again while nothing
                # happens: on a loaded machine the first one was seen to be
                # lost, right after the restore (a key more after the image
                # starts reaches nothing that reads it).
                started = lambda t: True if session.image_started(t, start, markers) else None  # noqa: E731
                while True:
                    _type(qemu, "\r")
                    try:
                        qemu.wait(started, min(answer, time.monotonic() + 1.0), "the boot manager")
                        break
                    except Ended:
                        if time.monotonic() >= answer or not qemu.reader.is_alive():
                            raise
        except (Ended, Unusable, remote.RemoteError, session.BootError, fresh.FreshError,
                OSError) as e:
            if time.monotonic() >= deadline:  # the run's bound, not the snapshot's fault
                raise session.FirmwareStall(f"timed out during a warm start: {e}", "stall",
                                            timed_out=True,
                                            tail=getattr(e, "tail", "")) from None
            if _ending_code(qemu) in KILLED_FROM_OUTSIDE:
                raise Unusable(f"QEMU was ended from outside during the warm start "
                               f"({process.ended_how(qemu.proc.returncode)}); the snapshot "
                               "is kept", damaged=False) from None
            raise Unusable(f"the restored firmware did not answer as expected: {e}") from None
        if echo_raw:
            if note is not None:
                note("warm start: the console below begins at the restore of a snapshot of "
                     "the firmware, with the commands the runner typed")
            qemu.start_echo()
        try:
            found = session.outcome(vm, start, markers, deadline)
        except Ended as e:
            raise session.ended(e, True) from None
        except Failure as e:
            raise session.BootError(str(e), "shell") from None
        result = session.Result(found, qemu.raw_bytes())
        result.warm = True
        return result
    finally:
        if vm is not None:
            vm.close()
        os.close(stream_fd)


def _ending_code(qemu):
    """QEMU's return code, waiting a moment for a QEMU that is ending (one
    killed a moment ago may not be reaped yet, though its /proc entry is
    already gone); None for one that runs on."""
    try:
        return qemu.proc.wait(timeout=0.5)
    except subprocess.TimeoutExpired:
        return None


def _hash_fd(fd):
    h, offset = hashlib.sha256(), 0
    while True:
        block = os.pread(fd, 1 << 20, offset)
        if not block:
            return h.hexdigest()
        h.update(block)
        offset += len(block)


def run(cache, image, start, machine, load_options=None, timeout=90.0, echo_raw=False,
        ready_disk=None, progress=None, note=None, markers=None, shared=False):
    """A run that starts warm when it can. Without a snapshot for the
    configuration it boots cold and, beside it, makes one, which is kept
    once a restore of it gives the cold run's very output. markers: the
    shell's marker lines (random unless a test names them). shared: one run
    of many at once (a matrix row): the snapshot is made after the cold
    boot, not beside it, so that the run has one QEMU at a time, and only
    while the cache has room, so that a matrix larger than the cache does
    not make snapshots that pruning deletes again."""
    if note is None:
        note = lambda text: None  # noqa: E731
    # timeout bounds the whole run: a warm attempt, the cold boot after it,
    # and the snapshot's making and validation.
    deadline = time.monotonic() + timeout

    def left():
        return deadline - time.monotonic()

    def cold():
        if left() <= 0:
            raise session.FirmwareStall(f"timed out: the run's {timeout:g} s are up", "stall",
                                        timed_out=True)
        return session.boot(image, start, machine, load_options, left(), echo_raw=echo_raw,
                            ready_disk=ready_disk, progress=progress, markers=markers)

    size = _medium_size(image, machine, ready_disk)
    try:
        name = key(machine, start, size, cache)
    except (Unusable, OSError) as e:
        note(f"no warm start: {e}")
        return cold()

    entry = cache_files.entry(cache, name)
    never = cache_files.never_path(cache, name)
    if os.path.exists(never):
        try:
            with open(never) as f:
                note(f"this configuration cannot start warm: {f.read().strip()}")
        except OSError as e:
            note(f"this configuration cannot start warm ({e.strerror}: {never})")
        return cold()
    if cache_files.is_complete(entry):
        try:
            meta = entry.load(start)
        except OSError as e:
            note(f"no warm start: cannot read the snapshot {entry.meta}: {e.strerror}")
            return cold()
        except ValueError as e:
            _discard(entry, note, f"its metadata is damaged ({e})")
            return cold()
        with contextlib.suppress(OSError):
            os.utime(entry.stream)  # recently used; a read-only cache serves all the same
        try:
            return restore(meta, entry.stream, image, start, machine, load_options, left(),
                           echo_raw, ready_disk, progress, markers, note)
        except Unusable as e:
            if e.damaged:
                _discard(entry, note, e)
            else:
                note(f"no warm start: {e}")
            return cold()
        except OSError as e:  # this run's own files, not the snapshot's fault
            note(f"no warm start: {e}")
            return cold()
    try:
        odd = cache_files.clear_odd(entry)
    except OSError as e:
        note(f"no snapshot can be made: {e.filename} is not a snapshot's file and cannot be "
             f"removed ({e.strerror})")
        return cold()
    if odd:
        note(f"removed what stood in the snapshot's place: {', '.join(odd)} "
             "(not a regular file)")
    try:
        lock = cache_files.lock(cache, name)
    except OSError as e:
        note(f"no snapshot can be made: cannot write the snapshot cache {cache}: {e.strerror} "
             f"(it may belong to another user; rm -rf it as its owner)")
        return cold()
    if lock is None:  # another run is making this one
        return cold()
    if shared and not cache_files.has_room(cache):
        lock.close()
        note("no snapshot is made: the snapshot cache is full with this matrix's others")
        return cold()
    try:
        temporary = cache_files.temporary(cache, name)
        for path in (temporary.stream, temporary.meta):
            process.leftover(path)
        made, abandon = {}, threading.Event()

        def make():
            try:
                made["meta"] = create(machine, start, size, temporary.stream, image, ready_disk,
                                      left(), abandon)
            except Impossible as e:
                made["error"] = e
                with contextlib.suppress(OSError), open(never, "w") as f:
                    f.write(str(e))  # not worth trying again
            except Exception as e:  # the snapshot is not made; the run goes on
                made["error"] = e

        maker = threading.Thread(target=make, daemon=True)
        if not shared:
            maker.start()
        try:
            result = cold()
        except BaseException:
            abandon.set()  # the run has failed: its snapshot is not worth the wait
            if maker.is_alive():
                maker.join()
            with contextlib.suppress(OSError):
                temporary.remove()
            raise
        if shared:
            maker.start()
        maker.join()
        try:
            # A signal while the snapshot was made or is checked ends the
            # run as any signal does: no report, its line and its code.
            check_stop()
            if "error" in made:
                raise Unusable(made["error"])
            if left() <= 0:
                raise Unusable(f"the run's {timeout:g} s were up before it could be checked")
            check = restore(made["meta"], temporary.stream, image, start, machine,
                            load_options, left(), False, ready_disk)
            if not same_output(check, result):
                raise Unusable("a restore of it did not give the cold run's output")
            with open(temporary.meta, "w") as f:
                json.dump(made["meta"], f)
            os.replace(temporary.meta, entry.meta)
            os.replace(temporary.stream, entry.stream)
            cache_files.prune(cache)
            note("saved a snapshot of the firmware: the next run of this configuration "
                 "starts warm")
        except (Unusable, session.BootError, OSError) as e:
            note(f"no snapshot was kept: {e}")
        finally:
            with contextlib.suppress(OSError):
                temporary.remove()
            for path in (temporary.stream, temporary.meta):
                process.leftover(path, made=False)
        return result
    finally:
        lock.close()


def same_output(a, b):
    """Whether two runs' Results show the same: every report line, the
    status, and whether the firmware refused the image."""
    return (list(a.lines), a.status, a.refused) == (list(b.lines), b.status, b.refused)


def _discard(entry, note, reason):
    """Deletes a snapshot that failed for its own fault, saying why."""
    try:
        entry.remove()
    except OSError as e:
        note(f"the snapshot cannot be used ({reason}) nor deleted ({e.strerror}: "
             f"{e.filename}); the firmware boots cold")
        return
    note(f"the snapshot was deleted and the firmware boots cold: {reason}")

