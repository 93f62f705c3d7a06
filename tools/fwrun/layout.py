"""Where the build puts what the runner uses, and the names its files
share: each written here once. CMake and the shell scripts spell them in
their own languages; tests/tooling_test.py checks that they agree."""

import os

BUILD = "build"                  # in the checkout
IMAGE_EFI = "fwreport.efi"       # the image
IMAGE_ELF = "fwreport.elf"       # its ELF, for gdb's symbols
IMAGE_SIGNED = "fwreport.signed.efi"  # signed with the host's package's test key
IMAGE_ISO = "fwreport.iso"       # the CD a user downloads
IMAGE_USB = "fwreport.img"       # the USB disk image
SNAPSHOTS = "snapshots"          # the warm starts' cache
SIGNED = "signed"                # images signed per key, by the runner
FETCHED = "firmware"             # another release's firmware, FETCHED/RELEASE
TEST_PASSFILE = "debian-test-key.pass"  # Debian's published test-key passphrase
CMAKE_CACHE = "CMakeCache.txt"   # there once the build directory is configured

# The removable-media path AArch64 firmware boots from a disk by itself
# (UEFI specification, 3.5.1.1), as mtools and the firmware's text give it.
REMOVABLE_DIRS = ("EFI", "BOOT")
REMOVABLE_NAME = "BOOTAA64.EFI"
REMOVABLE_PATH = "/".join(REMOVABLE_DIRS + (REMOVABLE_NAME,))



def build_path(top, *names):
    """A path in the checkout's build directory."""
    return os.path.join(top, BUILD, *names)


def relative(*names):
    """A path in the build directory, relative to the checkout."""
    return os.path.join(BUILD, *names)


def put_removable(mtools, image, target, name=REMOVABLE_NAME):
    """Writes image at the removable-media path of the FAT file system in
    target (name: the file's in EFI/BOOT, its architecture's), with
    mtools(*command) running mtools' commands."""
    mtools("mmd", "-i", target, *("::/" + "/".join(REMOVABLE_DIRS[:n + 1])
                                  for n in range(len(REMOVABLE_DIRS))))
    mtools("mcopy", "-m", "-i", target, image, "::/" + "/".join(REMOVABLE_DIRS + (name,)))

VERSION = "1.0"  # fwreport's, as ./run --version says it; raised with each release
