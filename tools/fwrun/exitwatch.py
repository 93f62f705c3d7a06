"""The status an image really gave Exit, seen through QEMU's gdb stub.

The UEFI Shell's %lasterror% keeps only an image's status's low 32 bits
(an error loses its error bit, and is then a warning's number), and BdsDxe
says nothing of a warning. So for a user's 64-bit image the runner puts a
hardware breakpoint on the boot services' Exit (which StartImage also
calls for an image that returns from its entry point): each stop records
ImageHandle and ExitStatus, the first two arguments of the architecture's
calling convention (AArch64: x0 and x1; x86-64: RCX and RDX), and the
machine goes on at once. A restored shell's script is watched instead
where StartImage returns the status to the shell (ReturnWatch), and ends
there.
"""

import contextlib
import threading
import time

from . import guestmem, remote
from .status import ERROR_BIT

LOW_BITS = (1 << 32) - 1


def register(registers, number, width=8):
    """A register of width bytes (a 32-bit machine's: 4) by its gdb number
    (AArch64: x0..x30, sp 31, pc 32; x86-64: rax, rbx, rcx, rdx, ...; IA32:
    eax, ecx, edx, ebx, esp, ...; 32-bit Arm: r0..r15) from the reply to
    "g", whose first registers are each width bytes long."""
    hexes = 2 * width
    return int.from_bytes(bytes.fromhex(registers[number * hexes:(number + 1) * hexes]),
                          "little")


class _Watch:
    """What both watches share: gdb (a connected remote.Gdb whose machine
    is stopped, which the watch resumes), and calls, the (image handle or
    None, status) of every call so far."""

    def __init__(self, gdb):
        self.gdb = gdb
        self.calls = []
        self.error = None
        self.lock = threading.Lock()
        self.closed = False

    def _start(self, arm):
        try:
            arm()
        except remote.RemoteError:
            self.gdb.close()
            raise
        # The first continue is sent here: until it is, the machine stays
        # stopped (the caller's next step may be to wait for it to run).
        self.gdb.resume()
        self.thread = threading.Thread(target=self._guarded, daemon=True)
        self.thread.start()

    def _guarded(self):
        try:
            self._watch()
        except (OSError, remote.RemoteError, ValueError) as e:
            if not self.closed:
                self.error = e

    def _record(self, call):
        with self.lock:
            self.calls.append(call)

    def status_for(self, seen):
        """The full status of the last call whose low 32 bits are seen (what
        the shell's %lasterror% kept), or None."""
        with self.lock:
            for _, status in reversed(self.calls):
                if status & LOW_BITS == seen & LOW_BITS:
                    return status
        return None

    def last(self):
        with self.lock:
            return self.calls[-1][1] if self.calls else None

    def close(self):
        self.closed = True
        with contextlib.suppress(OSError):
            self.gdb.close()


class ExitWatch(_Watch):
    """Watches Exit at exit_service; calls holds (image handle, status) of
    every call. armed_by: a calls.ServiceCatch of StartImage on the same
    connection, at whose first call the breakpoint on Exit is set (None:
    at once), and taken off again after that image's own Exit: no
    breakpoint slows the machine before or after it."""

    def __init__(self, gdb, exit_service, arguments=(0, 1), armed_by=None):
        super().__init__(gdb)
        # The gdb numbers of ImageHandle's and ExitStatus's registers (None: a
        # 32-bit machine's, whose calls are not recorded).
        self.arguments = arguments
        self.exit_service = exit_service
        self.armed_by = armed_by
        self._start(lambda: gdb.break_at(exit_service) if armed_by is None else armed_by.arm())

    def _watch(self):
        gdb = self.gdb
        own = None  # the started image's handle: its Exit is the last one watched
        if self.armed_by is not None:
            started = self.armed_by.until_called()
            if self.arguments:  # ImageHandle is StartImage's first argument too
                own = register(started, self.arguments[0])
            gdb.break_at(self.exit_service)
            gdb.resume()
        while True:
            gdb.until_stopped()
            registers = gdb.request("g")
            call = tuple(register(registers, n) for n in self.arguments or ())
            self._record(call)
            if own is not None and call[0] == own:
                gdb.unbreak(self.exit_service)
                gdb.resume()
                return
            gdb.step_past(self.exit_service)
            gdb.resume()


