#!/usr/bin/python3
"""The built image on Debian's edk2 AArch64 firmware under QEMU.

All boots start at once (each in its own QEMU with its own disk), then the
tests read their results. Every wait inside a boot is bounded and QEMU is
ended on every path.
"""

import concurrent.futures
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import qemu_boot  # noqa: E402

EFI, ELF, SIGNED, USB_IMAGE = sys.argv[1:5]
del sys.argv[1:]


def load_error_copy():
    """A copy of the image whose dynamic table names a RELA table without an
    entry size: the firmware must receive EFI_LOAD_ERROR, nothing printed."""
    data = bytearray(open(EFI, "rb").read())
    dynamic = qemu_boot.elf_symbols(ELF)["_DYNAMIC"]
    struct.pack_into("<q", data, dynamic, 7)  # DT_RELA
    f = tempfile.NamedTemporaryFile(prefix="fwreport-bad-", suffix=".efi", delete=False)
    f.write(data)
    f.close()
    return f.name


BAD = load_error_copy()
# A long command line: it must come out whole.
LONG_ARGS = " ".join(f"word{i:03d}" for i in range(60))
BOOTS = {
    "shell": dict(efi=EFI, mode="shell"),
    "shell_args": dict(efi=EFI, mode="shell", load_args="first second"),
    "shell_long_args": dict(efi=EFI, mode="shell", load_args=LONG_ARGS),
    "boot_manager": dict(efi=EFI, mode="boot-manager"),
    "shell_no_acpi": dict(efi=EFI, mode="shell", acpi=False),
    "boot_manager_no_acpi": dict(efi=EFI, mode="boot-manager", acpi=False),
    "shell_load_error": dict(efi=BAD, mode="shell"),
    "boot_manager_load_error": dict(efi=BAD, mode="boot-manager"),
    "cpu_cortex_a53": dict(efi=EFI, mode="shell", cpu="cortex-a53"),
    "cpu_cortex_a72": dict(efi=EFI, mode="boot-manager", cpu="cortex-a72"),
    "cpu_max": dict(efi=EFI, mode="shell", cpu="max", acpi=False),
    "secure_boot": dict(efi=SIGNED, mode="boot-manager", secure_boot=True),
    "secure_boot_no_acpi": dict(efi=SIGNED, mode="boot-manager", secure_boot=True, acpi=False),
    "secure_boot_unsigned": dict(efi=EFI, mode="boot-manager", secure_boot=True),
    "usb_image": dict(efi=None, mode="boot-manager", disk=USB_IMAGE),
}
# 8 GiB of RAM: the firmware places the image above 4 GiB. Where it really
# ran is read off the running machine, at the image's own Exit call.
PROBES = {"high_memory": dict(mode="shell", memory="8G")}


def mapping_paths(raw):
    """The device paths of the shell's mapping table, by map name."""
    lines = qemu_boot.clean(raw)
    paths = {}
    for i, line in enumerate(lines):
        m = re.match(r"\s*(FS\d+|BLK\d+):", line)
        if m and i + 1 < len(lines):
            paths[m.group(1)] = lines[i + 1].strip()
    return paths


def patiently(function, *args, **kwargs):
    """Runs one boot; a boot whose firmware stalled before it started the
    image (seen rarely under heavy host load) is tried once more, and says so.
    Anything that goes wrong once the image has started is never retried."""
    try:
        return function(*args, **kwargs)
    except qemu_boot.FirmwareStall as e:
        print(f"\nfirmware stalled before the image started, booting again: {e}", file=sys.stderr)
        return function(*args, **kwargs)


