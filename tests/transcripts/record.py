#!/usr/bin/python3
"""Records the firmware consoles the runner's offline tests parse.

  record.py BUILD_DIR   (run from the checkout; rewrites tests/transcripts/*.txt)

Each file is a real console of Debian's edk2 under QEMU, terminal escapes
and all, from one boot of this checkout's image. The shell boots use the
fixed markers of MARKERS so that the tests can name them.
"""

import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from fwrun import disk, elf, machine, plan, session, shell  # noqa: E402
from fwrun.instance import Instance  # noqa: E402

MARKERS = shell.Markers("fwreport-begin-0123456789abcdef", "fwreport-status-0123456789abcdef")


def save(name, raw):
    with open(os.path.join(HERE, name + ".txt"), "wb") as f:
        f.write(raw)


def load_error_copy(build, workdir):
    efi = os.path.join(build, "fwreport.efi")
    data = bytearray(open(efi, "rb").read())
    struct.pack_into("<q", data, elf.symbols(os.path.join(build, "fwreport.elf"))["_DYNAMIC"], 7)
    bad = os.path.join(workdir, "bad.efi")
    open(bad, "wb").write(data)
    return bad


def script_error(build, workdir):
    """A startup script whose image line has an unmatched quote, written
    as is (the runner itself refuses such load options)."""
    path = disk.for_shell(os.path.join(workdir, "disk.img"), os.path.join(build, "fwreport.efi"),
                          shell.IMAGE_NAME,
                          shell.scripts(shell.COMMAND + ' open "quote', MARKERS))
    import time
    deadline = time.monotonic() + 60
    with Instance(machine.Machine(), "fwreport-record-") as vm:
        vm.files(lambda _: path)
        vm.launch(deadline)
        vm.qemu.wait(lambda t: True if shell.countdown_seen(t) else None, deadline, "the shell")
        vm.qemu.send(b"\r")
        vm.qemu.wait(lambda t: True if "Script Error" in t else None, deadline, "the error")
        time.sleep(0.5)
        return vm.qemu.raw_bytes()


def main(build):
    efi = os.path.join(build, "fwreport.efi")
    with tempfile.TemporaryDirectory(prefix="fwreport-record-") as workdir:
        bad = load_error_copy(build, workdir)
        save("shell_success", session.boot(plan.Run(
            efi, markers=MARKERS, load_options="see fwreport-status-0123456789abcdef 0x0E")).raw)
        save("shell_load_error", session.boot(plan.Run(bad, markers=MARKERS)).raw)
        save("boot_manager_success", session.boot(plan.Run(efi, "boot-manager")).raw)
        save("boot_manager_load_error", session.boot(plan.Run(bad, "boot-manager")).raw)
        save("secure_boot_refused", session.boot(plan.Run(
            efi, "boot-manager", machine.Machine(secure_boot=True))).raw)
        save("shell_script_error", script_error(build, workdir))


if __name__ == "__main__":
    main(sys.argv[1])
