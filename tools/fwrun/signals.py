"""The signals that end a run: each recorded, not raised, and acted on at
the runner's next wait; a second one ends every QEMU and removes every
working directory and partial file at once."""

import os
import shutil
import signal
import time

from . import exits, workdirs


class Interrupted(Exception):
    """The runner was asked to stop (a signal); raised at the next wait."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# A signal handler must not raise into whatever the program is doing (inside
# a lock's release, say): it only records the request, and every wait of the
# runner checks it at a point where unwinding is safe.
_stop = {"signum": None}
# Every QEMU still running, by process group: a second signal ends them at
# once. And every working directory and partial file not yet removed: it
# removes them too.
_running = set()
_started = set()  # every group ever started: its working directories' names hold its id
_leftovers = set()


# The signals that end a run, each with the line that says so and its own
# exit status: a terminal's Ctrl-C, Ctrl-\\ and hang-up, and kill's.
STOP_SIGNALS = tuple(exits.SIGNALLED)


def on_signal(signum, frame):
    # Recorded, not raised: the runner's waits stop at the next safe point.
    # A second signal ends everything at once.
    request_stop(signum)


def handle_signals(handler=on_signal):
    for s in STOP_SIGNALS:
        signal.signal(s, handler)


def request_stop(signum):
    """The first signal asks the runner to stop at its next wait; a second
    one, should that cleanup hang, ends QEMU and the runner at once."""
    if _stop["signum"] is not None:
        groups = list(_running)
        for pgid in groups:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except OSError:
                pass
        # Each group's leader is this runner's child (QEMU, or a matrix
        # row's ./run): once reaped, what a row left is a dead run's, and
        # goes with this run's own.
        end = time.monotonic() + 2.0
        while groups and time.monotonic() < end:
            for pgid in list(groups):
                try:
                    if os.waitpid(pgid, os.WNOHANG)[0] == 0:
                        continue
                except OSError:
                    pass
                groups.remove(pgid)
            time.sleep(0.01)
        # A row's QEMU, which holds its working directory's lock, dies with
        # the row (PR_SET_PDEATHSIG), a moment after it.
        workdirs.sweep(wait_for={str(pid) for pid in _started}, patience=2.0)
        for path in list(_leftovers):
            if os.path.isdir(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                try:
                    os.unlink(path)
                except OSError:
                    pass
        os._exit(exits.signalled(signum))
    _stop["signum"] = signum


def stop_requested():
    return _stop["signum"] is not None


def stop_signal():
    """The signal that asked the runner to stop, or None."""
    return _stop["signum"]


def add_group(pgid):
    """A process group a second signal must end too."""
    _running.add(pgid)
    _started.add(pgid)


def remove_group(pgid):
    _running.discard(pgid)


def leftover(path, made=True):
    """Records a file or directory of this run's that a second signal must
    remove (made=False: it is gone, or kept, and no longer the run's)."""
    (_leftovers.add if made else _leftovers.discard)(path)


def check_stop():
    if _stop["signum"] is not None:
        raise Interrupted(_stop["signum"])


def Workdir(prefix):
    """A workdirs.Workdir that a second signal removes too."""
    return workdirs.Workdir(prefix, on_made=leftover)
