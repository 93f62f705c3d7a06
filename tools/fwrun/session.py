"""One boot of an image: a private working directory, a disk, QEMU, the
console read to an outcome, and everything removed again on every path."""

import contextlib
import errno
import os
import shutil
import subprocess
import tempfile
import time

from . import bootmgr, disk, machine as machines, remote, shell
from .process import Ended, Qemu, Workdir, check_stop, ended_how
from .shell import Failure


# Why a boot reached no outcome, in one word each (the JSON's "reason").
REASONS = {
    "timeout": "the run's time ran out after the image started",
    "stall": "the firmware never started the image within the run's time",
    "firmware": "the firmware said it can boot nothing",
    "qemu-ended": "QEMU failed to start, or ended before the outcome",
    "gdb": "gdb left the machine stopped, or its port could not be served",
    "no-room": "the boot's files could not be made (a full or unwritable TMPDIR)",
    "shell": "the UEFI Shell could not run the image's script",
    "probe": "the image's load address could not be found",
}


class BootError(Exception):
    """The boot reached no outcome; reason: one of REASONS. timed_out: the
    run's time ran out; tail: the console's end then."""

    def __init__(self, text, reason="qemu-ended", timed_out=False, tail=""):
        assert reason in REASONS, reason
        super().__init__(text)
        self.reason = reason
        self.timed_out = timed_out
        self.tail = tail


def ended(e, started):
    """The BootError of a wait that ended (process.Ended) before (stall) or
    after the image started."""
    cls = BootError if started else FirmwareStall
    if e.timed_out:
        return cls(str(e), "timeout" if started else "stall", timed_out=True, tail=e.tail)
    return cls(str(e), "qemu-ended", tail=e.tail)


class FirmwareStall(BootError):
    """The firmware never got as far as starting the image."""


class Result:
    def __init__(self, found, raw):
        self.lines = list(found.lines)  # the image's console lines
        self.status = found.status      # EFI_STATUS as the firmware saw it
        self.refused = found.refused    # the firmware would not load it
        self.raw = raw                  # the whole console, bytes
        self.warm = False               # restored from a snapshot


def firmware_label(firmware):
    """A firmware as a run names it: the set and what it is."""
    return f"{firmware.name} ({firmware.version})" if firmware.version else firmware.name


def boot(image, start="shell", machine=machines.Machine(), load_options=None, timeout=90.0,
         echo_raw=False, on_start=None, gdb=None, ready_disk=None, markers=None, progress=None):
    """Boots image once and returns a Result; raises BootError when no
    outcome came, shell.Refusal for load options the shell cannot pass.

    start: "shell" or "boot-manager". load_options: words after the image's
    path on the shell's command line (None: nothing). gdb: None, "tcp" (the
    stub relayed from 127.0.0.1, on a free port), a port number, or a Unix
    socket path (the probe's); QEMU then waits for the debugger.
    on_start(qemu, gdb_port) runs once QEMU is up. ready_disk: a disk image
    to boot as it is (boot manager).
    markers: the shell's marker lines (random unless a test names them).
    progress: called with one line of text while the firmware boots."""
    if start not in ("shell", "boot-manager"):
        raise ValueError(start)
    if start == "boot-manager" and load_options is not None:
        raise ValueError("the boot manager passes no load options")
    if (machine.secure_boot or ready_disk or machine.media not in machines.SHELL_MEDIA) \
            and start != "boot-manager":
        raise ValueError("Secure Boot, ready disks, CDs and PXE start from the boot manager")
    markers = markers or shell.Markers.new()
    command_line = shell.escape(load_options or "")
    workdir = new_workdir("fwreport-qemu-")
    qemu = relay = None
    try:
        disk_path, flash = boot_files(workdir.path, image, start, machine, command_line,
                                      markers, ready_disk)
        qmp = workdir.socket("qmp.sock")
        if gdb == "tcp" or isinstance(gdb, int):
            stub_path = workdir.socket("gdb.sock")
            try:
                relay = remote.GdbRelay(stub_path, 0 if gdb == "tcp" else gdb)
            except remote.RemoteError as e:
                raise BootError(str(e), "gdb") from None
        else:
            stub_path = gdb
        try:
            qemu = Qemu(machines.qemu_command(machine, disk_path, flash, qmp, stub_path,
                                              paused=gdb is not None), echo_raw=echo_raw)
        except OSError as e:
            raise BootError(f"cannot start {machines.QEMU}: {_reason(e)}") from None
        deadline = time.monotonic() + timeout
        wait_for_socket(qemu, qmp, deadline)
        port = relay.port if relay else None
        watch = DebuggerWatch(qmp, relay) if relay else None
        if on_start is not None:
            on_start(qemu, port)
        if progress is not None:
            progress(f"booting the firmware {firmware_label(machine.firmware)}: {machine.cpu}, "
                     f"{machine.memory}, {'ACPI' if machine.acpi else 'device tree'}, "
                     f"{machine.media}"
                     f"{', Secure Boot' if machine.secure_boot else ''}; the image starts "
                     f"from the {'UEFI Shell' if start == 'shell' else 'boot manager'}")
        try:
            if start == "shell":
                qemu.wait(lambda text: True if shell.countdown_seen(text) or
                          shell.outcome(text, markers) else dead_end(text, start), deadline,
                          "the UEFI Shell", watch)
                qemu.send(b"\r")
            found = outcome(qemu, start, markers, deadline, watch)
        except Ended as e:
            started = image_started(qemu.text(), start, markers)
            error = ended(e, started)
            if not started and e.timed_out:
                silent = "" if qemu.text().strip() else " (it printed nothing: is it firmware?)"
                error = FirmwareStall(f"the firmware stalled before the image started{silent}: "
                                      f"{e}", "stall", timed_out=True, tail=e.tail)
            raise error from None
        except Failure as e:
            raise BootError(str(e), "shell") from None
        return Result(found, qemu.raw_bytes())
    finally:
        if relay:
            relay.close()
        if qemu:
            qemu.kill()
        workdir.remove()


