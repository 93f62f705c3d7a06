"""./run --image on the real firmware under QEMU, with the test image
(tests/testapp): every start path and firmware set, the status it returns
in full, its files, Secure Boot, gdb with its symbols, QEMU words of the
user's, a terminal handed over, and each way such an image can end.

One harness (./run with these options in a private TMPDIR: exit code,
stdout, stderr, what was left there), one table of scenarios, each
checked in a subTest of its own; the scenarios run at once, as many as
there are cores, those that need a warm start once its snapshot is there.
Runs alone: python3 tests/user_image_test.py [--efi FILE --elf FILE].
"""

import argparse
import contextlib
import dataclasses
import functools
import hashlib
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import support
from support import TOP
from fwrun import arches, cache, console, disk, layout, fwsets, machine as machines, warm
import jobs as jobs_runner

RUN = os.path.join(TOP, "run")
FIXTURES = None  # made in setUpModule


def _arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--efi", default=layout.build_path(TOP, "testapp.efi"))
    parser.add_argument("--elf", default=layout.build_path(TOP, "testapp.elf"))
    parser.add_argument("--winapp", default=layout.build_path(TOP, "winapp.efi"))
    known, rest = parser.parse_known_args()
    sys.argv[1:] = rest  # unittest's own
    return known.efi, known.elf, known.winapp


EFI, ELF, WINAPP = _arguments()
# The images built as most developers build theirs (tests/winapp: clang for
# aarch64-unknown-windows, lld-link, DWARF; returning from efi_main): the
# ELF copy binutils made, and the builds whose default (the boot manager
# passes no load options) is a shutdown and an unfinished last line.
WINAPP_DIR = os.path.dirname(WINAPP)
WINAPP_ELF = os.path.join(WINAPP_DIR, "winapp.elf")
WINAPP_RESET = os.path.join(WINAPP_DIR, "winapp-reset.efi")
WINAPP_NOEOL = os.path.join(WINAPP_DIR, "winapp-noeol.efi")
# The same C for x86-64 and IA32: the architecture comes from the image.
WINAPP_X64 = os.path.join(WINAPP_DIR, "winapp-x64.efi")
WINAPP_IA32 = os.path.join(WINAPP_DIR, "winapp-ia32.efi")
WINAPP_ARM = os.path.join(WINAPP_DIR, "winapp-arm.efi")  # Thumb-2, Machine 0x01C2
# And as an ELF in a PE32 header of this project's own (tests/elfapp): its
# link is the symbol file gdb reads.
WINAPP_ARM_ELF = os.path.join(WINAPP_DIR, "winapp-arm-elf.efi")
WINAPP_ARM_SYMBOLS = os.path.join(WINAPP_DIR, "winapp", "winapp-arm-elf.elf")
# Linked as ELFs in a PE header of this project's own (tests/elfapp), where
# the host's clang compiles for them (Debian 12's has no LoongArch).
WINAPP_NEWER = {name: os.path.join(WINAPP_DIR, f"winapp-{name}.efi")
                for name in ("riscv64", "loongarch64")}


@dataclasses.dataclass
class Ran:
    code: int
    out: str
    err: str
    left: list  # what the run left in its TMPDIR
    seconds: float


def run(*args, timeout=300):
    """./run ARGS with a TMPDIR of its own."""
    private = tempfile.mkdtemp(prefix="fwreport-user-tmp-")
    try:
        began = time.monotonic()
        r = subprocess.run([RUN, *args], capture_output=True, text=True, timeout=timeout,
                           env=dict(os.environ, TMPDIR=private), stdin=subprocess.DEVNULL)
        return Ran(r.returncode, r.stdout, r.stderr, os.listdir(private),
                   time.monotonic() - began)
    finally:
        shutil.rmtree(private, ignore_errors=True)


def on_terminal(args, answer, timeout=120):
    """./run ARGS on a pseudo-terminal: answer (bytes) is typed once the
    image asks for a key or the shell prompts. Returns (code, what the
    terminal showed, whether its mode was put back)."""
    private = tempfile.mkdtemp(prefix="fwreport-user-tmp-")
    pid, fd = pty.fork()
    if pid == 0:  # the child: ./run on the terminal
        os.environ["TMPDIR"] = private
        os.execv(RUN, [RUN, *args])
    import termios
    before = termios.tcgetattr(fd)
    try:
        shown = converse(fd, rb"press a key|(?:Shell|FS0:\\)> ", answer, timeout, pause=0.3)
        done, status = os.waitpid(pid, os.WNOHANG)
        if not done:
            os.kill(pid, 15)
            done, status = os.waitpid(pid, 0)
        after = termios.tcgetattr(fd)
        return os.waitstatus_to_exitcode(status), shown.decode(errors="replace"), after == before
    finally:
        os.close(fd)
        shutil.rmtree(private, ignore_errors=True)


def converse(fd, when, answer, timeout, pause=0.0, give_up=None):
    """What a terminal (fd: its controller) shows until its program ends
    or timeout passes; answer is typed once, pause seconds after when
    matches it; once give_up matches before that, nothing more is read."""
    shown, typed, end = b"", False, time.monotonic() + timeout
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        if not typed and re.search(when, shown):
            time.sleep(pause)
            os.write(fd, answer)
            typed = True
        if not typed and give_up is not None and re.search(give_up, shown):
            break
    return shown


def file_at_the_prompt(image):
    """./run --image image --file note.txt:notes/note.txt --shell on a
    terminal: the file typed out by the architecture's own UEFI Shell, from
    the disk its firmware reads (the image's own lines cannot show it: the
    test image reads no files)."""
    return on_terminal(["--image", image, "--file",
                        os.path.join(FIXTURES, "note.txt") + ":notes/note.txt", "--shell"],
                       b"type notes\\note.txt\rreset -s\r")


