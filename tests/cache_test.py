#!/usr/bin/python3
"""The snapshot cache's bookkeeping, offline: which files count as entries,
pruning by both bounds, the removal of what killed runs leave, the key over
everything that can change what the firmware does, and the check that a
new snapshot restores to the cold run's very output. Milliseconds, no QEMU."""

import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import unittest.mock

import support
from support import HERE
from fwrun import cache, disk, fwsets, machine, plan, session, shell, snapshot_key, warm

MIB = 1 << 20
# A snapshot's metadata as warm.create writes it, for a shell start.
META = {"start": "shell", "sha256": "0" * 64, "handle": "BD", "driver": "70",
        "qemu": {"exe": [1, 2, 3, 4], "argv": []}, "fresh": [],
        "exit_service": 0x5F7C2000, "start_image": 0x5F7C1000, "boot_services": 0x5F7E0E18}


def key_of(n):
    return f"{n:064x}"


def holes_here(directory):
    """Whether the file system at directory keeps a file's holes."""
    with tempfile.TemporaryFile(dir=directory) as f:
        f.truncate(16 << 20)
        return os.fstat(f.fileno()).st_blocks * 512 < 1 << 20


class CacheDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fwreport-cachetest-")
        self.addCleanup(shutil.rmtree, self.dir)
        # The fixtures' streams are files of their sizes with nothing
        # written: the policy counts those sizes (StoredBytes shows what a
        # real stream counts).
        patch = unittest.mock.patch.object(cache, "stored_bytes", lambda st: st.st_size)
        patch.start()
        self.addCleanup(patch.stop)

    def put(self, name, size=0, age=0):
        """A file of size bytes in the cache whose last use is age seconds ago."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.truncate(size)
        t = 1_700_000_000 - age
        os.utime(path, (t, t))
        return path

    def entry(self, n, size=MIB, age=0):
        self.put(key_of(n) + ".json")
        self.put(key_of(n) + ".snapshot", size, age)
        return key_of(n)

    def names(self):
        return sorted(os.listdir(self.dir))


class Entries(CacheDir):
    def test_only_complete_regular_entries_count(self):
        good = self.entry(1)
        self.put(key_of(2) + ".snapshot", MIB)                  # no metadata
        self.put(key_of(3) + ".json")                           # no stream
        os.mkdir(os.path.join(self.dir, key_of(4) + ".snapshot"))
        self.put(key_of(4) + ".json")                           # a directory for a stream
        self.put("zzz.snapshot", MIB)                           # not a key
        self.put("zzz.json")
        os.mkdir(os.path.join(self.dir, "zzz.snapshot.d"))
        self.put(key_of(5) + ".tmp-1-abcd.snapshot", 4 * MIB)   # being made
        self.assertEqual([k for _, _, k in cache.complete_entries(self.dir)], [good])
        self.assertTrue(cache.is_complete(cache.entry(self.dir, good)))
        self.assertFalse(cache.is_complete(cache.entry(self.dir, key_of(4))))

    def test_newest_first(self):
        old, new = self.entry(1, age=100), self.entry(2, age=1)
        self.assertEqual([k for _, _, k in cache.complete_entries(self.dir)], [new, old])


class Pruning(CacheDir):
    # (stream sizes in MiB, newest first; bounds; the indexes kept)
    CASES = [
        ("within both bounds", [1, 1, 1], 8, 1024, [0, 1, 2]),
        ("the newest by count", [1] * 10, 8, 1024, list(range(8))),
        ("the newest by bytes", [400, 400, 400], 8, 1024, [0, 1]),
        # An entry that does not fit is removed and not counted: the older
        # ones that fit stay.
        ("a huge one among them", [28, 1000, 28, 28], 8, 1024, [0, 2, 3]),
        ("a huge newest one", [1000, 28, 28], 8, 1024, [0]),
        ("one too big for the bound", [2000, 28], 8, 1024, [1]),
    ]

    def test_keeps_the_newest_within_both_bounds(self):
        for what, sizes, keep, keep_mib, kept in self.CASES:
            with self.subTest(what):
                for name in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, name))
                keys = [self.entry(i, size * MIB, age=i) for i, size in enumerate(sizes)]
                self.assertEqual(cache.prune(self.dir, keep, keep_mib * MIB),
                                 [keys[i] for i in kept])
                expected = sorted(n for i in kept for n in (keys[i] + ".json",
                                                            keys[i] + ".snapshot"))
                self.assertEqual(self.names(), expected)

    def test_by_default_the_40_newest_within_1_5_gib(self):
        keys = [self.entry(i, age=i) for i in range(42)]
        self.assertEqual(cache.prune(self.dir), keys[:40])
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        keys = [self.entry(i, 400 * MIB, age=i) for i in range(5)]
        self.assertEqual(cache.prune(self.dir), keys[:3])

    def test_room_for_one_more_counts_what_is_being_made(self):
        # (complete entries in MiB, entries being made, bounds): room
        for sizes, making, keep, keep_mib, room in [
                ([], 0, 8, 1024, True),
                ([25] * 7, 0, 8, 1024, True),
                ([25] * 7, 1, 8, 1024, False),      # the eighth is on its way
                ([25] * 8, 0, 8, 1024, False),
                ([400, 400], 0, 8, 1024, False),    # a third like them would not fit
                ([400], 1, 8, 1024, False)]:
            with self.subTest(sizes=sizes, making=making):
                for name in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, name))
                for i, size in enumerate(sizes):
                    self.entry(i + 1, size * MIB)
                for i in range(making):
                    self.put(key_of(100 + i) + f".tmp-1-{i:04x}.snapshot", MIB)
                self.assertEqual(cache.has_room(self.dir, keep, keep_mib * MIB), room)

    def test_a_matrix_counts_only_what_it_used(self):
        # Eight entries last used before the matrix began, two since: pruning
        # removes the old ones first, so the matrix has room for more.
        for i in range(8):
            self.entry(i + 1, MIB, age=1000 + i)
        for i in range(2):
            self.entry(20 + i, MIB)
        since = 1_700_000_000 - 100  # put's clock
        self.assertFalse(cache.has_room(self.dir, 8, 1 << 30))
        self.assertTrue(cache.has_room(self.dir, 8, 1 << 30, since=since))
        self.assertFalse(cache.has_room(self.dir, 2, 1 << 30, since=since))

    def test_junk_never_counts_and_is_never_removed(self):
        keys = [self.entry(i, age=i) for i in range(6)]
        junk = [self.put(f"junk{i}.snapshot", 1024) for i in range(10)]
        junk.append(self.put("notes.txt"))
        os.mkdir(os.path.join(self.dir, "zzz.snapshot"))
        self.assertEqual(cache.prune(self.dir, 8, 1 << 30), keys)
        for path in junk + [os.path.join(self.dir, "zzz.snapshot")]:
            self.assertTrue(os.path.exists(path), path)

    def test_what_killed_runs_leave_goes_once_no_run_holds_it(self):
        # The maker of an entry holds its key's lock: its partial files live
        # as long as that, whatever process id their names hold (1 is PID 1
        # in a container, 999999 no process here).
        held = cache.lock(self.dir, key_of(1))
        self.addCleanup(held.close)
        kept = [self.put(f"{key_of(1)}.tmp-999999-ab12.snapshot", MIB),
                self.put(f"{key_of(1)}.tmp-1-ab13.json"),
                self.put(f"hashes.json.tmp-{os.getpid()}-77")]
        os.utime(kept[-1])  # being written now
        gone = [self.put(f"{key_of(2)}.tmp-{os.getpid()}-cd34.snapshot", 4 * MIB),
                self.put(f"{key_of(2)}.tmp-1-cd34.json"),
                self.put(key_of(3) + ".lock")]
        stale = time.time() - cache.MEMO_PARTIAL_AGE - 1
        for memo in (cache.MEMO, cache.EXITS):
            old = self.put(f"{memo}.tmp-1-78")
            os.utime(old, (stale, stale))
            gone.append(old)
        cache.prune(self.dir)
        for path in kept + [os.path.join(self.dir, key_of(1) + ".lock")]:
            self.assertTrue(os.path.exists(path), path)
        for path in gone:
            self.assertFalse(os.path.exists(path), path)

    def test_a_held_lock_keeps_others_out(self):
        first = cache.lock(self.dir, key_of(1))
        self.addCleanup(first.close)
        self.assertIsNone(cache.lock(self.dir, key_of(1)))
        other = cache.lock(self.dir, key_of(2))
        self.assertIsNotNone(other)
        other.close()


class StoredBytes(unittest.TestCase):
    def test_a_stream_of_mapped_ram_counts_what_its_file_system_holds(self):
        cache_dir = tempfile.mkdtemp(prefix="fwreport-cachetest-")
        self.addCleanup(shutil.rmtree, cache_dir)
        if not holes_here(cache_dir):
            self.skipTest(f"the file system of {cache_dir} keeps no holes")
        key = key_of(1)
        open(os.path.join(cache_dir, key + ".json"), "w").close()
        with open(os.path.join(cache_dir, key + ".snapshot"), "wb") as f:
            f.truncate(1 << 30)  # 1 GiB of RAM, 64 KiB of it written
            os.pwrite(f.fileno(), b"\xaa" * (64 << 10), 512 << 20)
        (_, held, _), = cache.complete_entries(cache_dir)
        self.assertGreaterEqual(held, 64 << 10)
        self.assertLess(held, 1 << 20)
        self.assertEqual(cache.prune(cache_dir, 8, 1 << 20), [key])


class StreamHash(unittest.TestCase):
    """The hash of a stream that is mostly holes: every change to what the
    file holds changes it, where its holes are does not, and they are not
    read."""

    SIZE = 8 << 20
    # Two runs of data in one chunk of the hash's, the second past a hole.
    DATA = ((0, b"A" * 4096), (4 << 20, bytes(range(256)) * 32), ((4 << 20) + 16384, b"C" * 4096))

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fwreport-streamtest-")
        self.addCleanup(shutil.rmtree, self.dir)
        if not holes_here(self.dir):
            self.skipTest(f"the file system of {self.dir} keeps no holes")

    def stream(self, data=DATA, size=SIZE, then=None):
        path = os.path.join(self.dir, f"s{len(os.listdir(self.dir))}")
        with open(path, "wb") as f:
            f.truncate(size)
            for offset, block in data:
                os.pwrite(f.fileno(), block, offset)
            if then:
                then(f)
        return snapshot_key.hash_stream_file(path)

    def test_what_the_file_holds_makes_the_hash_and_its_holes_do_not(self):
        base = self.stream()
        filled = ((0, bytes(self.SIZE)),) + self.DATA
        for what, kw in [
                ("the same file written again", {}),
                ("zeros written into a hole",
                 dict(then=lambda f: os.pwrite(f.fileno(), bytes(4096), 2 << 20))),
                ("zeros written between the runs in one chunk",
                 dict(then=lambda f: os.pwrite(f.fileno(), bytes(8192), (4 << 20) + 8192))),
                ("every hole written out, as a plain copy does", dict(data=filled))]:
            with self.subTest(what):
                self.assertEqual(self.stream(**kw), base)

    def test_each_change_changes_the_hash(self):
        base = self.stream()
        moved = ((0, self.DATA[0][1]), (5 << 20, self.DATA[1][1]), self.DATA[2])
        for what, kw in [
                ("a byte of the data", dict(then=lambda f: os.pwrite(f.fileno(), b"B", 10))),
                ("a byte written into a hole",
                 dict(then=lambda f: os.pwrite(f.fileno(), b"\1", 2 << 20))),
                ("a byte written just past a run of data",
                 dict(then=lambda f: os.pwrite(f.fileno(), b"\1", (4 << 20) + 8192))),
                ("the data moved", dict(data=moved)),
                ("a longer hole at the end", dict(size=self.SIZE + 4096)),
                ("the end cut off", dict(then=lambda f: f.truncate((4 << 20) + 4096)))]:
            with self.subTest(what):
                self.assertNotEqual(self.stream(**kw), base)

    def test_a_terabyte_of_holes_is_not_read_and_the_offset_stays(self):
        path = os.path.join(self.dir, "ram")
        with open(path, "wb") as f:
            f.truncate(1 << 40)
            os.pwrite(f.fileno(), b"x" * 4096, 1 << 39)
        fd = os.open(path, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        os.lseek(fd, 123, os.SEEK_SET)
        self.assertEqual(snapshot_key.hash_stream(fd), snapshot_key.hash_stream_file(path))
        self.assertEqual(os.lseek(fd, 0, os.SEEK_CUR), 123)


class Memo(CacheDir):
    def test_damaged_or_missing_memo_is_empty_and_rewritten(self):
        self.assertEqual(cache.read_memo(self.dir), {})
        with open(os.path.join(self.dir, cache.MEMO), "w") as f:
            f.write("{not json")
        self.assertEqual(cache.read_memo(self.dir), {})
        cache.write_memo(self.dir, {str(i): "h" for i in range(100)})
        memo = cache.read_memo(self.dir)
        self.assertEqual(list(memo), [str(i) for i in range(100 - cache.MEMO_ENTRIES, 100)])
        self.assertEqual(self.names(), [cache.MEMO])


class KeyFixture(unittest.TestCase):
    """A firmware set of copies and a QEMU of our own, for the key."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="fwreport-key-")
        self.addCleanup(shutil.rmtree, self.work)
        self.cache = os.path.join(self.work, "cache")
        debian = fwsets.named_firmware(fwsets.default_firmware_name())  # the host's
        self.firmware = self.copy(debian.code, "QEMU_EFI.fd")
        self.code = self.copy(debian.secure_code, "CODE.fd")
        self.vars = self.copy(debian.secure_vars, "VARS.fd")
        self.plain_vars = self.copy(debian.secure_vars, "PLAIN_VARS.fd")
        # A firmware booting from flash without Secure Boot, as a user's own
        # build or Debian 13's strict-NX one does.
        self.flash_set = fwsets.Firmware("flash", self.copy(debian.secure_code, "FLASH.fd"),
                                          self.plain_vars)
        self.set = fwsets.Firmware("test", self.firmware, secure_code=self.code,
                                    secure_vars=self.vars)
        # A QEMU of our own on PATH: the key hashes the binary it finds.
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        self.qemu = os.path.join(bin_dir, machine.QEMU)
        with open(self.qemu, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(self.qemu, 0o755)
        self.path = os.environ["PATH"]
        os.environ["PATH"] = f"{bin_dir}:{self.path}"
        self.addCleanup(os.environ.__setitem__, "PATH", self.path)
        self.saved = snapshot_key.RECIPE
        self.addCleanup(self.restore)

    def restore(self):
        snapshot_key.RECIPE = self.saved

    def copy(self, source, name):
        path = os.path.join(self.work, name)
        shutil.copyfile(source, path)
        return path

    def key(self, start="shell", size=32 << 20, **fields):
        fields.setdefault("firmware", self.set)
        return warm.key(machine.Machine(**fields), start, size, self.cache)

    @staticmethod
    def flip(path, offset=1000):
        """One byte changed, size and modification time kept."""
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(offset)
            byte = f.read(1)
            f.seek(offset)
            f.write(bytes([byte[0] ^ 1]))
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


class Key(KeyFixture):
    """The key changes when anything changes that can change what the
    firmware does: the QEMU binary, each firmware and variable file, each
    argument, the medium's size, the start path, the recipe."""

    def test_every_input_changes_the_key(self):
        base, secure = self.key(), self.key(start="boot-manager", secure_boot=True)
        self.assertEqual(self.key(), base)
        changes = {
            "start path": lambda: self.key(start="boot-manager"),
            "medium size": lambda: self.key(size=16 << 20),
            "memory": lambda: self.key(memory="1G"),
            "cpu": lambda: self.key(cpu="max"),
            "acpi": lambda: self.key(acpi=False),
            "medium": lambda: self.key(media="usb"),
            "secure boot": lambda: self.key(secure_boot=True),
            "firmware in flash": lambda: self.key(firmware=self.flash_set),
            "firmware file's path": lambda: self.key(firmware=fwsets.Firmware(
                "test", self.copy(self.firmware, "OTHER.fd"))),
        }
        for what, changed in changes.items():
            with self.subTest(what):
                self.assertNotEqual(changed(), base)
        for what, path, which in (("firmware byte", self.firmware, "plain"),
                                  ("QEMU binary byte", self.qemu, "both"),
                                  ("Secure Boot code byte", self.code, "secure"),
                                  ("variable store byte", self.vars, "secure"),
                                  ("flash variable template byte", self.plain_vars, "flash")):
            with self.subTest(what):
                keys = lambda: (self.key(), self.key(start="boot-manager", secure_boot=True),
                                self.key(firmware=self.flash_set))
                before = keys()
                self.flip(path, 5 if path == self.qemu else 1000)
                after = keys()
                for i, affected in enumerate((("plain", "both"), ("secure", "both"),
                                              ("flash", "both"))):
                    (self.assertNotEqual if which in affected else self.assertEqual)(
                        after[i], before[i])
        self.assertNotEqual(self.key(), base)
        self.assertNotEqual(self.key(start="boot-manager", secure_boot=True), secure)
        with self.subTest("recipe"):
            now = self.key()
            snapshot_key.RECIPE += 1
            self.assertNotEqual(self.key(), now)
        with self.subTest("the bootstrap script"):
            now, manager = self.key(), self.key(start="boot-manager")
            with unittest.mock.patch.object(shell, "BOOTSTRAP", shell.BOOTSTRAP + "\r\n"):
                self.assertNotEqual(self.key(), now)
                self.assertEqual(self.key(start="boot-manager"), manager)

    def test_an_argument_of_qemus_command_changes_the_key(self):
        base = self.key()
        saved = machine.MEDIA["virtio"]
        machine.MEDIA["virtio"] = saved[:-1] + [saved[-1] + ",num-queues=2"]
        try:
            self.assertNotEqual(self.key(), base)
        finally:
            machine.MEDIA["virtio"] = saved


    def test_the_users_qemu_words_and_the_files_they_name(self):
        base = self.key()
        disk_image = self.copy(self.firmware, "second disk.img")
        words = ("-drive", f"if=none,id=d2,format=raw,readonly=on,file={disk_image}", "-device",
                 "virtio-blk-pci,drive=d2")
        with_disk = self.key(qemu_args=words)
        self.assertNotEqual(with_disk, base)
        self.assertEqual(self.key(qemu_args=words), with_disk)
        self.assertNotEqual(self.key(qemu_args=("-smbios", "type=1,manufacturer=A")), base)
        self.flip(disk_image)  # what the firmware may have read of it changed
        self.assertNotEqual(self.key(qemu_args=words), with_disk)
        # A file named as a word of its own counts too; ",," is a comma.
        self.assertEqual(snapshot_key.named_files(["-bios", disk_image, "x=a,,b"]), [disk_image])
        odd = self.copy(self.firmware, "a,b.img")
        self.assertEqual(snapshot_key.named_files([f"file={odd.replace(',', ',,')},if=none"]),
                         [odd])


class DamagedEntries(KeyFixture):
    """An entry that is not what a snapshot's maker writes is deleted with
    one line and the run boots cold; what stands in an entry's place
    without being a file is removed, so the cache recovers by itself. The
    cold boot and the snapshot's making are fakes: a restore must never
    start."""

    def setUp(self):
        super().setUp()
        self.machine = machine.Machine(firmware=self.set)
        self.name = warm.key(self.machine, "shell", disk.BLANK_SIZE, self.cache)
        self.entry = cache.entry(self.cache, self.name)
        self.cold = session.Result(shell.Outcome(("Hello, world!",), 0, False), b"")
        self.notes = []

    def run_once(self):
        def no_restore(*args, **kwargs):
            raise AssertionError("a damaged entry was restored")

        def no_snapshot(*args, **kwargs):
            raise warm.Unusable("not made in this test")
        with unittest.mock.patch.object(session, "boot", return_value=self.cold), \
                unittest.mock.patch.object(warm, "restore", no_restore), \
                unittest.mock.patch.object(warm, "create", no_snapshot):
            return warm.run(self.cache, plan.Run("/nonexistent.efi", "shell", self.machine,
                                                 timeout=30, note=self.notes.append))

    def good_meta(self):
        return dict(META, qemu={"exe": [1, 2, 3, 4], "argv": ["-M", "virt"]},
                    fresh=[[1073748484, 32, None], [1073748484, 2, "0000"]])

    def test_metadata_of_the_wrong_shape_is_deleted_and_the_run_boots_cold(self):
        good = self.good_meta()
        self.assertIsNone(cache.check_meta(good, "shell"))
        # StartImage not found where it was made: a restore looks for it.
        self.assertIsNone(cache.check_meta(dict(good, start_image=None, boot_services=None),
                                           "shell"))
        # The shell's return site: kept by the snapshot's check, or learnt.
        for site in ([0x5E6F2004, 0x5FE7FA40], None):
            self.assertIsNone(cache.check_meta(dict(good, shell_return=site), "shell"))
        cases = [("a list", "[]"), ("null", "null"), ("a number", "7"), ("not JSON", "{"),
                 ("fresh a string", dict(good, fresh="x")),
                 ("fresh a write too short", dict(good, fresh=[[1, 2]])),
                 ("fresh data of the wrong length", dict(good, fresh=[[1, 2, "00"]])),
                 ("fresh data not hex", dict(good, fresh=[[1, 1, "zz"]])),
                 ("fresh a negative address", dict(good, fresh=[[-1, 1, None]])),
                 ("sha256 a number", dict(good, sha256=5)),
                 ("no handle", {k: v for k, v in good.items() if k != "handle"}),
                 ("a handle that is no handle", dict(good, handle="; reset")),
                 ("no FAT driver", {k: v for k, v in good.items() if k != "driver"}),
                 ("a FAT driver that is no handle", dict(good, driver="70 >v x")),
                 ("qemu a list", dict(good, qemu=[])),
                 ("exe of strings", dict(good, qemu={"exe": ["a"] * 4, "argv": []})),
                 ("another start path", dict(good, start="boot-manager")),
                 ("no Exit address", {k: v for k, v in good.items() if k != "exit_service"}),
                 ("an Exit address that is text", dict(good, exit_service="0x5F7C2000")),
                 ("no StartImage address", {k: v for k, v in good.items()
                                            if k != "start_image"}),
                 ("a StartImage address that is text", dict(good, start_image="0x5F7C1000")),
                 ("a StartImage address of 0", dict(good, start_image=0)),
                 ("no boot services table", {k: v for k, v in good.items()
                                             if k != "boot_services"}),
                 ("a boot services table that is text", dict(good, boot_services="0x1")),
                 ("a return site without its stack", dict(good, shell_return=[0x5E6F2004])),
                 ("a return site of text", dict(good, shell_return=["0x5E6F2004", 1])),
                 ("a return site at 0", dict(good, shell_return=[0, 0x5FE7FA40]))]
        for what, content in cases:
            with self.subTest(what):
                os.makedirs(self.cache, exist_ok=True)
                with open(self.entry.meta, "w") as f:
                    f.write(content if isinstance(content, str) else json.dumps(content))
                with open(self.entry.stream, "wb") as f:
                    f.write(b"stream")
                self.notes.clear()
                self.assertIs(self.run_once(), self.cold)
                self.assertFalse(os.path.exists(self.entry.meta), self.notes)
                self.assertFalse(os.path.exists(self.entry.stream))
                self.assertEqual(len(self.notes), 1, self.notes)
                self.assertRegex(self.notes[0], r"^the snapshot was deleted and the firmware "
                                                r"boots cold: its metadata is damaged \(")

    def test_a_directory_or_fifo_in_an_entrys_place_is_removed(self):
        for name, make in (("json", os.mkdir), ("snapshot", os.mkdir), ("json", os.mkfifo)):
            with self.subTest(name=name, kind=make.__name__):
                os.makedirs(self.cache, exist_ok=True)
                path = os.path.join(self.cache, f"{self.name}.{name}")
                make(path)
                if make is os.mkdir:
                    with open(os.path.join(path, "inside"), "w") as f:
                        f.write("x")
                self.notes.clear()
                self.assertIs(self.run_once(), self.cold)
                self.assertFalse(os.path.lexists(path))
                self.assertIn(f"removed what stood in the snapshot's place: {self.name}.{name} "
                              "(not a regular file)", self.notes)


class SharedRuns(DamagedEntries):
    """A matrix row's first run: its snapshot is made after its cold boot,
    never beside it (one QEMU per row), and not at all when the cache is
    full with others."""

    def first_run(self, shared):
        calls = []

        def cold(*args, **kwargs):
            calls.append("cold begins")
            time.sleep(0.2)
            calls.append("cold ends")
            return self.cold

        def create(*args, **kwargs):
            calls.append("create")
            raise warm.Unusable("not made in this test")
        with unittest.mock.patch.object(session, "boot", cold), \
                unittest.mock.patch.object(warm, "create", create):
            self.assertIs(warm.run(self.cache, plan.Run("/nonexistent.efi", "shell", self.machine,
                                                        timeout=30, note=self.notes.append),
                                   shared=shared), self.cold)
        return calls

    def test_made_after_the_cold_boot_or_beside_it(self):
        self.assertEqual(self.first_run(shared=True), ["cold begins", "cold ends", "create"])
        beside = self.first_run(shared=False)  # made while the cold boot runs
        self.assertLess(beside.index("create"), beside.index("cold ends"), beside)

    def test_none_is_made_when_the_cache_is_full(self):
        os.makedirs(self.cache, exist_ok=True)
        for n in range(cache.KEEP):
            for ext in (".json", ".snapshot"):
                with open(os.path.join(self.cache, key_of(n + 1) + ext), "w") as f:
                    f.write("x")
        self.assertEqual(self.first_run(shared=True), ["cold begins", "cold ends"])
        self.assertIn("no snapshot is made: the snapshot cache is full with this matrix's "
                      "others", self.notes)
        self.assertIn("create", self.first_run(shared=False))  # a single run prunes instead


class SameMachine(unittest.TestCase):
    def test_warm_and_cold_runs_attach_each_medium_alike(self):
        # Everything but the boot wait and -incoming: the snapshot's machine,
        # the warm run's and the cold run's are one machine.
        for media in machine.MEDIA:
            for start in ("shell", "boot-manager"):
                with self.subTest(media=media, start=start):
                    m = machine.Machine(media=media)
                    cold = machine.qemu_command(m, "/d/disk.img", None, "/d/qmp.sock")
                    warm_run = snapshot_key.command(m, start, "/d/disk.img", None, "/d/qmp.sock",
                                             "/d/gdb.sock")
                    # The gdb stub is the runner's way in, not the guest's.
                    drop = {"-incoming", "defer", "-boot", "-chardev", "-gdb", "chardev:gdb0",
                            "socket,id=gdb0,path=/d/gdb.sock,server=on,wait=off"}
                    strip = [a for a in warm_run if a not in drop and not a.startswith("menu=")]
                    self.assertEqual(strip, [a for a in cold if a != "-boot" and
                                             not a.startswith("menu=")])


class Validation(unittest.TestCase):
    def result(self, lines, code=0, refused=False):
        return session.Result(shell.Outcome(tuple(lines), code, refused), b"")

    def test_a_restore_must_give_every_line_and_the_status(self):
        cold = self.result(["Hello, world!", "Load options: x", "File path: \\fwreport.efi"])
        self.assertTrue(warm.same_output(cold, self.result(list(cold.lines))))
        for what, other in (
                ("one line", self.result(["Hello, world!", "Load options: y",
                                          "File path: \\fwreport.efi"])),
                ("a line more", self.result(list(cold.lines) + [""])),
                ("a line less", self.result(list(cold.lines)[:-1])),
                ("the status", self.result(list(cold.lines), 1 << 63 | 1)),
                ("refused", self.result(list(cold.lines), 0, True))):
            with self.subTest(what):
                self.assertFalse(warm.same_output(cold, other))


class SaveFailures(unittest.TestCase):
    def test_a_full_file_system_is_named_as_such(self):
        from fwrun import snapshot
        failed = warm.Unusable("QEMU could not save the machine (failed)")
        usage = type(shutil.disk_usage("/"))
        for free, said in ((0, r"the snapshot cache's file system is full \(0 bytes free in /c"),
                           (1 << 30, r"\AQEMU could not save the machine \(failed\)\Z")):
            with self.subTest(free=free), unittest.mock.patch.object(
                    snapshot.shutil, "disk_usage", lambda path: usage(1 << 31, 1 << 31, free)):
                self.assertRegex(str(snapshot.save_failed(failed, "/c/k.tmp-1-a.snapshot")), said)


class WarmDecisions(unittest.TestCase):
    """What warm.run does with a snapshot, the firmware faked: a new one is
    kept only once its check restore gave the cold run's every line and
    status; a restore marks its snapshot as recently used, so that pruning
    keeps the one in use."""

    KEY = "a" * 64
    META = META

    def setUp(self):
        self.cache = tempfile.mkdtemp(prefix="fwreport-warmtest-")
        self.addCleanup(shutil.rmtree, self.cache)
        self.restored = []  # the streams restore was given
        self.notes = []
        for name, fake in (("key", lambda *a: self.KEY), ("create", self.create),
                           ("restore", self.restore)):
            patcher = unittest.mock.patch.object(warm, name, fake)
            patcher.start()
            self.addCleanup(patcher.stop)
        patcher = unittest.mock.patch.object(warm.session, "boot", lambda *a, **k: self.cold)
        patcher.start()
        self.addCleanup(patcher.stop)

    @staticmethod
    def result(lines, status=0):
        return session.Result(shell.Outcome(tuple(lines), status), b"")

    def create(self, run, size, stream, *rest):
        with open(stream, "wb") as f:
            f.write(b"stream")
        return dict(self.META)

    def restore(self, run, meta, stream, *rest, **kwargs):
        self.restored.append(stream)
        return self.check

    def run_warm(self):
        return warm.run(self.cache, plan.Run("image.efi", "shell", machine.Machine(),
                                             note=self.notes.append))

    def test_a_new_snapshot_is_kept_only_when_its_check_gives_the_cold_output(self):
        self.cold = self.result(["Hello", "File path: x"], 0)
        entry = cache.entry(self.cache, self.KEY)
        for name, check, kept in [
                ("the same", self.result(["Hello", "File path: x"], 0), True),
                ("a line differs, the status the same", self.result(["Hello", "File path: y"], 0),
                 False),
                ("the status differs", self.result(["Hello", "File path: x"], 1), False)]:
            with self.subTest(name):
                entry.remove()
                self.restored.clear()
                self.check = check
                self.assertIs(self.run_warm(), self.cold)
                self.assertEqual(cache.is_complete(entry), kept, self.notes)
                # The check ran on the stream just made, before it was kept.
                self.assertEqual(len(self.restored), 1)
                self.assertRegex(os.path.basename(self.restored[0]), r"\.tmp-\d+-")

    def test_a_warm_run_marks_its_snapshot_as_recently_used(self):
        entry = cache.entry(self.cache, self.KEY)
        with open(entry.stream, "wb") as f:
            f.write(b"stream")
        with open(entry.meta, "w") as f:
            json.dump(self.META, f)
        long_ago = time.time() - 30 * 86400
        os.utime(entry.stream, (long_ago, long_ago))
        self.check = self.result(["warm"])
        self.assertIs(self.run_warm(), self.check)
        self.assertEqual(self.restored, [entry.stream])
        self.assertGreater(os.stat(entry.stream).st_mtime, time.time() - 60)


CACHE_CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from fwrun import plan, warm
calls = []
def restore(*args, **kwargs):
    calls.append("restore")
    if sys.argv[3] == "unusable":
        raise warm.Unusable("it answered wrongly")
    return "warm"
warm.restore = restore
warm.session.boot = lambda *args, **kwargs: calls.append("cold") or "cold"
warm.key = lambda *args: "k"
notes = []
result = warm.run(sys.argv[2], plan.Run("image.efi", "shell", note=notes.append))
print(json.dumps([result, calls, notes]))
"""


class CacheOwners(unittest.TestCase):
    """Who may share a snapshot cache. A run restores only from a cache no
    other user could have written (this user's directory, writable by no
    one else); another's it passes over, cold, saying so once, and leaves
    alone. Its own cache, read-only, still serves it. Real file-system
    owners: as root the run drops to nobody (uid 65534), and the files
    that are "its own" are given to nobody; otherwise another's cache is
    played by one that others may write."""

    NOBODY = 65534

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="fwreport-owners-")
        os.chmod(self.work, 0o755)
        self.cache = os.path.join(self.work, "snapshots")
        os.mkdir(self.cache)
        self.addCleanup(shutil.rmtree, self.work)
        self.addCleanup(os.chmod, self.cache, 0o755)
        # The runner's code where nobody can read it, wherever the checkout is.
        self.tools = os.path.join(self.work, "tools")
        shutil.copytree(os.path.join(HERE, "..", "tools", "fwrun"),
                        os.path.join(self.tools, "fwrun"),
                        ignore=shutil.ignore_patterns("__pycache__"))

    def entry(self):
        for name, text in (("k.snapshot", "stream"), ("k.json", json.dumps(META))):
            with open(os.path.join(self.cache, name), "w") as f:
                f.write(text)

    def runs_own(self, *names):
        """The cache (and its files names) become the run's user's."""
        if os.geteuid() == 0:
            for name in (".",) + names:
                os.chown(os.path.join(self.cache, name), self.NOBODY, self.NOBODY)

    def another_users(self):
        """The cache becomes one the run cannot trust."""
        if os.geteuid() != 0:  # root's files are another user's to nobody already
            os.chmod(self.cache, 0o777)

    def run_child(self, restore="works"):
        drop = (lambda: (os.setgid(self.NOBODY), os.setuid(self.NOBODY))) \
            if os.geteuid() == 0 else None
        r = subprocess.run(["/usr/bin/python3", "-c", CACHE_CHILD, self.tools, self.cache,
                            restore], capture_output=True, text=True, timeout=30,
                           preexec_fn=drop, cwd="/")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        return json.loads(r.stdout)

    def listing(self):
        return {name: os.stat(os.path.join(self.cache, name)).st_mtime_ns
                for name in os.listdir(self.cache)}

    def test_another_users_cache_is_passed_over_and_left_alone(self):
        self.entry()
        self.another_users()
        before = self.listing()
        result, calls, notes = self.run_child()
        self.assertEqual((result, calls), ("cold", ["cold"]))
        self.assertEqual(len(notes), 1, notes)
        self.assertRegex(notes[0], r"cannot trust the snapshot cache: .*snapshots (belongs to "
                                   r"another user|can be written by other users)")
        self.assertEqual(self.listing(), before)

    def test_its_own_read_only_cache_still_starts_warm(self):
        self.entry()
        self.runs_own("k.snapshot", "k.json")
        os.chmod(self.cache, 0o555)
        result, calls, notes = self.run_child()
        self.assertEqual((result, calls, notes), ("warm", ["restore"], []))

    def test_its_own_unwritable_empty_cache_boots_cold_saying_why(self):
        self.runs_own()
        os.chmod(self.cache, 0o555)
        result, calls, notes = self.run_child()
        self.assertEqual((result, calls), ("cold", ["cold"]))
        self.assertEqual(len(notes), 1, notes)
        self.assertRegex(notes[0], r"cannot write the snapshot cache .*snapshots: Permission denied")

    def test_a_failing_snapshot_it_cannot_delete_is_named_and_kept(self):
        self.entry()
        self.runs_own("k.snapshot", "k.json")
        os.chmod(self.cache, 0o555)
        result, calls, notes = self.run_child(restore="unusable")
        self.assertEqual((result, calls), ("cold", ["restore", "cold"]))
        self.assertEqual(len(notes), 1, notes)
        self.assertRegex(notes[0], r"cannot be used \(it answered wrongly\) nor deleted "
                                   r"\(Permission denied")
        self.assertTrue(os.path.exists(os.path.join(self.cache, "k.snapshot")))

    def test_which_caches_a_run_trusts(self):
        from fwrun import cache as cache_files
        parent, cache = self.work, self.cache
        link = os.path.join(parent, "link")
        os.symlink(cache, link)
        # (the parent's mode, the cache's mode, the path, what is wrong)
        for parent_mode, cache_mode, path, problem in [
                (0o755, 0o755, cache, None),
                (0o755, 0o700, os.path.join(parent, "yet-to-be-made"), None),
                (0o755, 0o775, cache, r"can be written by other users \(mode 775\)"),
                (0o757, 0o755, cache, r"fwreport-owners-\w+ can be written by other users"),
                (0o1777, 0o755, cache, None),   # a sticky /tmp-like parent
                (0o755, 0o755, link, r"not a directory \(a link\?\)")]:
            with self.subTest(parent=oct(parent_mode), cache=oct(cache_mode), path=path):
                os.chmod(parent, parent_mode)
                os.chmod(cache, cache_mode)
                got = cache_files.trust_problem(path)
                if problem is None:
                    self.assertIsNone(got)
                else:
                    self.assertRegex(got or "", problem)
        os.chmod(parent, 0o755)

    def test_a_planted_lock_is_never_opened_through(self):
        # In the run's own cache, the configuration's lock is a link to a
        # file the run may write (another user planted it before the cache
        # was locked down), or a file of another user's: neither is opened.
        self.runs_own()
        victim = os.path.join(self.work, "victim")
        with open(victim, "w") as f:
            f.write("keep me")
        self.runs_own("../victim")
        for planted in ("link", "another user's file"):
            with self.subTest(planted):
                lock = os.path.join(self.cache, "k.lock")
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(lock)
                if planted == "link":
                    os.symlink(victim, lock)
                else:
                    open(lock, "w").close()
                    if os.geteuid() != 0:
                        self.skipTest("no second user to own the file (not root)")
                result, calls, notes = self.run_child()
                self.assertEqual((result, calls), ("cold", ["cold"]))
                self.assertRegex(notes[0], r"no snapshot can be made: cannot write the snapshot "
                                           r"cache .*: .*(Too many levels of symbolic links|not "
                                           r"a regular file of this user's|Permission denied)")
                with open(victim) as f:
                    self.assertEqual(f.read(), "keep me")


if __name__ == "__main__":
    support.main()
