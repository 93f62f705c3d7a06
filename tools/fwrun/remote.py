"""Clients for QEMU's two control channels: QMP (the machine monitor) and
the gdb remote protocol (the CPU)."""

import contextlib
import json
import select
import socket
import threading
import time


class RemoteError(Exception):
    """QEMU refused a request or closed the channel."""


class Qmp:
    """One connection to QEMU's monitor, kept for a sequence of commands
    (QEMU serves one client at a time)."""

    # QEMU binds the socket's name before it listens: a connection in
    # between is refused, and is tried again this long.
    LISTEN_WAIT = 5.0

    def __init__(self, path, timeout=60.0, alive=None):
        """alive(): whether QEMU still runs (a QEMU that ended will never
        listen: no wait then)."""
        refused_until = time.monotonic() + self.LISTEN_WAIT
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            try:
                self.sock.connect(path)
                break
            except ConnectionRefusedError:
                self.sock.close()
                if time.monotonic() > refused_until or (alive is not None and not alive()):
                    raise
                time.sleep(0.005)
            except BaseException:
                self.sock.close()
                raise
        self.events = []  # QEMU's events, as they came between replies
        # One exchange at a time: a boot's wait drains the events while the
        # Exit watch's thread may read RAM through the same connection, and
        # either would take the other's reply.
        self.lock = threading.RLock()
        try:
            self.stream = self.sock.makefile("rwb")
            self.stream.readline()  # the greeting
            self.command("qmp_capabilities")
        except BaseException:
            self.close()
            raise

    def command(self, name, arguments=None):
        """Runs one command; returns the value of its reply (events that come
        before it are skipped)."""
        with self.lock:
            return self._command(name, arguments)

    def _command(self, name, arguments):
        self.stream.write(json.dumps({"execute": name, "arguments": arguments or {}}).encode()
                          + b"\n")
        self.stream.flush()
        while True:
            line = self.stream.readline()
            if not line:
                raise RemoteError(f"QEMU closed the monitor during {name}")
            answer = json.loads(line)
            if "event" in answer:
                self.events.append(answer)
            if "error" in answer:
                raise RemoteError(f"QEMU refused {name}: "
                                  f"{answer['error'].get('desc', answer['error'])}")
            if "return" in answer:
                return answer["return"]

    def drain_events(self):
        """Reads the events QEMU has sent so far, without waiting. A run
        whose machine stops often (each Exit the watch breaks on is a STOP
        and a RESUME) must: QEMU drops what its monitor could not write
        once the socket is full, and the last of it, SHUTDOWN, is lost."""
        with self.lock:
            timeout = self.sock.gettimeout()  # the commands' own, kept for them
            try:
                while select.select([self.sock], [], [], 0)[0]:
                    self.sock.settimeout(1.0)
                    if not self._read_event():
                        return
            except (OSError, ValueError):
                pass
            finally:
                with contextlib.suppress(OSError):
                    self.sock.settimeout(timeout)

    def _read_event(self):
        """Reads one message, keeping it when it is an event; False once
        QEMU has closed the connection."""
        line = self.stream.readline()
        if not line:
            return False
        with contextlib.suppress(ValueError):
            answer = json.loads(line)
            if "event" in answer:
                self.events.append(answer)
        return True

    def shutdown_cause(self, wait=1.0):
        """Why QEMU ended, as its SHUTDOWN event says ("guest-reset" for a
        reset under -no-reboot, "guest-shutdown", "host-signal", ...), or
        None: what QEMU sent is read until it closes the connection or wait
        seconds pass. The connection serves no command after this."""
        end = time.monotonic() + wait
        try:
            while not any(e.get("event") == "SHUTDOWN" for e in self.events):
                self.sock.settimeout(max(0.01, end - time.monotonic()))
                if not self._read_event():
                    break
        except (OSError, ValueError):
            pass
        for e in self.events:
            if e.get("event") == "SHUTDOWN":
                return e.get("data", {}).get("reason")
        return None

    def close(self):
        with contextlib.suppress(OSError):
            if getattr(self, "stream", None):
                self.stream.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def qemu_version(monitor):
    """The running QEMU's version as (major, minor, micro); monitor: a Qmp."""
    found = monitor.command("query-version")["qemu"]
    return (found["major"], found["minor"], found["micro"])


