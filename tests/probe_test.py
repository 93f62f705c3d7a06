#!/usr/bin/python3
"""Finding the image's headers in RAM. Offline: no QEMU."""

import shutil
import struct
import tempfile
import threading
import unittest
import unittest.mock

import support
from support import TOP, WINAPP
from fwrun import arches, calls, layout, pe, probe, remote, shell
from fwrun.machine import Machine


class LoadAddressInRam(unittest.TestCase):
    """The probe's look through RAM for an image that returned from its
    entry point: the loader's copy, never the file's own bytes elsewhere."""

    def test_only_the_loaded_copy_at_a_page_start_counts(self):
        with open(WINAPP, "rb") as f:
            headers = f.read(pe.read(WINAPP).headers_end)
        at = pe.read(WINAPP).image_base_at
        base = 0x5C000000

        def loaded(address):
            copy = bytearray(headers)
            struct.pack_into("<Q", copy, at, address)
            return bytes(copy)
        window = bytearray(0x10000)
        window[0x2000:0x2000 + len(headers)] = headers           # the file as read: ImageBase as linked
        window[0x4010:0x4010 + len(headers)] = loaded(base + 0x4010)  # not at a page start
        self.assertIsNone(probe.find_headers(bytes(window), base, headers, at))
        window[0x9000:0x9000 + len(headers)] = loaded(base + 0x9000)
        self.assertEqual(probe.find_headers(bytes(window), base, headers, at), base + 0x9000)

    def test_a_pe32_images_four_byte_image_base(self):
        # IA32's PE32: ImageBase is 4 bytes, and the 4 after it are the
        # file's own (SectionAlignment), which the loader leaves alone.
        ia32 = layout.build_path(TOP, "winapp-ia32.efi")
        header = pe.read(ia32)
        with open(ia32, "rb") as f:
            headers = f.read(header.headers_end)
        self.assertEqual(header.image_base_size, 4)
        base = 0x1E000000
        copy = bytearray(headers)
        struct.pack_into("<I", copy, header.image_base_at, base)
        self.assertTrue(probe.is_loaded_at(bytes(copy), headers, header.image_base_at, base, 4))
        # Read as 8 bytes, the field would take in the next one: no match.
        self.assertFalse(probe.is_loaded_at(bytes(copy), headers, header.image_base_at, base, 8))
        struct.pack_into("<Q", copy, header.image_base_at, base)  # a write past the field
        self.assertFalse(probe.is_loaded_at(bytes(copy), headers, header.image_base_at, base, 4))

    def test_an_image_at_its_own_image_base_is_found_there(self):
        # lld-link's IA32 default ImageBase, 0x400000, where edk2 loads it:
        # the bottom of RAM. The stub's "E14" is an address with no RAM.
        ia32 = layout.build_path(TOP, "winapp-ia32.efi")
        header = pe.read(ia32)
        with open(ia32, "rb") as f:
            headers = f.read(header.headers_end)
        preferred = int.from_bytes(headers[header.image_base_at:header.image_base_at + 4],
                                   "little")
        self.assertEqual(preferred, 0x400000)

        class Stub:  # QEMU's gdb stub, as remote.Gdb sees it
            def __init__(self, replies):
                self.replies = replies

            def request(self, command, reply=True):
                return self.replies.pop(command)

        read = f"m{preferred:x},{len(headers):x}"
        for reply, there in [(headers.hex(), True), ("E14", False),
                             (bytes(len(headers)).hex(), False)]:
            with self.subTest(reply=reply[:8]):
                gdb = remote.Gdb.__new__(remote.Gdb)
                gdb.request = Stub({read: reply}).request
                self.assertEqual(probe.lies_at(gdb, preferred, headers, header), there)


