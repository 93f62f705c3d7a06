"""A snapshot of the firmware: made by booting a blank medium of the run's
geometry to where the firmware waits (the UEFI Shell prompt, or BdsDxe's
boot wait) and saving the machine; and restored, with the run's own medium,
to go on from that wait with the image.

A restore writes fresh device-tree seeds where the snapshot's lie, as QEMU
would have made them for a machine of its own, and undoes the boot-manager
snapshot's long wait in the Timeout variable (fresh); then, from the
shell, it reconnects the file system's handle (the FAT driver otherwise
keeps what it read of the blank disk; the command is typed in the
snapshot, Enter runs it) and runs the disk's startup script by name; from
the boot manager, it presses Enter.
"""

import contextlib
import os
import shlex
import shutil
import signal
import subprocess
import threading
import time

from . import cache as cache_files, console, disk, fresh, guestmem, probe, process, remote
from . import session, shell
from . import machine as machines, workdirs
from .debugging import Debugging
from .errors import Impossible, LaunchError, Unusable
from .exitwatch import ExitWatch, ReturnWatch
from .instance import FULL, Instance
from .process import Ended
from .signals import check_stop
from .snapshot_key import boot_wait, hash_stream, hash_stream_file, run_paths
from .snapshot_key import running_qemu

ANSWER_TIMEOUT = 10.0         # for the restored firmware's first answer

# How a QEMU killed from outside ends (a crash of its own is SIGABRT or
# SIGSEGV): no fault of the snapshot it was restoring.
KILLED_FROM_OUTSIDE = (-signal.SIGKILL, -signal.SIGTERM, -signal.SIGINT, -signal.SIGHUP)



def blank_like(workdir, run, size):
    """A medium of the run's geometry with nothing on it (from the shell, but
    the bootstrap script, as every run's disk has it). A CD is the
    exception: the firmware in BdsDxe's wait with a CD of zeros does not
    boot the CD put in on restore, so the snapshot is taken with the run's
    own CD (a later CD of the same size differs only in the image's bytes,
    which the firmware reads afresh when it loads it)."""
    path = os.path.join(workdir, "blank.img")
    if run.machine.media == "pxe":
        os.mkdir(path)
    elif run.machine.media == "cdrom":
        path = session.medium(workdir, run)
    elif size == disk.BLANK_SIZE:
        # The FAT disk of every run without a ready disk; from the shell,
        # with its bootstrap, as the run's disk has it.
        disk.blank(path, shell.bootstrap_file() if run.start == "shell" else None)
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


# QEMU's mapped-ram stream (9.0): each page of RAM at a place of its own in
# the file, and a page the machine never wrote left a hole. A restore reads
# only the pages written (25 to 50 MB at 512 MiB of RAM) and leaves the rest
# as its fresh QEMU has them, zero; a stream of records makes it read and
# check every page, the zero ones too (35 ms of a warm run on LoongArch 64).
# Set on both sides: the key covers the QEMU binary, so the maker and every
# restorer of a snapshot agree on it.
MAPPED_RAM = (9, 0)


def _stream_format(monitor, version):
    """Sets the stream's format on a QEMU that is to save or load one."""
    if version >= MAPPED_RAM:
        monitor.command("migrate-set-capabilities",
                        {"capabilities": [{"capability": "mapped-ram", "state": True}]})


def _hand_over_reconnected(qemu, deadline, handle, driver):
    """For a shell handed to a person: the bootstrap's line typed in the
    snapshot wiped (ESC), and the file system reconnected alone, its lines
    shown (the person sees only what follows the last prompt)."""
    mark = len(qemu.text())
    _type(qemu, "\x1b" + shell.reconnect_command(handle, driver) + "\r")
    done = qemu.wait(lambda t: shell.reconnected(t[mark:], handle), deadline,
                     "the file system's reconnection")
    if done != "success":
        raise Unusable(f"the shell could not reconnect the file system: "
                       f"{console.tail(qemu.text()[mark:])}")
    qemu.wait(lambda t: True if shell.prompt_after(t[mark:], "Result Success") else None,
              deadline, "the UEFI Shell's prompt")


def _type(qemu, text):
    # QEMU reads the serial input only as fast as the UART takes it, so no
    # character is lost however fast it is sent.
    qemu.send(text.encode())


