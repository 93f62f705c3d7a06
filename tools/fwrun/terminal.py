"""This process's terminal handed to the firmware's console: raw mode (each
key goes to the machine as it is typed, Ctrl-C included), the console
shown as it comes, and the terminal's own mode put back on every ending.
DETACH, typed, ends the run instead."""

import contextlib
import os
import select
import termios
import threading
import time
import tty

from .errors import BootError
from .signals import check_stop

DETACH = b"\x1d"          # Ctrl-]
DETACH_NAME = "Ctrl-]"


class Detached(BootError):
    def __init__(self):
        super().__init__(f"ended by {DETACH_NAME} before the image returned", "detached")


class Terminal:
    """Opened by attach(qemu, offset), closed by close() (idempotent); a
    with-block closes it however it ends."""

    def __init__(self, fd_in=0):
        self.fd_in = fd_in
        self.saved = None
        self.detached = threading.Event()
        self.done = threading.Event()
        self.reader = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def attach(self, qemu, offset, visible=None):
        """From now on: the console from offset on is shown (as much of it
        as visible allows: see process.Qemu.start_echo), and keys go to
        QEMU's serial port."""
        self.saved = termios.tcgetattr(self.fd_in)
        tty.setraw(self.fd_in)
        qemu.start_echo(offset, visible)
        self.reader = threading.Thread(target=self._forward, args=(qemu,), daemon=True)
        self.reader.start()

    def _forward(self, qemu):
        while not self.done.is_set():
            try:
                ready, _, _ = select.select([self.fd_in], [], [], 0.05)
                if not ready:
                    continue
                keys = os.read(self.fd_in, 1024)
            except OSError:
                return
            if not keys:  # the terminal is gone
                self.detached.set()
                return
            if DETACH in keys:
                keys = keys[:keys.index(DETACH)]
                self.detached.set()
            if keys:
                with contextlib.suppress(OSError):
                    qemu.send(keys)
            if self.detached.is_set():
                return

    def watch(self, inner=None):
        """A wait's watch that ends it once DETACH was typed."""
        def watch():
            if self.detached.is_set():
                raise Detached()
            if inner is not None:
                inner()
        return watch

    def close(self):
        self.done.set()
        if self.reader is not None:
            self.reader.join(timeout=1)
            self.reader = None
        if self.saved is not None:
            with contextlib.suppress(termios.error, OSError):
                termios.tcsetattr(self.fd_in, termios.TCSADRAIN, self.saved)
            self.saved = None


def until_ended(qemu, terminal, deadline=None):
    """Waits, the console handed over, until QEMU ends or DETACH is typed;
    True when QEMU ended by itself."""
    while qemu.reader.is_alive():
        check_stop()
        if terminal.detached.is_set():
            return False
        if deadline is not None and time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True
