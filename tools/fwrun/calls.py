"""A boot service's calls caught through QEMU's gdb stub, at the service's
first instruction, without a breakpoint where that can be done.

While any breakpoint is set, QEMU's TCG checks every translated block it
enters, and the whole machine runs slower (a warm LoongArch 64 run spent
about 60 ms more of its 440 in the firmware). A read watchpoint costs
only the accesses to its own page. Every caller of a service through the
boot services table reads the service's slot there first, so a watch on
the slot stops the machine just after the read (QEMU reports a read
watchpoint once the access is done), and a few single steps reach the
service. A read that is no call (a copy of the table, say) does not get
there: the catch then falls back to a breakpoint on the service, for the
rest of its life.
"""

from .exitwatch import register

# Steps from the read of a slot to the service it names: the arguments'
# moves and the call (x86's call reads the slot itself: none).
CALL_STEPS = 32


class ServiceCatch:
    """Stops the machine of gdb (a connected remote.Gdb, the machine
    stopped) at entry, the first instruction of a boot service, each time
    it is called: through slot (its address in the boot services table,
    width bytes, a pointer's and a register's; None: a breakpoint on entry
    alone). pc: the gdb number of the machine's pc."""

    def __init__(self, gdb, entry, slot, width, pc):
        self.gdb, self.entry, self.slot, self.width, self.pc = gdb, entry, slot, width, pc

    def arm(self):
        """Set up, the machine still stopped."""
        if self.slot is None:
            self.gdb.break_at(self.entry)
        else:
            self.gdb.watch_reads(self.slot, self.width)

    def until_called(self):
        """Waits for the next call, the machine then stopped at entry with
        nothing of the catch's set; returns the reply to "g" there."""
        gdb = self.gdb
        while True:
            gdb.until_stopped()
            if self.slot is None:
                gdb.unbreak(self.entry)
                return gdb.request("g")
            gdb.unwatch_reads(self.slot, self.width)
            registers = gdb.request("g")
            if self._pc(registers) == self.entry:
                return registers
            if gdb.step_until(self._pc, self.entry, CALL_STEPS):
                return gdb.request("g")
            # A read that called nothing: the breakpoint from here on.
            self.slot = None
            self.arm()
            gdb.resume()

    def go_on(self):
        """From a stop at entry: set up again, and the machine resumed."""
        if self.slot is None:
            # Off entry first, or the breakpoint would stop it there again.
            self.gdb.request("s")
        self.arm()
        self.gdb.resume()

    def _pc(self, registers):
        return register(registers, self.pc, self.width)
