"""A running QEMU and its serial console."""

import ctypes
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

from . import console
from .signals import add_group, check_stop, remove_group

PR_SET_PDEATHSIG = 1


def die_with_parent():
    # In the child, before exec: should the runner itself be killed outright
    # (SIGKILL, which it cannot catch), the kernel ends QEMU too.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Ended(Exception):
    """QEMU ended, or a wait for its console ran out of time (timed_out);
    tail: the end of the console by then."""

    def __init__(self, text, timed_out=False, tail=""):
        super().__init__(text)
        self.timed_out = timed_out
        self.tail = tail


class OutputGone(Exception):
    """The console could not be shown: stdout was closed (a reader gone, as
    with head -c 10) or failed. Not an OSError, so that no wait takes it for
    a problem of QEMU's or of the run's own files. error: what writing
    raised."""

    def __init__(self, error):
        super().__init__(str(error))
        self.error = error


def _unread(fd):
    """The bytes the pipe at fd holds, unread (0 once it is closed)."""
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
    except OSError:
        return 0


def ended_how(returncode):
    """A finished process's return code in words."""
    if returncode is None:
        return "it is still running"
    if returncode < 0:
        try:
            return f"it was killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"it was killed by signal {-returncode}"
    return f"it exited with code {returncode}"


SOCKET_DIRS = re.compile(r"/proc/self/fd/(\d+)/")


class Qemu:
    """QEMU in a session of its own (a terminal's Ctrl-C reaches the runner,
    which ends QEMU), its console collected in the background."""

    def __init__(self, cmd, echo_raw=False, pass_fds=()):
        self.raw = bytearray()
        self.changed = threading.Condition()
        self.echo_raw = echo_raw
        self.visible = None  # see start_echo
        self.echoed = 0
        self.echo_error = None  # writing the echo failed (a closed pipe): raised by wait()
        keep = sorted({int(n) for arg in cmd for n in SOCKET_DIRS.findall(arg)} | set(pass_fds))
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=die_with_parent, pass_fds=keep)
        add_group(self.proc.pid)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            # Read only with the lock held: whoever holds it then knows that
            # what the pipe no longer holds is in the console (see mark).
            try:
                select.select([fd], [], [])
            except OSError:
                pass
            with self.changed:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    chunk = b""
                echo = self._append(chunk)
            if not chunk:
                return
            if echo:
                self._echo(chunk)

    def _append(self, data):
        """Adds data to the console (self.changed held); whether the caller
        echoes it, once the lock is let go. Decided with the data: see
        start_echo."""
        self.raw += data
        echo = self.echo_raw
        if echo and self.visible is not None:
            self._echo_visible()
            echo = False
        self.changed.notify_all()
        return echo

    def _echo(self, data):
        if self.echo_error is not None:
            return
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except (OSError, ValueError) as e:
            # The reader goes on (QEMU must never block on a full pipe);
            # the wait ends the run.
            with self.changed:
                self.echo_error = e
                self.changed.notify_all()

    def start_echo(self, offset=0, visible=None):
        """Echoes the console from now on, after what it has shown so far
        from offset on:
        a warm run's console is shown only once its boot is the one whose
        result counts. Each byte is echoed once: a chunk read before this
        call is in what it writes, one read after is the reader's.
        visible(console bytes from offset): how many of them may be shown
        so far (what follows the image's output is the runner's or the
        firmware's own, and stays unseen); None: all."""
        with self.changed:
            self.echo_raw = True
            if visible is None:
                self._echo(bytes(self.raw[offset:]))
                return
            self.visible, self.echo_from, self.echoed = visible, offset, offset
            self._echo_visible()

    def _echo_visible(self):
        # Called with self.changed held.
        end = self.echo_from + self.visible(bytes(self.raw[self.echo_from:]))
        if end > self.echoed:
            self._echo(bytes(self.raw[self.echoed:end]))
            self.echoed = end

    def mark(self, data, quiet=0.005, limit=2.0):
        """Adds the runner's own bytes to the console, where it stands once
        the machine has stopped: after what QEMU wrote before the stop (the
        pipe empty, and nothing more for quiet seconds, for a write QEMU
        had to hold back while the pipe was full; limit seconds at most):
        marker lines, where the firmware prints none. Echoed as the rest."""
        fd = self.proc.stdout.fileno()
        last, since, end = -1, time.monotonic(), time.monotonic() + limit
        with self.changed:
            while time.monotonic() < end:
                if len(self.raw) != last or _unread(fd):
                    last, since = len(self.raw), time.monotonic()
                elif time.monotonic() - since >= quiet:
                    break
                self.changed.wait(quiet / 2)
            echo = self._append(data)
        if echo:
            self._echo(data)

    def text(self):
        """The console so far, as text without terminal escapes."""
        with self.changed:
            return console.text(bytes(self.raw))

    def raw_bytes(self):
        with self.changed:
            return bytes(self.raw)

    def wait(self, parse, deadline, what, watch=None):
        """Calls parse(console text) whenever the console grows, until it
        returns something other than None, which is returned. Raises Ended
        when QEMU ends first or the deadline passes, Interrupted when the
        runner is asked to stop. watch(), if given, runs at least every tenth
        of a second and may raise to end the wait."""
        with self.changed:
            while True:
                check_stop()
                if self.echo_error is not None:
                    raise OutputGone(self.echo_error)
                found = parse(console.text(bytes(self.raw)))
                if found is not None:
                    return found
                if watch:
                    watch()
                if not self.reader.is_alive():
                    try:
                        # its console closed: it is ending
                        how = ended_how(self.proc.wait(timeout=5))
                    except subprocess.TimeoutExpired:
                        how = "it kept running with its console closed"
                    tail = console.tail(console.text(bytes(self.raw)))
                    raise Ended(f"QEMU ended ({how}) while waiting for {what}; the "
                                f"console ended with: {tail}", tail=tail)
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = console.tail(console.text(bytes(self.raw)))
                    raise Ended(f"timed out waiting for {what}; the console ended with: {tail}",
                                timed_out=True, tail=tail)
                self.changed.wait(min(left, 0.1))

    def send(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def kill(self):
        """Ends QEMU if it still runs, and waits for it."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        remove_group(self.proc.pid)
        self.reader.join(timeout=5)
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass
