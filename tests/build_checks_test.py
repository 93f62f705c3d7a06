#!/usr/bin/python3
"""The build refuses an image that breaks the freestanding rules.

The cases add their offending source in turn to one copy of the project,
each build compiling it and linking the image again: the build must fail,
and its output must say why. One control case adds an FP instruction word
as a literal (not code) and must build. Another copy, untouched, must build
what a user downloads byte for byte as the checkout's build did.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
del sys.argv[1:]

CASES = {
    "dynamic_relocation": (
        "bad.cpp",
        "#include \"report.h\"\nextern \"C\" { extern void *const absolute_pointer; void *const absolute_pointer = (void *)&print; }\n",
        "the image must need no dynamic relocation",
    ),
    "undefined_symbol": (
        "bad.cpp",
        "#include \"report.h\"\nextern \"C\" void not_defined_anywhere();\n"
        "extern \"C\" void calls_it() { not_defined_anywhere(); }\n",
        "undefined symbol: not_defined_anywhere",
    ),
    "static_constructor": (
        "bad.cpp",
        "#include \"report.h\"\nstatic UINTN f() { return system_table ? 1 : 2; }\n"
        "UINTN needs_a_constructor = f();\n",
        "static constructors and destructors are not supported",
    ),
    "fp_instruction": (
        "bad.S",
        "#include \"asm.h\"\n\t.text\nfunc uses_fp\n"
        "\t.inst 0x9e6703e0\t// fmov d0, xzr\n\tret\nendfunc uses_fp\n",
        "FP/SIMD instructions in the image's code",
    ),
    "function_without_frame_info": (
        "bad.S",
        "\t.text\n\t.globl bare\n\t.hidden bare\n\t.type bare, %function\n"
        "bare:\n\tret\n\t.size bare, . - bare\n",
        "functions without call-frame information",
    ),
    "header_overrun": (
        "bad.S",
        "\t.section .text.head, \"ax\"\n\t.fill 16, 1, 0\n",
        "the PE header template must end at 0x170",
    ),
    # The same sources in another directory: the same bytes.
    "unchanged": (None, None, None),
    "fp_word_as_literal_is_fine": (
        "bad.S",
        "\t.section .rodata\n\t.globl fp_word\n\t.hidden fp_word\nfp_word:\n\t.long 0x9e6703e0\n",
        None,
    ),
}


# The files two builds of the same sources give byte for byte (the README
# says so). The signed copy is not among them: its signature carries the
# signing time, and so does its line in SHA256SUMS.
REPRODUCIBLE = ("fwreport.efi", "fwreport.elf", "fwreport.img", "fwreport.iso",
                "esp/EFI/BOOT/BOOTAA64.EFI")


def copy_of_the_sources(name):
    work = tempfile.mkdtemp(prefix=f"fwreport-check-{name}-")
    for part in ("firmware", "startup", "report", "tests", "tools"):
        # Python's caches left out: the other test files' interpreters
        # write them at the same time, under names that come and go.
        shutil.copytree(os.path.join(SOURCE, part), os.path.join(work, part),
                        ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copyfile(os.path.join(SOURCE, "CMakeLists.txt"), os.path.join(work, "CMakeLists.txt"))
    return work


def build(work, filename=None, text=None, targets=("image",)):
    """(exit code, output, built) of configuring and building targets in
    work, with filename (holding text) as an extra image source, or none.
    built: whether this build compiled the extra source, and the bytes of
    each REPRODUCIBLE file there."""
    extra = ""
    obj = None
    if filename:
        with open(os.path.join(work, "report", filename), "w") as f:
            f.write(text)
        # The offending file goes first, so that header_overrun lands
        # before the template.
        extra = f"report/{filename}"
        obj = os.path.join(work, "build", "image", f"report_{filename}.o")
        # An earlier build's object of the same name must not pass for this one's.
        if os.path.exists(obj):
            os.unlink(obj)
    configure = subprocess.run(["cmake", "-G", "Ninja", "-S", work, "-B", f"{work}/build",
                                "-DFWREPORT_TESTS=OFF", f"-DFWREPORT_EXTRA_IMAGE_SOURCES={extra}"],
                               capture_output=True, text=True, timeout=300)
    out = subprocess.run(["cmake", "--build", f"{work}/build", "--target", *targets],
                         capture_output=True, text=True, timeout=300)
    built = {"compiled": obj is not None and os.path.exists(obj)}
    for name in REPRODUCIBLE:
        p = os.path.join(work, "build", name)
        built[name] = open(p, "rb").read() if os.path.exists(p) else None
    if filename:
        os.unlink(os.path.join(work, "report", filename))
    output = configure.stdout + configure.stderr + out.stdout + out.stderr
    return (configure.returncode or out.returncode), output, built


def offences():
    """Every case with an extra source, one after another in one copy of
    the sources: each rebuild compiles the case's file and links again,
    the rest of the image already built."""
    work = copy_of_the_sources("offences")
    try:
        return {name: build(work, filename, text)
                for name, (filename, text, _) in CASES.items() if filename}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def unchanged():
    """The same sources in another directory, built as a user downloads
    them."""
    work = copy_of_the_sources("unchanged")
    try:
        return build(work, targets=("image", "artifacts"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


class BuildChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            found, same = pool.submit(offences), pool.submit(unchanged)
            cls.results = dict(found.result(), unchanged=same.result())

    def test_each_offence_fails_the_build_and_says_why(self):
        for name, (filename, _, message) in CASES.items():
            rc, output, built = self.results[name]
            with self.subTest(name):
                # The offence must really be in the build, or the case proves nothing.
                self.assertEqual(built["compiled"], bool(filename), output)
                if message is None:
                    self.assertEqual(rc, 0, output)
                else:
                    self.assertNotEqual(rc, 0, f"{name} built:\n{output}")
                    self.assertIn(message, output)


    def test_a_rebuild_elsewhere_is_byte_identical(self):
        rc, output, built = self.results["unchanged"]
        self.assertEqual(rc, 0, output)
        for name in REPRODUCIBLE:
            with open(os.path.join(BUILD, name), "rb") as f:
                self.assertEqual(built[name], f.read(), f"{name} differs between two builds")


if __name__ == "__main__":
    unittest.main(verbosity=2)
