"""One boot of an image: an Instance of QEMU with the image's medium, the
console read to an outcome, and everything removed again on every path."""

import contextlib
import os
import shutil
import time

from . import arches, bootmgr, cache as cache_files, console, disk, exitwatch, guestmem, probe
from . import machine as machines, remote, shell, snapshot_key, status, workdirs
from .errors import GUEST_ENDINGS, BootError, FirmwareStall, Unusable, ended
from .exitwatch import full_status
from .debugging import Debugging
from .instance import Instance
from .plan import Run
from .process import Ended
from .shell import Failure
from .signals import check_stop


class Result:
    def __init__(self, found, raw):
        self.lines = list(found.lines)  # the image's console lines
        self.status = found.status      # EFI_STATUS as the firmware saw it
        self.refused = found.refused    # the firmware would not load it
        self.raw = raw                  # the whole console, bytes
        self.warm = False               # restored from a snapshot
        # Where StartImage returned the image's status to the UEFI Shell
        # of a restore, (pc, sp), when it was seen (exitwatch.ReturnWatch).
        self.shell_return = None


def firmware_label(firmware):
    """A firmware as a run names it: the set and what it is."""
    return f"{firmware.name} ({firmware.version})" if firmware.version else firmware.name


def boot(run, handover=None):
    """Boots run (a plan.Run) once and returns a Result; raises BootError
    when no outcome came, shell.Refusal for load options the shell cannot
    pass.

    handover(vm, offset): instead of running the image, called at the UEFI
    Shell's prompt (the countdown skipped); its value is returned. The
    run's watch_exit holds unless handover is given; from the boot
    manager, Exit is found first on a machine of its own. A debugged run
    (run.debugger) is caught where the firmware starts the image, watched
    from the start path's wait: the shell's prompt, or from the boot
    manager a boot wait of BdsDxe's, ended by a key as a restore's is."""
    start, machine, markers = run.start, run.machine, run.markers
    command_line = run.command_line
    debugging = exits = None
    watch_exit = run.watch_exit and handover is None
    deadline = time.monotonic() + run.timeout
    bounds = run.marks_bounds
    # From the boot manager the image starts before any wait: Exit is found
    # first, on a machine of its own, and the run's starts paused on it.
    exit_at = None
    if watch_exit and start != "shell" and not bounds:
        with contextlib.suppress(BootError, OSError, remote.RemoteError):
            exit_at = exit_service(machine, deadline, run.memo)
    waits = (run.debugger is not None or bounds) and start != "shell"
    with Instance(machine, workdirs.QEMU) as vm:
        try:
            vm.files(lambda workdir: medium(workdir, run, command_line))
            if time.monotonic() >= deadline:
                files = len(run.image.files) if run.image else 0
                raise BootError(f"the run's time ran out while its disk was made (the image "
                                f"and {files} more files)", "disk", timed_out=True)
            if run.debugger is not None:
                debugging = Debugging(vm, run)
            vm.launch(deadline, boot_wait_ms=snapshot_key.boot_wait(start) if waits else 0,
                      paused=exit_at is not None,
                      gdb=debugging is not None or watch_exit or bounds, echo_raw=run.echo_raw)
            qemu = vm.qemu
            if exit_at is not None:
                exits = exitwatch.watch_from_start(vm, exit_at, deadline)
            watch = banner_watch(qemu, machine, time.monotonic())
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
                started = image_started(qemu.text(), run.console, markers)
                error = image_ended(vm, e, run.console, markers)
                if not started and e.timed_out:
                    silent = "" if qemu.text().strip() else \
                        " (it printed nothing: is it firmware?)"
                    return FirmwareStall(f"the firmware stalled before the image started"
                                         f"{silent}: {e}", "stall", timed_out=True, tail=e.tail)
                return error

            try:
                if start == "shell":
                    qemu.wait(lambda text: True if shell.countdown_seen(text) or
                              shell.outcome(text, markers) else dead_end(text, start),
                              deadline, "the UEFI Shell", watch)
                    if handover is not None:
                        return handover(vm, in_file_system(qemu, deadline))
                    if debugging is not None:
                        arm(debugging, vm, deadline)
                    elif watch_exit:
                        exits = exitwatch.watch_exits(vm, machine, deadline)
                    qemu.send(b"\r")
                elif waits:
                    consoles_connected(qemu, deadline, watch, banner=machine.arch.banner)
                    settled(qemu, 1.0, deadline, watch)  # BdsDxe is in its wait
                    if debugging is not None:
                        arm(debugging, vm, deadline)
                    else:
                        exits = watch_bounds(vm, run, deadline)
                    end_boot_wait(qemu, deadline, markers, run.console)
            except Ended as e:
                raise ended(e) from None
            if exits is not None:
                watch = draining(vm.monitor, watch)
            return finish(vm, run, deadline, exits or debugging, watch, ended)
        finally:
            if exits is not None:
                exits.close()
            if debugging is not None:
                debugging.close()


def arm(debugging, vm, deadline):
    """Debugging.arm, its failure a BootError "probe"."""
    try:
        debugging.arm(vm, deadline)
    except probe.SETUP_FAILURES as e:
        raise BootError(f"the load-address probe failed: StartImage could not be watched: {e}",
                        "probe") from None


