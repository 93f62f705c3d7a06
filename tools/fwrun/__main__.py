import os
import signal
import sys

from . import signals

# First of all. ./run starts this interpreter with these signals blocked:
# one that came since is pending, and is taken by the runner's own handler
# once unblocked (a run started otherwise has them unblocked already).
signals.handle_signals()
signal.pthread_sigmask(signal.SIG_UNBLOCK, signals.STOP_SIGNALS)

from .cli import main  # noqa: E402

code = main()
# Everything the run made is removed and its output written by now (main
# flushes stdout; stderr is flushed here): the interpreter's own teardown,
# a sixtieth of a second of every warm run, has nothing left to do. Its
# threads are daemons, ended either way.
try:
    sys.stderr.flush()
except (OSError, ValueError):
    pass
os._exit(code)
