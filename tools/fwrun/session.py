"""One boot of an image: an Instance of QEMU with the image's medium, the
console read to an outcome, and everything removed again on every path."""

import contextlib
import os
import shutil
import time

from . import arches, bootmgr, cache as cache_files, console, disk, exitwatch, guestmem
from . import machine as machines, remote, shell, snapshot_key, status, workdirs
from .errors import GUEST_ENDINGS, BootError, FirmwareStall, Unusable, ended
from .exitwatch import full_status
from .instance import Instance
from .plan import Run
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


def boot(run, gdb=None, on_start=None, handover=None, on_exit=None):
    """Boots run (a plan.Run) once and returns a Result; raises BootError
    when no outcome came, shell.Refusal for load options the shell cannot
    pass.

    gdb: None, "tcp" (the stub relayed from 127.0.0.1, on a free port), a
    port number, or "socket" (the stub on the instance's own socket,
    vm.gdb_path: the probe's); QEMU then waits for the debugger.
    on_start(vm, gdb_port) runs once QEMU is up (vm: the Instance).
    handover(vm, offset): instead of running the image, called at the UEFI
    Shell's prompt (the countdown skipped); its value is returned. The
    run's watch_exit holds unless gdb is the user's; from the boot manager,
    Exit is found first on a machine of its own. on_exit(gdb, registers):
    on the shell's path, Exit is watched from the prompt (on every machine,
    32-bit ones too) and each call stops there for it (see
    exitwatch.ExitWatch's on_stop)."""
    start, machine, markers = run.start, run.machine, run.markers
    command_line = run.command_line
    relay = exits = None
    watch_exit = run.watch_exit and gdb is None and handover is None
    deadline = time.monotonic() + run.timeout
    # From the boot manager the image starts before any wait: Exit is found
    # first, on a machine of its own, and the run's starts paused on it.
    exit_at = None
    if watch_exit and start != "shell":
        with contextlib.suppress(BootError, OSError, remote.RemoteError):
            exit_at = exit_service(machine, deadline, run.memo)
    with Instance(machine, workdirs.QEMU) as vm:
        try:
            vm.files(lambda workdir: medium(workdir, run, command_line))
            if time.monotonic() >= deadline:
                files = len(run.image.files) if run.image else 0
                raise BootError(f"the run's time ran out while its disk was made (the image "
                                f"and {files} more files)", "disk", timed_out=True)
            if gdb == "tcp" or isinstance(gdb, int):
                try:
                    relay = remote.GdbRelay(vm.gdb_path, 0 if gdb == "tcp" else gdb)
                except remote.RemoteError as e:
                    raise BootError(str(e), "gdb") from None
            vm.launch(deadline, boot_wait_ms=0, paused=gdb is not None or exit_at is not None,
                      gdb=gdb is not None or watch_exit or on_exit is not None,
                      echo_raw=run.echo_raw)
            qemu = vm.qemu
            if exit_at is not None:
                exits = exitwatch.watch_from_start(vm, exit_at, deadline)
            port = relay.port if relay else None
            watch = DebuggerWatch(vm.monitor, relay) if relay else None
            if gdb is None:
                watch = banner_watch(qemu, machine, time.monotonic(), watch)
            if on_start is not None:
                on_start(vm, port)
            run.show_progress(
                f"booting the firmware {firmware_label(machine.firmware)}: "
                + ("" if machine.arch is arches.AARCH64 else
                   f"{machine.arch.label}, {machine.arch.board}, ")
                + (f"{machine.cpu}, " if machine.cpu else "")
                + f"{machine.memory}, "
                  f"{'ACPI' if machine.acpi and machine.arch.acpi else 'device tree'}, "
                  f"{machine.media}"
                f"{', Secure Boot' if machine.secure_boot else ''}; the image starts "
                f"from the {'UEFI Shell' if start == 'shell' else 'boot manager'}")

            def ended(e):
                """The BootError of a cold boot's wait that ended (Ended e)."""
                started = image_started(qemu.text(), start, markers)
                error = image_ended(vm, e, start, markers)
                if relay is not None and not relay.came and e.timed_out:
                    # QEMU starts paused for a debugger: nothing ran.
                    return BootError(f"no gdb attached to 127.0.0.1:{relay.port} while QEMU "
                                     "waited for one (the machine never ran)", "gdb-wait",
                                     timed_out=True)
                if not started and e.timed_out:
                    silent = "" if qemu.text().strip() else \
                        " (it printed nothing: is it firmware?)"
                    return FirmwareStall(f"the firmware stalled before the image started"
                                         f"{silent}: {e}", "stall", timed_out=True, tail=e.tail)
                return error

            if start == "shell":
                try:
                    qemu.wait(lambda text: True if shell.countdown_seen(text) or
                              shell.outcome(text, markers) else dead_end(text, start), deadline,
                              "the UEFI Shell", watch)
                    if handover is not None:
                        return handover(vm, in_file_system(qemu, deadline))
                except Ended as e:
                    raise ended(e) from None
                if watch_exit or on_exit is not None:
                    exits = exitwatch.watch_exits(vm, machine, deadline, on_exit)
                qemu.send(b"\r")
            if exits is not None:
                watch = draining(vm.monitor, watch)
            return finish(vm, run, deadline, exits, watch, ended)
        finally:
            if exits is not None:
                exits.close()
            if relay:
                relay.close()