def variant(path, stamp):
    """A copy of the test image with another TimeDateStamp: a new image to
    the runner (another hash), the same program."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe_at, = struct.unpack_from("<I", data, 0x3C)
    struct.pack_into("<I", data, pe_at + 8, stamp)
    out = os.path.join(FIXTURES, f"variant-{stamp}.efi")
    with open(out, "wb") as f:
        f.write(data)
    return out


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def snapshot_ready(start="shell", mach=None, size=disk.BLANK_SIZE):
    cache_dir = layout.build_path(TOP, layout.SNAPSHOTS)
    name = warm.key(mach or machines.Machine(), start, size, cache_dir)
    return cache.is_complete(cache.entry(cache_dir, name))


def warm_after(*args):
    """./run ARGS until a run of them starts warm (the first makes the
    snapshot; one beside another run that makes it boots cold): (the first
    run, the warm one)."""
    first = run(*args)
    for _ in range(5):
        again = run(*args)
        if "warm start" in again.err:
            return first, again
        time.sleep(1)
    raise AssertionError(f"no run started warm: {again.err}")


def with_snapshot(*args):
    """Runs ./run --image EFI ARGS until the checkout's cache holds the
    default configuration's snapshot (a run beside another that makes it
    boots cold and makes none)."""
    for _ in range(5):
        first = run("--image", EFI, *args)
        if first.code != 0:
            raise AssertionError(f"the first run failed: {first.err}")
        if snapshot_ready():
            return first
        time.sleep(1)
    raise AssertionError(f"no snapshot was made: {first.err}")


@contextlib.contextmanager
def debugged(*args):
    """./run --gdb ARGS in a TMPDIR of its own, until its gdb line: yields
    (the run's process, what it printed so far); ends it on every path."""
    private = tempfile.mkdtemp(prefix="fwreport-user-tmp-")
    proc = subprocess.Popen([RUN, "--gdb", "--timeout", "200", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=private))
    try:
        yield proc, announcement(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(private, ignore_errors=True)


def debugged_outcome(proc, shown, gdb):
    out, err = proc.communicate(timeout=120)
    return dict(announced=shown, gdb=gdb, code=proc.returncode, out=shown + out, err=err)


def gdb_session():
    """./run --gdb --symbols: gdb, with the commands it printed, stops at a
    breakpoint on a function of the test image and detaches."""
    with debugged("--image", EFI, "--symbols", ELF, "--args", "status 0x0") as (proc, shown):
        argv = shlex.split(gdb_line(shown))
        ex = [argv[i + 1] for i, a in enumerate(argv) if a == "-ex"]
        target = next(e for e in ex if e.startswith("target remote"))
        symbols = next(e for e in ex if e.startswith("add-symbol-file"))
        gdb = subprocess.run(["gdb-multiarch", "-q", "-batch", "-nx", "-ex", target, "-ex",
                              symbols, "-ex", "break run_command", "-ex", "continue", "-ex",
                              "detach"], capture_output=True, text=True, timeout=120, cwd=TOP)
        return debugged_outcome(proc, shown, gdb.stdout + gdb.stderr)


def gdb_to_the_end(image, symbols, *more):
    """./run --gdb on an image that returns: its printed gdb line, in batch,
    with one continue more after it stops at the entry function, so that
    gdb is still attached when the image returns and the run ends."""
    with debugged("--image", image, "--symbols", symbols, *more) as (proc, shown):
        argv = shlex.split(gdb_line(shown)) or ["false"]
        gdb = subprocess.run([argv[0], "-batch", "-nx", *argv[1:], "-ex", "continue"],
                             capture_output=True, text=True, timeout=120, cwd="/")
        return debugged_outcome(proc, shown, gdb.stdout + gdb.stderr)


def announcement(proc):
    """What ./run printed on stdout up to and with its gdb line."""
    shown = ""
    while "gdb-multiarch" not in shown:
        line = proc.stdout.readline()
        if not line:
            break
        shown += line
    return shown


def gdb_line(shown):
    return next((line.strip() for line in shown.splitlines() if "gdb-multiarch" in line), "")


def gdb_pasted(image, symbols, *more):
    """./run --gdb on an image that returns from its entry function: its
    printed gdb line run exactly as printed, on a terminal, as a person
    pastes it; once gdb stops, it is asked for the frame and detaches.
    Returns what gdb's terminal showed and the run's outcome."""
    with debugged("--image", image, "--symbols", symbols, *more) as (proc, shown):
        argv = shlex.split(gdb_line(shown)) or ["false"]
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir("/")
            os.execvp(argv[0], argv)
        try:
            # A question ends it: the line does not work as pasted.
            seen = converse(fd, rb"(?s)Breakpoint 1, .*\(gdb\) ", b"frame\rdetach\rquit\r",
                            120, give_up=rb"\(y or n\)")
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(fd)
        return debugged_outcome(proc, shown, console.text(seen))


def hung_up(args, when):
    """./run ARGS on a pseudo-terminal that hangs up (its controller is
    closed) once the terminal shows when: the exit code."""
    private = tempfile.mkdtemp(prefix="fwreport-user-tmp-")
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TMPDIR"] = private
        os.execv(RUN, [RUN, *args])
    try:
        shown, end = b"", time.monotonic() + 120
        while not re.search(when, shown) and time.monotonic() < end:
            if select.select([fd], [], [], 0.1)[0]:
                shown += os.read(fd, 4096)
        time.sleep(0.3)
    finally:
        os.close(fd)
        _, status = os.waitpid(pid, 0)
        left = os.listdir(private)
        shutil.rmtree(private, ignore_errors=True)
    return os.waitstatus_to_exitcode(status), left


def full_stderr(*args):
    """./run ARGS with its stderr on /dev/full: (exit code, stdout)."""
    with open("/dev/full", "w") as full:
        r = subprocess.run([RUN, *args], stdout=subprocess.PIPE, stderr=full, text=True,
                           stdin=subprocess.DEVNULL, timeout=300)
    return r.returncode, r.stdout


with open("/proc/self/cmdline", "rb") as _f:
    OWN_COMMAND_LINE = _f.read()


def caught(pid, sig):
    """Whether process pid takes sig itself: it has a handler for it, or
    holds it blocked for one to come. Neither is so only for the instant
    between the script's exec and env's blocking (its shebang's), where no
    code of the run's runs. But bash, as it starts, ignores SIGQUIT, which
    drops one pending: that one is taken once a handler has it. And not
    before pid is the run's: until its exec it is a copy of this test's
    process, which has a SIGINT handler of its own."""
    kinds = ("SigCgt:",) if sig == signal.SIGQUIT else ("SigCgt:", "SigBlk:")
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if f.read() == OWN_COMMAND_LINE:
                return False
        with open(f"/proc/{pid}/status") as f:
            masks = dict(line.split(":", 1) for line in f if line.startswith(kinds))
    except OSError:
        return False
    return any(int(mask, 16) >> (sig - 1) & 1 for mask in masks.values())


def signalled():
    """./run ended by each of its signals at moments through its start-up
    (the shell script's part, Python's start, the imports, the boot):
    [(signal, delay, exit code, stderr, what was left in TMPDIR)]."""
    found = []
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM):
        for delay in (0.005, 0.03, 0.05, 0.08, 0.3):
            private = tempfile.mkdtemp(prefix="fwreport-user-tmp-")
            try:
                proc = subprocess.Popen([RUN, "--image", WINAPP, "--cold"], text=True,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL,
                                        env=dict(os.environ, TMPDIR=private))
                # From the moment the script's first lines have taken the
                # signal (before that, no program of the run's runs yet).
                caught_at = time.monotonic() + 10
                while not caught(proc.pid, sig) and time.monotonic() < caught_at:
                    time.sleep(0.0005)
                time.sleep(delay)
                while not caught(proc.pid, sig) and time.monotonic() < caught_at:
                    time.sleep(0.0001)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                found.append((sig, delay, proc.returncode, err, os.listdir(private)))
            finally:
                shutil.rmtree(private, ignore_errors=True)
    return found


def signalled_during_the_shells_wait():
    """./run given each stop signal while its shell waits for one of its
    first commands (id, held by a stand-in until the signal is sent),
    started with SIGQUIT ignored as a shell's background job is:
    [(signal, exit code, stderr)]. The shell holds them until the runner
    takes them, and must not drop one that its caller had ignored."""
    found = []
    fakes = tempfile.mkdtemp(prefix="fwreport-fakes-")
    try:
        marker = os.path.join(fakes, "waiting")
        with open(os.path.join(fakes, "id"), "w") as f:
            f.write(f'#!/bin/sh\n: >"{marker}"\nsleep 1\nexec /usr/bin/id "$@"\n')
        os.chmod(os.path.join(fakes, "id"), 0o755)
        env = dict(os.environ, PATH=f"{fakes}:{os.environ['PATH']}")
        for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM):
            if os.path.exists(marker):
                os.unlink(marker)
            proc = subprocess.Popen([RUN, "--image", WINAPP, "--cold"], env=env, text=True,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, preexec_fn=lambda: signal.signal(
                                        signal.SIGQUIT, signal.SIG_IGN))
            deadline = time.monotonic() + 20
            while not os.path.exists(marker) and time.monotonic() < deadline:
                time.sleep(0.002)
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=60)
            found.append((sig, proc.returncode, err))
    finally:
        shutil.rmtree(fakes, ignore_errors=True)
    return found


