"""A run's outcome as JSON-ready data, and a boot that reached none as the
one line the user reads. Pure functions over cli's options."""

from . import arches, records, status
from .errors import LaunchError

DEFAULT_TIMEOUT = 90.0  # seconds: a run's bound when --timeout is not given


def boot_error(e, timeout_given, user_image=False):
    """(text, reason) of a session.BootError. A run that reached the bound
    the user gave (--timeout) says so, whatever it was waiting for: that is
    the user's timeout, not a stall. A user's image (user_image) that ran
    and never returned is said to in those words, with the bound."""
    if user_image and e.timed_out and e.reason == "timeout":
        bound = f"{timeout_given:g} s (--timeout)" if timeout_given is not None else \
            f"{DEFAULT_TIMEOUT:g} s (the default --timeout)"
        return f"the image did not return within {bound}", "timeout"
    if e.timed_out and timeout_given is not None:
        when = {"timeout": "while the image ran",
                "gdb-wait": "while QEMU waited for gdb, and none attached",
                "disk": "while the boot's disk was made"}.get(
                    e.reason, "before the image started")
        text = f"the run's {timeout_given:g} s were up (--timeout) {when}"
        if e.tail:
            return f"{text}; the console ended with: {e.tail}", "timeout"
        if isinstance(e, LaunchError):
            return f"{text}, while QEMU started", "timeout"
        if e.reason == "stall":
            return f"{text} (the firmware printed nothing: is it firmware?)", "timeout"
        return text, "timeout"
    return str(e), e.reason


# The configuration's fields, as the options name them.
CONFIGURATION = ("image", "firmware", "start", "media", "acpi", "secure_boot", "cpu", "memory",
                 "args")


@records.record
class NoResult:
    """Why a run has no result: error says why (None: nothing was said),
    reason in one word (errors.REASONS); lines: the image's console lines
    until then, if it started."""
    error: str = None
    reason: str = None
    lines: tuple = ()


def outcome_json(opts, result, code, seconds, failure=NoResult()):
    """One run's facts; result None: no outcome came (failure, a NoResult,
    says why). Every key is always there, null where it has no value."""
    found = result is not None
    error, reason, lines = failure.error, failure.reason, failure.lines
    return {
        "configuration": {"options": opts.words() if opts else None,
                          **{name: getattr(opts, name) if opts else None
                             for name in CONFIGURATION},
                          **({"cpu": opts.board_cpu(),
                              "acpi": opts.acpi and opts.arch.acpi}
                             if opts and opts.arch is not arches.AARCH64 else {})},
        "lines": list(result.lines) if found else list(lines),
        # The code also as text: a JSON reader with doubles for numbers (a
        # browser, jq 1.6) cannot tell codes above 2^53 apart.
        "status": {"code": result.status, "code_hex": f"0x{result.status:X}",
                   "name": status.name(result.status), "refused": result.refused}
        if found else None,
        "boot": ("warm" if result.warm else "cold") if found else None,
        "architecture": opts.arch.name if opts else None,
        "seconds": round(seconds, 3),
        "exit": code,
        "reason": None if found else reason,
        "error": error,
    }
