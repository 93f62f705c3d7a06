#!/usr/bin/python3
"""The QMP client, against a fake monitor. Offline: no QEMU."""

import os
import select
import shutil
import socket
import tempfile
import threading
import time
import unittest
import unittest.mock

import support
from fwrun import remote


class Monitor(unittest.TestCase):
    def stand_in(self):
        """A Unix socket bound for a fake monitor: its path, and the socket."""
        work = tempfile.mkdtemp(prefix="fwreport-qmp-")
        self.addCleanup(shutil.rmtree, work)
        path = os.path.join(work, "qmp.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(path)
        return path, server

    def test_a_socket_bound_but_not_yet_listening_is_waited_for(self):
        # QEMU binds the monitor's name, then listens: a connection in
        # between is refused. A stand-in that listens 0.3 s late.
        path, server = self.stand_in()

        def serve():
            time.sleep(0.3)
            server.listen(1)
            conn, _ = server.accept()
            with conn, conn.makefile("rwb") as stream:
                stream.write(b'{"QMP": {"version": {}}}\n')
                stream.flush()
                for answer in (b'{"return": {}}\n', b'{"event": "RESUME"}\n'
                               b'{"return": {"status": "running"}}\n'):
                    stream.readline()
                    stream.write(answer)
                    stream.flush()
        t = threading.Thread(target=serve, daemon=True)
        t.start()
        with remote.Qmp(path, timeout=10) as monitor:
            self.assertEqual(monitor.command("query-status"), {"status": "running"})
        t.join(timeout=10)

    def test_a_drain_leaves_the_commands_their_own_timeout(self):
        # A boot's wait drains events, reading each with a short timeout;
        # a command after it (the Exit watch's read of RAM, which may take
        # more than a second on a loaded machine) has the monitor's own.
        path, server = self.stand_in()
        server.listen(1)

        def serve():
            conn, _ = server.accept()
            with conn, conn.makefile("rwb") as stream:
                stream.write(b'{"QMP": {"version": {}}}\n')
                stream.flush()
                stream.readline()
                stream.write(b'{"return": {}}\n')
                stream.flush()
                time.sleep(0.2)  # apart from the reply, as a stop's event comes
                stream.write(b'{"event": "STOP"}\n')
                stream.flush()
                stream.readline()  # pmemsave
                time.sleep(1.5)  # longer than a drain's wait for each event
                stream.write(b'{"return": {}}\n')
                stream.flush()
        t = threading.Thread(target=serve, daemon=True)
        t.start()
        with remote.Qmp(path, timeout=10) as monitor:
            deadline = time.monotonic() + 10
            while not monitor.events and time.monotonic() < deadline:
                monitor.drain_events()
                time.sleep(0.01)
            self.assertEqual(monitor.events, [{"event": "STOP"}])
            self.assertEqual(monitor.command("pmemsave"), {})
        t.join(timeout=10)

class FakeMachine:
    """QEMU's gdb stub for one RISC-V 64 machine, on a Unix socket, as the
    relay's tap meets it: the machine goes through stops (each (pc, a0,
    a1)), stopping at those whose pc has a breakpoint, and after the last
    runs on for ever. "?" and "D" clear every breakpoint, as QEMU's do; a
    packet it does not know fails the test."""

    def __init__(self, test, stops):
        work = tempfile.mkdtemp(prefix="fwreport-relay-")
        test.addCleanup(shutil.rmtree, work)
        self.path = os.path.join(work, "gdb.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        test.addCleanup(self.server.close)
        self.server.bind(self.path)
        self.server.listen(1)
        self.stops, self.at = list(stops), (0, 0, 0)
        self.step_to = None  # where a step goes (None: the next instruction)
        self.breakpoints, self.log, self.errors = set(), [], []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.server.accept()
        buffer = b""
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                units, buffer = remote.units(buffer + data)
                for unit in units:
                    if unit[:1] == b"$":
                        reply = self._answer(unit[1:-3].decode())
                        if reply is not None:
                            conn.sendall(b"+$%s#%02x" % (reply.encode(), sum(reply.encode()) & 0xFF))

    def _answer(self, packet):
        self.log.append(packet)
        kind = packet[:2]
        if packet == "?":
            self.breakpoints.clear()
            return "S05"
        if kind in ("Z0", "Z1"):
            self.breakpoints.add(int(packet.split(",")[1], 16))
            return "OK"
        if kind in ("z0", "z1"):
            self.breakpoints.discard(int(packet.split(",")[1], 16))
            return "OK"
        if packet == "g":
            pc, a0, a1 = self.at
            values = [0] * 10 + [a0, a1] + [0] * 20 + [pc]
            return "".join(v.to_bytes(8, "little").hex() for v in values)
        if packet == "s":  # one instruction on: past any breakpoint there
            self.at = self.step_to or (self.at[0] + 4, 0, 0)
            return "S05"
        if packet == "D":  # QEMU's: every breakpoint cleared, and the machine runs on
            self.breakpoints.clear()
            return "OK"
        if packet == "c":
            while self.stops:
                self.at = self.stops.pop(0)
                if self.at[0] in self.breakpoints:
                    return "T05thread:01;"
            return None  # it runs on
        self.errors.append(f"a packet the tap has no business sending: {packet}")
        return "E01"


class TappedRelay(unittest.TestCase):
    """The relay that gives the user's gdb the stub while the image's Exit
    is watched inside it: gdb sees its own stops only, the image's end is
    marked as the machine goes past it, and a detach leaves the watch on."""

    ENTRY, EXIT, IMAGE, OTHER = 0x9F2B1002, 0x9FF2A100, 0x9F3A9618, 0x9E000018

    def relay(self, stops):
        from fwrun import probe
        machine = FakeMachine(self, stops)
        marked = []
        vm = unittest.mock.Mock()
        vm.machine.arch.gdb_exit = (10, 11)
        vm.qemu.mark = marked.append
        marks = probe.Marks(vm, unittest.mock.Mock(status="st", end="end"), self.EXIT)
        marks.handle = self.IMAGE
        tap = probe.ExitTap(marks, 32)
        relay = remote.GdbRelay(machine.path, tap=tap)
        self.addCleanup(relay.close)
        gdb = remote.Gdb(("127.0.0.1", relay.port), timeout=5)
        self.addCleanup(gdb.close)
        self.assertEqual(gdb.request("?"), "S05")
        return machine, gdb, tap, marked

    def quiet(self, gdb):
        """Whether gdb is sent no packet (acks aside) for a moment."""
        time.sleep(0.3)
        sent = gdb.buffer
        while select.select([gdb.sock], [], [], 0)[0]:
            sent += gdb.sock.recv(4096)
        return b"$" not in sent

    def settle(self, machine, marked):
        for _ in range(100):
            if marked or machine.errors:
                break
            time.sleep(0.02)
        self.assertEqual(machine.errors, [])

    def test_gdbs_stops_are_its_own_and_the_images_exit_is_marked(self):
        machine, gdb, tap, marked = self.relay([
            (self.ENTRY, self.IMAGE, 0), (self.EXIT, self.OTHER, 0),
            (self.EXIT, self.IMAGE, 0x8000000000000005)])
        gdb.break_at(self.ENTRY)
        gdb.request("c", reply=False)
        self.assertEqual(gdb.wait_stop(), "T05thread:01;")  # gdb's own breakpoint
        gdb.unbreak(self.ENTRY)
        gdb.request("c", reply=False)
        # Another image's Exit, then the image's: neither reaches gdb.
        self.assertTrue(self.quiet(gdb))
        self.settle(machine, marked)
        self.assertEqual(marked, [b"st 0x8000000000000005\r\nend\r\n"])
        self.assertTrue(tap.done)
        self.assertNotIn("D", machine.log)
        # The tap stepped past the other call, then let the machine run on
        # without its breakpoint.
        bp = f"{self.EXIT:x},4"
        self.assertEqual(machine.log[-8:], ["g", f"z1,{bp}", "s", f"Z1,{bp}", "c", "g",
                                            f"z1,{bp}", "c"])
        self.assertNotIn(self.EXIT, machine.breakpoints)

    def test_a_detach_leaves_the_watch_on(self):
        machine, gdb, tap, marked = self.relay([
            (self.ENTRY, self.IMAGE, 0), (self.EXIT, self.IMAGE, 0x3)])
        gdb.break_at(self.ENTRY)
        gdb.request("c", reply=False)
        gdb.wait_stop()
        gdb.unbreak(self.ENTRY)
        self.assertEqual(gdb.request("D"), "OK")  # answered by the relay: QEMU's clears all
        gdb.close()
        self.settle(machine, marked)
        self.assertEqual(marked, [b"st 0x3\r\nend\r\n"])
        self.assertNotIn("D", machine.log)

    def test_a_step_into_exit_is_gdbs_and_the_end_comes_as_it_goes_on(self):
        # gdb steps onto Exit, called for the image with status 1, and goes
        # on from there with a continue, or a detach (QEMU's own: the tap
        # is done).
        for going_on, reply in (("c", False), ("D", True)):
            with self.subTest(going_on=going_on):
                machine, gdb, tap, marked = self.relay([])
                machine.step_to = (self.EXIT, self.IMAGE, 0x1)
                self.assertEqual(gdb.request("s"), "S05")
                self.assertEqual(marked, [])
                gdb.request(going_on, reply=reply)
                self.settle(machine, marked)
                self.assertEqual(marked, [b"st 0x1\r\nend\r\n"])

if __name__ == "__main__":
    support.main()
