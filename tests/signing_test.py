#!/usr/bin/python3
"""The image signed with a firmware's key. Offline: no QEMU."""

import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import unittest.mock

import support
from support import HERE
from fwrun import fwsets, signing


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


if __name__ == "__main__":
    support.main()