def newer_architecture(name):
    """The RISC-V 64 or LoongArch 64 test image's runs, where this host can
    boot them: {"ran": {run: Ran}}; else {"refused": Ran, "problem": why}
    (Debian 12's QEMU), or {"skip": why} when no image could be built."""
    arch = arches.BY_NAME[name]
    image = WINAPP_NEWER[name]
    if not os.path.exists(image):
        return {"skip": f"no {arch.label} test image: this host's clang compiles nothing for it"}
    problem = arches.problem_here(arch)
    if problem:
        return {"refused": run("--image", image), "problem": problem}
    return {"ran": {
        "cold": run("--image", image, "--cold", "--args", "status 0x8000000000000005"),
        # The first makes the configuration's snapshot where the machine can
        # be restored; the second starts from it.
        "first": run("--image", image, "--args", "status 0x3"),
        "second": run("--image", image, "--args", "status 0x3"),
        "usb": run("--image", image, "--media", "usb"),
        "file": file_at_the_prompt(image),
        # Another of its CPU models, and its board's device tree alone.
        "max_no_acpi": run("--image", image, "--cpu", "max", "--no-acpi"),
        # Its boot manager says nothing of the image: the runner marks its
        # bounds. The first run cold (a snapshot made beside it where the
        # machine can be restored), the second from that snapshot.
        "boot_manager": run("--image", image, "--boot-manager"),
        "boot_manager_second": run("--image", image, "--boot-manager"),
        "cdrom": run("--image", image, "--media", "cdrom"),
        # The printed gdb line, pasted, with the link's ELF (and its DWARF):
        # from the UEFI Shell, and from the boot manager, where the end of
        # the image (its Exit, after gdb detached) is watched in the relay.
        "gdb": gdb_pasted(image, os.path.join(WINAPP_DIR, "winapp", f"winapp-{name}.elf"),
                          "--args", "status 0x0"),
        "gdb_boot_manager": gdb_pasted(image, os.path.join(WINAPP_DIR, "winapp",
                                                           f"winapp-{name}.elf"),
                                       "--boot-manager"),
        # gdb attached to the end: the image's Exit, watched in the relay,
        # is a stop gdb never sees.
        "gdb_boot_manager_to_the_end": gdb_to_the_end(
            image, os.path.join(WINAPP_DIR, "winapp", f"winapp-{name}.elf"), "--boot-manager")}}


def matrix():
    path = os.path.join(FIXTURES, "rows.txt")
    with open(path, "w") as f:
        f.write(f"--image {shlex.quote(EFI)} --args 'status 0x1' --expect EFI_WARN_UNKNOWN_GLYPH\n"
                f"--image {shlex.quote(EFI)} --boot-manager --no-acpi\n"
                "--image testapp-copy.efi --args 'status 0x8000000000000002' "
                "--expect EFI_INVALID_PARAMETER\n"
                f"--image {shlex.quote(WINAPP_X64)} --args 'status 0x8000000000000005' "
                "--expect EFI_BUFFER_TOO_SMALL\n"
                f"--image {shlex.quote(WINAPP_IA32)} --boot-manager\n")
    shutil.copyfile(EFI, os.path.join(FIXTURES, "testapp-copy.efi"))
    return run("--matrix", "--matrix-file", path), run("--matrix", "--matrix-file", path, "--json")


def line(text):
    """A line the report must hold exactly."""
    return ("line", text)


def said(pattern):
    """stderr must match pattern."""
    return ("err", pattern)


# The scenarios: name, ./run's options after --image EFI (or a callable
# giving the outcome), the exit code, and what stdout and stderr must show.
# A callable's args may name FIXTURES-relative files by "{fixtures}".
SUCCESS = line("Exit status: 0x0 (EFI_SUCCESS)")
STATUSES = [  # the status round trip: what the image returns, what ./run says
    ("success", "0x0", 0, "0x0 (EFI_SUCCESS)"),
    ("error", "0x8000000000000003", 1, "0x8000000000000003 (EFI_UNSUPPORTED)"),
    ("warning", "0x1", 1, "0x1 (EFI_WARN_UNKNOWN_GLYPH)"),
    ("warning_and_error_alike_low_bits", "0x5", 1, "0x5 (EFI_WARN_STALE_DATA)"),
    ("oem_bits", "0xC000000012345678", 1, "0xC000000012345678"),
]
SCENARIOS = [(f"status_{name}", ("--args", f"status {value}"), code,
              [line(f"testapp: returning {value.upper().replace('0X', '0x')}"),
               line(f"Exit status: {shown}")])
             for name, value, code, shown in STATUSES]
