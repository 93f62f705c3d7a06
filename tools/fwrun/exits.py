"""Every exit status ./run ends with, named once, each with its meaning in
a line (the README's exit-status table says the same at length; a test
ties the two). tools/packages.sh names BUILD for the shell scripts
(its EXIT_BUILD, checked by a test)."""

import signal

SUCCESS = 0         # the image returned EFI_SUCCESS (a matrix: every row as expected)
ERROR_STATUS = 1    # the image returned an error or a warning, or was refused
USAGE = 2           # a bad option, load options the shell cannot pass, a bad TMPDIR
BUILD = 3           # the build failed, packages are missing, a fetch or signing failed
NO_RESULT = 4       # the boot reached no result, or the runner failed
BROKEN_PIPE = 128 + signal.SIGPIPE  # stdout was closed early, as a writer SIGPIPE killed



def signalled(signum):
    """The exit status of a run a signal ended: 128 + its number."""
    return 128 + signum


# The signals that end a run (see signals), each with its own status.
SIGNALLED = {s: signalled(s) for s in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)}

MEANINGS = {
    SUCCESS: "the image returned EFI_SUCCESS",
    ERROR_STATUS: "the image returned an error status or a warning, or the firmware refused it",
    USAGE: "a bad option, load options the shell cannot pass on, or a TMPDIR that will not do",
    BUILD: "the build failed, packages are missing, a fetch failed, or signing failed",
    NO_RESULT: "the boot reached no result, or the runner failed",
    BROKEN_PIPE: "stdout was closed early",
    **{code: f"ended by {signal.Signals(s).name}" for s, code in SIGNALLED.items()},
}


class RunError(Exception):
    """What ends a run before or instead of its result: the text says why,
    code is the exit status it ends with."""
    code = NO_RESULT
