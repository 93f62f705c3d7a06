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

    @classmethod
    def connect(cls, path, deadline):
        """A connection to the stub at the Unix socket path (which stops the
        machine), tried again until deadline while QEMU has yet to listen
        there; OSError after that."""
        while True:
            try:
                return cls(path, timeout=max(0.5, deadline - time.monotonic()))
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.005)

    @classmethod
    def over(cls, sock, buffer=b""):
        """A client on a connection already open (sock), whose next bytes
        from the stub begin with buffer."""
        gdb = cls.__new__(cls)
        gdb.sock, gdb.buffer = sock, buffer
        return gdb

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

    # Read watchpoints: unlike a breakpoint, which has QEMU's TCG check
    # every translated block it enters, one costs only the accesses to its
    # own page.
    def watch_reads(self, address, size):
        if self.request(f"Z3,{address:x},{size:x}") != "OK":
            raise RemoteError(f"QEMU refused a read watchpoint at 0x{address:X}")

    def unwatch_reads(self, address, size):
        self.request(f"z3,{address:x},{size:x}")

    def step_until(self, pc_of, end, limit):
        """Single-steps the stopped machine (QEMU's steps take no interrupt)
        until its pc (pc_of: of the reply to "g") is end; False when limit
        steps do not get there."""
        for _ in range(limit):
            self.request("s")
            if pc_of(self.request("g")) == end:
                return True
        return False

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
        breakpoint or a watchpoint); then the connection's requests have
        10 s again. Returns the stop's reply."""
        self.sock.settimeout(None)
        reply = self.wait_stop()
        self.sock.settimeout(10.0)
        return reply

    def memory(self, address, size):
        reply = self.request(f"m{address:x},{size:x}") or ""
        if len(reply) % 2:  # "Enn": nothing there (the data is two digits a byte)
            raise RemoteError(f"the gdb stub cannot read 0x{address:X}: {reply}")
        return bytes.fromhex(reply)


def units(buffer):
    """The whole units of the remote protocol at the start of buffer (a
    packet "$...#xx", or a byte alone: an ack, "+" or "-", or gdb's
    interrupt, 0x03), and what is left. A packet's data never holds "#"
    ("}" escapes it in binary data)."""
    found = []
    while buffer:
        if buffer[:1] != b"$":
            found.append(buffer[:1])
            buffer = buffer[1:]
            continue
        end = buffer.find(b"#")
        if end < 0 or len(buffer) < end + 3:
            break
        found.append(buffer[:end + 3])
        buffer = buffer[end + 3:]
    return found, buffer


def resumes(packet):
    """None when gdb's packet lets the machine go on, else whether it steps:
    "c", "s" and their signalled forms, and "vCont;ACTIONS" (whose "s" and
    "r" step)."""
    if packet[:1] in ("c", "C"):
        return False
    if packet[:1] in ("s", "S"):
        return True
    if packet.startswith("vCont;"):
        return any(action[:1] in ("s", "S", "r") for action in packet[6:].split(";"))
    return None


