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
    def test_a_socket_bound_but_not_yet_listening_is_waited_for(self):
        # QEMU binds the monitor's name, then listens: a connection in
        # between is refused. A stand-in that listens 0.3 s late.
        work = tempfile.mkdtemp(prefix="fwreport-qmp-")
        self.addCleanup(shutil.rmtree, work)
        path = os.path.join(work, "qmp.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(path)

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


if __name__ == "__main__":
    support.main()
