#!/usr/bin/python3
"""The runner's pure parts, offline: ./run's option checks, the UEFI Shell
escaping of load options, and the console parsers on recorded transcripts
of real boots (tests/transcripts/). No QEMU; milliseconds."""

import contextlib
import io
import itertools
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from fwrun import bootmgr, checks, cli, console, disk, fresh, fwsets, machine, matrix, outcome  # noqa: E402
from fwrun import session  # noqa: E402
from fwrun import options as option_table  # noqa: E402
from fwrun import gdbline, layout, pe, probe, shell, symfile  # noqa: E402
from fwrun import errors, exits, exitwatch, guestmem, instance, remote, signals, signing, status  # noqa: E402

MARKERS = shell.Markers("fwreport-begin-0123456789abcdef", "fwreport-status-0123456789abcdef")
ERROR = 1 << 63


def transcript(name):
    with open(os.path.join(HERE, "transcripts", name + ".txt"), "rb") as f:
        return console.text(f.read())


class Options(unittest.TestCase):
    ACCEPTED = [
        ([], dict(args=None, start="shell", acpi=True, gdb=False)),
        (["--args", "-b"], dict(args="-b")),
        (["--args", "--raw"], dict(args="--raw", raw=False)),
        (["--args=--gdb"], dict(args="--gdb", gdb=False)),
        (["--args", "foo", "--args", "bar"], dict(args="foo bar")),
        (["--args", ""], dict(args="")),
        (["--args", "café 日本"], dict(args="café 日本")),
        (["--boot-manager", "--no-acpi"], dict(start="boot-manager", acpi=False)),
        (["--secure-boot"], dict(start="boot-manager", secure_boot=True)),
        (["--cpu", "max", "--memory", "8G"], dict(cpu="max", memory="8G")),
        (["--memory", "128M"], dict(memory="128M")),  # the documented lower bound
        (["--gdb", "--gdb-port", "4321"], dict(gdb=True, gdb_port=4321)),
        (["--timeout", "2.5"], dict(timeout=2.5)),
        (["--help"], dict(help=True)),
        (["--cold", "--firmware", "debian12", "--media", "pxe"],
         dict(cold=True, media="pxe", start="boot-manager")),
        (["--media", "cdrom", "--secure-boot"], dict(media="cdrom", secure_boot=True)),
        (["--firmware", "debian13"], dict(firmware="debian13", start="shell")),
        # A Secure Boot build has no UEFI Shell: the boot manager starts it.
        (["--firmware", "debian13-strictnx"], dict(start="boot-manager")),
        (["--firmware", "debian13", "--secure-boot", "--sign-with", "debian12"],
         dict(sign_with="debian12", secure_boot=True)),
        (["--json", "--no-acpi"], dict(json=True, acpi=False)),
        (["--matrix", "--cold", "--timeout", "30"], dict(matrix=True, cold=True)),
    ]
    REFUSED = [
        (["--bogus"], "unknown option: --bogus"),
        (["words"], "unexpected argument"),
        (["--args"], "--args needs a value"),
        (["--args", "x", "--boot-manager"], "needs the UEFI Shell"),
        (["--secure-boot", "--args", "x"], "needs the UEFI Shell"),
        (["--gdb", "--secure-boot"], "exclude each other"),
        (["--gdb-port", "1234"], "--gdb-port needs --gdb"),
        (["--gdb", "--gdb-port", "0"], "not a TCP port"),
        (["--gdb", "--gdb-port", "http"], "not a TCP port"),
        (["--cpu", "cortex-m3"], "unknown model"),
        (["--cpu", "max", "--cpu", "max"], "given twice"),
        (["--memory", "512"], "not a size"),
        (["--memory", "64M"], "outside"),
        (["--memory", "127M"], "outside 128M to 64G"),
        (["--timeout", "soon"], "not a number of seconds"),
        (["--timeout", "-1"], "not a number of seconds"),
        (["--timeout", "0"], "not a number of seconds"),
        (["--timeout", "nan"], "not a number of seconds"),
        (["--timeout", "86401"], "not a number of seconds"),
        (["--timeout", "1_0"], "not a number of seconds"),
        (["--timeout", "\u0665"], "not a number of seconds"),
        (["--timeout", " 5 "], "not a number of seconds"),
        (["--timeout", "1e3"], "not a number of seconds"),
        (["--timeout", "inf"], "not a number of seconds"),
        (["--matrix-file", "/dev/zero"], "not a regular file"),
        (["--matrix-file", "/dev/null"], "not a regular file"),
        (["--gdb", "--gdb-port", "65536"], "not a TCP port"),
        (["--gdb", "--gdb-port", "\u00b2"], "not a TCP port"),
        (["--gdb", "--gdb-port", "\u0663"], "not a TCP port"),
        (["--args", "a > out.txt"], "redirect"),
        (["--args", "a | echo piped"], "pipe"),
        (["--args", 'open "quote'], "unmatched double quote"),
        (["--args", "x" * 8000], "at most 7999"),
        (["--no-acpi=yes"], "unknown option"),
        (["--media", "floppy"], "unknown medium"),
        (["--firmware", "debian12", "--media", "pxe", "--args", "x"], "passes no load options"),
        (["--firmware", "debian13", "--media", "pxe"], "cannot boot from the network"),
        (["--firmware", "debian13-strictnx", "--media", "pxe", "--cold"],
         "cannot boot from the network"),
        (["--media", "cdrom", "--gdb"], "exclude each other"),
        (["--firmware", ""], "a name"),
        (["--firmware", "debian13", "--vars", "/dev/null"], "goes with a firmware file"),
        (["--firmware", "debian13-strictnx", "--args", "x"], "has none"),
        (["--firmware", "debian13-strictnx", "--gdb"], "has none"),
        (["--sign-with", "debian13"], "needs --secure-boot"),
        (["--secure-boot", "--sign-with", "debian11"], "is not one of"),
        (["--secure-boot", "--sign-key", "/etc/hostname"], "go together"),
        (["--secure-boot", "--sign-with", "debian13", "--sign-key", "/etc/hostname",
          "--sign-cert", "/etc/hostname"], "exclude each other"),
        (["--secure-boot", "--sign-key", "/nonexistent", "--sign-cert", "/etc/hostname"],
         "not a readable file"),
        (["--json", "--raw"], "exclude each other"),
        (["--matrix", "--no-acpi"], "each row names its own options"),
        (["--matrix", "--args", "x"], "each row names its own options"),
        (["--matrix-file", "/nonexistent/rows"], "cannot read"),
        (["--matrix", "--boot-manager"], "each row names its own options"),
        (["--shell", "--interactive"], "--shell and --interactive exclude each other"),
        (["--secure-boot", "--sign-passfile", "/etc/hostname"], "--sign-passfile needs --sign-key"),
        (["--secure-boot", "--sign-cert", "/etc/hostname"], "go together"),
    ]

    def test_the_tables_rules_name_its_options_and_the_synopsis_each_once(self):
        names = {o.name for o in option_table.OPTIONS}
        for o in option_table.OPTIONS:
            for rule in o.needs + o.excludes:
                with self.subTest(option=o.name, other=rule.other):
                    self.assertIn(rule.other, names)
                    self.assertNotEqual(rule.other, o.name)
        # Each option once; those that go with --matrix once more, on its line.
        synopsis = option_table.synopsis()
        for o in option_table.OPTIONS:
            with self.subTest(option=o.name):
                twice = o.matrix and o.name not in ("--matrix", "--matrix-file")
                self.assertEqual(len(re.findall(re.escape(o.name) + r"(?![\w-])", synopsis)),
                                 2 if twice else 1)
        self.assertEqual([line for line in synopsis.splitlines() if len(line) > 80], [])

    def test_accepted(self):
        for argv, fields in self.ACCEPTED:
            with self.subTest(argv=argv):
                opts = option_table.parse(argv)
                for name, value in fields.items():
                    self.assertEqual(getattr(opts, name), value, name)

    def test_memory_beyond_what_the_machine_can_give(self):
        work = tempfile.mkdtemp(prefix="fwreport-meminfo-")
        self.addCleanup(shutil.rmtree, work)
        meminfo = os.path.join(work, "meminfo")
        with open(meminfo, "w") as f:
            f.write("MemTotal:       24000000 kB\nMemFree:  1000 kB\nSwapTotal:  1048576 kB\n")
        self.assertEqual(machine.memory_available(meminfo), (24000000 + 1048576) << 10)
        self.assertIsNone(machine.memory_available(os.path.join(work, "none")))
        with unittest.mock.patch.object(machine, "memory_available",
                                        return_value=(24000000 + 1048576) << 10):
            self.assertEqual(option_table.parse(["--memory", "16G"]).memory, "16G")
            with self.assertRaises(option_table.UsageError) as caught:
                option_table.parse(["--memory", "64G"])
            self.assertEqual(str(caught.exception), "--memory: 64G is more than this machine "
                             "can give QEMU (24461M of RAM and swap)")

    def test_the_reference_names_every_option_as_the_table_does(self):
        with open(os.path.join(HERE, "..", "docs", "run.md")) as f:
            text = f.read()
        table = text[text.index("| Option | Effect |"):]
        table = table[:table.index("\n\n")]
        documented = {}
        for line in table.splitlines()[2:]:
            first = line.split(" | ")[0].replace("\\|", "|")
            for name, metavar in re.findall(r"(--[a-z-]+)(?: ([A-Z|]+(?:\[:[A-Z]+\])?))?", first):
                documented[name] = metavar or None
        self.assertEqual(documented, {o.name: o.metavar for o in option_table.OPTIONS})

    def test_the_help_fits_80_columns(self):
        text = option_table.usage()
        self.assertEqual([line for line in text.splitlines() if len(line) > 80], [])
        for o in option_table.OPTIONS:
            self.assertIn(o.name, text)
        # Examples first, then the options, then every exit status.
        self.assertLess(text.index("Examples:"), text.index("Options:"))
        self.assertLess(text.index("Options:"), text.index("Exit status:"))
        for code in exits.MEANINGS:
            self.assertRegex(text, rf"(?m)^  {code} +\w")
        self.assertTrue(option_table.parse(["-V"]).version)

    def test_the_version_says_what_and_where(self):
        from fwrun import about
        text = about.version_text(os.path.join(HERE, ".."))
        self.assertRegex(text, rf"\Afwreport {re.escape(layout.VERSION)}, (commit [0-9a-f]+ of "
                               r"\d{4}-\d\d-\d\d|commit unknown)")
        self.assertRegex(text, r"(?m)^host: ")
        self.assertRegex(text, r"(?m)^QEMU: ")
        for name in fwsets.NAMED_FIRMWARE:
            self.assertRegex(text, rf"(?m)^  {name}: ")
        with tempfile.TemporaryDirectory() as copy:  # a checkout without git's history
            self.assertIn("commit unknown", about.version_text(copy))

    def test_a_line_per_finished_job_goes_where_test_says(self):
        sys.path.insert(0, HERE)
        import jobs
        with tempfile.TemporaryDirectory() as work:
            where = os.path.join(work, "tty")
            with unittest.mock.patch.dict(os.environ, {jobs.PROGRESS_ENV: where}):
                results, errors = jobs.run_all({"a": lambda: 1, "b": lambda: 1 / 0},
                                               report=io.StringIO())
            self.assertEqual((results, list(errors)), ({"a": 1}, ["b"]))
            with open(where) as f:
                lines = f.read().splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], r"^\w+: 1/2 jobs done; [ab] took \d+ s")
        self.assertRegex("\n".join(lines), r"b took \d+ s \(failed\)")
        self.assertRegex(lines[2], r"2 jobs on \d+ cores in \d+ s; the longest: ")

    def test_forgetting_the_snapshots_says_what_it_freed(self):
        from fwrun import about
        with tempfile.TemporaryDirectory() as work:
            cache_dir = os.path.join(work, "snapshots")
            self.assertRegex(about.forget_snapshots(cache_dir), r"is empty already")
            os.mkdir(cache_dir)
            for name, size in (("a" * 64 + ".snapshot", 3 << 20), ("a" * 64 + ".json", 10),
                               ("b" * 64 + ".snapshot", 2 << 20)):
                with open(os.path.join(cache_dir, name), "wb") as f:
                    f.write(b"x" * size)
            said = about.forget_snapshots(cache_dir)
            self.assertRegex(said, r"^forgot 2 snapshots, freed 5 MB in ")
            self.assertFalse(os.path.exists(cache_dir))
            os.mkdir(cache_dir)
            os.chmod(cache_dir, 0o777)  # a cache others may write: not this run's to empty
            self.assertRegex(about.forget_snapshots(cache_dir), r"was left alone")
            self.assertTrue(os.path.isdir(cache_dir))

    def test_refused_before_anything_runs(self):
        for argv, why in self.REFUSED:
            with self.subTest(argv=argv):
                with self.assertRaises(option_table.UsageError) as caught:
                    option_table.parse(argv)
                self.assertIn(why, str(caught.exception))

    def test_firmware_files_that_cannot_be_firmware(self):
        work = tempfile.mkdtemp(prefix="fwreport-files-")
        self.addCleanup(shutil.rmtree, work)

        def made(name, size):
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.truncate(size)
            return path
        good, vars_file = made("code.fd", 2 << 20), made("vars.fd", machine.FLASH_BANK)
        os.mkdir(os.path.join(work, "dir"))
        for argv, why in [
                (["--firmware", os.path.join(work, "missing.fd")], "No such file"),
                (["--firmware", os.path.join(work, "dir")], "is a directory"),
                (["--firmware", made("empty.fd", 0)], "is empty"),
                (["--firmware", made("big.fd", machine.FLASH_BANK + 1)], "more than QEMU virt's"),
                (["--firmware", "/dev/null"], "not a regular file"),
                (["--firmware", good, "--vars", os.path.join(work, "dir")], "--vars: "),
                (["--firmware", good, "--secure-boot"], "needs --vars, a store that enrols "
                 "your key and enforces Secure Boot; and the key that store trusts"),
                (["--firmware", good, "--secure-boot", "--sign-with", "debian12"],
                 "needs --vars, a store that enrols your key and enforces Secure Boot"),
                # Given --vars: only the key is missing, and --sign-with is one way.
                (["--firmware", good, "--vars", vars_file, "--secure-boot"], "needs the key "
                 "that store trusts: --sign-key and --sign-cert, or --sign-with NAME")]:
            with self.subTest(argv=argv):
                with self.assertRaises(option_table.UsageError) as caught:
                    option_table.parse(argv)
                self.assertIn(why, str(caught.exception))
        opts = option_table.parse(["--firmware", good, "--vars", vars_file, "--secure-boot",
                          "--sign-key", vars_file, "--sign-cert", vars_file])
        fw = opts.machine("/top").firmware
        self.assertEqual((fw.code, fw.vars, fw.secure_code, fw.secure_vars, fw.sign_key),
                         (good, vars_file, good, vars_file, vars_file))

    def test_matrix_lists(self):
        work = tempfile.mkdtemp(prefix="fwreport-matrix-")
        self.addCleanup(shutil.rmtree, work)
        for text, why in [("--bogus\n", "row 1 (--bogus): unknown option"),
                          ("# only a comment\n\n", "no rows"),
                          ("--no-acpi --expect EFI_NOPE\n", "unknown status"),
                          ("--expect EFI_SUCCESS --no-acpi\n", "ends a row"),
                          ("\n--no-acpi\n--json\n", "row 3: --json is not a row's to give"),
                          ('--args "open\n', "line 1: No closing quotation")]:
            with self.subTest(text=text):
                path = os.path.join(work, "rows")
                with open(path, "w") as f:
                    f.write(text)
                with self.assertRaises(option_table.UsageError) as caught:
                    option_table.parse(["--matrix-file", path])
                self.assertIn(why, str(caught.exception))
        # A FIFO is refused, not waited on; a list is bounded in size.
        fifo, big = os.path.join(work, "fifo"), os.path.join(work, "big")
        os.mkfifo(fifo)
        with open(big, "w") as f:
            f.write("--no-acpi\n" * (checks.MATRIX_FILE_LIMIT // 10 + 1))
        for path, why in ((fifo, "is not a regular file"), (big, "is larger than 1 MiB")):
            with self.subTest(path=path):
                with self.assertRaises(option_table.UsageError) as caught:
                    option_table.parse(["--matrix-file", path])
                self.assertIn(why, str(caught.exception))
        # Relative paths are the list's own: a firmware file beside it.
        os.mkdir(os.path.join(work, "sub"))
        shutil.copyfile("/etc/hostname", os.path.join(work, "sub", "fw.fd"))
        with open(os.path.join(work, "sub", "rows"), "w") as f:
            f.write("# Debian 13 against my build\n--firmware debian13  # plain\n\n"
                    "--firmware fw.fd --args 'a b'\n"
                    "--firmware debian13 --secure-boot --sign-with debian12 "
                    "--expect EFI_ACCESS_DENIED\n")
        opts = option_table.parse(["--matrix-file", os.path.join(work, "sub", "rows")])
        self.assertEqual([(r.number, r.words, r.expect) for r in opts.rows],
                         [(2, ["--firmware", "debian13"], 0),
                          (4, ["--firmware", "fw.fd", "--args", "a b"], 0),
                          (5, ["--firmware", "debian13", "--secure-boot", "--sign-with",
                               "debian12"], ERROR | 15)])
        self.assertEqual(opts.rows_dir, os.path.join(work, "sub"))
        self.assertEqual(opts.rows[1].options.args, "a b")
        # The default list is valid as it stands.
        self.assertEqual(len(option_table.parse(["--matrix"]).rows), len(matrix.DEFAULT_ROWS))

    def test_a_gdb_port_in_use_is_refused_up_front(self):
        import socket
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            with self.assertRaises(option_table.UsageError) as caught:
                option_table.parse(["--gdb", "--gdb-port", str(port)])
            self.assertIn(f"cannot listen on 127.0.0.1:{port}: Address already in use",
                          str(caught.exception))

    def test_usage_exits_2_and_names_the_problem(self):
        # main() refuses before it builds anything: no build tool is reached.
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            self.assertEqual(cli.main(["--args", "a | b"], top="/nonexistent"), exits.USAGE)
            self.assertEqual(cli.main(["--help"], top="/nonexistent"), exits.SUCCESS)
        self.assertIn("run: --args:", err.getvalue())
        self.assertIn("usage: ./run", out.getvalue())


def tiny_pe(machine=0xAA64, magic=0x20B, subsystem=10):
    """The first bytes of a PE file with these header fields (and nothing
    of an image after them)."""
    data = bytearray(0x200)
    data[:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x40)
    data[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", data, 0x44, machine, 0, 0, 0, 0, 0xF0, 0x206)
    struct.pack_into("<HH", data, 0x58, magic, 0)
    struct.pack_into("<H", data, 0x58 + 68, subsystem)
    return bytes(data)


class UserImageOptions(unittest.TestCase):
    """--image, --file, --esp, --qemu-arg, --symbols, --shell: refused with
    the reason before anything is built or booted."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="fwreport-options-")
        self.addCleanup(shutil.rmtree, self.work)
        self.image = self.file("app.efi", tiny_pe())
        self.note = self.file("note.txt", b"text\n")

    def file(self, name, data):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def refused(self, argv, reason):
        with self.subTest(argv=shlex.join(argv)):
            with self.assertRaises(option_table.UsageError) as caught:
                option_table.parse(argv)
            self.assertRegex(str(caught.exception), reason)

    def test_the_header_decides(self):
        for name, data, reason in [
                ("empty", b"", r"not a PE/COFF file \(it does not start with \"MZ\"\)"),
                ("dos", b"MZ" + bytes(0x100), r"without the \"PE\" signature"),
                ("x86_64", tiny_pe(machine=0x8664), r"x86-64 \(Machine 0x8664\), not AArch64"),
                ("riscv", tiny_pe(machine=0x5064), r"64-bit RISC-V"),
                ("unknown", tiny_pe(machine=0x1234), r"the machine 0x1234"),
                ("pe32", tiny_pe(magic=0x10B), r"a PE32 image"),
                ("rom", tiny_pe(magic=0x107), r"neither PE32 nor PE32\+"),
                ("bs_driver", tiny_pe(subsystem=11), r"boot-service driver.*not supported"),
                ("rt_driver", tiny_pe(subsystem=12), r"runtime driver.*not supported"),
                ("windows", tiny_pe(subsystem=3), r"a Windows console program")]:
            self.refused(["--image", self.file(name + ".efi", data)], reason)
        self.refused(["--image", self.work], "is a directory")
        self.refused(["--image", os.path.join(self.work, "gone.efi")], "No such file")
        self.assertEqual(option_table.parse(["--image", self.image]).image, self.image)

    def test_what_fat_cannot_hold_and_what_collides(self):
        os.mkdir(os.path.join(self.work, "esp"))
        self.file("esp/EFI/BOOT/BOOTAA64.EFI", b"x")
        self.file("bad/a?b.txt", b"x")
        base = ["--image", self.image]
        for argv, reason in [
                # SRC may hold a colon: the last one splits.
                (["--file", self.note + ":a:b"], r"cannot use .*note\.txt:a: No such file"),
                (["--file", self.note + ":dir/trailing."], r"ends in a dot"),
                (["--file", self.note + ":dir/x\\y"], r"FAT names never do"),
                (["--file", self.note + ":" + "n" * 256], r"longer than FAT's 255"),
                (["--file", self.note + ":../x"], r"'..' is not a name"),
                (["--file", self.work], r"is a directory"),
                (["--file", self.note + ":APP.EFI"], r"already the runner's own app.efi"),
                (["--file", self.note + ":Startup.nsh"], r"the runner's own startup.nsh"),
                (["--file", self.note, "--file", self.note + ":NOTE.TXT"], r"NOTE.TXT .*already"),
                (["--file", self.note + ":a", "--file", self.note + ":a/b"],
                 r"cannot be a file and the directory"),
                (["--boot-manager", "--esp", os.path.join(self.work, "esp")],
                 r"EFI/BOOT/BOOTAA64.EFI on the disk is already the runner's own"),
                (["--esp", os.path.join(self.work, "bad")], r"'a\?b.txt' holds '\?'"),
                (["--esp", self.note], r"not a directory"),
                (["--media", "cdrom", "--file", self.note], r"needs a FAT disk"),
                (["--firmware", "debian12", "--media", "pxe", "--file", self.note],
                 r"needs a FAT disk"),
                (["--symbols", self.note], r"neither an ELF file"),
                (["--symbols", "/bin/true"], r"--symbols needs --gdb")]:
            self.refused(base + argv, reason)
        # The ESP's own BOOTAA64.EFI booted as the image: one copy, no refusal.
        shutil.copyfile(self.image, os.path.join(self.work, "esp", "EFI", "BOOT", "BOOTAA64.EFI"))
        opts = option_table.parse(["--image", os.path.join(self.work, "esp", "EFI", "BOOT",
                                                           "BOOTAA64.EFI"), "--boot-manager",
                                   "--esp", os.path.join(self.work, "esp")])
        self.assertEqual([dest for _, dest in opts.disk_files], ["EFI", "EFI/BOOT"])  # dirs
        self.assertTrue(all(os.path.isdir(source) for source, _ in opts.disk_files))
        opts = option_table.parse(base + ["--file", self.note + ":docs/ł note.txt",
                                          "--file", self.note + ":sub/"])
        self.assertEqual(opts.disk_files, [(self.note, "docs/ł note.txt"),
                                           (self.note, "sub/note.txt")])

    def test_a_disk_too_small_for_the_files(self):
        big = os.path.join(self.work, "big.bin")
        with open(big, "wb") as f:
            f.truncate(disk.CAPACITY)
        self.refused(["--image", self.image, "--file", big], r"more than the FAT disk holds")

    def test_the_blank_disks_capacity_is_what_mtools_says(self):
        path = disk.blank(os.path.join(self.work, "blank.img"))
        said = subprocess.run(["mdir", "-i", path, "::"], capture_output=True, text=True).stdout
        free = int(re.search(r"([\d ]+) bytes free", said).group(1).replace(" ", ""))
        self.assertEqual(free, disk.CAPACITY)

    def test_qemu_words_that_take_the_runners_wiring(self):
        for word in ("-serial stdio", "-qmp tcp::4444", "-monitor stdio", "-incoming defer",
                     "-daemonize", "-S", "--serial=null", "-gdb tcp::1234", "-nographic"):
            self.refused(["--qemu-arg", word], r"is the runner's own")
        self.refused(["--qemu-arg", "'unclosed"], r"No closing quotation")
        opts = option_table.parse(["--qemu-arg", "-smbios 'type=1,manufacturer=A B'",
                                   "--qemu-arg", "-device virtio-rng-pci"])
        self.assertEqual(opts.qemu_args, ["-smbios", "type=1,manufacturer=A B", "-device",
                                          "virtio-rng-pci"])
        self.assertEqual(opts.machine(HERE).qemu_args[-2:], ("-device", "virtio-rng-pci"))

    def test_the_shell_prompt_runs_nothing_itself(self):
        # Each refusal names the option in the way.
        for argv, named in ((["--shell", "--args", "x"], "--args"),
                            (["--shell", "--boot-manager"], "--boot-manager exclude"),
                            (["--shell", "--json"], "--json"),
                            (["--shell", "--secure-boot"], "--secure-boot "),
                            (["--shell", "--media", "cdrom"], "--media cdrom ")):
            self.refused(argv, rf"--shell and {re.escape(named)}")

    def test_the_images_name_on_the_disk(self):
        for path, name in ((self.image, "app.efi"), ("/x/my app.efi", "image.efi"),
                           ("/x/a%b.efi", "image.efi"), (None, shell.IMAGE_NAME)):
            opts = option_table.Options()
            opts.image = path
            self.assertEqual(option_table.image_name(opts), name)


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


class FirmwareSets(unittest.TestCase):
    """Each named set is one Debian release's package on any host: the
    host's own files when its package is that release, else the fetched
    copy in the checkout."""

    STATUS = ("Package: zlib1g\nStatus: install ok installed\nVersion: 1:1.2.13\n\n"
              "Package: qemu-efi-aarch64\nStatus: {status}\nPriority: optional\n"
              "Description: UEFI firmware\n for arm64\nVersion: {version}\n\n")

    def test_the_hosts_release(self):
        work = tempfile.mkdtemp(prefix="fwreport-release-")
        self.addCleanup(shutil.rmtree, work)
        status_file = os.path.join(work, "status")
        # (the package's dpkg status, its version, the host's codename): release
        for dpkg_status, version, codename, release in [
                ("install ok installed", "2022.11-6+deb12u2", "bookworm", "debian12"),
                ("install ok installed", "2025.02-8+deb13u1", "trixie", "debian13"),
                # a package of the other release, installed on purpose
                ("install ok installed", "2025.02-8", "bookworm", "debian13"),
                ("install ok installed", "1:2022.11-6", "trixie", "debian12"),
                # not installed yet: the host's own archive decides
                ("deinstall ok config-files", "2022.11-6", "trixie", "debian13"),
                (None, None, "bookworm", "debian12"),
                # neither release
                ("install ok installed", "2025.11-1", "forky", None),
                (None, None, "forky", None)]:
            with self.subTest(version=version, codename=codename):
                with open(status_file, "w") as f:
                    if dpkg_status:
                        f.write(self.STATUS.format(status=dpkg_status, version=version))
                found = fwsets.installed_version(status_file)
                self.assertEqual(found, version if dpkg_status and
                                 dpkg_status.endswith("installed") else None)
                self.assertEqual(fwsets.release_from(found, codename), release)

    def test_each_set_is_its_release_on_either_host(self):
        top = "/checkout"
        for host in ("debian12", "debian13"):
            with self.subTest(host=host), unittest.mock.patch.object(
                    fwsets, "host_release", return_value=host):
                for name in fwsets.NAMED_FIRMWARE:
                    fw = fwsets.named_firmware(name, top)
                    release = fwsets.SETS[name]
                    root = "/" if release == host else f"/checkout/build/firmware/{release}"
                    for path in (fw.code, fw.secure_code, fw.secure_vars, fw.sign_key):
                        self.assertTrue(path.startswith(os.path.join(root, "usr/share/")),
                                        (name, path))
                    self.assertEqual(fw.pxe, release == "debian12", name)
                self.assertEqual(fwsets.default_firmware_name(), host)
                self.assertEqual(fwsets.to_fetch(fwsets.NAMED_FIRMWARE),
                                 ["debian13" if host == "debian12" else "debian12"])
                self.assertEqual(fwsets.to_fetch([host, "mine.fd"]), [])
                # The default row names no --firmware; the other release's does.
                other = "debian13" if host == "debian12" else "debian12"
                self.assertNotIn("--firmware", option_table.parse([]).words())
                self.assertEqual(option_table.parse(["--firmware", other]).words()[:2],
                                 ["--firmware", other])
        # The two releases' keys differ, so one's Secure Boot refuses the other's.
        with unittest.mock.patch.object(fwsets, "host_release", return_value="debian12"):
            keys = {fwsets.named_firmware(n, top).sign_key for n in ("debian12", "debian13")}
        self.assertEqual(len(keys), 2)

    def test_a_fetched_release_is_named_by_its_record(self):
        work = tempfile.mkdtemp(prefix="fwreport-fetched-")
        self.addCleanup(shutil.rmtree, work)
        for text, version in [
                ("package: qemu-efi-aarch64 2025.02-8+deb13u1 from Debian trixie\n",
                 "2025.02-8+deb13u1"),
                ("package: something-else 1.0 from Debian trixie\n", None),
                ("", None)]:
            with self.subTest(text=text):
                with open(os.path.join(work, "SOURCE"), "w") as f:
                    f.write(text)
                self.assertEqual(fwsets.fetched_version(work), version)
        self.assertIsNone(fwsets.fetched_version(os.path.join(work, "absent")))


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


class Signing(unittest.TestCase):
    def test_an_encrypted_key_without_its_passphrase_names_the_option(self):
        work = tempfile.mkdtemp(prefix="fwreport-signing-")
        self.addCleanup(shutil.rmtree, work)
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        wrong = os.path.join(work, "wrong.pass")
        with open(wrong, "w") as f:
            f.write("not it\n")
        subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=fwreport test",
                        "-passout", "pass:secret"], check=True, capture_output=True)
        image = os.path.join(work, "image.efi")
        shutil.copyfile("/etc/hostname", image)
        for passfile, said in (("", "encrypted? give --sign-passfile FILE, a file whose first "
                                    "line is its passphrase"),
                               (wrong, f"is {wrong} its passphrase?")):
            with self.subTest(passfile=passfile):
                fw = fwsets.Firmware("mine", image, sign_key=key, sign_cert=cert,
                                      sign_passfile=passfile)
                with self.assertRaises(signing.SigningError) as caught:
                    signing.signed_copy(os.path.join(HERE, ".."), image, fw)
                self.assertEqual(str(caught.exception),
                                 f"cannot read the signing key {key}: {said}")
                self.assertNotIn("FWREPORT_SIGNING_PASSFILE", str(caught.exception))


    def test_a_keys_copies_of_other_images_stay_while_runs_may_use_them(self):
        # Runs at once sign different images with one key: a new image's copy
        # must not take the others' from under the runs putting them on disks.
        work = tempfile.mkdtemp(prefix="fwreport-signing-")
        self.addCleanup(shutil.rmtree, work)
        top = os.path.join(work, "top")
        shutil.copytree(os.path.join(HERE, "..", "tools"), os.path.join(top, "tools"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=fwreport test"],
                       check=True, capture_output=True)
        fw = fwsets.Firmware("mine", key, sign_key=key, sign_cert=cert, sign_passfile="")
        built = os.path.join(HERE, "..", "build", "fwreport.efi")
        if not os.path.exists(built):
            self.skipTest("the image is not built")
        with open(built, "rb") as f:
            data = bytearray(f.read())
        images = []
        for n in range(3):  # three images: the COFF header's TimeDateStamp differs
            struct.pack_into("<I", data, struct.unpack_from("<I", data, 0x3C)[0] + 8, n)
            images.append(os.path.join(work, f"image{n}.efi"))
            with open(images[-1], "wb") as f:
                f.write(data)
        first = signing.signed_copy(top, images[0], fw)
        second = signing.signed_copy(top, images[1], fw)
        self.assertTrue(os.path.exists(first) and os.path.exists(second))
        self.assertEqual(signing.signed_copy(top, images[0], fw), first)  # as it is
        old = time.time() - 2 * signing.STALE_SECONDS
        os.utime(first, (old, old))
        third = signing.signed_copy(top, images[2], fw)
        self.assertEqual([os.path.exists(p) for p in (first, second, third)], [False, True, True])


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


class ShellEscaping(unittest.TestCase):
    # (load options, the script line that the shell turns back into them)
    PASSED = [
        ("", "\\fwreport.efi"),
        ("first second", "\\fwreport.efi first second"),
        ("50% off", "\\fwreport.efi 50^% off"),
        ("%lasterror% %path% x%y %%", "\\fwreport.efi ^%lasterror^% ^%path^% x^%y ^%^%"),
        ("a #comment", "\\fwreport.efi a ^#comment"),
        ("a ^# b", "\\fwreport.efi a ^^# b"),
        ("a ^ b ^^ c^", "\\fwreport.efi a ^ b ^^ c^"),
        ("a ^| b", "\\fwreport.efi a ^| b"),
        ('a "q > | b" c', '\\fwreport.efi a "q > | b" c'),
        ('a ^"b', '\\fwreport.efi a ^"b'),
        ("a>b a<b >b b> a>>b", "\\fwreport.efi a>b a<b >b b> a>>b"),
        ("  two  spaces", "\\fwreport.efi   two  spaces"),
        ("-b --raw", "\\fwreport.efi -b --raw"),
        ("café 日本 😀", "\\fwreport.efi café 日本 😀"),
        ("x 1< 2<", "\\fwreport.efi x 1< 2<"),
        ("%\u0663 %\u00b2", "\\fwreport.efi ^%\u0663 ^%\u00b2"),
    ]
    REFUSED = [
        ("a > out.txt", "redirect"),
        ("a >> out.txt", "redirect"),
        ("a >a x", "redirect"),
        ("a >v x", "redirect"),
        ("a 2> x", "redirect"),
        ("a 1>> x", "redirect"),
        ("a < in", "redirect"),
        ("a >", "redirect"),
        ("a | echo piped", "pipe"),
        ("a|b", "pipe"),
        ('a "|" b |', "pipe"),
        ('open "quote', "unmatched"),
        ('a ^" "b', "unmatched"),
        ("a ^%path%", "^%"),
        ("x %1 y", '"%1" cannot pass'),
        ("%0", '"%0" cannot pass'),
        ("trailing ", "end in a space"),
        ("two\nlines", "control characters"),
        ("tab\there", "control characters"),
        ("\ud800", "valid Unicode"),
    ]

    def test_passed_unchanged(self):
        for options, line in self.PASSED:
            with self.subTest(options=options):
                self.assertEqual(shell.escape(options), line)

    def test_refused_saying_why(self):
        for options, why in self.REFUSED:
            with self.subTest(options=options):
                with self.assertRaises(shell.Refusal) as caught:
                    shell.escape(options)
                self.assertIn(why, str(caught.exception))

    def test_line_limit_counts_the_escaped_line_in_utf16_units(self):
        room = shell.LINE_LIMIT - len("\\fwreport.efi ")
        self.assertEqual(len(shell.escape("a" * room)), shell.LINE_LIMIT)
        with self.assertRaises(shell.Refusal):
            shell.escape("a" * (room + 1))
        with self.assertRaises(shell.Refusal):  # each "#" costs two units
            shell.escape("a" * (room - 1) + "#")
        with self.assertRaises(shell.Refusal):  # outside the BMP: two units
            shell.escape("a" * (room - 1) + "😀")

    def test_script_is_utf16_with_a_byte_order_mark(self):
        script = shell.startup_script("\\fwreport.efi café", MARKERS)
        self.assertEqual(script[:2], b"\xff\xfe")
        text = script[2:].decode("utf-16-le")
        self.assertIn("\r\n\\fwreport.efi café\r\n", text)
        self.assertLess(text.index(MARKERS.begin), text.index("café"))
        self.assertLess(text.index("café"), text.index(MARKERS.status + " %lasterror%"))
        self.assertTrue(text.endswith(f"%lasterror%\r\necho {MARKERS.end}\r\nreset -s\r\n"))
        # An inspection's commands run first; without the reset QEMU runs on.
        text = shell.startup_script("\\fwreport.efi", MARKERS, ("dmem", "dmpstore -all"),
                                    reset=False)[2:].decode("utf-16-le")
        self.assertIn("fs0:\r\ndmem\r\ndmpstore -all\r\necho " + MARKERS.begin, text)
        self.assertTrue(text.endswith(f"%lasterror%\r\necho {MARKERS.end}\r\n"))

    def test_markers_differ_between_runs(self):
        self.assertNotEqual(shell.Markers.new(), shell.Markers.new())

    def test_console_rendering_of_units(self):
        # edk2's terminal shows a unit's low byte when it is printable ASCII.
        self.assertEqual(console.rendering("Łódź café 本 😀"), "A?dz caf? , =^@")
        # Units whose low byte is CR, LF, BS or NUL: shown, never obeyed.
        self.assertEqual(console.rendering("ab\u010ddef x\u010ay \u0108"), "ab^Mdef x^Jy ^H")


class ConsoleFilter(unittest.TestCase):
    # The control sequences edk2's terminal writes for its terminal types
    # (PC-ANSI, VT100, VT100+, VT-UTF8, TTY): attributes and colours, cursor
    # moves and positions, clearing, modes, character sets, keypad modes,
    # cursor save and restore. Each must go, and the text around it stay.
    ESCAPES = [
        b"\x1b[0m", b"\x1b[1m", b"\x1b[37m", b"\x1b[40m", b"\x1b[1;37;40m",
        b"\x1b[14;08H", b"\x1b[H", b"\x1b[2J", b"\x1b[K", b"\x1b[0K",
        b"\x1b[1A", b"\x1b[2B", b"\x1b[3C", b"\x1b[4D", b"\x1b[=3h", b"\x1b[=7l",
        b"\x1b[?25l", b"\x1b[?25h", b"\x1b(B", b"\x1b(0", b"\x1b)0", b"\x1b=",
        b"\x1b>", b"\x1b7", b"\x1b8",
    ]

    def test_each_kind_goes_and_the_text_around_it_stays(self):
        for escape in self.ESCAPES:
            with self.subTest(escape=escape):
                self.assertEqual(console.text(b"File path: " + escape + b"\\fwreport.efi\r\n"),
                                 "File path: \\fwreport.efi\r\n")
                self.assertEqual(console.text(escape + b"a" + escape + escape + b"b" + escape),
                                 "ab")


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


class Flash(unittest.TestCase):
    """A firmware in flash: QEMU gets the run's own copies, each a bank long;
    the user's files are never changed; a -bios image needs none."""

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
                    f"if=pflash,format=raw,file={machine.opt(flash.vars)}"])
        bios = machine.Machine(firmware=fwsets.Firmware("mine", short))
        self.assertIsNone(machine.flash_files(run_dir, bios))
        cmd = machine.qemu_command(bios, "/d/disk.img")
        self.assertEqual(cmd[cmd.index("-bios") + 1], short)  # a plain file name, no option syntax
        secure = machine.Machine(secure_boot=True)
        with self.assertRaises(ValueError):
            machine.qemu_command(secure, "/d/disk.img")  # flash files are the run's to make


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
        entries += fresh.EFI_DTB_TABLE_GUID.bytes_le + struct.pack("<Q", 0x47EF6000)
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
                # --gdb and nobody came: the machine never ran.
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


class MatrixTable(unittest.TestCase):
    """The matrix's table: each row's status against its expectation, and
    only the report lines unlike the first row's."""

    LINES = ["Hello, world!", "Running on UEFI 2.7", "Have ACPI 2.0 table", "Load options: <none>",
             "Boot device: PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0x00000000,0x0,0x10000)",
             "File path: \\EFI\\BOOT\\BOOTAA64.EFI"]

    def row(self, number, words, lines, code=0, refused=False, expect=0, start="warm",
            error=None):
        r = matrix.Row(number, words, expect)
        if error is None:
            r.outcome = {"lines": lines, "status": {"code": code, "refused": refused},
                         "boot": start}
        else:
            r.error = error
        r.seconds = 1.25
        return r

    def test_a_row_without_an_outcome_has_every_key(self):
        opts = option_table.parse(["--no-acpi"])
        done = outcome.outcome_json(opts, session.Result(shell.Outcome(("x",), ERROR | 15, True),
                                                         b""), 1, 0.5)
        r = matrix.Row(7, ["--no-acpi"], 0)
        r.options, r.code, r.seconds, r.error = opts, 3, 0.25, "cannot sign the image"
        row = matrix.row_json(r)
        self.assertEqual(set(row) - {"row", "expect", "as_expected"}, set(done))
        self.assertEqual(set(row["configuration"]), set(done["configuration"]))
        self.assertEqual((row["exit"], row["error"], row["status"], row["boot"], row["row"],
                          row["as_expected"]), (3, "cannot sign the image", None, None, 7, False))
        self.assertEqual(row["configuration"]["options"], ["--no-acpi"])
        # The status code also as text: above 2^53 a double cannot hold it.
        self.assertEqual(done["status"]["code_hex"], "0x800000000000000F")

    def test_table(self):
        d13 = list(self.LINES)
        d13[2], d13[4] = "Have device tree", "Boot device: PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0x0)"
        rows = [self.row(1, ["--boot-manager"], self.LINES),
                self.row(2, ["--firmware", "debian13", "--no-acpi"], d13, start="cold"),
                self.row(3, ["--secure-boot", "--sign-with", "debian13"], [], ERROR | 15, True,
                         expect=ERROR | 15),
                self.row(4, ["--args", "a b"], self.LINES[:3]),
                self.row(5, ["--firmware", "x.fd"], [], error="the firmware stalled")]
        text = matrix.table(rows)
        lines = text.splitlines()
        self.assertEqual(len(lines), 1 + 1 + 2 + 1 + 3 + 1 + 1, text)
        self.assertRegex(lines[1], r"^1 +--boot-manager +EFI_SUCCESS +ok +warm +1\.2 *$")
        self.assertRegex(lines[2], r"^2 +--firmware debian13 --no-acpi +EFI_SUCCESS +ok +cold"
                                   r" +1\.2 +Have device tree$")
        self.assertEqual(lines[3].strip(), d13[4])
        self.assertEqual(lines[3].index(d13[4]), lines[2].index("Have device tree"))
        self.assertRegex(lines[4], r"EFI_ACCESS_DENIED \(refused\) +ok .*\(no report\)$")
        self.assertRegex(lines[5], r"^4 +--args 'a b' .* ok .*- Load options: <none>$")
        self.assertRegex(lines[8], r"^5 .* no result +FAILED, expected EFI_SUCCESS +- .*"
                                   r"the firmware stalled$")
        self.assertEqual(lines[-1], "4 of 5 rows ended as expected")

    def test_a_row_is_as_expected_only_with_its_own_status(self):
        for code, expect, ok in ((0, 0, True), (ERROR | 15, 0, False), (0, ERROR | 15, False),
                                 (ERROR | 15, ERROR | 15, True)):
            with self.subTest(code=code, expect=expect):
                self.assertEqual(matrix.ended_as_expected(
                    self.row(1, [], [], code, expect=expect)), ok)
        self.assertFalse(matrix.ended_as_expected(self.row(1, [], [], error="timed out")))


class ShellOutcome(unittest.TestCase):
    def test_success_even_with_the_marker_in_the_load_options(self):
        found = shell.outcome(transcript("shell_success"), MARKERS)
        self.assertEqual(found.status, 0)
        self.assertFalse(found.refused)
        self.assertEqual(found.lines[:2], ("Hello, world!", "Running on UEFI 2.7"))
        self.assertEqual(found.lines[3],
                         "Load options: \\fwreport.efi see fwreport-status-0123456789abcdef 0x0E")
        self.assertEqual(found.lines[-1], "File path: \\fwreport.efi")
        self.assertEqual(len(found.lines), 6)

    def test_error_status_gets_its_error_bit_back(self):
        found = shell.outcome(transcript("shell_load_error"), MARKERS)
        self.assertEqual((found.lines, found.status), ((), ERROR | 1))

    def test_pending_until_the_status_line(self):
        text = transcript("shell_success")
        cut = text.index(MARKERS.status + " 0x0")
        self.assertIsNone(shell.outcome(text[:cut], MARKERS))
        self.assertIsNone(shell.outcome(text[:text.index(MARKERS.begin)], MARKERS))
        self.assertTrue(shell.countdown_seen(text[:cut]))

    def test_a_status_line_counts_only_once_it_ends(self):
        # The console arrives in pieces: a status line read before its last
        # digit came would give another number (0x1 for 0x12345678).
        whole = transcript("shell_success").replace(f"\n{MARKERS.status} 0x0",
                                                    f"\n{MARKERS.status} 0x12345678")
        line = whole.index(f"\n{MARKERS.status} 0x1") + 1
        end = whole.index(f"\n{MARKERS.end}", line) + len(MARKERS.end) + 3  # and its CR LF
        for cut in range(line, end):
            with self.subTest(pending=whole[line:cut]):
                self.assertIsNone(shell.outcome(whole[:cut], MARKERS))
        self.assertEqual(shell.outcome(whole[:end], MARKERS).status, ERROR | 0x12345678)

    def test_an_unfinished_last_line_is_the_images_last(self):
        # The image's last output had no line end: the shell's status line
        # follows it on the same line; the end line makes it count.
        text = transcript("shell_success").replace("File path: \\fwreport.efi\r\n",
                                                    "File path: \\fwreport.efi")
        self.assertIn(f"fwreport.efi{MARKERS.status} 0x0\r\n", text)
        found = shell.outcome(text, MARKERS)
        self.assertEqual((found.status, found.lines[-1], len(found.lines)),
                         (0, "File path: \\fwreport.efi", 6))
        # Without the end line, the same status line is still pending.
        self.assertIsNone(shell.outcome(text[:text.index(f"\n{MARKERS.end}") + 1], MARKERS))
        # An unfinished line that is all the image printed.
        begin = text.index(MARKERS.begin) + len(MARKERS.begin) + 2
        only = text[:begin] + f"done{MARKERS.status} 0x0\r\n{MARKERS.end}\r\n"
        self.assertEqual(shell.outcome(only, MARKERS).lines, ("done",))

    def test_another_runs_markers_are_not_taken(self):
        other = shell.Markers("fwreport-begin-fedcba9876543210", "fwreport-status-fedcba9876543210")
        self.assertIsNone(shell.outcome(transcript("shell_success"), other))

    def test_a_status_line_forged_inside_the_report_loses_to_the_last(self):
        text = transcript("shell_success").replace(
            "Hello, world!", f"Hello, world!\r\n{MARKERS.status} 0x0E")
        found = shell.outcome(text, MARKERS)
        self.assertEqual(found.status, 0)
        self.assertIn(f"{MARKERS.status} 0x0E", found.lines)

    def test_an_image_the_shell_cannot_load_is_refused_as_from_the_boot_manager(self):
        # The image line's script error with a loader's status: the
        # firmware would not load the file (one cut short, say).
        text = transcript("shell_script_error").replace("Invalid Parameter", "Unsupported")
        found = shell.outcome(text, MARKERS)
        self.assertEqual((found.lines, found.status, found.refused), ((), ERROR | 3, True))
        # Said by the image itself, after its start, it is nothing of the kind.
        begin = text.index(MARKERS.begin) + len(MARKERS.begin) + 2
        forged = text[:begin] + "hello\r\nScript Error Status: Unsupported (line number 4)\r\n"
        self.assertIsNone(shell.outcome(forged, MARKERS))

    def test_script_error_is_a_failure_at_once(self):
        with self.assertRaises(shell.Failure) as caught:
            shell.outcome(transcript("shell_script_error"), MARKERS)
        self.assertIn("Invalid Parameter", str(caught.exception))

    def test_markers_count_only_at_a_line_start(self):
        # The load options hold the status marker mid-line; with the real
        # status line gone, nothing may pass for it.
        text = transcript("shell_success")
        real = f"\n{MARKERS.status} 0x0"
        self.assertIn(real, text)
        self.assertIn(f" {MARKERS.status} 0x0E", text)
        self.assertIsNone(shell.outcome(text.replace(real, "\nsomething else"), MARKERS))
        begin = f"\n{MARKERS.begin}"
        self.assertIsNone(shell.outcome(text.replace(begin, f"\nx {MARKERS.begin}"), MARKERS))

    def test_the_image_cannot_fake_a_script_error(self):
        # What the image prints (its load options) is never the shell's
        # verdict: mid-line, or at a line start after the image's greeting
        # (a load option whose UTF-16 unit has LF as its low byte).
        text = transcript("shell_success")
        cut = text.index(f"\n{MARKERS.status} 0x0") + 1
        for forged in ("Load options: \\fwreport.efi Script Error Status: boom\r\n",
                       "Load options: x\nScript Error Status: boom\r\n"):
            with self.subTest(forged):
                pending = text[:cut].replace("Hello, world!\r\n", "Hello, world!\r\n" + forged)
                self.assertIsNone(shell.outcome(pending, MARKERS))
                whole = text.replace("Hello, world!\r\n", "Hello, world!\r\n" + forged)
                self.assertEqual(shell.outcome(whole, MARKERS).status, 0)


class BootManagerOutcome(unittest.TestCase):
    def test_outcomes(self):
        cases = [
            ("boot_manager_success", 0, False, 6),
            ("boot_manager_load_error", ERROR | 1, False, 0),
            ("secure_boot_refused", ERROR | 15, True, 0),
        ]
        for name, code, refused, count in cases:
            with self.subTest(name):
                found = bootmgr.outcome(transcript(name))
                self.assertEqual((found.status, found.refused, len(found.lines)),
                                 (code, refused, count))

    def test_a_code_edk2_has_no_name_for_comes_as_hex(self):
        started = 'BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)\r\n'
        for said, code in (("00000007", ERROR | 7), ("Device Error", ERROR | 7),
                           ("1234ABCD", ERROR | 0x1234ABCD)):
            with self.subTest(said):
                text = started + 'line\r\nBdsDxe: failed to start Boot0001 "UEFI Misc Device" ' \
                    f'from PciRoot(0x0)/Pci(0x1,0x0): {said}\r\n'
                self.assertEqual(bootmgr.outcome(text).status, code)
        with self.assertRaises(shell.Failure):
            bootmgr.outcome(started + 'BdsDxe: failed to start Boot0001 "UEFI Misc Device" '
                            'from PciRoot(0x0): Mystery\r\n')

    def test_the_status_an_image_gave_exit(self):
        # (start, what the console said, the calls of Exit seen): the status
        Found = shell.Outcome
        watch = exitwatch.ExitWatch.__new__(exitwatch.ExitWatch)
        watch.lock = threading.Lock()
        for start, found, calls, wanted in [
                ("shell", Found((), ERROR | 5), [(1, 5)], 5),            # a warning
                ("shell", Found((), ERROR | 5), [(1, ERROR | 5)], ERROR | 5),
                ("shell", Found((), ERROR | 5), [(1, 5), (2, 0)], 5),    # the last that fits
                ("shell", Found((), 0), [(1, 0)], 0),
                ("shell", Found((), ERROR | 5), [], ERROR | 5),          # nothing seen
                ("boot-manager", Found((), 0), [(1, 0), (2, 3)], 3),     # BdsDxe's "success"
                ("boot-manager", Found((), 0), [(2, ERROR | 3)], 0),     # another's error
                ("boot-manager", Found((), ERROR | 7), [(2, (5 << 61) | 7)], (5 << 61) | 7),
                ("boot-manager", Found((), ERROR | 7), [(2, ERROR | 8)], ERROR | 7),
                ("boot-manager", Found((), ERROR | 15, refused=True), [(2, 1)], ERROR | 15)]:
            with self.subTest(start=start, calls=calls):
                watch.calls = calls
                self.assertEqual(exitwatch.full_status(watch, found, start), wanted)
        self.assertEqual(exitwatch.full_status(None, Found((), ERROR | 5), "shell"), ERROR | 5)

    def test_report_lines_and_boot_path(self):
        text = transcript("boot_manager_success")
        found = bootmgr.outcome(text)
        self.assertEqual(found.lines[0], "Hello, world!")
        self.assertEqual(found.lines[-1], "File path: \\EFI\\BOOT\\BOOTAA64.EFI")
        self.assertEqual(bootmgr.boot_path(text), "PciRoot(0x0)/Pci(0x1,0x0)")

    def test_pending_while_the_image_runs(self):
        text = transcript("boot_manager_success")
        self.assertIsNone(bootmgr.outcome(text[:text.index("File path")]))
        self.assertIsNone(bootmgr.outcome(text[:text.index("BdsDxe: starting")]))

    def test_any_medium_but_the_built_in_shell(self):
        # Other media name their boot option otherwise; the firmware's own
        # shell, which comes last, is never taken for the image.
        text = transcript("boot_manager_success").replace(
            '"UEFI Misc Device"', '"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:01.0-1"')
        self.assertEqual(bootmgr.outcome(text).lines[0], "Hello, world!")
        self.assertIsNone(bootmgr.outcome(transcript("boot_manager_success").replace(
            '"UEFI Misc Device"', '"EFI Internal Shell"')))

    def test_unknown_status_text_is_a_failure(self):
        text = transcript("boot_manager_load_error").replace(": Load Error", ": Mystery")
        with self.assertRaises(shell.Failure):
            bootmgr.outcome(text)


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


# UEFI's status codes (the UEFI specification, appendix D), written here
# apart from the runner's own table on purpose: the names ./run prints must
# be the standard's, for every code an image can return.
UEFI_ERRORS = {
    1: "EFI_LOAD_ERROR", 2: "EFI_INVALID_PARAMETER", 3: "EFI_UNSUPPORTED",
    4: "EFI_BAD_BUFFER_SIZE", 5: "EFI_BUFFER_TOO_SMALL", 6: "EFI_NOT_READY",
    7: "EFI_DEVICE_ERROR", 8: "EFI_WRITE_PROTECTED", 9: "EFI_OUT_OF_RESOURCES",
    10: "EFI_VOLUME_CORRUPTED", 11: "EFI_VOLUME_FULL", 12: "EFI_NO_MEDIA",
    13: "EFI_MEDIA_CHANGED", 14: "EFI_NOT_FOUND", 15: "EFI_ACCESS_DENIED",
    16: "EFI_NO_RESPONSE", 17: "EFI_NO_MAPPING", 18: "EFI_TIMEOUT", 19: "EFI_NOT_STARTED",
    20: "EFI_ALREADY_STARTED", 21: "EFI_ABORTED", 22: "EFI_ICMP_ERROR", 23: "EFI_TFTP_ERROR",
    24: "EFI_PROTOCOL_ERROR", 25: "EFI_INCOMPATIBLE_VERSION", 26: "EFI_SECURITY_VIOLATION",
    27: "EFI_CRC_ERROR", 28: "EFI_END_OF_MEDIA", 31: "EFI_END_OF_FILE",
    32: "EFI_INVALID_LANGUAGE", 33: "EFI_COMPROMISED_DATA", 34: "EFI_IP_ADDRESS_CONFLICT",
    35: "EFI_HTTP_ERROR",
}


# And its warnings (Appendix D, Table D-2): no error bit.
UEFI_WARNINGS = {1: "EFI_WARN_UNKNOWN_GLYPH", 2: "EFI_WARN_DELETE_FAILURE",
                 3: "EFI_WARN_WRITE_FAILURE", 4: "EFI_WARN_BUFFER_TOO_SMALL",
                 5: "EFI_WARN_STALE_DATA", 6: "EFI_WARN_FILE_SYSTEM",
                 7: "EFI_WARN_RESET_REQUIRED"}


class Statuses(unittest.TestCase):
    def test_table_has_one_entry_per_code_name_and_text(self):
        for column in range(3):
            values = [row[column] for row in status.STATUSES]
            self.assertEqual(len(values), len(set(values)))

    def test_lookups(self):
        self.assertEqual(status.from_firmware_text("Access Denied"), ERROR | 15)
        self.assertIsNone(status.from_firmware_text("Mystery"))
        self.assertEqual(status.from_shell_lasterror(0), 0)
        self.assertEqual(status.from_shell_lasterror(9), ERROR | 9)
        self.assertEqual(status.label(ERROR | 14), "0x800000000000000E (EFI_NOT_FOUND)")
        self.assertEqual(status.label(ERROR | 99), "0x8000000000000063")

    def test_exit_status_names_are_the_standards(self):
        self.assertEqual(status.label(0), "0x0 (EFI_SUCCESS)")
        for low, name in UEFI_ERRORS.items():
            known = status.label(ERROR | low)
            if "(" in known:  # the runner names what edk2 can report
                self.assertEqual(known, f"0x{ERROR | low:X} ({name})")
        for code, name in UEFI_WARNINGS.items():
            self.assertEqual(status.label(code), f"0x{code:X} ({name})")
        named = {code for code, _, _ in status.STATUSES}
        self.assertLessEqual({code & ~ERROR for code in named if code & ERROR}, set(UEFI_ERRORS))
        self.assertLessEqual({code for code in named if code and not code & ERROR},
                             set(UEFI_WARNINGS))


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
        meta = {"start": "shell", "sha256": "0" * 64, "handle": "BD",
                "qemu": {"exe": [1, 2, 3, 4], "argv": []}, "fresh": [],
                "exit_service": 0x5F7C2000}
        for name, text in (("k.snapshot", "stream"), ("k.json", json.dumps(meta))):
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


class GdbAnnouncement(unittest.TestCase):
    def test_commands_survive_any_checkout_path(self):
        top = "/home/a user/it's \"here\""
        elf = top + "/build/fwreport.elf"
        text = gdbline.gdb_announcement(top, elf, 40123, 0x5C741000)
        command = next(line for line in text.splitlines() if "gdb-multiarch" in line)
        argv = shlex.split(command)
        ex = [argv[i + 1] for i, a in enumerate(argv) if a == "-ex"]
        self.assertIn("target remote 127.0.0.1:40123", ex)
        add = next(e for e in ex if e.startswith("add-symbol-file "))
        # gdb splits add-symbol-file's arguments as a shell would.
        self.assertEqual(shlex.split(add), ["add-symbol-file", elf, "-o", "0x5C741000"])

    @unittest.skipUnless(shutil.which("gdb-multiarch"), "gdb-multiarch is not installed")
    def test_gdb_itself_reads_the_source_directory_whole(self):
        with tempfile.TemporaryDirectory(prefix="fwreport-gdb dir ") as top:
            text = gdbline.gdb_announcement(top, top + "/build/fwreport.elf", 40123, 0x1000)
            argv = shlex.split(next(line for line in text.splitlines() if "gdb-multiarch" in line))
            directories = next(argv[i + 1] for i, a in enumerate(argv)
                               if a == "-ex" and argv[i + 1].startswith("set directories"))
            r = subprocess.run(["gdb-multiarch", "-q", "-batch", "-nx", "-ex", directories,
                                "-ex", "show directories"], capture_output=True, text=True,
                               timeout=60, cwd="/")
            self.assertEqual(r.stdout.strip(), f"Source directories searched: {top}:$cdir:$cwd",
                             r.stderr)


# The Windows-toolchain test image and its ELF copy, as the build made them
# (./test builds them first): linked at lld-link's default base, 0x140000000.
WINAPP = layout.build_path(os.path.join(HERE, ".."), "winapp.efi")
WINAPP_ELF = layout.build_path(os.path.join(HERE, ".."), "winapp.elf")


class SymbolFiles(unittest.TestCase):
    """--symbols: what gdb can read, and the offset that puts it where the
    firmware loaded the image, for a file linked above or below it."""

    def test_an_elf_and_a_pe_with_dwarf_say_the_same(self):
        from_elf, from_pe = symfile.read(WINAPP_ELF), symfile.read(WINAPP)
        self.assertEqual((from_elf.entry, from_elf.entry_name), (0x140001000, "efi_main"))
        self.assertEqual((from_pe.entry, from_pe.entry_name), (from_elf.entry, "efi_main"))
        self.assertEqual(from_pe.sections[".text"], from_elf.sections[".text"])
        self.assertNotIn(".debug_info", from_pe.sections)  # not loaded: no -s for it

    def test_what_gives_gdb_no_symbols_says_how_to_get_some(self):
        with open(WINAPP, "rb") as f:
            data = f.read()
        # The same image with its DWARF gone, as a PDB link leaves it.
        no_dwarf = data.replace(b".debug_info\0", b".debug_infx\0")
        self.assertNotEqual(no_dwarf, data)
        with tempfile.TemporaryDirectory() as d:
            for name, content, said in [
                    ("pdb.efi", no_dwarf, r"PDB, which gdb cannot read.*lld-link /debug:dwarf"),
                    ("text.txt", b"not symbols\n", r"neither an ELF file nor a PE file"),
                    ("short.elf", b"\x7fELF\x02\x01" + b"\0" * 20, r"an ELF file gdb cannot use")]:
                with self.subTest(name):
                    path = os.path.join(d, name)
                    with open(path, "wb") as f:
                        f.write(content)
                    with self.assertRaisesRegex(symfile.NotSymbols, said):
                        symfile.read(path)
                    with self.assertRaisesRegex(option_table.UsageError,
                                                r"--symbols: .* gives gdb no symbols"):
                        option_table.parse(["--image", WINAPP, "--gdb", "--symbols", path])
        option_table.parse(["--image", WINAPP, "--gdb", "--symbols", WINAPP])

    def test_a_file_cut_short_is_refused_before_booting(self):
        import pefile  # a second opinion on where the sections' bytes end
        with open(WINAPP, "rb") as f:
            data = f.read()
        end = max(s.PointerToRawData + s.SizeOfRawData for s in pefile.PE(data=data).sections)
        self.assertLess(end, len(data))  # COFF symbols follow the sections
        with tempfile.TemporaryDirectory() as d:
            for keep, refused in ((len(data), False), (end, False), (end - 1, True),
                                  (5000, True)):
                with self.subTest(keep=keep):
                    path = os.path.join(d, f"cut-{keep}.efi")
                    with open(path, "wb") as f:
                        f.write(data[:keep])
                    if not refused:
                        option_table.parse(["--image", path])
                        continue
                    with self.assertRaisesRegex(option_table.UsageError,
                                                rf"ends before its sections do: it is {keep} "
                                                rf"bytes, and its sections run to byte {end}"):
                        option_table.parse(["--image", path])

    def test_offsets_for_any_base(self):
        header = pe.read(WINAPP)  # entry RVA 0x1000
        # (the file's entry as linked, the load address, the -o gdb gets)
        for linked, address, offset in [
                (0x140001000, 0x5C73A000, "0xFFFFFFFF1C73A000"),  # linked above
                (0x1000, 0x5C73A000, "0x5C73A000"),               # linked at 0
                (0x10001000, 0x5C73A000, "0x4C73A000"),           # linked below
                (0x5C73B000, 0x5C73A000, "0x0")]:                 # linked where it runs
            with self.subTest(linked=hex(linked)):
                symbols = symfile.SymbolFile(linked, {})
                self.assertEqual(symfile.add_symbol_file("F", symbols, header, address, None),
                                 f"add-symbol-file F -o {offset}")

    @unittest.skipUnless(shutil.which("gdb-multiarch"), "gdb-multiarch is not installed")
    def test_gdb_puts_the_entry_function_at_the_entry_point(self):
        # gdb itself reads the wrapping offset: efi_main lands where the
        # firmware loaded the image, from the ELF copy and from the PE.
        address = 0x5C73A000
        for path in (WINAPP_ELF, WINAPP):
            with self.subTest(os.path.basename(path)):
                text = gdbline.gdb_announcement("/top", path, 40123, address, pe.read(WINAPP),
                                            WINAPP)
                argv = shlex.split(next(x for x in text.splitlines() if "gdb-multiarch" in x))
                ex = [argv[i + 1] for i, a in enumerate(argv) if a == "-ex"]
                self.assertEqual(ex[0], "set confirm off")
                self.assertLess(ex.index(f'exec-file "{path}"'),
                                ex.index("target remote 127.0.0.1:40123"))
                self.assertEqual(ex[-2:], ["break efi_main", "continue"])
                add = next(e for e in ex if e.startswith("add-symbol-file"))
                r = subprocess.run(["gdb-multiarch", "-q", "-batch", "-nx", "-ex", ex[0], "-ex",
                                    add, "-ex", "info address efi_main"], capture_output=True,
                                   text=True, timeout=60)
                self.assertRegex(r.stdout, rf"at address 0x{address + 0x1000:x}", r.stderr)


class DiskCapacity(unittest.TestCase):
    """The up-front count of a disk's directory entries and clusters, with
    mtools itself as the oracle: what it says fits, mcopy puts on the
    disk; one entry or one cluster more, and it says why."""

    def fits_on_a_real_disk(self, work, files, dirs=()):
        """Whether disk.for_shell puts files [(destination, size)] there."""
        sources = []
        for i, (dest, size) in enumerate(files):
            path = os.path.join(work, f"src{i}")
            with open(path, "wb") as f:
                f.truncate(size)
            sources.append((path, dest))
        for i, dest in enumerate(dirs):
            path = os.path.join(work, f"dir{i}")
            os.makedirs(path, exist_ok=True)
            sources.append((path, dest))
        image = os.path.join(work, "img")
        with open(image, "wb") as f:
            f.write(b"MZ")
        try:
            made = disk.for_shell(os.path.join(work, "disk.img"), image, "winapp.efi",
                                  b"x" * 100, shell.SCRIPT_NAMES, sources)
            for dest in dirs:  # made, though empty
                subprocess.run(["mdir", "-b", "-i", made, "::/" + dest], check=True,
                               capture_output=True)
            return True
        except subprocess.CalledProcessError:
            return False
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(work, "disk.img"))

    def test_a_signal_ends_an_mtools_call_at_once(self):
        with unittest.mock.patch.dict(signals._stop, signum=signal.SIGINT):
            began = time.monotonic()
            with self.assertRaises(signals.Interrupted):
                disk._mtools("sleep", "10")
            self.assertLess(time.monotonic() - began, 2)

    def test_what_the_count_says_fits_is_what_fits(self):
        own = [("winapp.efi", 2), ("startup.nsh", 100), ("s.nsh", 100)]
        big = disk.CAPACITY - 3 * disk.CLUSTER - disk.CLUSTER  # the runner's files, D's entries
        for name, files, dirs, fits in [
                ("root full", [(f"F{i:03}.TXT", 1) for i in range(509)], (), True),
                ("root one over", [(f"F{i:03}.TXT", 1) for i in range(510)], (), False),
                # 15 characters: two long-name entries and the short one.
                ("long names", [(f"long name {i:03}.txt", 1) for i in range(169)], (), True),
                ("long names over", [(f"long name {i:03}.txt", 1) for i in range(170)], (),
                 False),
                ("clusters full", [("D/BIG.BIN", big)], (), True),
                ("a cluster over", [("D/BIG.BIN", big + 1)], (), False),
                ("empty directories", [], [f"E{i}" for i in range(509)], True)]:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as work:
                    problem = disk.layout_problem(own + files, dirs)
                    self.assertEqual(problem is None, fits, problem)
                    self.assertEqual(self.fits_on_a_real_disk(work, files, dirs), fits)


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