class TappedPump:
    """A relayed connection read packet by packet for a tap (a probe.ExitTap):
    on the answer to gdb's "?", tap.attach(stub) sets what it watches (QEMU
    has cleared every breakpoint then); a stop while gdb waits for one goes
    first to tap.stopped(stub, stepping, breakpoints) (stepping: gdb asked
    for a step; breakpoints: the addresses of gdb's own), which hides it
    from gdb when it returns True; tap.resumed() as gdb lets the machine go
    on. stub: a Gdb on the stub's connection, which the tap's requests use
    between gdb's. A detach the tap answers itself while it watches (QEMU's
    would clear its breakpoint as the machine goes on): then held is the
    stub's connection, the machine running, for the relay to hold."""

    def __init__(self, client, upstream, tap):
        self.client, self.upstream, self.tap = client, upstream, tap
        self.asked = False     # gdb's "?" waits for its answer
        self.stepping = None   # while the machine runs for gdb: whether it steps
        self.breakpoints = set()  # the addresses of gdb's own breakpoints
        self.held = None

    def run(self):
        pending = {self.client: b"", self.upstream: b""}
        try:
            while self.held is None:
                ready, _, _ = select.select([self.client, self.upstream], [], [])
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    found, pending[s] = units(pending[s] + data)
                    for unit in found:
                        if s is self.client:
                            self._from_gdb(unit, pending[self.upstream])
                        else:
                            pending[s] = self._from_stub(unit, pending[s])
                        if self.held is not None:
                            return
        except (OSError, RemoteError):
            self.held = None
        finally:
            self.client.close()
            if self.held is None:
                self.upstream.close()

    def _from_gdb(self, unit, rest):
        if unit[:1] == b"$":
            packet = unit[1:-3].decode(errors="replace")
            self.asked = self.asked or packet == "?"
            if packet.startswith("D"):
                self.tap.resumed()  # the machine goes on from a detach too
                if not self.tap.done:
                    self.client.sendall(b"+$OK#9a")
                    self.held = Gdb.over(self.upstream, rest)
                    self.held.resume()
                    return
            if packet[:2] in ("Z0", "Z1", "z0", "z1"):
                address = int(packet.split(",")[1], 16)
                (self.breakpoints.add if packet[0] == "Z" else self.breakpoints.discard)(address)
            stepping = resumes(packet)
            if stepping is not None:
                self.stepping = stepping
                self.tap.resumed()
        self.upstream.sendall(unit)

    def _from_stub(self, unit, rest):
        """Passes unit on to gdb unless the tap keeps it; the bytes from the
        stub still unread after the tap's own requests."""
        if unit[:1] == b"$":
            packet = unit[1:-3].decode(errors="replace")
            if self.asked:
                self.asked = False
                self.client.sendall(unit)
                return self._tapped(rest, lambda stub: self.tap.attach(stub))
            if self.stepping is not None and packet[:1] in ("T", "S"):
                kept = {}

                def ask(stub):
                    kept["hidden"] = self.tap.stopped(stub, self.stepping, self.breakpoints)
                rest = self._tapped(rest, ask)
                if kept["hidden"]:
                    return rest
                self.stepping = None
        self.client.sendall(unit)
        return rest

    def _tapped(self, rest, use):
        stub = Gdb.over(self.upstream, rest)
        use(stub)
        return stub.buffer


class GdbRelay:
    """gdb's TCP endpoint on 127.0.0.1, relayed to QEMU's stub on a private
    Unix socket. The runner binds the port itself (a free one unless the user
    names it), so nothing else can be reached through it, and it sees a
    debugger come and go. serve: gdb is let through at once (else once
    serve() is called; one that comes earlier waits in the queue). tap: what
    watches the relayed connection (TappedPump), and between gdb's
    connections after gdb detached (holding then)."""

    def __init__(self, stub_path, port=0, serve=True, tap=None):
        self.stub_path, self.tap = stub_path, tap
        self.holding = False  # the tap holds the stub, between gdb's connections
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
            pump = None
            try:
                if self.tap is None:
                    self._pump(client, upstream)
                else:
                    pump = TappedPump(client, upstream, self.tap)
                    pump.run()
            finally:
                # gdb detached before what the tap watches came: the tap
                # watches on by itself.
                self.holding = pump is not None and pump.held is not None
                self.connected = False
            if self.holding:
                self._hold(pump.held)

    def _hold(self, stub):
        """The tap's watch on stub (a Gdb whose machine runs), until gdb comes
        again (the connection is then closed, and gdb's own stops the
        machine for it), the tap is done or the relay closes."""
        try:
            while not self.closed and not self.tap.done:
                ready, _, _ = select.select([self.server, stub.sock], [], [])
                if self.server in ready:
                    return
                data = stub.sock.recv(65536)
                if not data:
                    return
                stub.buffer += data
                found, _ = units(stub.buffer)
                if any(unit[:1] == b"$" for unit in found):
                    stub.wait_stop()
                    if not self.tap.stopped(stub, False, ()):
                        return  # a stop that is not the tap's: the machine stays for gdb
        except (OSError, RemoteError):
            return
        finally:
            self.holding = False
            stub.close()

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
