"""One QEMU's whole life, owned by one object: its private working
directory, the medium and flash files made there, its monitor and gdb
sockets, the process and its console, and one monitor connection kept
while it runs.

    with Instance(machine, workdirs.QEMU) as vm:
        vm.files(lambda workdir: medium_in(workdir))
        vm.launch(deadline, incoming=True)
        vm.monitor.command("migrate-incoming", ...)

However the block ends, the connection is closed, QEMU is ended and the
directory removed. Every QEMU the runner starts is started here.
"""

import contextlib
import errno
import os
import shutil
import subprocess
import tempfile
import time

from . import machine as machines, remote, workdirs
from .errors import BootError, LaunchError
from .process import Qemu, ended_how
from .signals import Workdir, check_stop

FULL = 1 << 20  # bytes free below which a file system is full, for a boot's files


def new_workdir(prefix):
    """A Workdir in TMPDIR, or BootError saying why there is none."""
    try:
        return Workdir(prefix)
    except OSError as e:
        raise BootError(f"cannot make a working directory in {tempfile.gettempdir()}: "
                        f"{e.strerror} (set TMPDIR to a writable directory)", "no-room") from None


def _reason(e):
    if isinstance(e, subprocess.CalledProcessError):
        said = (e.stderr or b"").decode(errors="replace").strip().splitlines()
        return f"{os.path.basename(e.cmd[0])} failed: {said[-1] if said else e.returncode}"
    if getattr(e, "errno", None) in (errno.ENOSPC, errno.EDQUOT):
        # A copy names its source; it is the directory written to that is full.
        return e.strerror
    return f"{e.strerror or e}{': ' + e.filename if getattr(e, 'filename', None) else ''}"


class Instance:
    """One QEMU of machine, in a working directory named prefix-PID-..."""

    def __init__(self, machine, prefix=workdirs.QEMU):
        self.machine = machine
        self.prefix = prefix
        self.workdir = self.qemu = self.monitor = None
        self.medium = self.flash = self.command = None

    def __enter__(self):
        return self.open()

    def open(self):
        """Makes the working directory (BootError when TMPDIR cannot hold it)."""
        self.workdir = new_workdir(self.prefix)
        self.path = self.workdir.path
        # Named through the directory's descriptor (Workdir.socket): known
        # before QEMU starts, so that a relay can be made for the gdb stub.
        self.qmp_path = self.workdir.socket("qmp.sock")
        self.gdb_path = self.workdir.socket("gdb.sock")
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self.monitor is not None:
            self.monitor.close()
            self.monitor = None
        if self.qemu is not None:
            self.qemu.kill()
        if self.workdir is not None:
            self.workdir.remove()
            self.workdir = None

    def files(self, make_medium, restoring=False):
        """Makes the medium, make_medium(workdir) -> its path (a disk image,
        or the TFTP directory), and the flash files, but for a machine a
        snapshot is loaded into (restoring: see machine.RESTORED_FLASH);
        BootError naming the directory and why when they cannot be made."""
        try:
            self.medium = make_medium(self.path)
            if not restoring:
                self.flash = machines.flash_files(self.path, self.machine)
        except (OSError, subprocess.CalledProcessError) as e:
            reason = _reason(e)
            with contextlib.suppress(OSError):
                if shutil.disk_usage(self.path).free < FULL:
                    reason += " (the file system of TMPDIR is full)"
            raise BootError(f"cannot make the boot's files in {self.path}: {reason}",
                            "no-room") from None
        return self.medium

    def launch(self, deadline, **how):
        """Starts QEMU (as start() does) and waits for its monitor (ready())."""
        self.start(**how)
        return self.ready(deadline)

    def start(self, boot_wait_ms=0, incoming=False, paused=False, gdb=False, echo_raw=False,
              pass_fds=()):
        """Starts QEMU on the medium; gdb: its stub listens on self.gdb_path.
        LaunchError when it cannot be started."""
        self.command = machines.qemu_command(
            self.machine, self.medium, self.flash, self.qmp_path, self.gdb_path if gdb else None,
            machines.Launch(boot_wait_ms=boot_wait_ms, paused=paused, incoming=incoming))
        try:
            self.qemu = Qemu(self.command, echo_raw=echo_raw, pass_fds=pass_fds)
        except OSError as e:
            raise LaunchError(f"cannot start {machines.QEMU}: {_reason(e)}",
                              self.command) from None
        return self.qemu

    def _did_not_start(self):
        self.qemu.reader.join(timeout=5)
        said = self.qemu.text().strip().splitlines()[-5:]
        return LaunchError(f"QEMU did not start: {ended_how(self.qemu.proc.returncode)}"
                           + (f"; it said: {' | '.join(said)}" if said else
                              ", and printed nothing"), self.command)

    def ready(self, deadline):
        """Waits for the started QEMU's monitor, which stays connected
        (self.monitor). LaunchError when QEMU ends first or never opens it."""
        while not os.path.exists(self.qmp_path):
            check_stop()
            if self.qemu.proc.poll() is not None:
                raise self._did_not_start()
            if time.monotonic() > deadline:
                raise LaunchError("QEMU did not open its monitor socket in the run's time",
                                  self.command, timed_out=True)
            time.sleep(0.002)  # QEMU makes it within tens of milliseconds
        try:
            self.monitor = remote.Qmp(self.qmp_path, alive=lambda: self.qemu.proc.poll() is None)
        except (OSError, remote.RemoteError) as e:
            # QEMU makes the socket before it reads the rest of its command
            # line: one it refuses ends it, and what it said tells why.
            try:
                self.qemu.proc.wait(timeout=1)
            except subprocess.TimeoutExpired:
                raise LaunchError(f"QEMU's monitor did not answer: {e}", self.command) from None
            raise self._did_not_start() from None
        return self.monitor
