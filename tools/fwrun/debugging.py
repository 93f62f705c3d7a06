"""A --gdb run's side of its boot: the port gdb comes to, bound before QEMU
starts; the image caught where the firmware starts it (probe); the
announcement once it is; and the watch while the user's gdb has the
machine."""

import time

from . import probe, remote
from .errors import BootError


class Debugging:
    """One debugged boot on the Instance vm, for run's Debugger: bound at
    once (BootError "gdb" when its port cannot be), armed at the start
    path's wait, handed over once the image is caught. close() ends it."""

    def __init__(self, vm, run):
        self.run, self.catch = run, None
        try:
            self.relay = remote.GdbRelay(vm.gdb_path, run.debugger.port, serve=False)
        except remote.RemoteError as e:
            raise BootError(str(e), "gdb") from None

    def arm(self, vm, deadline, gdb=None, known=None):
        """At the start path's wait: StartImage watched from here on (gdb,
        known: as for probe.catch). One of probe.SETUP_FAILURES when it
        cannot be."""
        # From a boot manager that says nothing of the image, the catch
        # marks where its output begins, and the relay where it ends.
        markers = self.run.markers if self.run.marks_bounds else None
        self.catch = probe.catch(vm, self.run.image.path, deadline, gdb, known, markers)

    def caught(self):
        return self.catch is not None and self.catch.done.is_set()

    def hand_over(self, vm, watch=None):
        """Once caught: the machine, stopped in StartImage, goes to the
        user's gdb, and the run says where; the wait's watch for the rest
        of the run (inner: watch). BootError "probe" when the watch
        failed."""
        if self.catch.error is not None:
            raise BootError(f"the load-address probe failed: {self.catch.error}", "probe")
        if self.catch.marks is not None:
            self.relay.tap = probe.ExitTap(self.catch.marks, vm.machine.arch.gdb_pc)
        self.relay.serve()
        self.run.debugger.announce(self.relay.port, self.catch.address)
        return DebuggerWatch(vm.monitor, self.relay, watch)

    def ended(self, e):
        """The BootError of a wait that ended (process.Ended e) while QEMU
        waited for a gdb that never came, or None."""
        if self.caught() and not self.relay.came and e.timed_out:
            return BootError(f"no gdb attached to 127.0.0.1:{self.relay.port} while QEMU "
                             "waited for one (the image was loaded, and none of it ran)",
                             "gdb-wait", timed_out=True)
        return None

    def close(self):
        if self.catch is not None:
            self.catch.close()
        self.relay.close()


class DebuggerWatch:
    """Ends a debugging run whose debugger has gone and left the machine
    stopped: nobody would resume it. Looks for as long as the run lasts, not
    only when gdb leaves: a breakpoint set before gdb went away stops the
    machine later. (A detach lets the machine run on; before any debugger
    came, the machine waits for one, as it should.) Then runs inner."""

    INTERVAL = 0.5  # seconds between looks at the machine

    def __init__(self, monitor, relay, inner=None):
        self.monitor = monitor
        self.relay = relay
        self.inner = inner
        self.next = 0.0

    def __call__(self):
        if self.inner is not None:
            self.inner()
        if not self.relay.came or self.relay.connected or self.relay.holding \
                or time.monotonic() < self.next:
            return
        self.next = time.monotonic() + self.INTERVAL
        try:
            running = self.monitor.command("query-status")["running"]
        except (OSError, remote.RemoteError):
            return  # QEMU is ending; the console wait sees to it
        if not running and not (self.relay.connected or self.relay.holding):
            raise BootError("gdb went away and left the machine stopped; QEMU is ended", "gdb")