class RealFirmware(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        workers = max(1, len(os.sched_getaffinity(0)))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = {name: pool.submit(patiently, qemu_boot.boot, timeout=150, **kw)
                       for name, kw in BOOTS.items()}
            futures.update({name: pool.submit(patiently, qemu_boot.find_load_address, EFI, ELF,
                                              timeout=150, **kw)
                            for name, kw in PROBES.items()})
            cls.results, cls.errors = {}, {}
            for name, fut in futures.items():
                try:
                    cls.results[name] = fut.result()
                except Exception as e:  # reported by the test that needs it
                    cls.errors[name] = e
        os.unlink(BAD)

    def result(self, name):
        if name in self.errors:
            self.fail(f"boot {name} gave no result: {self.errors[name]}")
        return self.results[name]

    def check_report(self, name, tables, options, file_path):
        r = self.result(name)
        self.assertEqual(r.status, 0, r.lines)
        want_head = ["Hello, world!", "Running on UEFI 2.7"] + tables + [f"Load options: {options}"]
        self.assertEqual(r.lines[:len(want_head)], want_head)
        self.assertEqual(len(r.lines), len(want_head) + 2, r.lines)
        boot, path = r.lines[-2], r.lines[-1]
        self.assertTrue(boot.startswith("Boot device: "), boot)
        self.assertEqual(path, f"File path: {file_path}")
        return r, boot[len("Boot device: "):]

    def test_shell(self):
        r, device = self.check_report("shell", ["Have ACPI 2.0 table"],
                                      "\\fwreport.efi", "\\fwreport.efi")
        # The firmware's own text for the same device: the shell's mapping table.
        self.assertEqual(device, mapping_paths(r.raw)["FS0"])

    def test_shell_load_options_carry_the_extra_words(self):
        self.check_report("shell_args", ["Have ACPI 2.0 table"],
                          "\\fwreport.efi first second", "\\fwreport.efi")

    def test_a_long_command_line_is_shown_whole(self):
        self.check_report("shell_long_args", ["Have ACPI 2.0 table"],
                          "\\fwreport.efi " + LONG_ARGS, "\\fwreport.efi")

    def test_boot_manager(self):
        r, device = self.check_report("boot_manager", ["Have ACPI 2.0 table"], "<none>",
                                      "\\EFI\\BOOT\\BOOTAA64.EFI")
        # BdsDxe names the disk it boots from; the boot device is its partition.
        started = re.search(rb'starting Boot[0-9A-F]{4} "UEFI Misc Device" from (\S+)',
                            qemu_boot.ESCAPE.sub(b"", r.raw))
        self.assertIsNotNone(started)
        disk = started.group(1).decode()
        self.assertTrue(device.startswith(disk + "/HD("), (device, disk))

    def test_without_acpi_the_firmware_publishes_a_device_tree(self):
        for name in ("shell_no_acpi", "boot_manager_no_acpi"):
            with self.subTest(name):
                r = self.result(name)
                self.assertEqual(r.status, 0)
                self.assertIn("Have device tree", r.lines)
                self.assertNotIn("Have ACPI 2.0 table", r.lines)

    def test_cpu_models(self):
        self.check_report("cpu_cortex_a53", ["Have ACPI 2.0 table"], "\\fwreport.efi",
                          "\\fwreport.efi")
        self.check_report("cpu_cortex_a72", ["Have ACPI 2.0 table"], "<none>",
                          "\\EFI\\BOOT\\BOOTAA64.EFI")
        self.check_report("cpu_max", ["Have device tree"], "\\fwreport.efi", "\\fwreport.efi")

    def test_above_4_gib(self):
        address, result = self.result("high_memory")
        self.assertIsNotNone(address, "the image's load address was not found")
        self.assertGreaterEqual(address, 1 << 32, hex(address))
        self.assertEqual(address % 0x1000, 0)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.lines[:3], ["Hello, world!", "Running on UEFI 2.7",
                                            "Have ACPI 2.0 table"])
        self.assertEqual(result.lines[-1], "File path: \\fwreport.efi")

    def test_secure_boot_runs_the_signed_image(self):
        self.check_report("secure_boot", ["Have ACPI 2.0 table"], "<none>",
                          "\\EFI\\BOOT\\BOOTAA64.EFI")
        self.check_report("secure_boot_no_acpi", ["Have device tree"], "<none>",
                          "\\EFI\\BOOT\\BOOTAA64.EFI")

    def test_secure_boot_refuses_the_unsigned_image(self):
        r = self.result("secure_boot_unsigned")
        self.assertTrue(r.refused, r.lines)
        self.assertEqual(r.status, qemu_boot.ERROR_BIT | 15)  # EFI_ACCESS_DENIED
        self.assertIn(b"Access Denied", r.raw)
        self.assertNotIn(b"Hello, world!", r.raw)

    def test_usb_image_boots(self):
        r = self.result("usb_image")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.lines[0], "Hello, world!")
        self.assertEqual(r.lines[-1], "File path: \\EFI\\BOOT\\BOOTAA64.EFI")
        self.assertRegex(r.lines[-2], r"^Boot device: PciRoot\(0x0\)/Pci\(0x1,0x0\)/HD\(1,MBR,")

    def test_load_error_reaches_the_firmware_with_nothing_printed(self):
        for name in ("shell_load_error", "boot_manager_load_error"):
            with self.subTest(name):
                r = self.result(name)
                self.assertEqual(r.status, qemu_boot.ERROR_BIT | 1)
                self.assertEqual(r.lines, [])


class GdbSession(unittest.TestCase):
    """./run --gdb's announcement is right: a hardware breakpoint at the
    announced address plus image_entry's offset stops the image at its entry."""

    def test_breakpoint_at_the_announced_address(self):
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                            "qemu_boot.py")
        proc = subprocess.Popen([sys.executable, tool, EFI, "--gdb", ELF, "--timeout", "150"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            announced, lines = None, []
            deadline = time.monotonic() + 150
            while announced is None and time.monotonic() < deadline:
                line = proc.stdout.readline()
                if not line:
                    break
                lines.append(line)
                m = re.search(r"loads the image at (0x[0-9A-F]+)", line)
                if m:
                    announced = int(m.group(1), 16)
            self.assertIsNotNone(announced, "".join(lines))
            entry = announced + qemu_boot.elf_symbols(ELF)["image_entry"]
            gdb = qemu_boot.GdbRemote(("localhost", 1234), timeout=120)
            try:
                self.assertEqual(gdb.request(f"Z1,{entry:x},4"), "OK")
                gdb.request("c", reply=False)
                gdb.wait_stop()
                registers = gdb.request("g")
                pc = int.from_bytes(bytes.fromhex(registers[32 * 16:33 * 16]), "little")
                self.assertEqual(pc, entry)
                self.assertEqual(bytes.fromhex(gdb.request(f"m{announced:x},2")), b"MZ")
                gdb.request("D")
            finally:
                gdb.close()
            out, _ = proc.communicate(timeout=150)
            self.assertIn("Hello, world!", out)
            self.assertIn("Exit status: 0x0 (EFI_SUCCESS)", out)
            self.assertEqual(proc.returncode, 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
