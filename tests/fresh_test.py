#!/usr/bin/python3
"""What a restore makes fresh: the device tree's seeds and the system table
they are found from, and a timer QEMU leaves unarmed. Offline: no QEMU."""

import struct
import time
import unittest
import unittest.mock
import uuid

import support
from fwrun import arches, fresh, guestmem, remote


def fdt(nodes):
    """A flattened device tree: nodes is [(name, [(prop, value)], children)]
    for the root's children. Each value is padded to 4 with 0xEE, as a heap
    may leave it."""
    strings, struct_block = b"", b""

    def string(name):
        nonlocal strings
        if name + b"\0" not in strings:
            strings += name + b"\0"
        return strings.index(name + b"\0")

    def node(name, props, children):
        out = struct.pack(">I", 1) + name + b"\0"
        out += b"\0" * (-len(out) % 4)
        for prop, value in props:
            out += struct.pack(">III", 3, len(value), string(prop)) + value
            out += b"\xee" * (-len(out) % 4)
        for child in children:
            out += node(*child)
        return out + struct.pack(">I", 2)

    struct_block = node(b"", [(b"compatible", b"linux,dummy-virt\0")], nodes) + \
        struct.pack(">I", 9)
    off_struct = 40 + 16  # the header, then an empty reserve map
    off_strings = off_struct + len(struct_block)
    total = off_strings + len(strings) + 64  # free space at the end
    header = struct.pack(">10I", 0xD00DFEED, total, off_struct, off_strings, 40, 17, 16, 0,
                         len(strings), len(struct_block))
    blob = header + bytes(16) + struct_block + strings
    return blob + bytes(total - len(blob))


class Fresh(unittest.TestCase):
    """What a restore writes: the seeds, found from the trees and the system
    table a snapshot holds, and the Timeout records of the boot wait."""

    RNG, KASLR = bytes(range(1, 33)), b"KASLRSED"

    def test_the_seeds_of_chosen_and_only_those(self):
        blob = fdt([(b"chosen", [(b"rng-seed", self.RNG), (b"stdout-path", b"/pl011@9000000\0"),
                                 (b"kaslr-seed", self.KASLR)], []),
                    (b"other", [(b"rng-seed", b"NOT-CHOSEN" * 4)],
                     [(b"chosen", [(b"kaslr-seed", b"NESTED!!")], [])])])
        found = fresh.chosen_seeds(blob)
        self.assertEqual([blob[at:at + n] for at, n in found], [self.RNG, self.KASLR])
        self.assertEqual(fresh.fdt_used_size(blob), len(blob) - 64)
        self.assertEqual(fresh.chosen_seeds(fdt([(b"chosen", [(b"bootargs", b"x\0")], [])])), [])
        for broken in (b"\0" * 64, blob[:8] + struct.pack(">I", 10 ** 6) + blob[12:]):
            with self.assertRaises(ValueError):
                fresh.chosen_seeds(broken)

    def test_the_system_table_and_the_published_tree(self):
        header = guestmem.EFI_SYSTEM_TABLE_SIGNATURE + struct.pack("<II", 0x00020046, 0x78)
        window = bytearray(0x400)
        window[0x44:0x44 + 16] = header          # the template in the core's data: unaligned
        window[0x100:0x110] = guestmem.EFI_SYSTEM_TABLE_SIGNATURE + struct.pack("<II", 0x20046, 0x40)
        self.assertIsNone(guestmem.system_table_at(bytes(window), 0x5F000000))
        window[0x200:0x210] = header
        self.assertEqual(guestmem.system_table_at(bytes(window), 0x5F000000), 0x5F000200)
        acpi = uuid.UUID("8868e871-e4f1-11d3-bc22-0080c73c8881")
        entries = acpi.bytes_le + struct.pack("<Q", 0x5C000000)
        self.assertIsNone(fresh.dtb_in(entries, 1))
        dtb = uuid.UUID("b1b621d5-f19c-41a5-830b-d9152c69aae0")  # EFI_DTB_TABLE_GUID
        entries += dtb.bytes_le + struct.pack("<Q", 0x47EF6000)
        self.assertEqual(fresh.dtb_in(entries, 2), 0x47EF6000)

    def test_the_timeout_records_holding_the_wait(self):
        def record(guid, seconds, name="Timeout"):
            encoded = name.encode("utf-16-le") + b"\0\0"
            return (struct.pack("<HBBI", 0x55AA, 0x3F, 0, 7) + bytes(24)
                    + struct.pack("<II", len(encoded), 2) + guid.bytes_le + encoded
                    + struct.pack("<H", seconds))
        global_guid = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
        other = uuid.UUID("158def5a-f656-419c-b027-7a3192c079d2")
        store = (record(global_guid, 5) + b"\xff" * 3 + record(global_guid, 60)
                 + record(other, 60) + record(global_guid, 60, "Timeouts"))
        at = fresh.timeout_records(store, 0x04000000, 60)
        self.assertEqual(len(at), 1)
        self.assertEqual(store[at[0] - 0x04000000 - 16:at[0] - 0x04000000 + 2],
                         "Timeout".encode("utf-16-le") + b"\0\0" + b"\x3c\x00")
        self.assertEqual(len(fresh.timeout_records(store, 0, 5)), 1)
        self.assertEqual(fresh.timeout_records(store, 0, 0), [])