def finish(vm, run, deadline, exits=None, watch=None, ended=None):
    """The end of every boot, cold or restored, once the image is on its
    way: its outcome on the console of the Instance vm, as a Result whose
    status is the one exits (an ExitWatch) saw where it saw it. ended(e):
    the BootError for a wait that ended (Ended e) first; by default, as
    image_ended says."""
    try:
        found = outcome(vm, run, deadline, watch)
    except Ended as e:
        raise (ended(e) if ended else image_ended(vm, e, run.start, run.markers)) from None
    except Failure as e:
        raise BootError(str(e), "shell") from None
    result = Result(found, vm.qemu.raw_bytes())
    result.status = full_status(exits if run.watch_exit else None, found, run.start)
    if run.machine.arch.bits == 32 and run.start == "shell" and not found.refused:
        # %lasterror% held the whole of a 32-bit status (its low 32 bits).
        result.status = status.from_32_bits(found.status)
    return result


def draining(monitor, inner=None):
    """A wait's watch that reads the monitor's events as they come (see
    remote.Qmp.drain_events), then runs inner."""
    def watch():
        monitor.drain_events()
        if inner is not None:
            inner()
    return watch


# The first words of every Debian edk2 build for QEMU's Arm virt board, from
# its earliest phase: QEMU words that leave the firmware unable to run (a
# machine option it was not built for) leave it silent, and then waiting out
# the run's time would only hide why.
BANNER = arches.AARCH64.banner
BANNER_WITHIN = 10.0  # seconds after QEMU's start, on a loaded machine too


def banner_watch(qemu, machine, since, inner=None):
    """A wait's watch that ends a boot of a named firmware set whose banner
    has not come BANNER_WITHIN seconds after since (FirmwareStall, with
    what the console holds); a firmware file of the user's may take its
    time. Then runs inner."""
    banner = machine.arch.banner
    if machine.firmware.version is None or banner is None:
        return inner

    def watch():
        if time.monotonic() - since > BANNER_WITHIN and banner not in qemu.text():
            said = console.tail(qemu.text())
            words = " (with the --qemu-arg words, it may not run at all)" \
                if machine.qemu_args else ""
            raise FirmwareStall(f"the firmware printed nothing in {BANNER_WITHIN:g} s of QEMU's "
                                f"start{words}" + (f"; the console: {said}" if said else
                                                   "; QEMU said nothing either"), "stall")
        if inner is not None:
            inner()
    return watch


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


