#!/usr/bin/python3
"""The machine's QEMU command line: media, flash banks, the user's devices. Offline: no QEMU."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

import support
from fwrun import arches, errors, fwsets, machine, snapshot_key


class QemuNetwork(unittest.TestCase):
    """No medium reaches the host's network: QEMU adds no default NIC
    (-nodefaults), and the PXE medium's user network is restricted, its
    DHCP and TFTP answered inside QEMU."""

    def test_only_pxe_has_a_network_and_it_is_restricted(self):
        for media in machine.MEDIA:
            with self.subTest(media):
                cmd = machine.qemu_command(machine.Machine(media=media), "/work/tftp")
                self.assertIn("-nodefaults", cmd)
                self.assertNotIn("-nic", cmd)
                self.assertFalse([a for a in cmd if a.startswith("-net") and a != "-netdev"])
                netdevs = [cmd[i + 1] for i, a in enumerate(cmd) if a == "-netdev"]
                if media != "pxe":
                    self.assertEqual(netdevs, [])
                    continue
                self.assertEqual(len(netdevs), 1)
                fields = netdevs[0].split(",")
                self.assertEqual(fields[0], "user")
                self.assertIn("restrict=on", fields)
                self.assertFalse([f for f in fields if f.startswith(("hostfwd", "guestfwd",
                                                                     "smb"))])


    def test_only_the_runs_own_writable_disk_skips_flushes(self):
        # The disk is the run's copy, removed when it ends; a CD is read only.
        for media in machine.MEDIA:
            with self.subTest(media):
                cmd = machine.qemu_command(machine.Machine(media=media), "/d/disk.img")
                drives = [cmd[i + 1].split(",") for i, a in enumerate(cmd) if a == "-drive"]
                for fields in drives:
                    self.assertEqual("cache.no-flush=on" in fields, "readonly=on" not in fields,
                                     fields)
                self.assertEqual(len(drives), 0 if media == "pxe" else 1)


class Flash(unittest.TestCase):
    """A firmware in flash: QEMU gets the run's own copies, each a bank long;
    the user's files are never changed; a -bios image needs none."""

    def test_a_copy_is_the_files_bytes_and_its_zero_tail_a_hole(self):
        work = tempfile.mkdtemp(prefix="fwreport-flash-")
        self.addCleanup(shutil.rmtree, work)
        chunk = machine.CHUNK
        # (what the store holds, the bank): data across chunk boundaries,
        # zeros inside it, none at all, a file longer than the bank.
        for name, pieces, bank in [
                ("store", [(0, b"\xffVARS"), (chunk - 2, b"edge"), (3 * chunk + 5, b"end")],
                 machine.FLASH_BANK),
                ("zeros", [], machine.FLASH_BANK),
                ("longer", [(2 * chunk, b"x")], chunk),
                ("q35", [(7, b"y")], None)]:
            with self.subTest(name):
                source, copy = os.path.join(work, name), os.path.join(work, name + ".copy")
                with open(source, "wb") as f:
                    for at, data in pieces:
                        f.seek(at)
                        f.write(data)
                    f.truncate(4 * chunk + 17)
                machine._padded_copy(source, copy, bank)
                with open(source, "rb") as a, open(copy, "rb") as b:
                    original, copied = a.read(), b.read()
                size = max(len(original), bank or 0)
                self.assertEqual(len(copied), size)
                self.assertEqual(copied, original + bytes(size - len(original)))
                self.assertLess(os.stat(copy).st_blocks * 512, 4 * chunk)  # not written out

    def test_flash_banks(self):
        work = tempfile.mkdtemp(prefix="fwreport-flash-")
        self.addCleanup(shutil.rmtree, work)
        run_dir = os.path.join(work, "run")
        os.mkdir(run_dir)
        short, full = os.path.join(work, "short,code.fd"), os.path.join(work, "full.fd")
        vars_file = os.path.join(work, "vars.fd")
        for path, data, size in ((short, b"CODE", 3 << 20), (full, b"FULL", machine.FLASH_BANK),
                                 (vars_file, b"VARS", 1 << 20)):
            with open(path, "wb") as f:
                f.write(data)
                f.truncate(size)
        for code, copied in ((short, True), (full, False)):
            with self.subTest(code=code):
                m = machine.Machine(firmware=fwsets.Firmware("mine", code, vars_file))
                flash = machine.flash_files(run_dir, m)
                self.assertEqual(flash.code != code, copied)
                for path, head in ((flash.code, b"CODE" if copied else b"FULL"),
                                   (flash.vars, b"VARS")):
                    self.assertEqual(os.path.getsize(path), machine.FLASH_BANK)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(4), head)
                self.assertEqual((os.path.getsize(short), os.path.getsize(vars_file)),
                                 (3 << 20, 1 << 20))
                cmd = machine.qemu_command(m, "/d/disk.img", flash)
                self.assertNotIn("-bios", cmd)
                drives = [a for a in cmd if a.startswith("if=pflash")]
                self.assertEqual(drives, [
                    f"if=pflash,format=raw,readonly=on,file={machine.opt(flash.code)}",
                    # The run's own copy: no flush to wait for (removed when it ends).
                    f"if=pflash,format=raw,cache.no-flush=on,file={machine.opt(flash.vars)}"])
        # A restore's banks are the snapshot's: bank-sized, with no file
        # behind them (none is made), and recorded as the maker's were.
        mine = machine.Machine(firmware=fwsets.Firmware("mine", short, vars_file))
        made = machine.qemu_command(mine, "/d/disk.img", machine.flash_files(run_dir, mine))
        restored = machine.qemu_command(mine, "/d/disk.img", None, how=machine.Launch(incoming=True))
        drives = [a for a in restored if a.startswith("if=pflash")]
        nothing = f"file.driver=null-co,file.size={machine.FLASH_BANK},file.read-zeroes=off"
        self.assertEqual(drives, [f"if=pflash,format=raw,readonly=on,{nothing}",
                                  f"if=pflash,format=raw,cache.no-flush=on,{nothing}"])
        self.assertEqual([machine.without_flash_backend(a) for a in made if "pflash" in a],
                         [machine.without_flash_backend(a) for a in drives])
        self.assertEqual(machine.without_flash_backend(made[made.index("-drive") + 1]),
                         "if=pflash,format=raw,readonly=on")
        # Only a flash bank's backend goes: a disk's file stays.
        disk = next(a for a in made if a.startswith("if=none"))
        self.assertEqual(machine.without_flash_backend(disk), disk)
        bios = machine.Machine(firmware=fwsets.Firmware("mine", short))
        self.assertIsNone(machine.flash_files(run_dir, bios))
        cmd = machine.qemu_command(bios, "/d/disk.img")
        self.assertEqual(cmd[cmd.index("-bios") + 1], short)  # a plain file name, no option syntax
        secure = machine.Machine(secure_boot=True)
        with self.assertRaises(ValueError):
            machine.qemu_command(secure, "/d/disk.img")  # flash files are the run's to make


