#!/usr/bin/python3
"""./run's entry: its refusals whatever its streams and TMPDIR, and the one
boundary every error stops at. Offline: no QEMU."""

import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

import support
from support import HERE


class Environments(unittest.TestCase):
    """./run itself, refusing before it builds, whatever its streams and
    TMPDIR: the exit code is the refusal's, and no traceback."""

    CASES = [
        # (shell redirections, TMPDIR, arguments, exit code, stderr holds)
        ("2>&-", None, "--bogus", 2, None),
        ("2>&- >&-", None, "--bogus", 2, None),
        (">/dev/full", None, "--bogus", 2, "unknown option: --bogus"),
        (">/dev/full", None, "--help", 4, "No space left on device"),
        ("", "/nonexistent/tmp", "", 2, "TMPDIR=/nonexistent/tmp is not a directory"),
        ("", "/etc/hostname", "", 2, "is not a directory"),
    ]

    def test_refusals_keep_their_exit_code(self):
        run = os.path.join(HERE, "..", "run")
        # Python buffers stdout unless PYTHONUNBUFFERED says otherwise: both.
        for (redirect, tmpdir, args, code, said), unbuffered in itertools.product(
                self.CASES, ("", "1")):
            with self.subTest(redirect=redirect, tmpdir=tmpdir, args=args, unbuffered=unbuffered):
                env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
                if unbuffered:
                    env["PYTHONUNBUFFERED"] = unbuffered
                if tmpdir:
                    env["TMPDIR"] = tmpdir
                r = subprocess.run(["bash", "-c", f'"$0" {args} {redirect}', run], env=env,
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertNotIn("Traceback", r.stderr + r.stdout)
                if said:
                    self.assertIn(said, r.stderr)
                    self.assertLessEqual(len(r.stderr.strip().splitlines()), 2, r.stderr)


PLANTED_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
from fwrun import cli, warm
def restore(*args, **kwargs):
    raise TypeError("planted in the restore")
cli.builder.build = lambda top, opts: True
warm.run = restore
sys.exit(cli.main(["--timeout", "5"]))
"""


class ExceptionBoundary(unittest.TestCase):
    """An exception the runner does not name is one line and exit 4; its
    traceback only when asked for."""

    def test_a_planted_type_error_is_one_line(self):
        tools = os.path.join(HERE, "..", "tools")
        # A TMPDIR of its own: what killed runs left in the shared one would
        # be swept, and said, first.
        private = tempfile.mkdtemp(prefix="fwreport-planted-")
        self.addCleanup(shutil.rmtree, private)
        for asked in ("", "1"):
            with self.subTest(traceback=asked):
                env = dict(os.environ, FWREPORT_TRACEBACK=asked, TMPDIR=private)
                r = subprocess.run([sys.executable, "-c", PLANTED_CHILD, tools], env=env,
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout), (4, ""), r.stderr)
                last = r.stderr.strip().splitlines()[-1]
                self.assertRegex(last, r"^run: internal error: TypeError: planted in the restore"
                                       r" at <string>:\d+\. This is fwreport's fault: report it "
                                       r"with this line \(FWREPORT_TRACEBACK=1 shows the "
                                       r"traceback\)$")
                self.assertEqual("Traceback" in r.stderr, asked == "1", r.stderr)
                if not asked:
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)


if __name__ == "__main__":
    support.main()