SCENARIOS += [
    ("status_cold", ("--cold", "--args", "status 0x8000000000000009"), 1,
     [line("Exit status: 0x8000000000000009 (EFI_OUT_OF_RESOURCES)")]),
    ("shell", (), 0, [line("testapp: load options: \\testapp.efi"), SUCCESS]),
    ("boot_manager", ("--boot-manager",), 0, [line("testapp: no load options"), SUCCESS]),
    # The boot manager passes no load options: the commands come in a file.
    ("boot_manager_warning", ("--boot-manager", "--file", "{fixtures}/warning.cmd:testapp.cmd"), 1,
     [line("testapp: returning 0x3"), line("Exit status: 0x3 (EFI_WARN_WRITE_FAILURE)")]),
    ("boot_manager_warning_cold", ("--boot-manager", "--cold", "--file",
                                   "{fixtures}/warning.cmd:testapp.cmd"), 1,
     [line("Exit status: 0x3 (EFI_WARN_WRITE_FAILURE)")]),
    ("boot_manager_error", ("--boot-manager", "--file", "{fixtures}/error.cmd:testapp.cmd"), 1,
     [line("Exit status: 0xA000000000000007")]),
    ("no_acpi_a72_1g", ("--no-acpi", "--cpu", "cortex-a72", "--memory", "1G"), 0, [SUCCESS]),
    ("usb", ("--media", "usb"), 0, [SUCCESS]),
    ("nvme", ("--media", "nvme", "--boot-manager"), 0, [SUCCESS]),
    ("scsi", ("--media", "scsi"), 0, [SUCCESS]),
    ("cdrom", ("--media", "cdrom"), 0, [line("testapp: no load options"), SUCCESS]),
    ("secure_boot", ("--secure-boot",), 0, [line("testapp: no load options"), SUCCESS]),
    # Signed already (with the other release's key where it is there): the
    # copy is signed again, and boots; the file stays as it was.
    ("secure_boot_signed_already", ("--image", "{fixtures}/signed.efi", "--secure-boot"), 0,
     [line("testapp: no load options"), SUCCESS]),
    ("smbios_from_qemu_arg", ("--qemu-arg", "-smbios 'type=1,manufacturer=Acme Widgets'",
                              "--args", "smbios"), 0,
     [line("testapp: SMBIOS type 1 manufacturer: Acme Widgets"), SUCCESS]),
    ("file_default_dest", ("--file", "{fixtures}/note.txt", "--args", "file \\note.txt"), 0,
     [line("testapp: file \\note.txt:"), line("plain text, line 1"), line("line 2"),
      line("testapp: end of file"), SUCCESS]),
    # A destination with a space and a name outside ASCII (the console
    # shows a character's low byte: "ł" is U+0142, shown as "B").
    ("file_odd_names", ("--file", "{fixtures}/dir with space/notę.txt:docs/ł note.txt",
                        "--args", 'file "\\docs\\ł note.txt"'), 0,
     [line("testapp: file \\docs\\B note.txt:"), line("plain text, line 1"), SUCCESS]),
    ("esp", ("--esp", "{fixtures}/esp", "--args", "file \\sub\\deep.txt"), 0,
     [line("testapp: file \\sub\\deep.txt:"), line("deep"), SUCCESS]),
    ("file_from_the_boot_manager_path", ("--boot-manager", "--file", "{fixtures}/note.txt"), 0,
     [SUCCESS]),
    # A word QEMU itself refuses: what QEMU said, at once.
    ("qemu_refuses_a_word", ("--qemu-arg", "-smbios type=1,manufacturer=Acme Widgets"), 4,
     [said(r"QEMU did not start: .*Widgets")]),
    ("never_returns", ("--args", "hang", "--timeout", "8"), 4,
     [line("testapp: hanging"), said(r"run: the image did not return within 8 s \(--timeout\)")]),
    # Cold too, an image that hangs is one that did not return, not a stall.
    ("never_returns_cold", ("--args", "hang", "--timeout", "8", "--cold"), 4,
     [line("testapp: hanging"), said(r"run: the image did not return within 8 s \(--timeout\)")]),
    # A firmware file that prints nothing at all.
    ("firmware_that_prints_nothing", ("--firmware", "{fixtures}/idle.fd", "--cold",
                                      "--timeout", "4"), 4,
     [said(r"run: the run's 4 s were up \(--timeout\) before the image started \(the "
           r"firmware printed nothing: is it firmware\?\)")]),
    ("reset_cold", ("--args", "reset cold"), 4,
     [line("testapp: ResetSystem cold"), said(r"run: the image reset the machine")]),
    ("reset_warm", ("--args", "reset warm"), 4,
     [line("testapp: ResetSystem warm"), said(r"run: the image reset the machine")]),
    ("shutdown", ("--args", "reset shutdown", "--cold"), 4,
     [line("testapp: ResetSystem shutdown"), said(r"run: the image shut the machine down")]),
]
# What a developer's first images do: the image is WINAPP unless named.
DONE = [line("winapp: the last line has no line end"), line("done")]
NIC = "-netdev user,id=n0,restrict=on -device virtio-net-pci,netdev=n0,romfile="
SCENARIOS += [
    ("winapp_returns_its_status", ("--image", WINAPP, "--args", "status 0x8000000000000005"), 1,
     [line("winapp: returning 0x8000000000000005"),
      line("Exit status: 0x8000000000000005 (EFI_BUFFER_TOO_SMALL)")]),
    ("winapp_no_line_end", ("--image", WINAPP, "--args", "noeol"), 0, DONE + [SUCCESS]),
    ("winapp_no_line_end_cold", ("--image", WINAPP, "--args", "noeol", "--cold"), 0,
     DONE + [SUCCESS]),
    ("winapp_no_line_end_boot_manager", ("--image", WINAPP_NOEOL, "--boot-manager"), 0,
     DONE + [SUCCESS]),
    ("winapp_reset_boot_manager", ("--image", WINAPP_RESET, "--boot-manager"), 4,
     [line("winapp: ResetSystem"), said(r"run: the image shut the machine down")]),
    ("winapp_reset_boot_manager_cold", ("--image", WINAPP_RESET, "--boot-manager", "--cold"), 4,
     [line("winapp: ResetSystem"), said(r"run: the image shut the machine down")]),
    ("winapp_reset_secure_boot_cold", ("--image", WINAPP_RESET, "--secure-boot", "--cold"), 4,
     [line("winapp: ResetSystem"), said(r"run: the image shut the machine down")]),
    # Other architectures, each on its own firmware and QEMU: the whole
    # 64-bit status on x86-64 (the shell's %lasterror% drops its top bit),
    # a 32-bit one on IA32 in the 64-bit form.
    ("x64_shell", ("--image", WINAPP_X64, "--args", "status 0x8000000000000005"), 1,
     [line("winapp: returning 0x8000000000000005"),
      line("Exit status: 0x8000000000000005 (EFI_BUFFER_TOO_SMALL)"),
      said(r"the firmware debian1\d \(ovmf 20\d\d\.\d\d-")]),
    ("x64_warning", ("--image", WINAPP_X64, "--args", "status 0x3"), 1,
     [line("Exit status: 0x3 (EFI_WARN_WRITE_FAILURE)")]),
    ("x64_boot_manager", ("--image", WINAPP_X64, "--boot-manager"), 0,
     [line("winapp: returning 0x0"), SUCCESS]),
    # gdb reads no 32-bit Arm PE file: the ELF is asked for, up front.
    ("arm_gdb_without_an_elf", ("--image", WINAPP_ARM, "--gdb"), 2,
     [said(r"--gdb: gdb-multiarch reads no 32-bit Arm PE file: --symbols names the ELF file "
           r"the image was made from")]),
    ("arm_gdb_pe_symbols", ("--image", WINAPP_ARM, "--gdb", "--symbols", WINAPP_ARM), 2,
     [said(r"--gdb: gdb-multiarch reads no 32-bit Arm PE file: .*; \S*winapp-arm\.efi is not "
           r"one\n")]),
    ("ia32_shell_error", ("--image", WINAPP_IA32, "--args", "status 0x8000000E"), 1,
     [line("winapp: returning 0x8000000E"),
      line("Exit status: 0x800000000000000E (EFI_NOT_FOUND)"), said(r"\(ovmf-ia32 ")]),
    ("ia32_shell_warning", ("--image", WINAPP_IA32, "--args", "status 0x5"), 1,
     [line("Exit status: 0x5 (EFI_WARN_STALE_DATA)")]),
    ("ia32_boot_manager", ("--image", WINAPP_IA32, "--boot-manager"), 0, [SUCCESS]),
    ("arm_shell_error", ("--image", WINAPP_ARM, "--args", "status 0x80000002"), 1,
     [line("winapp: returning 0x80000002"),
      line("Exit status: 0x8000000000000002 (EFI_INVALID_PARAMETER)"), said(r"\(qemu-efi-arm ")]),
    ("arm_boot_manager", ("--image", WINAPP_ARM, "--boot-manager", "--media", "usb"), 0,
     [SUCCESS]),
    # A CPU model of the architecture's own.
    ("x64_cpu", ("--image", WINAPP_X64, "--cpu", "Nehalem", "--args", "status 0x0"), 0,
     [line("winapp: returning 0x0"), SUCCESS]),
    ("arm_cpu", ("--image", WINAPP_ARM, "--cpu", "cortex-a7", "--args", "status 0x0"), 0,
     [line("winapp: returning 0x0"), SUCCESS]),
    # A CD of each: El Torito's EFI image holds the architecture's own
    # removable-media file.
    ("x64_cdrom", ("--image", WINAPP_X64, "--media", "cdrom"), 0,
     [line("winapp: returning 0x0"), SUCCESS]),
    ("ia32_cdrom", ("--image", WINAPP_IA32, "--media", "cdrom"), 0,
     [line("winapp: returning 0x0"), SUCCESS]),
    ("arm_cdrom", ("--image", WINAPP_ARM, "--media", "cdrom"), 0,
     [line("winapp: returning 0x0"), SUCCESS]),
    # x86-64's Debian store enrols its test key: the signed copy boots.
    ("x64_secure_boot", ("--image", WINAPP_X64, "--secure-boot"), 0,
     [line("winapp: returning 0x0"), SUCCESS]),
    ("x64_secure_boot_cold", ("--image", WINAPP_X64, "--secure-boot", "--cold"), 0,
     [SUCCESS, said(r"x86-64, q35, 512M, ACPI, virtio, Secure Boot")]),
    ("ia32_secure_boot_refused", ("--image", WINAPP_IA32, "--secure-boot"), 2,
     [said(r"Debian ships no IA32 variable store with a test key enrolled")]),
    # A second disk the image may write: no snapshot can hold it.
    ("writable_disk_of_the_users", ("--image", WINAPP, "--qemu-arg",
                                    "-drive if=none,id=x,format=raw,file={fixtures}/extra.img "
                                    "-device virtio-blk-pci,drive=x"), 0,
     [SUCCESS, said(r"no warm start: a disk of --qemu-arg can be written")]),
    # A NIC of the user's: the shell still starts the image, at once.
    ("nic_of_the_users", ("--image", WINAPP, "--qemu-arg", NIC, "--timeout", "60"), 0,
     [line("winapp: returning 0x0"), SUCCESS]),
    ("nic_of_the_users_cold", ("--image", WINAPP, "--qemu-arg", NIC, "--cold", "--timeout",
                               "60"), 0, [SUCCESS]),
    # An ESP as a copy gives it: through a link to a directory, empty
    # directories made; 10,000 files in seconds (one tool call for the tree).
    ("esp_through_a_link", ("--esp", "{fixtures}/esp", "--args", "file \\linked\\deep.txt"), 0,
     [line("testapp: file \\linked\\deep.txt:"), line("deep"), SUCCESS]),
    # An image beyond a 1.44 MB floppy: the CD's boot image grows with it.
    ("cdrom_large_image", ("--image", "{fixtures}/large.efi", "--media", "cdrom"), 0,
     [line("winapp: returning 0x0"), SUCCESS]),
    ("esp_ten_thousand_files", ("--image", WINAPP, "--esp", "{fixtures}/esp10k", "--cold",
                                "--timeout", "40"), 0, [SUCCESS]),
    ("esp_disk_outlasts_the_timeout", ("--image", WINAPP, "--esp", "{fixtures}/esp10k",
                                       "--cold", "--timeout", "0.3"), 4,
     [said(r"the run's 0\.3 s were up \(--timeout\) while the boot's disk was made")]),
    # What the disk cannot hold, or a file where a directory must be: exit 2.
    ("esp_root_overfull", ("--image", WINAPP, "--esp", "{fixtures}/esp600"), 2,
     [said(r"root directory holds 512 directory entries, and the files there take")]),
    ("file_over_the_boot_directory", ("--image", WINAPP, "--boot-manager", "--file",
                                      "{fixtures}/note.txt:EFI/BOOT"), 2,
     [said(r"EFI/BOOT on the disk cannot be a file and the directory of "
           r"EFI/BOOT/BOOTAA64.EFI")]),
    ("gdb_nobody_attached", ("--image", WINAPP, "--gdb", "--timeout", "25"), 4,
     [said(r"the run's 25 s were up \(--timeout\) while QEMU waited for gdb, and none "
           r"attached")]),
    # A CPU that never powers on: as silent as firmware on a machine option
    # it was not built for (-machine virt,secure=on), without the spin.
    ("firmware_cannot_run", ("--image", WINAPP, "--qemu-arg",
                             "-global cortex-a57-arm-cpu.start-powered-off=on",
                             "--timeout", "80"), 4,
     [said(r"the firmware printed nothing in 10 s of QEMU's start")]),
]
if fwsets.available("debian13"):
    SCENARIOS += [
        ("winapp_no_line_end_debian13", ("--image", WINAPP, "--firmware", "debian13",
                                         "--args", "noeol"), 0, DONE + [SUCCESS]),
        ("debian13", ("--firmware", "debian13", "--args", "status 0x2"), 1,
         [line("Exit status: 0x2 (EFI_WARN_DELETE_FAILURE)")]),
        ("debian13_secure_boot", ("--firmware", "debian13", "--secure-boot"), 0, [SUCCESS]),
        ("strictnx", ("--firmware", "debian13-strictnx"), 0, [SUCCESS]),
        # Signed with Debian 12's key for Debian 13's store: refused.
        ("secure_boot_other_key", ("--firmware", "debian13", "--secure-boot", "--sign-with",
                                   "debian12"), 1,
         [line("The firmware refused to load the image: 0x800000000000000F "
               "(EFI_ACCESS_DENIED)")]),
    ]