def create(run, medium_size, stream, abandon=None):
    """Boots a blank medium of run's machine and start path to the
    firmware's wait and saves the machine to stream, within run's timeout;
    returns the metadata a restore needs. abandon: an Event that, once set,
    ends the making at its next wait."""
    abandon = abandon or threading.Event()

    def watch():
        if abandon.is_set():
            raise Unusable("abandoned: the run it was made beside has failed")

    stream_fd = None
    try:
        with Instance(run.machine, workdirs.SNAPSHOT) as vm:
            blank = vm.files(lambda workdir: blank_like(workdir, run, medium_size))
            stream_fd = cache_files.create_file(stream)
            deadline = time.monotonic() + run.timeout
            vm.launch(deadline, boot_wait_ms=boot_wait(run.start), gdb=True,
                      pass_fds=(stream_fd,))
            return _make(vm, run.start, blank, (stream, stream_fd), deadline, watch)
    except (Ended, remote.RemoteError, session.BootError, OSError) as e:
        raise Unusable(str(e)) from None
    finally:
        if stream_fd is not None:
            os.close(stream_fd)


def _make(vm, start, blank, stream_file, deadline, watch):
    """The snapshot's making, on the running Instance vm, into stream_file
    (its path and the descriptor QEMU writes it to); its metadata."""
    qemu, monitor, machine = vm.qemu, vm.monitor, vm.machine
    stream, stream_fd = stream_file
    meta = {"start": start,
            "qemu": running_qemu(qemu.proc.pid,
                                 run_paths(vm.path, blank, vm.flash, vm.qmp_path, vm.gdb_path))}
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
        found = qemu.wait(lambda t: shell.file_system_handle(t[mark:]), deadline, "the file system's handle",
                          watch)
        meta["handle"] = found
        session.settled(qemu, 0.3, deadline, watch)
        # The FAT driver alone is reconnected where it can be named: the
        # disk's own drivers (virtio's, USB's) then keep their state.
        mark = len(qemu.text())
        _type(qemu, f"dh -d {found}\r")
        fat = meta["driver"] = qemu.wait(lambda t: shell.managing_driver(t[mark:]), deadline,
                                         "the file system's drivers", watch)
        if not fat:
            # Reconnecting the disk's every driver would take the file
            # system, and the bootstrap's own file, from under the shell.
            raise Impossible(f"the UEFI Shell names no \"{shell.FAT_DRIVER}\" managing the "
                             "disk's file system, which a warm start reconnects")
        session.settled(qemu, 0.3, deadline, watch)
        # In the file system's root, where the bootstrap lies.
        mark = len(qemu.text())
        _type(qemu, "fs0:\r")
        qemu.wait(lambda t: True if "FS0:\\> " in t[mark:] else None, deadline,
                  "the file system's prompt", watch)
        session.settled(qemu, 0.3, deadline, watch)
        # The warm run's one command, typed but not entered: a restore then
        # needs only Enter.
        command = shell.bootstrap_command(found, fat)
        mark = len(qemu.text())
        _type(qemu, command)
        qemu.wait(lambda t: True if command in t[mark:] else None, deadline,
                  "the typed command", watch)
        session.settled(qemu, 0.3, deadline, watch)
    else:
        # BdsDxe's wait follows the consoles' connection. Quiet alone is
        # not enough: on a loaded machine the firmware was seen quiet for a
        # second in its DXE phase.
        session.consoles_connected(qemu, deadline, watch, banner=machine.arch.banner)
        session.settled(qemu, 1.0, deadline, watch)  # BdsDxe is in its wait
        if "BdsDxe: loading" in qemu.text():
            raise Unusable("BdsDxe did not wait")
    try:
        if machine.arch.timer_rearm:  # stopped where a restore can run it
            fresh.stop_awake(vm.gdb_path, machine.arch, deadline)
        monitor.command("stop")
        meta["fresh"], meta["exit_service"] = fresh.locate(
            monitor, machine, vm.path,
            machines.BOOT_MANAGER_WAIT_MS // 1000 if start == "boot-manager" else None,
            store=machines.variable_store(machine, vm.flash))
    except fresh.FreshError as e:
        raise Unusable(f"what a restore makes fresh cannot be found: {e}") from None
    # Where a restore's watch of StartImage stops, and the table whose slot
    # its callers read, found once here rather than in each restore's RAM
    # (None: each restore looks, and breaks there).
    try:
        meta["boot_services"] = guestmem.find_boot_services(monitor, machine, vm.path)
        meta["start_image"] = guestmem.boot_service_in(monitor, machine, vm.path,
                                                       meta["boot_services"], "start_image")
    except guestmem.NotFound:
        meta["boot_services"] = meta["start_image"] = None
    version = remote.qemu_version(monitor)
    uri = _stream_uri(version, stream_fd, "exec:cat > " + shlex.quote(stream))
    try:
        _stream_format(monitor, version)
        monitor.command("migrate", {"uri": uri})
    except remote.RemoteError as e:
        if "non-migratable" in str(e):
            raise Impossible(f"QEMU cannot save it: {e}") from None
        raise
    try:
        _migrated(monitor, deadline, "save the machine")
    except Unusable as e:
        raise save_failed(e, stream) from None
    meta["sha256"] = hash_stream_file(stream)
    return meta