class Cpu(unittest.TestCase):
    def test_a_cpu_model_only_where_one_is_named(self):
        x64 = arches.BY_NAME["x86-64"]
        flash = machine.FlashFiles("/f/code.fd", "/f/vars.fd")
        for m, cpu in ((machine.Machine(), "cortex-a57"), (machine.Machine(cpu="max"), "max"),
                       (machine.Machine(cpu=None, arch=x64), None),
                       (machine.Machine(cpu="EPYC", arch=x64), "EPYC")):
            with self.subTest(arch=m.arch.name, cpu=cpu):
                cmd = machine.qemu_command(m, "/d/disk.img", flash)
                self.assertEqual(cmd[cmd.index("-cpu") + 1] if "-cpu" in cmd else None, cpu)


class UsersDevices(unittest.TestCase):
    """QEMU words of the user's: what they add never changes which boot
    option starts, and a disk they can write is never snapshotted."""

    def test_the_runs_medium_comes_first_only_beside_the_users_devices(self):
        from fwrun import snapshot_key
        for words, first in [((), False), (("-smbios", "type=1,manufacturer=A"), False),
                             (("-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0"),
                              True),
                             (("-drive", "if=none,id=x,file=a.img"), True)]:
            for media in ("virtio", "usb", "nvme", "scsi", "cdrom", "pxe"):
                with self.subTest(words=words, media=media):
                    mach = machine.Machine(media=media, qemu_args=words)
                    cmd = machine.qemu_command(mach, "/d/disk.img", machine.FlashFiles("c", "v"))
                    marked = [w for w in cmd if "bootindex=0" in w]
                    self.assertEqual(len(marked), 1 if first else 0, cmd)
                    if first:  # on the run's own boot device, not the user's
                        self.assertNotIn(marked[0], words)
        # (words, the drives a snapshot cannot hold)
        for words, writable in [
                (("-drive", "if=none,id=x,format=raw,file=extra.img"), 1),
                (("-drive", "if=none,id=x,format=raw,readonly=on,file=extra.img"), 0),
                (("-drive", "if=none,id=x,media=cdrom,file=a.iso"), 0),
                (("-blockdev", "driver=file,node-name=f,filename=a.img"), 1),
                (("-device", "virtio-rng-pci"), 0),
                (("-smbios", "type=1,manufacturer=drive"), 0)]:
            with self.subTest(words=words):
                self.assertEqual(len(snapshot_key.writable_drives(list(words))), writable)
                if writable:
                    with self.assertRaisesRegex(errors.Unusable, r"readonly=on") as caught:
                        snapshot_key.key(machine.Machine(qemu_args=words), "shell", 1 << 20,
                                         tempfile.gettempdir())
                    self.assertFalse(caught.exception.damaged)