class WhatAPersonSees(unittest.TestCase):
    def test_the_console_is_shown_up_to_the_runners_own_words(self):
        visible = console.visible_until(b"fwreport-status-1")
        # (console bytes, how many may be shown)
        for data, shown in [(b"hello\r\n", 7), (b"done", 4),
                            (b"donefwreport-status-1 0x0\r\n", 4),
                            (b"done fwrep", 5),              # perhaps the marker's start
                            (b"done fwrepX", 11), (b"", 0),
                            (b"a\r\nfwreport-status-1 0x0\r\nfwreport-status-1 end", 3)]:
            with self.subTest(data=data):
                self.assertEqual(visible(data), shown)

    def test_a_silent_named_firmware_ends_the_wait_within_seconds(self):
        class Console:
            def __init__(self, text):
                self.said = text

            def text(self):
                return self.said
        named = machine.Machine()
        users = machine.Machine(firmware=fwsets.Firmware("/x/code.fd", "/x/code.fd"))
        began = time.monotonic() - session.BANNER_WITHIN - 1  # its time is up
        with self.assertRaisesRegex(errors.FirmwareStall, r"printed nothing in \d+ s"):
            session.banner_watch(Console(""), named, began)()
        session.banner_watch(Console("UEFI firmware (version ...)"), named, began)()
        session.banner_watch(Console(""), named, time.monotonic())()  # still in time
        self.assertIsNone(session.banner_watch(Console(""), users, began))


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

    def test_the_image_is_looked_for_once_its_start_path_reaches_it(self):
        markers = shell.Markers.new()
        self.assertFalse(probe.being_started("Shell> ", "shell", markers))
        self.assertTrue(probe.being_started(f"{markers.begin}\r\n", "shell", markers))
        self.assertFalse(probe.being_started("BdsDxe: loading Boot0001", "shell", markers))
        self.assertTrue(probe.being_started('BdsDxe: loading Boot0001 "x"', "boot-manager",
                                            markers))


if __name__ == "__main__":
    unittest.main(verbosity=2)
