#!/usr/bin/python3
"""The QMP client, against a fake monitor. Offline: no QEMU."""

import os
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

if __name__ == "__main__":
    support.main()
