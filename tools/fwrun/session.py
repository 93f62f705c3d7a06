"""One boot of an image: an Instance of QEMU with the image's medium, the
console read to an outcome, and everything removed again on every path."""

import os
import shutil
import time

from . import bootmgr, disk, machine as machines, remote, shell
from .errors import BootError, FirmwareStall, ended
from .instance import Instance
from .process import Ended
from .shell import Failure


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
    stub relayed from 127.0.0.1, on a free port), a port number, or
    "socket" (the stub on the instance's own socket, vm.gdb_path: the
    probe's); QEMU then waits for the debugger. on_start(vm, gdb_port) runs
    once QEMU is up (vm: the Instance). ready_disk: a disk image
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
    relay = None
    with Instance(machine, "fwreport-qemu-") as vm:
        try:
            vm.files(lambda workdir: medium(workdir, image, start, machine, command_line,
                                            markers, ready_disk))
            if gdb == "tcp" or isinstance(gdb, int):
                try:
                    relay = remote.GdbRelay(vm.gdb_path, 0 if gdb == "tcp" else gdb)
                except remote.RemoteError as e:
                    raise BootError(str(e), "gdb") from None
            deadline = time.monotonic() + timeout
            vm.launch(deadline, boot_wait_ms=0, paused=gdb is not None, gdb=gdb is not None,
                      echo_raw=echo_raw)
            qemu = vm.qemu
            port = relay.port if relay else None
            watch = DebuggerWatch(vm.monitor, relay) if relay else None
            if on_start is not None:
                on_start(vm, port)
            if progress is not None:
                progress(f"booting the firmware {firmware_label(machine.firmware)}: "
                         f"{machine.cpu}, {machine.memory}, "
                         f"{'ACPI' if machine.acpi else 'device tree'}, {machine.media}"
                         f"{', Secure Boot' if machine.secure_boot else ''}; the image starts "
                         f"from the {'UEFI Shell' if start == 'shell' else 'boot manager'}")
            try:
                if start == "shell":
                    qemu.wait(lambda text: True if shell.countdown_seen(text) or
                              shell.outcome(text, markers) else dead_end(text, start), deadline,
                              "the UEFI Shell", watch)
                    qemu.send(b"\r")
                found = outcome(vm, start, markers, deadline, watch)
            except Ended as e:
                started = image_started(qemu.text(), start, markers)
                error = ended(e, started)
                if not started and e.timed_out:
                    silent = "" if qemu.text().strip() else \
                        " (it printed nothing: is it firmware?)"
                    error = FirmwareStall(f"the firmware stalled before the image started"
                                          f"{silent}: {e}", "stall", timed_out=True, tail=e.tail)
                raise error from None
            except Failure as e:
                raise BootError(str(e), "shell") from None
            return Result(found, qemu.raw_bytes())
        finally:
            if relay:
                relay.close()


class DebuggerWatch:
    """Ends a debugging run whose debugger has gone and left the machine
    stopped: nobody would resume it. Looks for as long as the run lasts, not
    only when gdb leaves: a breakpoint set before gdb went away stops the
    machine later. (A detach lets the machine run on; before any debugger
    came, the machine waits for one, as it should.)"""

    INTERVAL = 0.5  # seconds between looks at the machine

    def __init__(self, monitor, relay):
        self.monitor = monitor
        self.relay = relay
        self.next = 0.0

    def __call__(self):
        if not self.relay.came or self.relay.connected or time.monotonic() < self.next:
            return
        self.next = time.monotonic() + self.INTERVAL
        try:
            running = self.monitor.command("query-status")["running"]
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


def outcome(vm, start, markers, deadline, watch=None):
    """Waits for the image's outcome on the start path's console of the
    Instance vm; a firmware that says it can boot nothing ends the wait at
    once (BootError)."""
    qemu = vm.qemu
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