if fwsets.available("debian12") and fwsets.available("debian13"):
    # The other release's build of each architecture's package, fetched by
    # the run itself when the host has the other release.
    OTHER = "debian13" if fwsets.host_release() == "debian12" else "debian12"
    SCENARIOS += [
        (f"{name}_{OTHER}", ("--image", image, "--firmware", OTHER, "--args", "status 0x5"), 1,
         [line("Exit status: 0x5 (EFI_WARN_STALE_DATA)"),
          said(rf"the firmware {OTHER} \({package} 20\d\d\.\d\d-")])
        for name, image, package in (("x64", WINAPP_X64, "ovmf"),
                                     ("ia32", WINAPP_IA32, "ovmf-ia32"),
                                     ("arm", WINAPP_ARM, "qemu-efi-arm"))]
    # The other release's AArch64 test key, which this host's x86-64 store
    # does not enrol (each release's key is its own).
    OTHER_KEY = fwsets.named_firmware("debian13" if fwsets.host_release() == "debian12"
                                      else "debian12")
    SCENARIOS += [("x64_secure_boot_other_key", (
        "--image", WINAPP_X64, "--secure-boot", "--sign-key", OTHER_KEY.sign_key, "--sign-cert",
        OTHER_KEY.sign_cert, "--sign-passfile", os.path.join(TOP, OTHER_KEY.sign_passfile)), 1,
        [line("The firmware refused to load the image: 0x800000000000000F (EFI_ACCESS_DENIED)")]),
        # The same by the set's name: a release's key is every architecture's.
        ("x64_secure_boot_sign_with", ("--image", WINAPP_X64, "--secure-boot", "--sign-with",
                                       OTHER), 1,
         [line("The firmware refused to load the image: 0x800000000000000F (EFI_ACCESS_DENIED)")])]
if fwsets.available("debian12"):
    SCENARIOS += [("pxe", ("--firmware", "debian12", "--media", "pxe"), 0,
                   [line("testapp: no load options"), SUCCESS])]
    # Each architecture's own virtio-net driver and PXE client, on Debian
    # 12's build (fetched by the run on a host of Debian 13).
    SCENARIOS += [(f"{name}_pxe", ("--image", image, "--firmware", "debian12", "--media", "pxe"),
                   0, [line("winapp: returning 0x0"), SUCCESS])
                  for name, image in (("x64", WINAPP_X64), ("ia32", WINAPP_IA32),
                                      ("arm", WINAPP_ARM))]