def watch_bounds(vm, run, deadline):
    """A probe.BoundsWatch of run's image on the Instance vm, from the boot
    manager's wait; its failure a BootError "probe"."""
    try:
        return probe.bounds(vm, run.image.path, deadline, run.markers)
    except probe.SETUP_FAILURES as e:
        raise BootError(f"the image's start and end cannot be watched: {e}", "probe") from None


def settled(qemu, seconds, deadline, watch=None):
    """Until the console has not changed for seconds (Ended when the
    deadline comes first)."""
    last, since = None, time.monotonic()
    while True:
        check_stop()
        if watch is not None:
            watch()
        now = qemu.raw_bytes()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return
        if time.monotonic() >= deadline:
            raise Ended("timed out waiting for the firmware to settle", timed_out=True,
                        tail=console.tail(qemu.text()))
        time.sleep(0.05)


def end_boot_wait(qemu, deadline, markers, console_kind="boot-manager"):
    """Ends BdsDxe's boot wait with Enter, until the image starts (as
    console_kind, a plan.Run's console, tells it). Pressed again while
    nothing happens: on a loaded machine the first one was seen to be
    lost, right after a restore (a key more after the image starts reaches
    nothing that reads it)."""
    def started(text):
        if image_started(text, console_kind, markers):
            return True
        if console_kind == "shell" and shell.countdown_seen(text):
            raise BootError("the firmware went on to its UEFI Shell, and the image never "
                            "started: it could not load it", "firmware")
        return None
    while True:
        qemu.send(b"\r")
        try:
            qemu.wait(started, min(deadline, time.monotonic() + 1.0), "the boot manager")
            return
        except Ended:
            if time.monotonic() >= deadline or not qemu.reader.is_alive():
                raise


def finish(vm, run, deadline, stub=None, watch=None, ended=None):
    """The end of every boot, cold or restored, once the image is on its
    way: its outcome on the console of the Instance vm, as a Result. stub:
    what holds the gdb stub, if anything: an ExitWatch or a
    probe.BoundsWatch (the status is the one it saw where it saw it), or a
    debugged run's Debugging, armed (the machine goes to the user's gdb
    once the image is caught). ended(e):
    the BootError for a wait that ended (Ended e) first; by default, as
    image_ended says."""
    debugging = stub if isinstance(stub, Debugging) else None
    exits = None if debugging else stub

    def why(e):
        said = debugging.ended(e) if debugging is not None else None
        return said or (ended(e) if ended else image_ended(vm, e, run.console, run.markers))

    try:
        if debugging is not None:
            watch = caught(vm, run, deadline, debugging, watch)
        found = outcome(vm, run, deadline, watch)
    except Ended as e:
        raise why(e) from None
    except Failure as e:
        raise BootError(str(e), "shell") from None
    result = Result(found, vm.qemu.raw_bytes())
    result.status = full_status(exits if run.watch_exit else None, found, run.console)
    if run.machine.arch.bits == 32 and run.start == "shell" and not found.refused:
        # %lasterror% held the whole of a 32-bit status (its low 32 bits).
        result.status = status.from_32_bits(found.status)
    return result


def caught(vm, run, deadline, debugging, watch=None):
    """Until the debugged image is caught where the firmware starts it,
    then handed over (Debugging.hand_over): the wait's watch from then on.
    An outcome first is the run's when the firmware refused the image, and
    else a BootError "probe": the image ran without its debugger."""
    console_kind, markers = run.console, run.markers

    def seen(text):
        if debugging.caught():
            return True
        found = shell.outcome(text, markers) if console_kind == "shell" else \
            bootmgr.outcome(text)
        return found or dead_end(text, run.start)

    got = vm.qemu.wait(seen, deadline, "the image's start", watch)
    if got is True:
        return debugging.hand_over(vm, watch)
    if got.refused:
        return watch
    raise BootError("the load-address probe failed: the image ran, and its start was not "
                    "seen at StartImage", "probe")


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
        scripts = shell.scripts(command_line, run.markers, inspect.commands if inspect else (),
                                reset=inspect is None)
        return disk.for_shell(path, image.path, image.name, scripts,
                              image.files, shell.bootstrap_file())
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
        known = cache_files.address(cache_files.read_memo(memo, cache_files.EXITS).get(key))
        if known is not None:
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
            return guestmem.find_boot_service(vm.monitor, machine, vm.path)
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
    qemu, start, markers, kind = vm.qemu, run.start, run.markers, run.console
    if run.terminal is not None:
        offset = qemu.wait(lambda text: image_offset(qemu.raw_bytes(), kind, markers)
                           or dead_end(text, start), deadline, "the image's start", watch)
        # Shown until the runner's status line or BdsDxe's next words.
        ends = markers.status if kind == "shell" else bootmgr.FIRMWARE_WORDS
        run.terminal.attach(qemu, offset, console.visible_until(ends.encode()))
        watch = run.terminal.watch(watch)
    if kind == "shell":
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