def medium(workdir, run, command_line=""):
    """What run's machine boots from, made in workdir: a disk image, or for
    PXE the directory the TFTP server serves. Returns its path.
    command_line: the shell's line that runs the image (run.command_line;
    "" for a medium without one)."""
    path = os.path.join(workdir, "disk.img")
    image, machine = run.image, run.machine
    if run.ready_disk:
        return disk.copy_of(path, run.ready_disk)
    if machine.media == "pxe":
        path = os.path.join(workdir, "tftp")
        os.mkdir(path)
        if image:
            shutil.copyfile(image.path, os.path.join(path, machines.PXE_BOOTFILE))
        return path
    if machine.media == "cdrom":
        return disk.iso(path, image.path, machine.arch.removable)
    if run.start == "shell":
        inspect = run.inspect
        script = shell.startup_script(command_line, run.markers,
                                      inspect.commands if inspect else (), reset=inspect is None)
        return disk.for_shell(path, image.path, image.name, script, shell.SCRIPT_NAMES,
                              image.files)
    return disk.for_boot_manager(path, image.path, image.files, machine.arch.removable_path)


def exit_service(machine, deadline, memo=None):
    """Exit's address on machine: it is the same in every boot of the same
    machine (the DXE core's place does not depend on the disk), so a blank
    disk's boot shows it once the firmware has connected its consoles.
    memo: the snapshot cache, where the address is kept once found, under
    the key a snapshot of this boot would have (QEMU, the firmware's
    files, QEMU's arguments), so that the next run of the machine boots
    once (None: a boot each time). BootError when it cannot be found."""
    key = _machine_key(machine, memo)
    if key is not None:
        known = cache_files.read_memo(memo, cache_files.EXITS).get(key)
        if isinstance(known, int) and not isinstance(known, bool) and known > 0:
            return known
    address = _find_exit_service(machine, deadline)
    if key is not None:
        found = cache_files.read_memo(memo, cache_files.EXITS)
        found[key] = address
        cache_files.write_memo(memo, found, cache_files.EXITS)
    return address


def _machine_key(machine, memo):
    """The key of the machine exit_service boots, or None: no memo, or a
    machine no snapshot could stand for (a disk of --qemu-arg written)."""
    if memo is None:
        return None
    try:
        return snapshot_key.key(machine, "boot-manager", disk.BLANK_SIZE, memo)
    except (Unusable, OSError):
        return None


def _find_exit_service(machine, deadline):
    with Instance(machine, workdirs.PROBE) as vm:
        vm.files(lambda workdir: medium(workdir, Run(None, "boot-manager", machine))
                 if machine.media == "pxe" else disk.blank(os.path.join(workdir, "blank.img")))
        vm.launch(deadline, boot_wait_ms=machines.BOOT_MANAGER_WAIT_MS)  # a wait it never ends
        try:
            consoles_connected(vm.qemu, deadline, banner=machine.arch.banner)
        except Ended as e:
            raise ended(e, False) from None
        vm.monitor.command("stop")
        try:
            return guestmem.find_exit_service(vm.monitor, machine, vm.path)
        except guestmem.NotFound as e:
            raise BootError(f"Exit's address was not found: {e}", "probe") from None


CLEAR_SCREEN = b"\x1b[2J"  # the terminal driver's, once BdsDxe connects the consoles


def consoles_connected(qemu, deadline, watch=None, banner=BANNER):
    """Waits until the firmware has connected its consoles: its banner
    comes first, from its earliest phase (a firmware without one: None),
    then the terminal driver clears the screen once BdsDxe has connected
    them."""
    at = 0
    if banner is not None:
        qemu.wait(lambda t: True if banner in t else None, deadline, "the firmware", watch)
        at = qemu.raw_bytes().find(banner.encode())
    qemu.wait(lambda t: True if CLEAR_SCREEN in qemu.raw_bytes()[at:] else None, deadline,
              "the firmware's consoles", watch)