class Stub:
    """QEMU's gdb stub and monitor for one LoongArch 64 machine, stopped, as
    the timer's re-arming meets them: its pc, what lies there, and where it
    stops once it goes on. Every packet and command is logged; one outside
    what the re-arming sends fails the test."""

    ARCH = arches.BY_NAME["loongarch64"]

    def __init__(self, pc, code, stops_at=None, detour=()):
        # code: what lies from 4 bytes before pc, where it stays as pc moves.
        self.pc, self.at, self.code = pc, pc, bytearray(code)
        self.stops_at = pc if stops_at is None else stops_at
        # Where the first steps go instead of the next instruction: an
        # exception's handler, and back.
        self.detour = list(detour)
        self.log, self.running, self.sock = [], False, unittest.mock.Mock()

    def registers(self):
        values = [0] * 12 + [0x1234] + [0] * 20 + [self.pc]  # t0 (r12) and the pc
        return "".join(v.to_bytes(8, "little").hex() for v in values)

    def request(self, packet, reply=True):
        self.log.append(packet)
        if packet == "g":
            return self.registers()
        if packet[:1] in "Zz" or packet.startswith("G"):
            return "OK"
        if packet == f"m{self.at - 4:x},4":
            return self.code[:4].hex()
        if packet == f"m{self.at:x},8":
            return self.code[4:12].hex()
        if packet.startswith(f"M{self.at:x},8:"):
            self.code[4:12] = bytes.fromhex(packet.split(":")[1])
            return "OK"
        if packet == "s":
            self.pc = self.detour.pop(0) if self.detour else self.pc + 4
        if packet in ("s", "c"):
            return "T05thread:01;" if reply else None
        raise AssertionError(f"a packet the re-arming has no business sending: {packet}")

    def wait_stop(self):
        return "T05thread:01;"

    # The packets as the runner's own client sends them.
    memory, break_at, unbreak = remote.Gdb.memory, remote.Gdb.break_at, remote.Gdb.unbreak
    step_until = remote.Gdb.step_until
    resume = remote.Gdb.resume

    def command(self, name, arguments=None):
        self.log.append(name)
        if name == "cont":
            self.pc = self.stops_at
            return {}
        if name == "query-status":
            return {"running": False, "status": "debug"}
        raise AssertionError(f"a command the re-arming has no business sending: {name}")

    def close(self):
        pass


