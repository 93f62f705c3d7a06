import signal
import sys

from . import signals

# First of all. ./run starts this interpreter with these signals blocked:
# one that came since is pending, and is taken by the runner's own handler
# once unblocked (a run started otherwise has them unblocked already).
signals.handle_signals()
signal.pthread_sigmask(signal.SIG_UNBLOCK, signals.STOP_SIGNALS)

from .cli import main  # noqa: E402

sys.exit(main())