def at_prompt(qemu, deadline):
    """Skips the shell's countdown (ESC: startup.nsh does not run) until its
    prompt; the console's offset where the prompt begins."""
    while not shell.PROMPT.search(qemu.text()):
        qemu.send(b"\x1b")
        try:
            qemu.wait(lambda text: True if shell.PROMPT.search(text) else None,
                      min(deadline, time.monotonic() + 0.2), "the UEFI Shell's prompt")
        except Ended:
            if time.monotonic() >= deadline or not qemu.reader.is_alive():
                raise
    return shell.last_prompt(qemu.raw_bytes())


def in_file_system(qemu, deadline):
    """At the shell's prompt (its countdown skipped), in FS0:'s root, where
    a warm --shell's snapshot waits too; the console's offset where that
    prompt begins."""
    at_prompt(qemu, deadline)
    mark = len(qemu.text())
    qemu.send(b"fs0:\r")
    qemu.wait(lambda text: True if "FS0:\\> " in text[mark:] else None, deadline,
              "the file system's prompt")
    return shell.last_prompt(qemu.raw_bytes())


def image_ended(vm, e, start, markers):
    """The BootError of a wait that ended (process.Ended): a reset or a
    shutdown the image asked for, with its console lines until then, or
    what ended() says."""
    text = vm.qemu.text()
    started = image_started(text, start, markers)
    lines = lines_so_far(text, start, markers) if started else ()
    if started and not e.timed_out and vm.monitor is not None:
        said = GUEST_ENDINGS.get(vm.monitor.shutdown_cause())
        if said:
            return BootError(said, "reset", lines=lines)
    error = ended(e, started)
    error.lines = tuple(lines)
    return error


def lines_so_far(text, start, markers):
    """The image's console lines of a boot that never reached its outcome."""
    if start == "shell":
        at = text.find(markers.begin)
        region = text[text.find("\n", at) + 1:] if at >= 0 else ""
    else:
        found = bootmgr.STARTED.search(text)
        region = text[found.end():] if found else ""
    lines = console.image_lines(region)
    return lines[:-1] if lines and lines[-1] == "" else lines


def image_offset(raw, start, markers):
    """Where the image's console begins in the raw console bytes, or None
    before it started."""
    if start == "shell":
        at = raw.find(markers.begin.encode())
    else:
        found = bootmgr.STARTED.search(raw.decode("utf-8", "replace"))
        at = raw.find(found.group(0).encode("utf-8", "replace")) if found else -1
    if at < 0:
        return None
    end = raw.find(b"\n", at)
    return None if end < 0 else end + 1


def outcome(vm, run, deadline, watch=None):
    """Waits for the image's outcome on the start path's console of the
    Instance vm; a firmware that says it can boot nothing ends the wait at
    once (BootError). The run's terminal is handed the console once the
    image starts; its inspection's read follows the outcome."""
    qemu, start, markers = vm.qemu, run.start, run.markers
    if run.terminal is not None:
        offset = qemu.wait(lambda text: image_offset(qemu.raw_bytes(), start, markers)
                           or dead_end(text, start), deadline, "the image's start", watch)
        # Shown until the runner's status line or BdsDxe's next words.
        ends = markers.status if start == "shell" else bootmgr.FIRMWARE_WORDS
        run.terminal.attach(qemu, offset, console.visible_until(ends.encode()))
        watch = run.terminal.watch(watch)
    if start == "shell":
        found = qemu.wait(lambda text: shell.outcome(text, markers) or dead_end(text, start),
                          deadline, "the image's exit status", watch)
    else:
        found = qemu.wait(lambda text: bootmgr.outcome(text) or dead_end(text, start), deadline,
                          "the image's outcome", watch)
    if run.inspect is not None:
        run.inspect.read(vm, start)
    return found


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