class ReturnWatch(_Watch):
    """The status StartImage returns to the UEFI Shell for the script's
    image, seen at the shell's return site: site, its (return address,
    stack pointer) as a restore of the same snapshot found them, else
    learnt where catch (a calls.ServiceCatch of StartImage) first stops,
    on the machine of arch (an arches.Architecture): its gdb_return
    registers (no return address register: the call pushed it, and the
    return pops it), its width, and Thumb's bit 0 of a return address.

    A return there with another stack pointer is deeper: an image the
    image had the shell start; it is recorded and passed. At the image's
    own, the machine is left stopped and ended(status) is called: the
    session then ends without the rest of the script, whose two marker
    lines ended prints. A stop at a breakpoint has QEMU's TCG drop every
    translated block, and the shell's own few lines, translated again,
    took longer than a small image's whole run (RISC-V 64: 40 ms against
    15 ms without the stop)."""

    def __init__(self, gdb, arch, ended, site=None, catch=None):
        super().__init__(gdb)
        self.registers, self.ended, self.catch = arch.gdb_return, ended, catch
        self.width, self.thumb = arch.bits // 8, arch.thumb
        self.site = tuple(site) if site else None
        self.returned = False  # the image's own return was seen, where site says
        self._start(lambda: gdb.break_at(self.site[0]) if self.site else catch.arm())

    def _watch(self):
        gdb, width = self.gdb, self.width
        link, stack, value = self.registers
        if self.site is None:
            called = self.catch.until_called()
            sp = register(called, stack, width)
            pc, sp = (register(called, link, width), sp) if link is not None else (
                int.from_bytes(gdb.memory(sp, width), "little"), sp + width)
            self.site = (pc & ~1 if self.thumb else pc, sp)
            gdb.break_at(self.site[0])
            gdb.resume()
        while True:
            gdb.until_stopped()
            registers = gdb.request("g")
            status = register(registers, value, width)
            self._record((None, status))
            if register(registers, stack, width) == self.site[1]:
                self.returned = True
                self.ended(status)
                return
            gdb.step_past(self.site[0])
            gdb.resume()


def full_status(watch, found, start):
    """The outcome's status with what the watch saw: on the shell's path,
    the Exit status whose low 32 bits %lasterror% kept; from the boot
    manager, the last Exit status when BdsDxe's text agrees with it (an
    error of the same low 32 bits, or a warning it calls success)."""
    if watch is None or found.refused:
        return found.status
    if start == "shell":
        got = watch.status_for(found.status)
        return found.status if got is None else got
    got = watch.last()
    if got is None:
        return found.status
    if found.status == 0:
        return found.status if got & ERROR_BIT else got
    same = got & ERROR_BIT and got & LOW_BITS == found.status & LOW_BITS
    return got if same else found.status


def watch_from_start(vm, exit_at, deadline):
    """An ExitWatch on the Instance vm, started paused: the breakpoint is
    set before its first instruction, and the watch resumes it. None when
    it cannot be set (the machine is then resumed)."""
    try:
        return ExitWatch(remote.Gdb(vm.gdb_path, timeout=max(1.0, deadline - time.monotonic())),
                         exit_at, arguments=vm.machine.arch.gdb_exit)
    except (OSError, remote.RemoteError):
        with contextlib.suppress(OSError, remote.RemoteError):
            vm.monitor.command("cont")
        return None


def watch_exits(vm, machine, deadline):
    """An ExitWatch on the running Instance vm (its gdb stub on its own
    socket), Exit found in RAM with the machine stopped; None when it
    cannot be set up (the status is then the console's)."""
    try:
        vm.monitor.command("stop")
        address = guestmem.find_boot_service(vm.monitor, machine, vm.path)
        gdb = remote.Gdb(vm.gdb_path, timeout=max(1.0, deadline - time.monotonic()))
        return ExitWatch(gdb, address, arguments=machine.arch.gdb_exit)
    except (OSError, remote.RemoteError, guestmem.NotFound):
        with contextlib.suppress(OSError, remote.RemoteError):
            vm.monitor.command("cont")
        return None
