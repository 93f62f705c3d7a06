"""The watches of an image's status through QEMU's gdb stub, against a
fake stub: Exit's breakpoint set only once StartImage is called, where a
catch of StartImage arms it, and every call's arguments recorded; the
shell's return site, learnt at StartImage or known, where the script's
own image's return (not a deeper one's) ends the watch."""

import threading
import unittest
import unittest.mock

import support
from fwrun import arches, calls, exitwatch, machine, plan, records, remote, snapshot

START_IMAGE, EXIT, SLOT, CALLER = 0x5FF2A1C0, 0x5FF2B000, 0x5FF58300, 0x5E6F2000
# The shell's return site from StartImage, and its stack pointer there.
SITE, SHELL_SP = 0x5E6F2004, 0x5FE7FA40


class Stub:
    """An AArch64 machine's gdb stub that stops at each of stops in turn,
    a (pc, x0, x1) or (pc, x0, x1, x30, sp) each, and then waits until the
    watch closes. Every packet is logged; one outside what the watch sends
    fails the test."""

    def __init__(self, stops):
        self.stops, self.at = list(stops), None
        self.log, self.running, self.ended = [], threading.Event(), threading.Event()
        self.sock = unittest.mock.Mock()  # timeouts only
        self.unexpected = []

    def request(self, command, reply=True):
        self.log.append(command)
        if command in [f"{z},{a:x},4" for z in ("Z1", "z1") for a in (EXIT, SITE, START_IMAGE)] \
                + [f"Z3,{SLOT:x},8", f"z3,{SLOT:x},8"]:
            return "OK"
        if command == "g":
            pc, x0, x1, x30, sp = (self.at + (0, 0))[:5]
            return "".join(n.to_bytes(8, "little").hex()
                           for n in [x0, x1] + [0] * 28 + [x30, sp, pc])
        if command == f"m{SHELL_SP - 8:x},8":  # an x86-64 call's return address
            return SITE.to_bytes(8, "little").hex()
        if command == "s":
            pc, rest = self.at[0], self.at[1:]
            # A step from the caller's read goes on to StartImage.
            self.at = (START_IMAGE if pc == CALLER + 4 else pc + 4,) + rest
            return "T05thread:01;"
        if command == "c" and not reply:
            self.running.set()
            return None
        self.unexpected.append(command)
        raise OSError(f"a packet the watch has no business sending: {command}")

    def wait_stop(self):
        if not self.running.wait(5):
            self.unexpected.append("a stop waited for while the machine was stopped")
            raise OSError("stopped")
        self.running.clear()
        if not self.stops:
            self.ended.set()
            raise OSError("closed")  # as the socket's close ends the watch's wait
        self.at = self.stops.pop(0)
        return "T05thread:01;"

    until_stopped, step_past = remote.Gdb.until_stopped, remote.Gdb.step_past
    break_at, unbreak = remote.Gdb.break_at, remote.Gdb.unbreak
    watch_reads, unwatch_reads = remote.Gdb.watch_reads, remote.Gdb.unwatch_reads
    step_until, resume, memory = remote.Gdb.step_until, remote.Gdb.resume, remote.Gdb.memory

    def close(self):
        pass


class ArmedByStartImage(unittest.TestCase):
    def watch(self, stops, armed):
        stub = Stub(stops)
        catch = calls.ServiceCatch(stub, START_IMAGE, SLOT, 8, 32) if armed else None
        watch = exitwatch.ExitWatch(stub, EXIT, arguments=(0, 1), armed_by=catch)
        watch.thread.join(5)
        self.assertFalse(watch.thread.is_alive(), stub.log)
        self.assertEqual(stub.unexpected, [])
        return watch, stub

    def test_exit_is_watched_from_the_image_start_to_its_own_exit(self):
        # The shell reads StartImage's slot and calls it for the image; the
        # image's child exits, then the image itself, with an error.
        image = 0x5E698C98
        watch, stub = self.watch([(CALLER, image, 0), (EXIT, 0x5E000018, 0x3),
                                  (EXIT, image, 0x8000000000000005)], armed=True)
        self.assertEqual(watch.calls, [(0x5E000018, 0x3), (image, 0x8000000000000005)])
        self.assertEqual(watch.status_for(0x5), 0x8000000000000005)
        arm_exit = f"Z1,{EXIT:x},4"
        # Nothing but the watch on the slot until StartImage is reached.
        self.assertEqual(stub.log[:stub.log.index(arm_exit)],
                         [f"Z3,{SLOT:x},8", "c", f"z3,{SLOT:x},8", "g", "s", "g", "s", "g", "g"])
        self.assertEqual(stub.log.count(f"Z3,{SLOT:x},8"), 1, "the slot watched again")
        # Past the child's Exit; off after the image's, the machine running on.
        self.assertEqual(stub.log[-8:], ["g", f"z1,{EXIT:x},4", "s", arm_exit, "c", "g",
                                         f"z1,{EXIT:x},4", "c"])
        self.assertFalse(stub.ended.is_set(), "a stop waited for after the image's Exit")

    def test_without_a_catch_exit_is_watched_at_once(self):
        watch, stub = self.watch([(EXIT, 0x5E698C98, 0x0)], armed=False)
        self.assertEqual(watch.calls, [(0x5E698C98, 0x0)])
        self.assertEqual(stub.log[:2], [f"Z1,{EXIT:x},4", "c"])


