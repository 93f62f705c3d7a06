#!/usr/bin/python3
"""The firmware sets: which release the host has, and each named set's files. Offline: no QEMU."""

import os
import shutil
import tempfile
import unittest
import unittest.mock

import support
from fwrun import arches, fwsets
from fwrun import options as option_table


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


class Descriptors(unittest.TestCase):
    """Another architecture's firmware, as its package's QEMU firmware
    descriptors name it: the build that starts an unsigned image with its
    shell, and for Secure Boot the one beside Debian's test-key store."""

    @staticmethod
    def descriptor(arch, code, features=(), machines=("pc-q35-*",), device="flash"):
        return {"interface-types": ["uefi"],
                "mapping": {"device": device, "executable": {"filename": code},
                            "nvram-template": {"filename": code + ".vars"}},
                "targets": [{"architecture": arch, "machines": list(machines)}],
                "features": list(features)}

    def test_the_build_each_run_takes(self):
        x64 = arches.BY_NAME["x86-64"]
        plain = self.descriptor("x86_64", "/plain.fd")
        secure = self.descriptor("x86_64", "/secboot.fd", ("secure-boot", "requires-smm"))
        enrolled = self.descriptor("x86_64", "/ms.fd", ("secure-boot", "enrolled-keys"))
        # (the descriptors, for Secure Boot, the code the run takes: None for none)
        for found, secure_boot, code in [
                ([enrolled, secure, plain], False, "/plain.fd"),
                ([enrolled, secure, plain], True, "/secboot.fd"),
                ([enrolled, secure], False, "/secboot.fd"),  # IA32's only: no keys, so no SB
                ([enrolled], False, None),
                ([self.descriptor("i386", "/ia32.fd")], False, None),
                ([self.descriptor("x86_64", "/pc.fd", machines=("pc-i440fx-*",))], False, None),
                ([self.descriptor("x86_64", "/bios.fd", device="memory")], False, None)]:
            with self.subTest(found=[d["mapping"]["executable"]["filename"] for d in found],
                              secure_boot=secure_boot):
                d = fwsets.from_descriptors(x64, found, secure=secure_boot)
                self.assertEqual(d and d["mapping"]["executable"]["filename"], code)

    def test_another_releases_package_is_fetched_beside_aarch64s(self):
        x64, ia32 = arches.BY_NAME["x86-64"], arches.BY_NAME["ia32"]
        with unittest.mock.patch.object(fwsets, "host_release", return_value="debian12"):
            self.assertIsNone(fwsets.fetch_word("debian12", x64))
            self.assertEqual(fwsets.fetch_word("debian13", x64), "debian13:ovmf")
            self.assertEqual(fwsets.fetch_word("debian13", arches.AARCH64), "debian13")
            self.assertEqual(fwsets.release_root("debian13", "/top", "ovmf-ia32"),
                             "/top/build/firmware/debian13-ovmf-ia32")
            self.assertEqual(fwsets.release_root("debian13", "/top"), "/top/build/firmware/debian13")
            with self.assertRaisesRegex(fwsets.NoFirmware, "ovmf-ia32 is not fetched"):
                fwsets.descriptor_firmware(ia32, "debian13", "/nonexistent")
            with self.assertRaisesRegex(fwsets.NoFirmware, "debian12 has no edk2 build for RISC"):
                fwsets.descriptor_firmware(arches.BY_NAME["riscv64"], "debian12")


if __name__ == "__main__":
    support.main()
