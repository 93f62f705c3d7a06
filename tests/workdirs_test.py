#!/usr/bin/python3
"""What runs that are gone leave in TMPDIR, and what a QEMU that never
started leaves. Offline: no QEMU."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

import support
from fwrun import errors, fwsets, instance, machine


class Leftovers(unittest.TestCase):
    """What runs that are gone leave in TMPDIR, and QEMU that never started."""

    def test_only_the_directories_of_runs_that_are_gone_are_removed(self):
        # Liveness is the lock a run holds on its directory, whatever the
        # process id in its name says: 1 is always alive, another PID
        # namespace's numbers mean nothing here.
        from fwrun import workdirs
        work = tempfile.mkdtemp(prefix="fwreport-sweep-")
        self.addCleanup(shutil.rmtree, work)
        with unittest.mock.patch.dict(os.environ, TMPDIR=work):
            tempfile.tempdir = None
            self.addCleanup(setattr, tempfile, "tempdir", None)
            live = [workdirs.Workdir(prefix) for prefix in workdirs.PREFIXES]
            dead = [workdirs.Workdir(prefix) for prefix in workdirs.PREFIXES]
        for d in dead:  # killed outright: the kernel let go of the lock
            os.close(d.fd)
        # Its lock held by a process of another namespace, as far as this
        # one can tell: a child that took it and lives on.
        other = os.path.join(work, "fwreport-qemu-1-other")
        os.mkdir(other)
        open(os.path.join(other, workdirs.HELD), "w").close()
        child = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys, time\n"
                                  f"fd = os.open({other!r}, os.O_RDONLY)\n"
                                  "fcntl.flock(fd, fcntl.LOCK_EX)\nprint(1, flush=True)\n"
                                  "time.sleep(60)"], stdout=subprocess.PIPE)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        child.stdout.readline()
        being_made = os.path.join(work, "fwreport-qemu-7-new")  # not yet locked
        os.mkdir(being_made)
        others = {"fwreport-qemu-abc": "a name of no working directory's",
                  "fwreport-cache-9-abc": "not a working directory"}
        for name in others:
            os.mkdir(os.path.join(work, name))
        planted = os.path.join(work, "fwreport-qemu-8-link")  # a link: left alone
        os.symlink(dead[0].path, planted)
        removed = workdirs.sweep(work)
        self.assertEqual(sorted(removed), sorted(os.path.basename(d.path) for d in dead))
        self.assertEqual(sorted(os.listdir(work)), sorted(
            [os.path.basename(d.path) for d in live] + ["fwreport-qemu-1-other",
                                                         "fwreport-qemu-7-new",
                                                         "fwreport-qemu-8-link", *others]))
        # A directory left unlocked past the grace is a run's that died making it.
        old = time.time() - workdirs.UNHELD_GRACE - 1
        os.utime(being_made, (old, old))
        child.kill()
        child.wait()
        self.assertEqual(sorted(workdirs.sweep(work)), ["fwreport-qemu-1-other",
                                                        "fwreport-qemu-7-new"])
        for d in live:
            d.remove()
        self.assertEqual(sorted(os.listdir(work)), sorted(["fwreport-qemu-8-link", *others]))
        # A run killed while it removes its own directory leaves one the
        # next sweep still knows as a run's: HELD goes last.
        with unittest.mock.patch.dict(os.environ, TMPDIR=work):
            tempfile.tempdir = None
            halfway = workdirs.Workdir(workdirs.QEMU)
        for name in ("a", "z", ".a", "disk.img"):
            open(os.path.join(halfway.path, name), "w").close()
        os.makedirs(os.path.join(halfway.path, "sub", "deeper"))
        left_when_held_went, unlink = [], os.unlink

        def watched(path, *args, **kwargs):
            if os.path.basename(str(path)) == workdirs.HELD:
                left_when_held_went.append(sorted(os.listdir(halfway.path)))
            return unlink(path, *args, **kwargs)
        with unittest.mock.patch.object(os, "unlink", watched):
            halfway.remove()
        self.assertEqual(left_when_held_went, [[workdirs.HELD]])
        self.assertFalse(os.path.exists(halfway.path))

    def test_qemu_that_ends_before_its_monitor_says_how(self):
        # A QEMU of our own on PATH, started by the instance as any other.
        work = tempfile.mkdtemp(prefix="fwreport-launch-")
        self.addCleanup(shutil.rmtree, work)
        fake = os.path.join(work, machine.QEMU)
        for script, said in (("echo 'qemu: -cpu: unknown model' >&2; exit 1",
                              "it exited with code 1; it said: qemu: -cpu: unknown model"),
                             ("kill -9 $$", "it was killed by SIGKILL, and printed nothing")):
            with self.subTest(said):
                with open(fake, "w") as f:
                    f.write(f"#!/bin/sh\n{script}\n")
                os.chmod(fake, 0o755)
                with unittest.mock.patch.dict(os.environ, PATH=f"{work}:{os.environ['PATH']}"), \
                        instance.Instance(machine.Machine(firmware=fwsets.Firmware(
                            "mine", "/nonexistent.fd")), "fwreport-launch-") as vm:
                    vm.files(lambda workdir: os.path.join(workdir, "disk.img"))
                    with self.assertRaises(errors.LaunchError) as caught:
                        vm.launch(time.monotonic() + 30)
                self.assertEqual(str(caught.exception), f"QEMU did not start: {said}")
                self.assertEqual(caught.exception.command[0], machine.QEMU)
                self.assertEqual(caught.exception.reason, "qemu-ended")


if __name__ == "__main__":
    support.main()
