"""Clients for QEMU's two control channels: QMP (the machine monitor) and
the gdb remote protocol (the CPU)."""

import json
import os
import select
import socket
import threading


class RemoteError(Exception):
    """QEMU refused a request or closed the channel."""


def qmp(path, command, arguments=None, timeout=60.0):
    """Runs one QMP command over the monitor's Unix socket; returns the
    value of its reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        with sock.makefile("rwb") as stream:
            stream.readline()  # the greeting
            answer = None
            for request in ({"execute": "qmp_capabilities"},
                            {"execute": command, "arguments": arguments or {}}):
                stream.write(json.dumps(request).encode() + b"\n")
                stream.flush()
                while True:
                    line = stream.readline()
                    if not line:
                        raise RemoteError(f"QEMU closed the monitor during {command}")
                    answer = json.loads(line)
                    if "return" in answer or "error" in answer:
                        break
                if "error" in answer:
                    raise RemoteError(f"QEMU refused {request['execute']}: "
                                      f"{answer['error'].get('desc', answer['error'])}")
        return answer["return"]


def qemu_version(path):
    """The running QEMU's version as (major, minor, micro)."""
    found = qmp(path, "query-version")["qemu"]
    return (found["major"], found["minor"], found["micro"])


def guest_memory(qmp_path, address, size, scratch):
    """size bytes of guest-physical memory from address, through QMP's
    pmemsave into the file scratch (which is then removed)."""
    qmp(qmp_path, "pmemsave", {"val": address, "size": size, "filename": scratch})
    try:
        with open(scratch, "rb") as f:
            return f.read()
    finally:
        os.unlink(scratch)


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

    def register(self, number):
        """A 64-bit register by its gdb number (x0..x30, sp 31, pc 32)."""
        registers = self.request("g")
        return int.from_bytes(bytes.fromhex(registers[number * 16:(number + 1) * 16]), "little")

    def memory(self, address, size):
        return bytes.fromhex(self.request(f"m{address:x},{size:x}") or "")


class GdbRelay:
    """gdb's TCP endpoint on 127.0.0.1, relayed to QEMU's stub on a private
    Unix socket. The runner binds the port itself (a free one unless the user
    names it), so nothing else can be reached through it, and it sees a
    debugger come and go."""

    def __init__(self, stub_path, port=0):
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
