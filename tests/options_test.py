#!/usr/bin/python3
"""./run's options and their refusals: the table, the parser, and the checks of
what an option names (images, files, the disk's content, a matrix list). Offline: no QEMU."""

import contextlib
import io
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import unittest.mock

import support
from support import ERROR, HERE
from fwrun import checks, cli, disk, fwsets, machine, matrix
from fwrun import options as option_table
from fwrun import arches, exits, layout, shell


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
        # The image is caught where the firmware starts it, on any path.
        (["--gdb", "--secure-boot"], dict(gdb=True, start="boot-manager")),
        (["--gdb", "--media", "cdrom"], dict(gdb=True, start="boot-manager")),
        (["--gdb", "--firmware", "debian13-strictnx"], dict(gdb=True, start="boot-manager")),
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
        (["--firmware", ""], "a name"),
        (["--firmware", "debian13", "--vars", "/dev/null"], "goes with a firmware file"),
        (["--firmware", "debian13-strictnx", "--args", "x"], "has none"),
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
        # Every other architecture: its firmware, or why it is not booted.
        for arch in ("x86-64", "ia32", "arm", "riscv64", "loongarch64"):
            self.assertRegex(text, rf"(?m)^  {arch}: (\S+ \S+ \(the host's package\)|not booted:"
                                   r"|no Debian|Debian's)")
        for name in fwsets.NAMED_FIRMWARE:
            self.assertRegex(text, rf"(?m)^  {name}: ")
        with tempfile.TemporaryDirectory() as copy:  # a checkout without git's history
            self.assertIn("commit unknown", about.version_text(copy))

    def test_a_line_per_finished_job_goes_where_test_says(self):
        import jobs
        with tempfile.TemporaryDirectory() as work:
            where = os.path.join(work, "tty")
            with unittest.mock.patch.dict(os.environ, {jobs.PROGRESS_ENV: where}):
                results, errors = jobs.run_all({"a": jobs.Job(lambda: 1), "b": jobs.Job(lambda: 1 / 0)},
                                               report=io.StringIO())
            self.assertEqual((results, list(errors)), ({"a": 1}, ["b"]))
            with open(where) as f:
                lines = f.read().splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], r"^\w+: 1/2 jobs done; [ab] took \d+ s")
        self.assertRegex("\n".join(lines), r"b took \d+ s \(failed\)")
        self.assertRegex(lines[2], r"2 jobs on \d+ cores in \d+ s; the longest: ")

    def test_jobs_left_out_are_skipped_with_those_that_need_them(self):
        import jobs
        table = {"a": jobs.Job(lambda: 1), "b": jobs.Job(lambda: 2, needs=("a",)),
                 "c": jobs.Job(lambda: 3), "d": jobs.Job(lambda: 4, needs=("b",))}
        self.assertEqual(jobs.skipped(table, None), set())
        self.assertEqual(jobs.skipped(table, "^a$"), {"a", "b", "d"})
        with unittest.mock.patch.dict(os.environ, {jobs.SKIP_ENV: "^a$"}):
            results, errors = jobs.run_all(table, report=io.StringIO())
        self.assertEqual(results, {"c": 3})
        self.assertEqual(sorted(errors), ["a", "b", "d"])
        self.assertTrue(all(isinstance(e, jobs.Skipped) for e in errors.values()), errors)

    def test_suites_side_by_side_share_the_cores(self):
        import jobs
        import threading
        with tempfile.TemporaryDirectory() as work:
            mine, other = jobs.Cores(1, work), jobs.Cores(1, work)  # two suites, one core
            held, let_go, got = threading.Event(), threading.Event(), []

            def first():
                with mine.one():
                    held.set()
                    let_go.wait(10)

            def second():
                held.wait(10)
                with other.one():
                    got.append(let_go.is_set())

            threads = [threading.Thread(target=first), threading.Thread(target=second)]
            for t in threads:
                t.start()
            time.sleep(0.3)
            self.assertEqual(got, [])  # the one core is taken
            let_go.set()
            for t in threads:
                t.join(10)
            self.assertEqual(got, [True])
            # A job that waits takes no core: it runs while every core is held.
            count, ran = len(os.sched_getaffinity(0)), []
            with contextlib.ExitStack() as stack, \
                    unittest.mock.patch.dict(os.environ, {jobs.SLOTS_ENV: work}):
                for _ in range(count):
                    stack.enter_context(jobs.Cores(count, work).one())
                suite = threading.Thread(target=lambda: ran.append(jobs.run_all(
                    {"waits": jobs.Job(lambda: "ran", waits=True)}, report=io.StringIO())))
                suite.start()
                suite.join(10)
                done = list(ran)
            suite.join(10)
            self.assertEqual(done, [({"waits": "ran"}, {})])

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
                ("ia32_pe32_plus", tiny_pe(machine=0x14C), r"a PE32\+ image; UEFI on IA32 starts "
                                                           r"PE32 only"),
                ("riscv32", tiny_pe(machine=0x5032), r"built for 32-bit RISC-V \(Machine 0x5032\)"),
                ("armnt", tiny_pe(machine=0x1C4, magic=0x10B), r"32-bit Arm Thumb-2 \(Machine "
                                                                 r"0x01C4\), which no.*say 0x01C2"),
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
        # The architecture comes from the image; what its runs cannot do yet
        # is refused up front.
        x64 = self.file("x64.efi", tiny_pe(machine=0x8664))
        self.assertEqual(option_table.parse(["--image", x64]).arch.name, "x86-64")
        for argv, reason in [(["--no-acpi"], r"--no-acpi: not for x86-64 images: its q35 board "
                                              r"has no device tree to give instead"),
                             (["--cpu", "cortex-a57"], r"--cpu: cortex-a57 is no x86-64 model; "
                                                       r"one of: qemu64, Nehalem, "),
                             (["--media", "pxe", "--firmware", "debian13"],
                              r"--firmware debian13 cannot boot from the network \(no edk2 build "
                              r"of Debian's debian13 offers a network boot\); debian12's can"),
                             (["--firmware", "debian13-strictnx"],
                              r"boot on a release's own build: one of debian12, debian13")]:
            self.refused(["--image", x64] + argv, reason)
        # Each architecture's own CPU models; the board's own without --cpu.
        self.assertEqual(option_table.parse(["--image", x64, "--cpu", "EPYC"]).machine(HERE).cpu,
                         "EPYC")
        self.assertIsNone(option_table.parse(["--image", x64]).machine(HERE).cpu)
        self.refused(["--cpu", "qemu64"], r"--cpu: qemu64 is no AArch64 model; one of: cortex-a57")
        # 32-bit Arm's board gives a device tree only: --no-acpi changes nothing.
        arm = self.file("arm.efi", tiny_pe(machine=0x1C2, magic=0x10B))
        self.assertEqual(option_table.parse(["--image", arm, "--no-acpi"]).machine(HERE),
                         option_table.parse(["--image", arm]).machine(HERE))
        # A CD and the network start from the boot manager, where the
        # architecture has one.
        for media in ("cdrom", "pxe"):
            got = option_table.parse(["--image", x64, "--media", media, "--firmware", "debian12"])
            self.assertEqual((got.media, got.start), (media, "boot-manager"))
        riscv = self.file("riscv.efi", tiny_pe(machine=0x5064))
        with unittest.mock.patch.object(arches, "problem_here", lambda arch, memo=None: None):
            self.refused(["--image", riscv, "--cpu", "EPYC", "--firmware", "debian13"],
                         r"--cpu: EPYC is no RISC-V 64 model; one of: rv64, max")
            # Its boot manager, which says nothing of the image, starts a CD,
            # and a debugged image, as its UEFI Shell does.
            got = option_table.parse(["--image", riscv, "--media", "cdrom", "--firmware",
                                      "debian13"])
            self.assertEqual((got.media, got.start), ("cdrom", "boot-manager"))
            for start in ([], ["--boot-manager"]):
                got = option_table.parse(["--image", riscv, "--gdb", "--firmware", "debian13",
                                          *start])
                self.assertTrue(got.gdb)
        # Another release's package is the build's to fetch: accepted here.
        self.assertEqual(option_table.parse(["--image", x64, "--firmware", "debian13"]).firmware,
                         "debian13")
        ia32 = self.file("ia32.efi", tiny_pe(machine=0x14C, magic=0x10B))
        self.refused(["--image", ia32, "--secure-boot"], r"no IA32 variable store with a test key")

    def test_the_qemu_version_refused_by_is_read_once_per_binary(self):
        # A fake qemu-system-riscv64 that says its version and counts its starts.
        bin_dir, cache = os.path.join(self.work, "bin"), os.path.join(self.work, "snapshots")
        os.makedirs(bin_dir)
        fake, starts = os.path.join(bin_dir, "qemu-system-riscv64"), os.path.join(self.work, "n")

        def qemu(version):
            with open(fake, "w") as f:
                f.write(f"#!/bin/sh\necho x >> {starts}\n"
                        f"echo 'QEMU emulator version {version} (fake)'\n")
            os.chmod(fake, 0o755)

        def runs():
            with open(starts) as f:
                return len(f.readlines())

        riscv = self.file("riscv.efi", tiny_pe(machine=0x5064))
        argv = ["--image", riscv, "--firmware", "debian13"]
        with unittest.mock.patch.dict(os.environ, {"PATH": bin_dir}):
            qemu("7.2.19")
            for _ in range(3):  # learnt once; each run is refused all the same
                with self.assertRaisesRegex(option_table.UsageError,
                                            r"needs QEMU 10\.0 or later .*this host's QEMU is 7\.2"):
                    option_table.parse(argv, cache)
            self.assertEqual(runs(), 1)
            qemu("10.0.13")  # a new binary: its own version
            with contextlib.suppress(option_table.UsageError):  # no firmware on this PATH
                option_table.parse(argv, cache)
            self.assertEqual(runs(), 2)
            memo = os.path.join(cache, "qemus.json")
            with open(memo) as f:
                identity = list(json.load(f))[-1]  # the 10.0 binary's
            with open(memo, "w") as f:  # what no run writes is learnt again
                json.dump({identity: [True, "ten"]}, f)
            with contextlib.suppress(option_table.UsageError):
                option_table.parse(argv, cache)
            self.assertEqual(runs(), 3)
            qemu("7.2.19")
            for _ in range(2):  # without a memo, every time
                with self.assertRaises(option_table.UsageError):
                    option_table.parse(argv)
            self.assertEqual(runs(), 5)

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


if __name__ == "__main__":
    support.main()