class FakeStub:
    """QEMU's gdb stub as LoadCatch uses it, for an AArch64 machine whose
    StartImage is called once per entry of loads (each where that call's
    image lies, None for one not the image): every packet is logged, and
    one outside what a catch sends fails the test. pcs: where the machine
    is at each "g" in turn (then at StartImage); slot: StartImage's slot
    in the boot services table, for a catch that watches it."""

    def __init__(self, start_image, preferred, loads, pcs=(), slot=None):
        self.start_image, self.preferred, self.loads = start_image, preferred, list(loads)
        self.pcs, self.slot = list(pcs), slot
        self.log, self.closed, self.running = [], False, threading.Event()
        self.extra = {}  # more packets a test expects: {packet: reply()}
        self.sock = unittest.mock.Mock()  # timeouts only

    def request(self, command, reply=True):
        self.log.append(command)
        if command in (f"Z1,{self.start_image:x},4", f"z1,{self.start_image:x},4"):
            return "OK"
        if self.slot is not None and command in (f"Z3,{self.slot:x},8", f"z3,{self.slot:x},8"):
            return "OK"
        if command == "s":
            return "S05"
        if command == "g" and "g" not in self.extra:
            pc = self.pcs.pop(0) if self.pcs else self.start_image
            return "".join(n.to_bytes(8, "little").hex() for n in [0] * 32 + [pc])
        if command == "c" and not reply:
            self.running.set()
            return None
        if command.startswith(f"m{self.preferred:x},"):
            return "E14"  # no RAM at the image's own ImageBase
        if command in self.extra:
            return self.extra[command]()
        raise AssertionError(f"a packet the catch has no business sending: {command}")

    # The packets as the runner's own client sends them and reads replies.
    memory, break_at, unbreak = remote.Gdb.memory, remote.Gdb.break_at, remote.Gdb.unbreak
    step_past, resume = remote.Gdb.step_past, remote.Gdb.resume
    until_stopped, step_until = remote.Gdb.until_stopped, remote.Gdb.step_until
    watch_reads, unwatch_reads = remote.Gdb.watch_reads, remote.Gdb.unwatch_reads

    def wait_stop(self):
        if not self.running.wait(5) or not self.loads:
            raise AssertionError("waited for a stop that never comes")
        self.running.clear()
        self.loads.pop(0)
        return "T05"

    def close(self):
        self.closed = True