class RestoredPaused(unittest.TestCase):
    """A LoongArch 64 snapshot is saved stopped at a breakpoint, a run state
    QEMU may not restore into: no run state is saved, by either QEMU, and the
    restoring one starts paused (-S), which the check of the QEMU that runs
    leaves out with -incoming's words."""

    def test_only_the_machine_whose_timer_a_load_leaves_unarmed(self):
        for arch in arches.ARCHITECTURES:
            with self.subTest(arch.name):
                m = machine.Machine(arch=arch)
                plain = machine.qemu_command(m, "/d/disk.img")
                incoming = machine.qemu_command(m, "/d/disk.img",
                                                how=machine.Launch(incoming=True))
                global_state = "migration.store-global-state=off"
                rearmed = arch.timer_rearm is not None
                self.assertEqual((global_state in plain, global_state in incoming),
                                 (rearmed, rearmed))
                self.assertNotIn("-S", plain)
                self.assertEqual("-S" in incoming, rearmed)
        self.assertEqual([a.name for a in arches.ARCHITECTURES if a.timer_rearm],
                         ["loongarch64"])

    def test_the_restoring_qemus_own_words_are_left_out(self):
        # Stand-ins with QEMU's words (the process itself, no child, which
        # would hold the test's output open). -S goes with -incoming only:
        # alone it stays.
        wait = ["-c", "import time; time.sleep(30)", "-M", "virt"]
        restoring = subprocess.Popen([sys.executable, *wait, "-incoming", "defer", "-S"])
        saving = subprocess.Popen([sys.executable, *wait, "-S"])
        for proc in (restoring, saving):
            self.addCleanup(proc.wait)
            self.addCleanup(proc.kill)
        argv = [snapshot_key.running_qemu(p.pid, {})["argv"] for p in (restoring, saving)]
        self.assertEqual(argv, [wait, wait + ["-S"]])


if __name__ == "__main__":
    support.main()