def setUpModule():
    global FIXTURES
    FIXTURES = tempfile.mkdtemp(prefix="fwreport-user-fixtures-")
    with open(os.path.join(FIXTURES, "note.txt"), "w") as f:
        f.write("plain text, line 1\nline 2\n")
    with open(os.path.join(FIXTURES, "extra.img"), "wb") as f:
        f.truncate(1 << 20)
    # A firmware that prints nothing: from the reset vector, wfi in a loop
    # (with interrupts masked at reset, none wakes it), so that it waits
    # out the run's time without spinning a core.
    with open(os.path.join(FIXTURES, "idle.fd"), "wb") as f:
        f.write(struct.pack("<2I", 0xD503207F, 0x17FFFFFF))  # wfi; b .-4
        f.truncate(2 << 20)
    for name, text in (("warning.cmd", "status 0x3\n"), ("error.cmd", "status 0xA000000000000007\n")):
        with open(os.path.join(FIXTURES, name), "w") as f:
            f.write(text)
    os.makedirs(os.path.join(FIXTURES, "dir with space"))
    shutil.copyfile(os.path.join(FIXTURES, "note.txt"),
                    os.path.join(FIXTURES, "dir with space", "notę.txt"))
    os.makedirs(os.path.join(FIXTURES, "esp", "sub"))
    with open(os.path.join(FIXTURES, "esp", "sub", "deep.txt"), "w") as f:
        f.write("deep\n")
    with open(os.path.join(FIXTURES, "esp", "top.txt"), "w") as f:
        f.write("top\n")
    os.symlink(os.path.join(FIXTURES, "esp", "sub"), os.path.join(FIXTURES, "esp", "linked"))
    os.makedirs(os.path.join(FIXTURES, "esp", "empty"))
    for d in range(100):
        os.makedirs(os.path.join(FIXTURES, "esp10k", f"d{d:02}"))
        for i in range(100):
            with open(os.path.join(FIXTURES, "esp10k", f"d{d:02}", f"file{i:02}.txt"), "w") as f:
                f.write("x" * 50)
    with open(WINAPP, "rb") as f, open(os.path.join(FIXTURES, "large.efi"), "wb") as large:
        large.write(f.read() + os.urandom(3 << 20))  # data past the sections: loaded as is
    os.makedirs(os.path.join(FIXTURES, "esp600"))
    for i in range(600):
        open(os.path.join(FIXTURES, "esp600", f"f{i}.txt"), "w").close()
    host = fwsets.named_firmware(fwsets.default_firmware_name())
    other = next((fwsets.named_firmware(r.name) for r in fwsets.RELEASES
                  if fwsets.available(r.name) and
                  fwsets.named_firmware(r.name).sign_key != host.sign_key), host)
    subprocess.run([os.path.join(TOP, "tools", "sign.sh"), other.sign_key, other.sign_cert,
                    os.path.join(TOP, other.sign_passfile), EFI,
                    os.path.join(FIXTURES, "signed.efi")], check=True, capture_output=True)
    Results.before = {"efi": sha256(EFI), "signed": sha256(os.path.join(FIXTURES, "signed.efi"))}
    Results.start()


def tearDownModule():
    shutil.rmtree(FIXTURES, ignore_errors=True)


def scenario_call(args):
    """./run --image EFI ARGS, or ARGS alone when they name an image."""
    image = () if "--image" in args else ("--image", EFI)
    return lambda: run(*image, *(a.replace("{fixtures}", FIXTURES) for a in args))


def jobs():
    """Every job of the suite, by the name its results are read by: (call,
    what it waits for)."""
    found = {name: (scenario_call(args), ()) for name, args, _, _ in SCENARIOS}
    found["first_snapshot"] = (with_snapshot, ())
    # Then a new image's first run is warm, and a warm run is quick.
    found["new_image_warm"] = (lambda: run("--image", variant(EFI, 0x5EED0001)),
                               ("first_snapshot",))
    found["gdb_symbols"] = (gdb_session, ())
    found["interactive"] = (lambda: on_terminal(["--image", EFI, "--interactive", "--args",
                                                 "key"], b"x"), ("first_snapshot",))
    found["interactive_detached"] = (lambda: on_terminal(["--image", EFI, "--interactive",
                                                          "--args", "key"], b"\x1d"),
                                     ("first_snapshot",))
    found["shell_prompt"] = (lambda: on_terminal(["--image", EFI, "--shell"], b"reset -s\r"),
                             ("first_snapshot",))
    found["shell_prompt_detached"] = (lambda: on_terminal(["--image", EFI, "--shell"], b"\x1d"),
                                      ("first_snapshot",))
    # Cold, the prompt handed over is the warm one's: in FS0:'s root.
    found["shell_prompt_cold"] = (lambda: on_terminal(["--image", EFI, "--shell", "--cold"],
                                                      b"reset -s\r"), ())
    found["matrix"] = (matrix, ())
    found["x64_shell_prompt"] = (lambda: on_terminal(["--image", WINAPP_X64, "--shell"],
                                                     b"reset -s\r"), ())
    for name, image in (("x64", WINAPP_X64), ("ia32", WINAPP_IA32), ("arm", WINAPP_ARM)):
        found[f"{name}_file"] = (functools.partial(file_at_the_prompt, image), ())
    found["arm_interactive"] = (lambda: on_terminal(["--image", WINAPP_ARM, "--interactive",
                                                     "--args", "noeol"], b""), ())
    for name, args in (("x64_shell", ("--args", "status 0x8000000000000005")),
                       ("x64_boot_manager", ("--boot-manager",)),
                       ("ia32_shell", ("--args", "status 0x8000000E")),
                       ("ia32_boot_manager", ("--boot-manager",)),
                       ("arm_shell", ("--args", "status 0x5"))):
        image = {"x64": WINAPP_X64, "ia32": WINAPP_IA32, "arm": WINAPP_ARM}[name.split("_")[0]]
        found[f"{name}_warm"] = (functools.partial(warm_after, "--image", image, *args), ())
    found["signalled"] = (signalled, ())
    for name in WINAPP_NEWER:
        found[f"newer_{name}"] = (functools.partial(newer_architecture, name), ())
    found["signalled_during_the_shells_wait"] = (signalled_during_the_shells_wait, ())
    found["hung_up_shell"] = (lambda: hung_up(["--image", WINAPP, "--shell"], rb"FS0:\\> "),
                              ("first_snapshot",))
    found["hung_up_interactive"] = (lambda: hung_up(["--image", WINAPP, "--interactive",
                                                     "--args", "hang"], rb"winapp: hanging"), ())
    found["full_stderr"] = (lambda: full_stderr("--image", WINAPP, "--args", "status 0x5"), ())
    found["full_stderr_json"] = (lambda: full_stderr("--image", WINAPP, "--json"), ())
    found["json_no_line_end"] = (lambda: run("--image", WINAPP, "--args", "noeol", "--json"),
                                 ())
    found["gdb_returning_image"] = (lambda: gdb_pasted(WINAPP, WINAPP_ELF, "--args",
                                                       "status 0x0"), ())
    found["gdb_returning_image_pe_symbols"] = (
        lambda: gdb_pasted(WINAPP, WINAPP, "--boot-manager"), ())
    # Secure Boot has no UEFI Shell: the image is caught from the boot manager.
    found["gdb_secure_boot"] = (lambda: gdb_pasted(WINAPP, WINAPP, "--secure-boot"), ())
    found["gdb_x64"] = (lambda: gdb_pasted(WINAPP_X64, WINAPP_X64, "--args", "status 0x0"), ())
    found["gdb_x64_boot_manager"] = (
        lambda: gdb_pasted(WINAPP_X64, WINAPP_X64, "--boot-manager"), ())
    # IA32: loaded at its own ImageBase, a 4-byte field; PE32's own DWARF.
    found["gdb_ia32"] = (lambda: gdb_pasted(WINAPP_IA32, WINAPP_IA32, "--args", "status 0x0"), ())
    # 32-bit Arm: StartImage's pointer with the Thumb bit.
    found["gdb_arm"] = (lambda: gdb_pasted(WINAPP_ARM_ELF, WINAPP_ARM_SYMBOLS, "--args",
                                           "status 0x0"), ())
    found["interactive_shell_no_line_end"] = (
        lambda: on_terminal(["--image", WINAPP, "--interactive", "--args", "noeol"], b""),
        ("first_snapshot",))
    found["interactive_boot_manager"] = (
        lambda: on_terminal(["--image", WINAPP_NOEOL, "--interactive", "--boot-manager"], b""),
        ())
    return found