def new_workdir(prefix):
    """A Workdir in TMPDIR, or BootError saying why there is none."""
    try:
        return Workdir(prefix)
    except OSError as e:
        raise BootError(f"cannot make a working directory in {tempfile.gettempdir()}: "
                        f"{e.strerror} (set TMPDIR to a writable directory)", "no-room") from None


FULL = 1 << 20  # bytes free below which a file system is full, for a boot's files


def boot_files(workdir, image, start, machine, command_line, markers, ready_disk=None):
    """The medium and the flash files of one boot, made in workdir; raises
    BootError naming workdir and why they cannot be made."""
    try:
        return (medium(workdir, image, start, machine, command_line, markers, ready_disk),
                machines.flash_files(workdir, machine))
    except (OSError, subprocess.CalledProcessError) as e:
        reason = _reason(e)
        with contextlib.suppress(OSError):
            if shutil.disk_usage(workdir).free < FULL:
                reason += " (the file system of TMPDIR is full)"
        raise BootError(f"cannot make the boot's files in {workdir}: {reason}", "no-room") \
            from None


def _reason(e):
    if isinstance(e, subprocess.CalledProcessError):
        said = (e.stderr or b"").decode(errors="replace").strip().splitlines()
        return f"{os.path.basename(e.cmd[0])} failed: {said[-1] if said else e.returncode}"
    if getattr(e, "errno", None) in (errno.ENOSPC, errno.EDQUOT):
        # A copy names its source; it is the directory written to that is full.
        return e.strerror
    return f"{e.strerror or e}{': ' + e.filename if getattr(e, 'filename', None) else ''}"


class DebuggerWatch:
    """Ends a debugging run whose debugger has gone and left the machine
    stopped: nobody would resume it. Looks for as long as the run lasts, not
    only when gdb leaves: a breakpoint set before gdb went away stops the
    machine later. (A detach lets the machine run on; before any debugger
    came, the machine waits for one, as it should.)"""

    INTERVAL = 0.5  # seconds between looks at the machine

    def __init__(self, qmp, relay):
        self.qmp = qmp
        self.relay = relay
        self.next = 0.0

    def __call__(self):
        if not self.relay.came or self.relay.connected or time.monotonic() < self.next:
            return
        self.next = time.monotonic() + self.INTERVAL
        try:
            running = remote.qmp(self.qmp, "query-status", timeout=5)["running"]
        except (OSError, remote.RemoteError):
            return  # QEMU is ending; the console wait sees to it
        if not running and not self.relay.connected:
            raise BootError("gdb went away and left the machine stopped; QEMU is ended", "gdb")


def medium(workdir, image, start, machine, command_line, markers, ready_disk=None):
    """What the machine boots from, made in workdir: a disk image, or for
    PXE the directory the TFTP server serves. Returns its path."""
    path = os.path.join(workdir, "disk.img")
    if ready_disk:
        return disk.copy_of(path, ready_disk)
    if machine.media == "pxe":
        path = os.path.join(workdir, "tftp")
        os.mkdir(path)
        if image:
            shutil.copyfile(image, os.path.join(path, machines.PXE_BOOTFILE))
        return path
    if machine.media == "cdrom":
        return disk.iso(path, image)
    if start == "shell":
        return disk.for_shell(path, image, shell.IMAGE_NAME,
                              shell.startup_script(command_line, markers), shell.SCRIPT_NAMES)
    return disk.for_boot_manager(path, image)


def outcome(qemu, start, markers, deadline, watch=None):
    """Waits for the image's outcome on the start path's console; a firmware
    that says it can boot nothing ends the wait at once (BootError)."""
    if start == "shell":
        return qemu.wait(lambda text: shell.outcome(text, markers) or dead_end(text, start),
                         deadline, "the image's exit status", watch)
    return qemu.wait(lambda text: bootmgr.outcome(text) or dead_end(text, start), deadline,
                     "the image's outcome", watch)


def dead_end(text, start):
    """None, or raises BootError when the firmware said it can boot nothing."""
    said = bootmgr.dead_end(text, start)
    if said is not None:
        raise BootError(said, "firmware")
    return None


def image_started(text, start, markers):
    if start == "shell":
        return markers.begin in text
    return bootmgr.STARTED.search(text) is not None


def wait_for_socket(qemu, path, deadline):
    while not os.path.exists(path):
        check_stop()
        if qemu.proc.poll() is not None:
            qemu.reader.join(timeout=5)
            said = qemu.text().strip().splitlines()[-5:]
            raise BootError(f"QEMU did not start: {ended_how(qemu.proc.returncode)}"
                            + (f"; it said: {' | '.join(said)}" if said else
                               ", and printed nothing"))
        if time.monotonic() > deadline:
            raise BootError("QEMU did not open its monitor socket")
        time.sleep(0.01)