def save_failed(e, stream):
    """Why a save into stream failed, from QEMU's Unusable e: QEMU says
    only "failed", and a full file system is the usual why."""
    where = os.path.dirname(os.path.abspath(stream))
    free = shutil.disk_usage(where).free
    if free < FULL:
        return Unusable(f"the snapshot cache's file system is full ({free} bytes free in "
                        f"{where}): QEMU could not save the machine there")
    return e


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
        time.sleep(0.001)  # a warm run's stream loads in tens of milliseconds



def restore(run, entry_meta, stream, handover=None):
    """run (a plan.Run) from a snapshot; returns a session.Result (handover:
    as for session.boot; its value instead). Raises Unusable when the
    snapshot does not work before the image starts (the run then boots
    cold), session.BootError when the run fails after that or its time runs
    out; OSError for a problem of this run's own files."""
    start, machine, markers = run.start, run.machine, run.markers
    command_line = run.command_line
    deadline = time.monotonic() + run.timeout
    # QEMU reads the stream from this open file, the one whose hash is
    # checked: the name may be replaced or removed meanwhile (the hash
    # leaves the offset a QEMU reading fd: starts from at 0).
    try:
        stream_fd = cache_files.open_file(stream)
    except FileNotFoundError:
        raise Unusable("the snapshot is gone") from None
    except cache_files.NotOurs as e:
        raise Unusable(f"not a snapshot this run can trust: {e}", damaged=False) from None
    exits = debugging = hint_key = None
    with contextlib.ExitStack() as ending:  # in reverse: the watches, QEMU, the stream
        ending.callback(os.close, stream_fd)
        vm = ending.enter_context(Instance(machine, workdirs.QEMU))
        ending.callback(lambda: exits is not None and exits.close())
        if run.debugger is not None:
            debugging = Debugging(vm, run)
            ending.callback(debugging.close)
        # The run's own files: when they cannot be made (a full TMPDIR),
        # neither can a cold boot's, and the run ends here.
        medium = vm.files(lambda workdir: session.medium(workdir, run, command_line),
                          restoring=True)
        # Not echoed until the image starts: an attempt that fails here gives
        # way to a cold boot, whose console alone is then shown.
        qemu = vm.start(boot_wait_ms=boot_wait(start), incoming=True, gdb=True,
                        pass_fds=(stream_fd,))
        gdb = vm.gdb_path
        answer = min(deadline, time.monotonic() + ANSWER_TIMEOUT)
        # Checked while QEMU starts, before it reads a byte of the stream.
        if hash_stream(stream_fd) != entry_meta["sha256"]:
            raise Unusable("the snapshot is damaged (its hash does not match)")
        try:
            monitor = vm.ready(answer)
            # The key covers the QEMU on PATH; this is the one that runs (a
            # wrapper may run another, or add arguments).
            running = running_qemu(qemu.proc.pid, run_paths(vm.path, medium, vm.flash,
                                                             vm.qmp_path, gdb))
            if running != entry_meta["qemu"]:
                raise Unusable("the QEMU that runs is not the one that made the snapshot "
                               "(its binary or its arguments differ)")
            version = remote.qemu_version(monitor)
            _stream_format(monitor, version)
            monitor.command("migrate-incoming",
                            {"uri": _stream_uri(version, stream_fd, f"fd:{stream_fd}")})
            _migrated(monitor, answer, "load the snapshot")
            # Written once the machine has run: until the first cont, QEMU
            # keeps an incoming machine's block devices inactive, and a
            # write into the variable store's flash then aborts QEMU 10.
            # Stopped again for the writes (the gdb stub's own stop on
            # connecting is not awaited by QEMU 7.2, whose writes then
            # fail); the firmware is in its wait meanwhile, and the image
            # starts only at the key typed below. A machine whose timer a
            # load leaves unarmed arms it in its first instructions.
            if machine.arch.timer_rearm:
                fresh.rearm_timer(gdb, monitor, machine.arch, answer)
            else:
                monitor.command("cont")
                monitor.command("stop")
            # A watch keeps the stub's connection, which resumes the machine.
            at_return = _ends_at_return(run, entry_meta, handover)
            watched = debugging is not None or run.marks_bounds or run.watch_exit or at_return
            kept = fresh.refresh(gdb, entry_meta["fresh"], answer, keep=watched)
            known = {"start_image": entry_meta["start_image"], "exit": entry_meta["exit_service"],
                     "boot_services": entry_meta["boot_services"]}
            if debugging is not None or run.marks_bounds:
                # Where a restore of this snapshot found an image of these
                # sizes is where this one is looked for first.
                hint_key = probe.hint_key(entry_meta["sha256"], run.image.path)
                known["image"] = probe.load_hint(run.memo, hint_key)
            if debugging is not None:  # the connection goes to the catch
                debugging.arm(vm, answer, kept, known)
            elif run.marks_bounds:
                exits = probe.bounds(vm, run.image.path, answer, markers, kept, known)
            elif run.watch_exit or at_return:
                exits = _status_watch(kept, run, qemu, entry_meta, known, at_return)
            else:
                monitor.command("cont")
            run.show_progress(f"warm start from a snapshot of the firmware "
                              f"{session.firmware_label(machine.firmware)}")
            if start == "shell" and handover is not None:
                _hand_over_reconnected(qemu, answer, entry_meta["handle"], entry_meta["driver"])
            elif start == "shell":
                mark = len(qemu.text())
                _type(qemu, "\r")  # the bootstrap's line is typed in the snapshot
                started = qemu.wait(lambda t: shell.script_started(t[mark:], markers.begin),
                                    answer, "the startup script")
                if started != "started":
                    # The blank disk's file system, still: no script.
                    raise Unusable(f"the shell did not run the disk's script after the "
                                   f"reconnection: {console.tail(qemu.text()[mark:])}")
            else:
                session.end_boot_wait(qemu, answer, markers, run.console)
        except (Ended, Unusable, remote.RemoteError, session.BootError, fresh.FreshError,
                guestmem.NotFound, OSError) as e:
            if time.monotonic() >= deadline:  # the run's bound, not the snapshot's fault
                raise session.FirmwareStall(f"timed out during a warm start: {e}", "stall",
                                            timed_out=True,
                                            tail=getattr(e, "tail", "")) from None
            if _ending_code(qemu) in KILLED_FROM_OUTSIDE:
                raise Unusable(f"QEMU was ended from outside during the warm start "
                               f"({process.ended_how(qemu.proc.returncode)}); the snapshot "
                               "is kept", damaged=False) from None
            if isinstance(e, LaunchError):  # QEMU itself would not start: no fault of the snapshot
                raise Unusable(f"QEMU did not start for the warm start: {e}",
                               damaged=False) from None
            raise Unusable(f"the restored firmware did not answer as expected: {e}") from None
        if handover is not None:  # at the prompt, on the reconnected file system
            return handover(vm, shell.last_prompt(qemu.raw_bytes()))
        if run.echo_raw:
            run.say("warm start: the console below begins at the restore of a snapshot of "
                    "the firmware, with the commands the runner typed")
            qemu.start_echo()
        result = session.finish(vm, run, deadline, exits or debugging)
        result.warm = True
        if isinstance(exits, ReturnWatch) and exits.returned:
            result.shell_return = exits.site
        if hint_key is not None:  # the watch is a LoadCatch, or a BoundsWatch
            probe.remember(run.memo, hint_key, debugging.catch if debugging is not None else exits,
                           known["image"])
        return result


