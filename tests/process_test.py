"""The console of a running QEMU, with a stand-in process: the runner's
own marker lines land after everything the process wrote before."""

import os
import shutil
import sys
import tempfile
import time
import unittest
import unittest.mock

import support
from fwrun import process

BURST = 100_000  # more than a pipe holds: the writer waits for the reader


class Marks(unittest.TestCase):
    def test_a_mark_follows_all_that_was_written_before_it(self):
        work = tempfile.mkdtemp(prefix="fwreport-process-")
        self.addCleanup(shutil.rmtree, work)
        flag = os.path.join(work, "written")
        writer = ("import sys, time\n"
                  f"sys.stdout.buffer.write(b'x' * {BURST}); sys.stdout.flush()\n"
                  f"open({flag!r}, 'w').close()\n"
                  "time.sleep(30)\n")
        # A reader the scheduler keeps waiting: each of its reads comes late.
        select = process.select.select

        def late(*args):
            time.sleep(0.02)
            return select(*args)
        patch = unittest.mock.patch.object(process.select, "select", late)
        patch.start()
        self.addCleanup(patch.stop)
        qemu = process.Qemu([sys.executable, "-c", writer])
        self.addCleanup(qemu.kill)
        deadline = time.monotonic() + 20
        while not os.path.exists(flag):  # the stand-in has "stopped"
            self.assertLess(time.monotonic(), deadline, "the writer never finished")
            time.sleep(0.001)
        qemu.mark(b"MARK")
        self.assertEqual(bytes(qemu.raw_bytes()), b"x" * BURST + b"MARK")


if __name__ == "__main__":
    support.main()
