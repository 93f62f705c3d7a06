"""Why a boot reached no outcome: the error every layer of the runner
raises for it, with one word for the reason; and why a snapshot of the
firmware cannot serve a run."""

from . import exits

# The reasons, as the JSON's "reason" gives them.
REASONS = {
    "timeout": "the run's time ran out after the image started",
    "stall": "the firmware never started the image within the run's time",
    "firmware": "the firmware said it can boot nothing",
    "qemu-ended": "QEMU failed to start, or ended before the outcome",
    "gdb": "gdb left the machine stopped, or its port could not be served",
    "gdb-wait": "the run's time ran out while QEMU waited for gdb to attach",
    "disk": "the run's time ran out while the boot's disk was made",
    "no-room": "the boot's files could not be made (a full or unwritable TMPDIR)",
    "shell": "the UEFI Shell could not run the image's script",
    "probe": "the image's load address, or its start and end, could not be watched",
    "reset": "the image reset the machine or shut it down (ResetSystem)",
    "detached": "the user ended an interactive run (Ctrl-])",
}


class BootError(exits.RunError):
    """The boot reached no outcome; reason: one of REASONS. timed_out: the
    run's time ran out; tail: the console's end then."""
    code = exits.NO_RESULT

    def __init__(self, text, reason="qemu-ended", timed_out=False, tail="", lines=()):
        assert reason in REASONS, reason
        super().__init__(text)
        self.reason = reason
        self.timed_out = timed_out
        self.tail = tail
        self.lines = tuple(lines)  # the image's console lines until then, when it started


class FirmwareStall(BootError):
    """The firmware never got as far as starting the image."""


class LaunchError(BootError):
    """QEMU did not start, or ended before its monitor answered. command:
    its argument list."""

    def __init__(self, text, command, timed_out=False):
        # Out of time before QEMU answered: the image never started.
        super().__init__(text, "stall" if timed_out else "qemu-ended", timed_out=timed_out)
        self.command = command


def ended(e, started):
    """The BootError of a wait that ended (process.Ended) before (stall) or
    after the image started."""
    cls = BootError if started else FirmwareStall
    if e.timed_out:
        return cls(str(e), "timeout" if started else "stall", timed_out=True, tail=e.tail)
    return cls(str(e), "qemu-ended", tail=e.tail)


# QEMU's SHUTDOWN reasons for what a guest asked (ResetSystem: PSCI
# SYSTEM_RESET for a cold, warm or platform reset; SYSTEM_OFF to shut down).
GUEST_ENDINGS = {
    "guest-reset": "the image reset the machine (ResetSystem with EfiResetCold, EfiResetWarm "
                   "or EfiResetPlatformSpecific; QEMU saw a reset and, as -no-reboot asks, "
                   "ended)",
    "guest-shutdown": "the image shut the machine down (ResetSystem with EfiResetShutdown)",
    "guest-panic": "the machine reported a panic",
}


class Unusable(Exception):
    """This snapshot cannot be used; the run boots cold. damaged: for a
    fault of its own (it is then deleted)."""

    def __init__(self, reason, damaged=True):
        super().__init__(reason)
        self.damaged = damaged


class Impossible(Unusable):
    """This machine cannot start warm at all: QEMU cannot save it (a device
    without migration support, such as its NVMe controller), or its
    firmware's shell names no FAT driver for the bootstrap to reconnect."""