class Gdb:
    """The few packets of the gdb remote protocol the runner and its tests
    need."""

    def __init__(self, where, timeout=60.0):
        """where: a Unix socket's path, or a (host, port) pair."""
        family = socket.AF_INET if isinstance(where, tuple) else socket.AF_UNIX
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(where)
        except OSError:
            self.sock.close()
            raise
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _packet(self):
        while True:
            start = self.buffer.find(b"$")
            end = self.buffer.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self.buffer) >= end + 3:
                body = self.buffer[start + 1:end]
                self.buffer = self.buffer[end + 3:]
                self.sock.sendall(b"+")
                return body.decode()
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RemoteError("the gdb stub closed the connection")
            self.buffer += chunk

    def request(self, command, reply=True):
        checksum = sum(command.encode()) & 0xFF
        self.sock.sendall(f"${command}#{checksum:02x}".encode())
        return self._packet() if reply else None

    def wait_stop(self):
        return self._packet()

    # Hardware breakpoints: QEMU keeps them out of guest memory, so code
    # loaded over the address later is still caught.
    def break_at(self, address):
        if self.request(f"Z1,{address:x},4") != "OK":
            raise RemoteError(f"QEMU refused a hardware breakpoint at 0x{address:X}")

    def unbreak(self, address):
        self.request(f"z1,{address:x},4")

    def step_past(self, address):
        """From a stop at the breakpoint at address, one instruction on with
        the breakpoint set again (the machine stays stopped)."""
        self.unbreak(address)
        self.request("s")
        self.break_at(address)

    def resume(self):
        self.request("c", reply=False)

    def until_stopped(self):
        """Waits, however long it takes, for the machine to stop (at a
        breakpoint); then the connection's requests have 10 s again."""
        self.sock.settimeout(None)
        self.wait_stop()
        self.sock.settimeout(10.0)

    def memory(self, address, size):
        reply = self.request(f"m{address:x},{size:x}") or ""
        if len(reply) % 2:  # "Enn": nothing there (the data is two digits a byte)
            raise RemoteError(f"the gdb stub cannot read 0x{address:X}: {reply}")
        return bytes.fromhex(reply)


class GdbRelay:
    """gdb's TCP endpoint on 127.0.0.1, relayed to QEMU's stub on a private
    Unix socket. The runner binds the port itself (a free one unless the user
    names it), so nothing else can be reached through it, and it sees a
    debugger come and go. serve: gdb is let through at once (else once
    serve() is called; one that comes earlier waits in the queue)."""

    def __init__(self, stub_path, port=0, serve=True):
        self.stub_path = stub_path
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.server.bind(("127.0.0.1", port))
        except OSError as e:
            self.server.close()
            raise RemoteError(f"cannot listen for gdb on 127.0.0.1:{port}: {e.strerror}") from None
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.connected = False  # a debugger is attached now
        self.came = False       # one has been attached at some time
        self.closed = False
        if serve:
            self.serve()

    def serve(self):
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.closed:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            try:
                upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                upstream.connect(self.stub_path)
            except OSError:
                client.close()
                continue
            self.connected = self.came = True
            try:
                self._pump(client, upstream)
            finally:
                self.connected = False

    @staticmethod
    def _pump(a, b):
        pair = {a: b, b: a}
        try:
            while True:
                ready, _, _ = select.select([a, b], [], [])
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    pair[s].sendall(data)
        except OSError:
            return
        finally:
            a.close()
            b.close()

    def close(self):
        self.closed = True
        self.server.close()