def _ends_at_return(run, meta, handover):
    """Whether a restore of run ends where StartImage returns the image's
    status to the UEFI Shell (exitwatch.ReturnWatch): a user's image,
    whose status is watched, or any on a 32-bit machine (a user's too),
    whose %lasterror% holds it whole but whose shell's own last lines cost
    it more than the rest of a small image's run. Not for a shell handed
    over, nor where the snapshot keeps neither that site nor StartImage's
    address to learn it at. fwreport's own runs end as they always have."""
    return (run.start == "shell" and handover is None
            and (run.watch_exit or run.machine.arch.gdb_exit is None)
            and (meta.get("shell_return") is not None or meta["start_image"] is not None))


def _status_watch(gdb, run, qemu, meta, known, at_return):
    """The watch of the image's status on the restored machine of run,
    stopped (gdb: its stub's connection). at_return: a ReturnWatch, at
    the shell's return site meta (the snapshot's) keeps, else learnt at
    this run's StartImage, which this snapshot's check keeps; its end
    marks the script's last lines on qemu's console. Else an ExitWatch."""
    arch = run.machine.arch
    site = meta.get("shell_return")
    if at_return:
        return ReturnWatch(gdb, arch, lambda status: qemu.mark(shell.ending(run.markers, status)),
                           site=site, catch=None if site is not None else probe.start_image_catch(
                               gdb, arch, meta["start_image"], known))
    return ExitWatch(gdb, meta["exit_service"], arguments=arch.gdb_exit,
                     armed_by=probe.start_image_catch(gdb, arch, meta["start_image"], known)
                     if probe.start_image_slot(arch, known) else None)


def _ending_code(qemu):
    """QEMU's return code, waiting a moment for a QEMU that is ending (one
    killed a moment ago may not be reaped yet, though its /proc entry is
    already gone); None for one that runs on."""
    try:
        return qemu.proc.wait(timeout=0.5)
    except subprocess.TimeoutExpired:
        return None