# About how many seconds the heaviest jobs take on 2 cores (the others take
# 3 or less), and the jobs that mostly wait: a timeout, a debugger that
# never attaches, the firmware's network boot, a firmware that never
# starts, a signal's moment.
WEIGHTS = {"matrix": 10, "x64_secure_boot_cold": 8, "x64_debian13": 8, "pxe": 7,
           "ia32_debian13": 7, "cdrom_large_image": 5, "secure_boot": 5, "cdrom": 5,
           "arm_debian13": 5}
WAITING = ("gdb_nobody_attached", "nic_of_the_users", "never_returns", "never_returns_cold",
           "signalled_during_the_shells_wait", "firmware_cannot_run",
           "firmware_that_prints_nothing")


def table():
    return {name: jobs_runner.Job(call, needs, WEIGHTS.get(name, 3), name in WAITING)
            for name, (call, needs) in jobs().items()}


class Results(jobs_runner.Results):
    table = staticmethod(table)
    before = None


class UserImage(Results):
    def test_every_scenario(self):
        for name, args, code, wanted in SCENARIOS:
            with self.subTest(name, args=shlex.join(args)):
                r = self.result(name)
                report = r.out.splitlines()
                self.assertEqual(r.code, code, r.err)
                for kind, text in wanted:
                    if kind == "line":
                        self.assertIn(text, report, r.err)
                    else:
                        self.assertRegex(r.err, text)
                self.assertEqual(r.left, [], "the run left files in its TMPDIR")

    def test_ten_thousand_files_take_seconds(self):
        r = self.result("esp_ten_thousand_files")
        self.assertLess(r.seconds, 20, "one mcopy per file took 45 s")

    def test_the_users_file_is_never_changed(self):
        self.assertEqual({"efi": sha256(EFI), "signed": sha256(os.path.join(FIXTURES,
                                                                             "signed.efi"))},
                         self.before)

    def test_other_architectures_start_warm_with_the_cold_runs_output(self):
        for name, status in [("x64_shell", "0x8000000000000005 (EFI_BUFFER_TOO_SMALL)"),
                             ("x64_boot_manager", "0x0 (EFI_SUCCESS)"),
                             ("ia32_shell", "0x800000000000000E (EFI_NOT_FOUND)"),
                             ("ia32_boot_manager", "0x0 (EFI_SUCCESS)"),
                             ("arm_shell", "0x5 (EFI_WARN_STALE_DATA)")]:
            with self.subTest(name):
                first, warm = self.result(f"{name}_warm")
                self.assertEqual(warm.out, first.out)
                self.assertIn(f"Exit status: {status}", warm.out.splitlines())
                self.assertEqual(warm.left, [], "the run left files in its TMPDIR")

    def test_risc_v_and_loongarch_images_boot_where_the_host_can(self):
        for name in WINAPP_NEWER:
            with self.subTest(name):
                got = self.result(f"newer_{name}")
                if "skip" in got:
                    self.skipTest(f"{name} not run: {got['skip']}")
                if "refused" in got:
                    # Debian 12's QEMU 7.2: refused up front, naming what is needed.
                    r = got["refused"]
                    self.assertEqual(r.code, 2, r.err)
                    self.assertIn("needs QEMU 10.0 or later (debian13's qemu-system-misc)", r.err)
                    self.assertIn(got["problem"], r.err)
                    self.skipTest(f"{name} not booted: {got['problem']}")
                ran = got["ran"]
                cold = ran["cold"]
                self.assertEqual(cold.code, 1, cold.err)
                self.assertIn("Exit status: 0x8000000000000005 (EFI_BUFFER_TOO_SMALL)",
                              cold.out.splitlines())
                first, second = ran["first"], ran["second"]
                self.assertIn("Exit status: 0x3 (EFI_WARN_WRITE_FAILURE)", first.out.splitlines())
                self.assertEqual(second.out, first.out)
                self.assertIn("warm start from a snapshot", second.err)
                code, shown, _ = ran.pop("file")
                self.assertEqual(code, 0, shown)
                self.assertIn("plain text, line 1", shown)
                for r in (ran["usb"], ran["max_no_acpi"]):
                    self.assertEqual((r.code, r.out.splitlines()[-1:]),
                                     (0, ["Exit status: 0x0 (EFI_SUCCESS)"]), r.err)
                for r in (ran["boot_manager"], ran["boot_manager_second"], ran["cdrom"]):
                    self.assertEqual((r.code, r.out.splitlines()),
                                     (0, ["winapp: returning 0x0",
                                          "Exit status: 0x0 (EFI_SUCCESS)"]), r.err)
                self.assertEqual(ran["boot_manager_second"].out, ran["boot_manager"].out)
                self.assertIn("warm start from a snapshot", ran["boot_manager_second"].err)
                for path in ("gdb", "gdb_boot_manager", "gdb_boot_manager_to_the_end"):
                    debugged = ran.pop(path)
                    self.assertRegex(debugged["gdb"], r"Breakpoint 1, efi_main \(",
                                     debugged["err"])
                    self.assertEqual(debugged["code"], 0, debugged["err"])
                    self.assertIn("Exit status: 0x0 (EFI_SUCCESS)",
                                  debugged["out"].splitlines(), debugged["err"])
                    if path == "gdb_boot_manager_to_the_end":
                        # gdb stopped at its own breakpoint alone, and saw
                        # the machine go away with the run's end.
                        self.assertNotIn("SIGTRAP", debugged["gdb"])
                        self.assertIn("Remote connection closed", debugged["gdb"])
                for r in ran.values():
                    self.assertEqual(r.left, [], "the run left files in its TMPDIR")

    def test_a_new_images_first_run_is_warm(self):
        r = self.result("new_image_warm")
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("warm start", r.err)
        self.assertIn("Exit status: 0x0 (EFI_SUCCESS)", r.out.splitlines())

    def test_gdb_stops_at_a_function_of_the_image(self):
        r = self.result("gdb_symbols")
        self.assertRegex(r["gdb"], r"Breakpoint 1, run_command \(")
        self.assertRegex(r["announced"], r"add-symbol-file .*testapp\.elf.* -o 0x[0-9A-F]+")
        self.assertEqual(r["code"], 0, r["err"])
        self.assertIn("Exit status: 0x0 (EFI_SUCCESS)", r["out"].splitlines())

    def test_each_architectures_firmware_reads_the_files_given(self):
        for name in ("x64_file", "ia32_file", "arm_file"):
            with self.subTest(name):
                code, shown, _ = self.result(name)
                self.assertEqual(code, 0, shown)
                for text in ("plain text, line 1", "line 2"):
                    self.assertIn(text, shown)

    def test_the_terminal_is_handed_over_and_given_back(self):
        # (run, its exit code, what the terminal must have shown)
        for name, code, shown_texts in [
                ("interactive", 0, ["testapp: key 0x78 scan 0x0", "Exit status: 0x0 (EFI_SUCCESS)"]),
                ("interactive_detached", 4, ["testapp: press a key",
                                             "ended by Ctrl-] before the image returned"]),
                ("shell_prompt", 0, ["FS0:\\> ", "QEMU ended"]),
                ("shell_prompt_detached", 0, ["FS0:\\> ", "ended by Ctrl-]"]),
                ("shell_prompt_cold", 0, ["FS0:\\> ", "QEMU ended"]),
                # Another architecture's shell and console, handed over alike.
                ("x64_shell_prompt", 0, ["FS0:\\> ", "QEMU ended"]),
                ("arm_interactive", 0, ["winapp: the last line has no line end",
                                        "Exit status: 0x0 (EFI_SUCCESS)"])]:
            with self.subTest(name):
                got, shown, restored = self.result(name)
                self.assertEqual(got, code, shown)
                for text in shown_texts:
                    self.assertIn(text, shown)
                self.assertTrue(restored, "the terminal's mode was not put back")

    def test_the_printed_gdb_line_stops_at_the_entry_function_as_pasted(self):
        # An image that returns from efi_main, linked above its load address
        # (0x140000000); symbols from its ELF copy and from the PE itself.
        for name in ("gdb_returning_image", "gdb_returning_image_pe_symbols", "gdb_secure_boot",
                     "gdb_x64", "gdb_x64_boot_manager", "gdb_ia32", "gdb_arm"):
            with self.subTest(name):
                r = self.result(name)
                # Linked at 0x140000000, loaded below 4 GiB: the offset wraps. A
                # 32-bit image is linked at 0x400000, at or below where it loads.
                self.assertRegex(r["announced"], r"-o 0x(FFFFFFF[EF][0-9A-F]{8}|[0-9A-F]{1,8})'",
                                 r["err"])
                self.assertRegex(r["gdb"], r"Breakpoint 1, efi_main \(", r["err"])
                self.assertRegex(r["gdb"], r"#0 +efi_main \(")
                self.assertNotIn("(y or n)", r["gdb"])
                self.assertNotIn("warning", r["gdb"].lower())
                self.assertEqual(r["code"], 0, r["err"])
                self.assertIn("Exit status: 0x0 (EFI_SUCCESS)", r["out"].splitlines())

    def test_a_signal_at_any_moment_ends_the_run_with_one_line(self):
        for sig, delay, code, err, left in self.result("signalled"):
            with self.subTest(signal=sig.name, delay=delay):
                self.assertEqual(code, 128 + sig, err)
                self.assertRegex(err.splitlines()[-1], rf"^run: ended by {sig.name}[ ;]")
                self.assertNotIn("Traceback", err)
                self.assertEqual(left, [])

    def test_a_signal_while_the_shell_waits_is_not_dropped(self):
        for sig, code, err in self.result("signalled_during_the_shells_wait"):
            with self.subTest(signal=sig.name):
                self.assertEqual(code, 128 + sig, err)
                self.assertRegex(err.splitlines()[-1], rf"^run: ended by {sig.name}[ ;]")

    def test_a_hang_up_is_sighups_and_a_full_stderr_loses_nothing_else(self):
        for name in ("hung_up_shell", "hung_up_interactive"):
            with self.subTest(name):
                self.assertEqual(self.result(name), (129, []))
        code, out = self.result("full_stderr")
        self.assertEqual(code, 1)
        self.assertIn("Exit status: 0x5 (EFI_WARN_STALE_DATA)", out.splitlines())
        import json
        code, out = self.result("full_stderr_json")
        self.assertEqual((code, json.loads(out)["exit"]), (0, 0))

    def test_an_unfinished_last_line_is_the_last_of_the_json_lines(self):
        import json
        r = self.result("json_no_line_end")
        got = json.loads(r.out)
        self.assertEqual((got["lines"], got["status"]["code"], got["reason"], got["exit"]),
                         (["winapp: the last line has no line end", "done"], 0, None, 0), r.err)

    def test_a_person_sees_the_images_console_and_nothing_of_the_runners(self):
        for name in ("interactive_shell_no_line_end", "interactive_boot_manager"):
            with self.subTest(name):
                got, shown, restored = self.result(name)
                self.assertEqual(got, 0, shown)
                self.assertIn("winapp: the last line has no line end\r\ndone\r\n", shown)
                self.assertIn("Exit status: 0x0 (EFI_SUCCESS)", shown)
                for runners in ("fwreport-status-", "BdsDxe"):
                    self.assertNotIn(runners, shown)
                self.assertTrue(restored)

    def test_matrix_rows_name_their_images(self):
        r, as_json = self.result("matrix")
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertIn("5 of 5 rows ended as expected", r.out)
        # Each row's architecture, in the table and in the JSON.
        rows = [line.split()[1] for line in r.out.splitlines()[1:-1] if line[:1].isdigit()]
        self.assertEqual(rows, ["aarch64", "aarch64", "aarch64", "x86-64", "ia32"], r.out)
        self.assertEqual(as_json.code, 0, as_json.err)
        self.assertEqual([row["architecture"] for row in json.loads(as_json.out)["rows"]],
                         ["aarch64", "aarch64", "aarch64", "x86-64", "ia32"])


