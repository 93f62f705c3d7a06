#!/usr/bin/python3
"""How a boot ends without a result, and the words for it. Offline: no QEMU."""

import shutil
import tempfile
import time
import unittest
import unittest.mock

import support
from support import MARKERS, transcript
from fwrun import bootmgr, cache, errors, outcome, session
from fwrun.machine import Machine


class Endings(unittest.TestCase):
    """How a boot that reached no outcome is told: its line and one word."""

    NOTHING = ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)'
               ': Not Found\nBdsDxe: No bootable option or device was found.\n'
               'BdsDxe: Press any key to enter the Boot Manager Menu.\n')

    def test_a_firmware_that_can_boot_nothing_says_so_at_once(self):
        said = 'the firmware found nothing it could boot: it said "BdsDxe: No bootable option ' \
               'or device was found."'
        hint = ", and the image starts from it: try --boot-manager"
        for text, start, expected in [
                (self.NOTHING, "boot-manager", said),
                (self.NOTHING, "shell", said + "; no UEFI Shell ran" + hint),
                ("Security Violation\n" + self.NOTHING, "shell",
                 said + "; no UEFI Shell ran (its Secure Boot refused it: Security Violation)"
                 + hint),
                ("Shell> fs0:\n" + self.NOTHING, "shell", said),
                ("BdsDxe: loading Boot0001 ...\n", "boot-manager", None),
                ("", "shell", None)]:
            with self.subTest(text=text[:20], start=start):
                self.assertEqual(bootmgr.dead_end(text, start), expected)
        with self.assertRaises(session.BootError) as caught:
            session.dead_end(self.NOTHING, "boot-manager")
        self.assertEqual(caught.exception.reason, "firmware")

    def test_the_users_bound_is_said_as_such(self):
        stall = session.FirmwareStall("the firmware stalled before the image started: timed out",
                                      "stall", timed_out=True, tail="Shell> ")
        silent = session.FirmwareStall("the firmware stalled", "stall", timed_out=True)
        late = session.BootError("timed out waiting for the image's exit status", "timeout",
                                 timed_out=True, tail="Hello")
        ended = session.BootError("QEMU ended (it was killed by SIGKILL)", "qemu-ended")
        for e, given, expected in [
                (stall, 1.0, ("the run's 1 s were up (--timeout) before the image started; the "
                              "console ended with: Shell> ", "timeout")),
                (silent, 2.5, ("the run's 2.5 s were up (--timeout) before the image started "
                               "(the firmware printed nothing: is it firmware?)", "timeout")),
                (late, 30.0, ("the run's 30 s were up (--timeout) while the image ran; the "
                              "console ended with: Hello", "timeout")),
                # QEMU's monitor still not open when the time was up.
                (errors.LaunchError("QEMU did not open its monitor socket in the run's time",
                                    ["qemu-system-aarch64"], timed_out=True), 5.0,
                 ("the run's 5 s were up (--timeout) before the image started, while QEMU "
                  "started", "timeout")),
                # --gdb and nobody came: the image, caught, never ran.
                (session.BootError("no gdb attached", "gdb-wait", timed_out=True), 15.0,
                 ("the run's 15 s were up (--timeout) while QEMU waited for gdb, and none "
                  "attached", "timeout")),
                (session.BootError("the disk took long", "disk", timed_out=True), 0.3,
                 ("the run's 0.3 s were up (--timeout) while the boot's disk was made",
                  "timeout")),
                # The default bound: a stall is a stall.
                (stall, None, (str(stall), "stall")),
                (ended, 5.0, (str(ended), "qemu-ended"))]:
            with self.subTest(e=str(e), given=given):
                self.assertEqual(outcome.boot_error(e, given), expected)
                self.assertIn(expected[1], errors.REASONS)


class Stall(unittest.TestCase):
    """A wait that runs out is a firmware stall (worth one more boot) only
    while the image has not started; afterwards it is the run's failure."""

    def test_stall_or_failure(self):
        shell_text = transcript("shell_success")
        bm_text = transcript("boot_manager_success")
        cases = [
            (shell_text[:shell_text.index(MARKERS.begin)], "shell", False),
            (shell_text[:shell_text.index("Hello")], "shell", True),
            (bm_text[:bm_text.index("BdsDxe: starting")], "boot-manager", False),
            (bm_text[:bm_text.index("Hello")], "boot-manager", True),
            (transcript("secure_boot_refused"), "boot-manager", True),
        ]
        for text, start, started in cases:
            with self.subTest(start=start, started=started):
                self.assertEqual(session.image_started(text, start, MARKERS), started)


class ExitServiceMemo(unittest.TestCase):
    """Exit's address is found by a boot once per machine, then kept in the
    snapshot cache under the machine's key."""

    def setUp(self):
        self.cache = tempfile.mkdtemp(prefix="fwreport-memo-")
        self.addCleanup(shutil.rmtree, self.cache)

    def boots(self, address=0x5F7C2000):
        """A stand-in for the boot that finds the address: counts its calls."""
        calls = []

        def boot(machine, deadline):
            calls.append(machine)
            return address
        return calls, unittest.mock.patch.object(session, "_find_exit_service", boot)

    def test_a_second_run_of_the_machine_boots_no_machine_for_it(self):
        calls, booting = self.boots()
        with booting:
            first = session.exit_service(Machine(), time.monotonic() + 5, self.cache)
            second = session.exit_service(Machine(), time.monotonic() + 5, self.cache)
            other = session.exit_service(Machine(cpu="cortex-a72"), time.monotonic() + 5,
                                         self.cache)
            without = session.exit_service(Machine(), time.monotonic() + 5)
        self.assertEqual((first, second, other, without), (0x5F7C2000,) * 4)
        self.assertEqual([m.cpu for m in calls], ["cortex-a57", "cortex-a72", "cortex-a57"])

    def test_what_is_not_an_address_is_found_again(self):
        key = session._machine_key(Machine(), self.cache)
        for value in ("0x5F7C2000", True, 0, -4096, None, [1]):
            with self.subTest(value=value):
                cache.write_memo(self.cache, {key: value}, cache.EXITS)
                calls, booting = self.boots()
                with booting:
                    got = session.exit_service(Machine(), time.monotonic() + 5, self.cache)
                self.assertEqual((got, len(calls)), (0x5F7C2000, 1))
                self.assertEqual(cache.read_memo(self.cache, cache.EXITS), {key: 0x5F7C2000})

    def test_a_machine_whose_disk_it_writes_is_never_kept(self):
        with tempfile.NamedTemporaryFile() as extra:
            machine = Machine(qemu_args=("-drive", f"file={extra.name},format=raw,if=none"))
            calls, booting = self.boots()
            with booting:
                for _ in range(2):
                    session.exit_service(machine, time.monotonic() + 5, self.cache)
        self.assertEqual(len(calls), 2)
        self.assertEqual(cache.read_memo(self.cache, cache.EXITS), {})


if __name__ == "__main__":
    support.main()
