"""Every exit status ./run ends with, named once, each with its meaning in
a line (the README's exit-status table says the same at length; a test
ties the two). tools/packages.sh exits with BUILD too (its
PACKAGES_EXIT, checked by a test)."""

import signal

SUCCESS = 0         # the image returned EFI_SUCCESS (a matrix: every row as expected)
ERROR_STATUS = 1    # the image returned an error or a warning, or was refused
USAGE = 2           # a bad option, load options the shell cannot pass, a bad TMPDIR
BUILD = 3           # the build failed, packages are missing, a fetch or signing failed
NO_RESULT = 4       # the boot reached no result, or the runner failed
BROKEN_PIPE = 128 + signal.SIGPIPE  # stdout was closed early, as a writer SIGPIPE killed

# Ended by a signal: 128 + its number.
SIGNALLED = {s: 128 + s for s in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)}

MEANINGS = {
    SUCCESS: "the image returned EFI_SUCCESS",
    ERROR_STATUS: "the image returned an error status or a warning, or the firmware refused it",
    USAGE: "a bad option, load options the shell cannot pass on, or a TMPDIR that will not do",
    BUILD: "the build failed, packages are missing, a fetch failed, or signing failed",
    NO_RESULT: "the boot reached no result, or the runner failed",
    BROKEN_PIPE: "stdout was closed early",
    **{code: f"ended by {signal.Signals(s).name}" for s, code in SIGNALLED.items()},
}


def signalled(signum):
    """The exit status of a run a signal ended."""
    return 128 + signum