class Refusals(unittest.TestCase):
    """What the header says, checked before anything boots: exit 2."""

    def test_the_image_is_checked_before_anything_boots(self):
        with open(EFI, "rb") as f:
            data = f.read()
        pe_at, = struct.unpack_from("<I", data, 0x3C)
        optional = pe_at + 24

        def patched(offset, fmt, value):
            copy = bytearray(data)
            struct.pack_into(fmt, copy, offset, value)
            return bytes(copy)
        cases = [
            ("text", b"hello\n" * 10, r"not a PE/COFF file"),
            ("itanium", patched(pe_at + 4, "<H", 0x200), r"built for Itanium \(Machine 0x0200\)"),
            # A 64-bit header on IA32's Machine, and an architecture UEFI has
            # but Debian builds no edk2 for.
            ("ia32_pe32_plus", patched(pe_at + 4, "<H", 0x14C), r"UEFI on IA32 starts PE32 only"),
            ("riscv32", patched(pe_at + 4, "<H", 0x5032), r"built for 32-bit RISC-V \(Machine 0x5032\)"),
            ("pe32", patched(optional, "<H", 0x10B), r"a PE32 image"),
            ("boot_service_driver", patched(optional + 68, "<H", 11),
             r"an EFI boot-service driver \(Subsystem 11\).*drivers"),
            ("runtime_driver", patched(optional + 68, "<H", 12), r"an EFI runtime driver"),
        ]
        for name, content, reason in cases:
            with self.subTest(name):
                path = os.path.join(FIXTURES, f"refused-{name}.efi")
                with open(path, "wb") as f:
                    f.write(content)
                began = time.monotonic()
                r = run("--image", path)
                self.assertEqual(r.code, 2, r.err)
                self.assertRegex(r.err, reason)
                self.assertLess(time.monotonic() - began, 30)
        # Cut short: its sections run past the end of the file.
        with open(WINAPP, "rb") as f:
            whole = f.read()
        cut = os.path.join(FIXTURES, "cut-short.efi")
        with open(cut, "wb") as f:
            f.write(whole[:len(whole) // 2])
        for start in ((), ("--boot-manager",)):
            with self.subTest("cut short", start=start):
                r = run("--image", cut, *start)
                self.assertEqual(r.code, 2, r.err)
                self.assertRegex(r.err, r"the file ends before its sections do")
        big = os.path.join(FIXTURES, "too-big.efi")
        with open(big, "wb") as f:
            f.write(data)
            f.truncate(disk.CAPACITY + 1)
        r = run("--image", big)
        self.assertEqual(r.code, 2, r.err)
        self.assertRegex(r.err, r"more than the FAT disk holds")


if __name__ == "__main__":
    support.main()
