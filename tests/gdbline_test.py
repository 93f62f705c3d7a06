#!/usr/bin/python3
"""The gdb command line --gdb prints. Offline: no QEMU."""

import shlex
import shutil
import subprocess
import tempfile
import unittest
import unittest.mock

import support
from support import TOP
from fwrun import gdbline, layout, pe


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

    def test_an_x86_image_is_no_windows_program_to_gdb(self):
        # Named as the executable, an x86 PE makes gdb take the target for
        # Windows, ask the stub for its thread block and drop the connection.
        for name, osabi in (("winapp-x64.efi", True), ("winapp-ia32.efi", True),
                            ("winapp.efi", False)):
            with self.subTest(name):
                image = layout.build_path(TOP, name)
                text = gdbline.gdb_announcement(TOP, image, 40123, 0x1E000000, pe.read(image),
                                                image)
                argv = shlex.split(next(line for line in text.splitlines()
                                        if "gdb-multiarch" in line))
                ex = [argv[i + 1] for i, a in enumerate(argv) if a == "-ex"]
                self.assertEqual("set osabi none" in ex, osabi)
                if osabi:
                    self.assertLess(ex.index("set osabi none"),
                                    ex.index("target remote 127.0.0.1:40123"))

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


if __name__ == "__main__":
    support.main()