class Catch(unittest.TestCase):
    """The image caught at StartImage: the first call that starts it, not
    another's; the machine left stopped there for the user's gdb."""

    START_IMAGE = 0x5FF2A1C0

    @staticmethod
    def preferred():
        """The test image's own ImageBase, as its file holds it."""
        header = pe.read(WINAPP)
        with open(WINAPP, "rb") as f:
            return int.from_bytes(f.read(header.headers_end)[
                header.image_base_at:header.image_base_at + 8], "little")

    SLOT = 0x5FF58300  # StartImage's slot in the boot services table

    def catch(self, loads, in_ram=None, pcs=(), slot=None):
        """A catch on FakeStub(loads, pcs, slot); in_ram: the look through
        RAM (by default, loads in turn)."""
        stub = FakeStub(self.START_IMAGE, self.preferred(), loads, pcs, slot)
        found = iter(loads)
        vm = unittest.mock.Mock(machine=Machine())
        with unittest.mock.patch.object(probe, "in_ram", in_ram or (lambda *args: next(found))):
            catch = probe.LoadCatch(calls.ServiceCatch(stub, self.START_IMAGE, slot, 8, 32),
                                    vm, WINAPP)
            self.assertTrue(catch.done.wait(5))
        return catch, stub

    def test_the_first_call_that_starts_the_image_is_its(self):
        catch, stub = self.catch([None, 0x5E6F1000])
        self.assertEqual((catch.address, catch.error), (0x5E6F1000, None))
        on, off = f"Z1,{self.START_IMAGE:x},4", f"z1,{self.START_IMAGE:x},4"
        look = stub.log[4]
        self.assertTrue(look.startswith("m"), stub.log)
        # Off another's call and on; off the image's, and no more: no
        # continue and no detach (either would let the image run).
        self.assertEqual(stub.log, [on, "c", off, "g", look, "s", on, "c", off, "g", look])
        self.assertTrue(stub.closed)

    def test_a_watched_slot_is_stepped_from_to_the_call(self):
        caller = 0x5E6F2000
        watch, unwatch = f"Z3,{self.SLOT:x},8", f"z3,{self.SLOT:x},8"
        # The caller's read, two steps to StartImage (another image's
        # call); then a call whose read is StartImage's own instruction
        # (x86's call reads the slot itself): no step.
        catch, stub = self.catch([None, 0x5E6F1000], pcs=[caller, caller + 4],
                                 slot=self.SLOT)
        self.assertEqual((catch.address, catch.error), (0x5E6F1000, None))
        look = stub.log[9]
        self.assertTrue(look.startswith("m"), stub.log)
        self.assertEqual(stub.log, [watch, "c", unwatch, "g", "s", "g", "s", "g", "g", look,
                                    watch, "c", unwatch, "g", look])
        self.assertNotIn(f"Z1,{self.START_IMAGE:x},4", stub.log, "a breakpoint after all")

    def test_a_read_that_calls_nothing_leaves_a_breakpoint(self):
        # The slot read where no call follows (a copy of the table, say):
        # the steps stop short, and StartImage's breakpoint catches the call.
        elsewhere = [0x5E6F2000 + 4 * n for n in range(calls.CALL_STEPS + 1)]
        catch, stub = self.catch([None, 0x5E6F1000], lambda *args: 0x5E6F1000, elsewhere,
                                 self.SLOT)
        self.assertEqual((catch.address, catch.error), (0x5E6F1000, None))
        on, off = f"Z1,{self.START_IMAGE:x},4", f"z1,{self.START_IMAGE:x},4"
        self.assertEqual(stub.log.count("s"), calls.CALL_STEPS)
        self.assertEqual(stub.log[-5:], [on, "c", off, "g", stub.log[-1]])
        self.assertTrue(stub.log[-1].startswith("m"), stub.log)
        self.assertEqual(stub.log.count(f"Z3,{self.SLOT:x},8"), 1)

    def test_the_bounds_are_the_images_start_and_its_own_exit(self):
        exit_service, handle = 0x5FF2B000, 0x5E698C98
        # StartImage for another image, then the image's; Exit for
        # another handle, then the image's, with a warning.
        stub = FakeStub(self.START_IMAGE, self.preferred(), [None, 0x5E6F1000, None, None])
        registers = iter([(0x5E000300, 0), (handle, 0), (0x5E000018, 0), (handle, 0x5)])
        stub.extra = {
            "g": lambda: "".join(n.to_bytes(8, "little").hex() for n in next(registers)),
            f"Z1,{exit_service:x},4": lambda: "OK", f"z1,{exit_service:x},4": lambda: "OK",
            "D": lambda: "OK"}
        found, marks = iter([None, 0x5E6F1000]), []
        vm = unittest.mock.Mock(machine=Machine())
        vm.qemu.mark = marks.append
        markers = shell.Markers("fwreport-begin-t", "fwreport-status-t")
        with unittest.mock.patch.object(probe, "in_ram", lambda *args: next(found)):
            watch = probe.BoundsWatch(calls.ServiceCatch(stub, self.START_IMAGE, None, 8, 32),
                                      vm, WINAPP, probe.Marks(vm, markers, exit_service))
            self.assertTrue(watch.done.wait(5))
        self.assertEqual((watch.address, watch.status, watch.error), (0x5E6F1000, 0x5, None))
        self.assertEqual(marks, [b"\r\nfwreport-begin-t\r\n",
                                 b"fwreport-status-t 0x5\r\nfwreport-status-t end\r\n"])
        self.assertEqual(stub.log[-2:], [f"z1,{exit_service:x},4", "D"])  # and it runs on
        self.assertEqual(stub.log.count("D"), 1)

    def test_a_snapshots_addresses_spare_the_look_through_ram(self):
        start_image, exit_service, services = 0x5FF2A1C0, 0x5FF2B000, 0x5FF58228
        in_ram = {"start_image": start_image, "exit": exit_service}
        # What the catch, the catch that marks the image's start (a debugged
        # run from a silent boot manager), then the bounds' watch, look for
        # in RAM; the hint of where the image lies goes to each; the boot
        # services table, where known, gives StartImage's slot to watch.
        for known, looked, hint, slot in [
                (None, ["start_image", "start_image", "exit", "start_image", "exit"], None,
                 None),
                # AArch64 breaks at StartImage: a watch on the table costs it more
                ({"start_image": start_image, "exit": exit_service, "image": 0x5E6F1000,
                  "boot_services": services}, [], 0x5E6F1000, None),
                # a snapshot that found no StartImage
                ({"start_image": None, "exit": exit_service, "image": None,
                  "boot_services": None}, ["start_image"] * 3, None, None)]:
            with self.subTest(known=known):
                looks, made = [], []

                def find(monitor, machine, workdir, member="exit"):
                    looks.append(member)
                    return in_ram[member]

                def watch(*args):
                    made.append(args)
                vm = unittest.mock.Mock(machine=Machine())
                with unittest.mock.patch.object(probe.guestmem, "find_boot_service", find), \
                        unittest.mock.patch.object(probe, "LoadCatch", watch), \
                        unittest.mock.patch.object(probe, "BoundsWatch", watch):
                    probe.catch(vm, WINAPP, 0, gdb="stub", known=known)
                    probe.catch(vm, WINAPP, 0, gdb="stub", known=known, markers="markers")
                    probe.bounds(vm, WINAPP, 0, "markers", gdb="stub", known=known)
                catch, marking, bounds = made
                for args in made:
                    got = args[0]
                    self.assertEqual((got.gdb, got.entry, got.slot, got.width, got.pc),
                                     ("stub", start_image, slot, 8, 32))
                self.assertEqual(catch[1:], (vm, WINAPP, hint, None))
                self.assertEqual(marking[1:4], (vm, WINAPP, hint))
                self.assertEqual(bounds[1:3] + bounds[4:], (vm, WINAPP, hint))
                for marks in (marking[4], bounds[3]):
                    self.assertEqual((marks.exit_service, marks.markers), (exit_service, "markers"))
                self.assertEqual(looks, looked)

    def test_loongarch_watches_the_slot_of_startimage(self):
        services, start_image = 0x0F258228, 0x0F22F000
        loongarch = arches.BY_NAME["loongarch64"]
        known = {"start_image": start_image, "boot_services": services}
        for arch, slot in [(loongarch, services + 23 * 8 + 24), (arches.AARCH64, None)]:
            with self.subTest(arch.name):
                got = probe.start_image_catch("stub", arch, start_image, known)
                self.assertEqual((got.entry, got.slot, got.width, got.pc),
                                 (start_image, slot, 8, arch.gdb_pc))
        # A snapshot that found no table: a breakpoint, wherever.
        self.assertIsNone(probe.start_image_catch("stub", loongarch, start_image, {}).slot)

    def test_the_hint_is_looked_at_before_ram_and_kept_when_new(self):
        header, hint, elsewhere = pe.read(WINAPP), 0x5E6F1000, 0x5E5A2000
        with open(WINAPP, "rb") as f:
            headers = bytearray(f.read(header.headers_end))
        headers[header.image_base_at:header.image_base_at + 8] = hint.to_bytes(8, "little")
        read = f"m{hint:x},{len(headers):x}"
        memo = tempfile.mkdtemp(prefix="fwreport-probe-")
        self.addCleanup(shutil.rmtree, memo)
        key = probe.hint_key("ab" * 32, WINAPP)
        # The image at the hint: RAM is never read; elsewhere: it is, and
        # the new place is kept for the next restore.
        for there, in_ram, found in [(bytes(headers), [], hint),
                                     (bytes(len(headers)), [elsewhere], elsewhere)]:
            with self.subTest(found=hex(found)):
                stub = FakeStub(self.START_IMAGE, self.preferred(), [found])
                stub.extra = {read: lambda: there.hex()}
                looks = list(in_ram)
                vm = unittest.mock.Mock(machine=Machine())
                with unittest.mock.patch.object(probe, "in_ram", lambda *args: looks.pop()):
                    catch = probe.LoadCatch(
                        calls.ServiceCatch(stub, self.START_IMAGE, None, 8, 32), vm, WINAPP, hint)
                    self.assertTrue(catch.done.wait(5))
                self.assertEqual((catch.address, catch.error, looks), (found, None, []))
                probe.remember(memo, key, catch, hint)
                self.assertEqual(probe.load_hint(memo, key), None if found == hint else found)

    def test_a_failed_look_ends_the_catch_with_its_reason(self):
        def failing(*args):
            raise OSError(28, "No space left on device")
        catch, stub = self.catch([0x5E6F1000], failing)
        self.assertIsNone(catch.address)
        self.assertIsInstance(catch.error, OSError)
        self.assertTrue(stub.closed)
        self.assertNotIn("D", stub.log)


if __name__ == "__main__":
    support.main()