class ShellReturnSite(unittest.TestCase):
    def watch(self, stops, site=None, slot=None):
        stub, ended = Stub(stops), []
        catch = None if site else calls.ServiceCatch(stub, START_IMAGE, slot, 8, 32)
        watch = exitwatch.ReturnWatch(stub, arches.AARCH64, ended.append, site=site, catch=catch)
        watch.thread.join(5)
        self.assertFalse(watch.thread.is_alive(), stub.log)
        self.assertEqual(stub.unexpected, [])
        self.assertIsNone(watch.error)
        self.assertFalse(stub.ended.is_set(), "a stop waited for after the image's return")
        return watch, stub, ended

    def test_learnt_at_start_image_and_ended_at_the_images_own_return(self):
        # The image has the shell start another, whose return comes to the
        # same site deeper in the stack; then the image returns an error.
        image = 0x5E698C98
        watch, stub, ended = self.watch([(START_IMAGE, image, 0, SITE, SHELL_SP),
                                         (SITE, 0x3, 0, 0, SHELL_SP - 0x340),
                                         (SITE, 0x8000000000000005, 0, 0, SHELL_SP)])
        self.assertEqual(watch.site, (SITE, SHELL_SP))
        self.assertTrue(watch.returned)
        self.assertEqual(ended, [0x8000000000000005])
        self.assertEqual(watch.calls, [(None, 0x3), (None, 0x8000000000000005)])
        self.assertEqual(watch.status_for(0x5), 0x8000000000000005)
        at = f"Z1,{SITE:x},4"
        self.assertEqual(stub.log, [f"Z1,{START_IMAGE:x},4", "c", f"z1,{START_IMAGE:x},4", "g",
                                    at, "c", "g", f"z1,{SITE:x},4", "s", at, "c", "g"])
        # Left stopped there: the session ends without the script's rest.
        self.assertNotEqual(stub.log[-1], "c")

    def test_learnt_through_start_images_slot(self):
        # The shell reads the slot, then calls StartImage, x30 then set.
        watch, stub, ended = self.watch([(CALLER, 0x5E698C98, 0, SITE, SHELL_SP),
                                         (SITE, 0x0, 0, 0, SHELL_SP)], slot=SLOT)
        self.assertEqual((watch.site, ended), ((SITE, SHELL_SP), [0]))
        self.assertEqual(stub.log[:2], [f"Z3,{SLOT:x},8", "c"])

    def test_learnt_from_the_stack_where_the_call_pushed_it(self):
        # x86-64: at StartImage's first instruction the return address is
        # at the stack pointer, which the return then moves past it.
        stub, ended = Stub([(START_IMAGE, 0x5E698C98, 0, 0, SHELL_SP - 8),
                            (SITE, 0x8000000000000005, 0, 0, SHELL_SP)]), []
        # The stub's registers are AArch64's: sp stands in for RSP.
        pushing = records.replace(arches.AARCH64, gdb_return=(None, 31, 0))
        watch = exitwatch.ReturnWatch(stub, pushing, ended.append,
                                      catch=calls.ServiceCatch(stub, START_IMAGE, None, 8, 32))
        watch.thread.join(5)
        self.assertEqual(stub.unexpected, [])
        self.assertEqual((watch.site, ended), ((SITE, SHELL_SP), [0x8000000000000005]))
        self.assertIn(f"m{SHELL_SP - 8:x},8", stub.log)

    def test_a_known_site_is_watched_from_the_restore_on(self):
        watch, stub, ended = self.watch([(SITE, 0x7FFFFFF000000005, 0, 0, SHELL_SP)],
                                        site=[SITE, SHELL_SP])
        self.assertEqual(ended, [0x7FFFFFF000000005])
        self.assertEqual(stub.log, [f"Z1,{SITE:x},4", "c", "g"])

    def test_no_end_without_the_images_own_return(self):
        # An image that never comes back (it hangs, it resets the machine).
        stub, ended = Stub([(SITE, 0x3, 0, 0, SHELL_SP - 0x340)]), []
        watch = exitwatch.ReturnWatch(stub, arches.AARCH64, ended.append, site=(SITE, SHELL_SP))
        watch.thread.join(5)
        self.assertTrue(stub.ended.is_set())
        self.assertEqual((ended, watch.returned, watch.calls), ([], False, [(None, 0x3)]))


class WhichRestoresEndAtTheReturn(unittest.TestCase):
    def test_table(self):
        meta = {"shell_return": [SITE, SHELL_SP], "start_image": START_IMAGE}
        learn = dict(meta, shell_return=None)
        neither = dict(learn, start_image=None)
        aarch64, ia32 = machine.Machine(), machine.Machine(arch=arches.BY_NAME["ia32"])
        cases = [  # (what, machine, watch_exit, start, handover, meta, ends there)
            ("a user's image", aarch64, True, "shell", None, meta, True),
            ("learnt at this StartImage", aarch64, True, "shell", None, learn, True),
            ("nowhere to learn it", aarch64, True, "shell", None, neither, False),
            ("fwreport's own", aarch64, False, "shell", None, meta, False),
            ("a 32-bit machine's (its status whole)", ia32, True, "shell", None, meta, True),
            ("the boot manager", aarch64, True, "boot-manager", None, meta, False),
            ("a shell handed over", aarch64, True, "shell", print, meta, False)]
        for what, m, watch, start, handover, entry, ends in cases:
            with self.subTest(what):
                run = plan.Run(start=start, machine=m, watch_exit=watch)
                if m is ia32:
                    self.assertFalse(run.watch_exit)  # none on a 32-bit machine's Exit
                self.assertIs(snapshot._ends_at_return(run, entry, handover), ends)


if __name__ == "__main__":
    support.main()