class TimerRearm(unittest.TestCase):
    """A machine whose timer QEMU leaves unarmed on a load (LoongArch 64's):
    saved stopped awake, and restored through two instructions of its own
    that write the timer's configuration back, its code and registers put
    back after them."""

    IDLE, NOP, PC = bytes.fromhex("00804806"), bytes.fromhex("00004003"), 0xF13E030

    def stub(self, *args):
        stub = Stub(*args)
        patch = unittest.mock.patch.object(fresh.remote.Gdb, "connect", lambda *a, **k: stub)
        patch.start()
        self.addCleanup(patch.stop)
        return stub

    def test_saved_at_the_idle_instruction_or_where_it_polls(self):
        for before, at in ((self.IDLE, self.PC - 4), (self.NOP, self.PC)):
            with self.subTest(at=hex(at)):
                stub = self.stub(self.PC, before + bytes(8))
                fresh.stop_awake("gdb.sock", Stub.ARCH, time.monotonic() + 5)
                self.assertEqual(stub.log, ["g", f"m{self.PC - 4:x},4", f"Z1,{at:x},4", "c",
                                            f"z1,{at:x},4"])

    def test_a_wait_that_never_comes_round_makes_no_snapshot(self):
        stub = self.stub(self.PC, self.NOP + bytes(8))

        def never():
            raise TimeoutError("timed out")
        stub.wait_stop = never
        with self.assertRaisesRegex(fresh.FreshError, "could not be stopped awake: timed out"):
            fresh.stop_awake("gdb.sock", Stub.ARCH, time.monotonic() + 60)
        self.assertLessEqual(stub.sock.settimeout.call_args.args[0], fresh.AWAKE_WITHIN)

    def test_the_first_instructions_write_the_timer_back(self):
        code = bytes(range(8))
        stub = self.stub(self.PC, bytes(4) + code)
        written = []
        request = stub.request

        def spy(packet, reply=True):
            if packet.startswith("M"):
                written.append(bytes.fromhex(packet.split(":")[1]))
            return request(packet, reply)
        stub.request = spy
        registers = stub.registers()
        fresh.rearm_timer("gdb.sock", stub, Stub.ARCH, time.monotonic() + 5)
        pc = f"{self.PC:x}"
        self.assertEqual(stub.log, ["g", f"Z1,{pc},4", "cont", "query-status", "g",
                                    f"z1,{pc},4", f"m{pc},8", f"M{pc},8:{written[0].hex()}",
                                    "s", "g", "s", "g", f"M{pc},8:{code.hex()}",
                                    "G" + registers])
        # csrrd $t0, TCFG; csrwr $t0, TCFG, then the code as it was.
        self.assertEqual(written, [bytes.fromhex("0c0401042c040104"), code])
        self.assertEqual(bytes(stub.code[4:]), code)

    def test_a_tlb_refill_on_the_way_is_stepped_through(self):
        # Seen on the real firmware: the restored TLB did not map the code's
        # page, and two steps left the CPU in the refill handler.
        code = bytes(range(8))
        handler = [0x1A000 + 4 * n for n in range(12)]
        stub = self.stub(self.PC, bytes(4) + code, None, handler + [self.PC])
        registers = stub.registers()
        fresh.rearm_timer("gdb.sock", stub, Stub.ARCH, time.monotonic() + 5)
        self.assertEqual(stub.log.count("s"), len(handler) + 1 + 2)
        self.assertEqual(stub.log[-2:], [f"M{self.PC:x},8:{code.hex()}", "G" + registers])
        self.assertEqual(bytes(stub.code[4:]), code)

    def test_code_that_never_reaches_its_end_is_refused(self):
        stub = self.stub(self.PC, bytes(12), None, [0x1A000] * fresh.REARM_STEPS)
        with self.assertRaisesRegex(fresh.FreshError, "did not reach"):
            fresh.rearm_timer("gdb.sock", stub, Stub.ARCH, time.monotonic() + 5)
        self.assertNotIn("G", "".join(p[:1] for p in stub.log), "registers put back anyway")

    def test_a_stop_anywhere_else_is_refused(self):
        stub = self.stub(self.PC, bytes(12), self.PC + 0x40)  # an interrupt taken first, say
        with self.assertRaisesRegex(fresh.FreshError, "not at its first instruction"):
            fresh.rearm_timer("gdb.sock", stub, Stub.ARCH, time.monotonic() + 5)


if __name__ == "__main__":
    support.main()
