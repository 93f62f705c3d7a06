#!/usr/bin/python3
"""The built image on Debian's edk2 AArch64 firmware under QEMU, and ./run
around it.

All boots and runs start at once (each QEMU with its own disk and files),
then the tests read their results. Every wait is bounded and QEMU is ended
on every path.
"""

import contextlib
import functools
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import support
from support import HERE, TOP
from fwrun import bootmgr, console, disk, elf, fwsets, plan, remote, session, shell, signing
from fwrun import snapshot_key, warm
from fwrun.fwsets import Firmware
from fwrun.machine import Machine
from processes import processes_using
import jobs as jobs_runner

def _arguments():
    """The build's files and the signing key the build used, by name; by
    default the checkout's own build, signed with the host's test key (so
    that the file runs alone: python3 tests/real_firmware_test.py)."""
    import argparse
    from fwrun import layout
    host = fwsets.named_firmware(fwsets.default_firmware_name())
    parser = argparse.ArgumentParser(description=__doc__)
    for name, default in (("efi", layout.IMAGE_EFI), ("elf", layout.IMAGE_ELF),
                          ("signed", layout.IMAGE_SIGNED), ("usb", layout.IMAGE_USB),
                          ("iso", layout.IMAGE_ISO)):
        parser.add_argument(f"--{name}", default=layout.build_path(TOP, default))
    parser.add_argument("--key", default=host.sign_key)
    parser.add_argument("--cert", default=host.sign_cert)
    parser.add_argument("--passfile", default=os.path.join(TOP, host.sign_passfile))
    known, rest = parser.parse_known_args()
    sys.argv[1:] = rest  # unittest's own
    return (known.efi, known.elf, known.signed, known.usb, known.iso, known.key, known.cert,
            known.passfile)


EFI, ELF, SIGNED, USB_IMAGE, ISO, KEY, CERT, PASSFILE = _arguments()
ERROR = 1 << 63


# The fixtures: made in setUpModule, in a directory of their own.
FIXTURES = BAD = VARIANT = SIGNED_VARIANT = PXE_SIGNED = VARIANT_ISO = CACHE = None


def fixture(name, data):
    path = os.path.join(FIXTURES, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def load_error_copy():
    """A copy of the image whose dynamic table names a RELA table without an
    entry size: the firmware must receive EFI_LOAD_ERROR, nothing printed."""
    with open(EFI, "rb") as f:
        data = bytearray(f.read())
    struct.pack_into("<q", data, elf.symbols(ELF)["_DYNAMIC"], 7)  # DT_RELA
    return fixture("bad.efi", data)


def remove(path):
    subprocess.run(["rm", "-rf", path])


def variant(image, signed):
    """A copy of the image whose greeting differs in one word of the same
    length: what a warm start shows must be this image's, never the one the
    snapshot was validated with."""
    with open(image, "rb") as f:
        data = f.read()
    old, new = "Hello, world!".encode("utf-16-le"), "Howdy, world!".encode("utf-16-le")
    assert data.count(old) == 1
    path = fixture("variant.efi", data.replace(old, new))
    if not signed:
        return path
    out = os.path.join(FIXTURES, "variant.signed.efi")
    subprocess.run([os.path.join(TOP, "tools", "sign.sh"), KEY, CERT, PASSFILE, path, out],
                   check=True, capture_output=True)
    return out


def setUpModule():
    global FIXTURES, BAD, VARIANT, SIGNED_VARIANT, PXE_SIGNED, VARIANT_ISO, CACHE
    FIXTURES = tempfile.mkdtemp(prefix="fwreport-fixtures-")
    BAD = load_error_copy()
    SIGNED_VARIANT, VARIANT = variant(EFI, True), variant(EFI, False)
    VARIANT_ISO = os.path.join(FIXTURES, "variant.iso")
    subprocess.run([sys.executable, os.path.join(TOP, "tools", "make_iso.py"), VARIANT,
                    VARIANT_ISO], check=True)
    if PXE_FIRMWARE is None or PXE_FIRMWARE.sign_key == Machine().firmware.sign_key:
        PXE_SIGNED = SIGNED
    else:
        PXE_SIGNED = signing.signed_copy(TOP, EFI, PXE_FIRMWARE)
    # One snapshot cache for the whole test: each configuration's first run
    # leaves its snapshot there, and the second phase starts warm from them.
    CACHE = os.path.join(FIXTURES, "snapshots")
    os.mkdir(CACHE)


def tearDownModule():
    remove(FIXTURES)
# Markers this test names, so that load options can hold their very text.
KNOWN = shell.Markers("fwreport-begin-5eed5eed5eed5eed", "fwreport-status-5eed5eed5eed5eed")
# Load options that must arrive exactly as given: what the UEFI Shell would
# otherwise interpret, text outside ASCII, words that look like options, and
# a script line at the shell's limit.
LITERALS = {
    "redirection_signs": 'a>b >b b> a>>b a<b "x > y" "<" 1< 2<',
    "other_digits": "%\u0663 %\u00b2 x",
    "control_low_bytes": "ab\u010ddef x\u010ay 😀",
    "pipe": 'a ^| b "c | d"',
    "percent": "%lasterror% 50% %path% x%y %% %",
    "hash": "a #comment ^# b",
    "caret": "^ ^^ c^ ^a",
    "quotes": '"q b" ^"x',
    "marker_look_alike": f"see {KNOWN.status} 0x0E here",
    "non_ascii": "Łódź café 日本 😀",
    "leading_dash": "-b --raw --args",
    "at_the_line_limit": "x" * (shell.LINE_LIMIT - len(shell.COMMAND) - 1),
}
# The network boots on Debian 12's firmware only (no file of Debian 13's has
# a network stack): the PXE rows need it, here or fetched, and an image
# signed with its key.
PXE_FIRMWARE = fwsets.named_firmware("debian12") if fwsets.available("debian12") else None


def boots():
    """The boots of session.boot, by name: their options (the fixtures
    made)."""
    found = dict(BOOTS)
    if PXE_FIRMWARE:
        found["secure_boot_pxe"] = dict(image=PXE_SIGNED, start="boot-manager",
                                        machine=Machine(media="pxe", secure_boot=True,
                                                        firmware=PXE_FIRMWARE))
    return found


BOOTS = {
    "shell_no_acpi": dict(image=EFI, machine=Machine(acpi=False)),
    "boot_manager_no_acpi": dict(image=EFI, start="boot-manager", machine=Machine(acpi=False)),
    "cpu_cortex_a53": dict(image=EFI, machine=Machine(cpu="cortex-a53")),
    "cpu_cortex_a72": dict(image=EFI, start="boot-manager", machine=Machine(cpu="cortex-a72")),
    "cpu_max": dict(image=EFI, machine=Machine(cpu="max", acpi=False)),
    "secure_boot_no_acpi": dict(image=SIGNED, start="boot-manager",
                                machine=Machine(secure_boot=True, acpi=False)),
    "usb_image": dict(image=None, start="boot-manager", ready_disk=USB_IMAGE),
}
# The media whose boot from the boot manager is a warm-start configuration's
# first run (the same boot, its report checked with the others').
FIRST_RUN_MEDIA = ("nvme", "scsi", "cdrom", "pxe")
# Every medium from the boot manager; the CD is the ISO a user downloads,
# which also boots written to a USB stick.
MEDIA = {
    "usb": dict(image=EFI),
    "nvme": dict(image=EFI),
    "scsi": dict(image=EFI),
    "cdrom": dict(image=None, ready_disk=ISO),
}
if PXE_FIRMWARE:
    MEDIA["pxe"] = dict(image=EFI)
BOOTS.update({f"media_{name}": dict(start="boot-manager", machine=Machine(media=name), **kw)
              for name, kw in MEDIA.items() if name not in FIRST_RUN_MEDIA})
BOOTS.update({
    "iso_on_a_usb_stick": dict(image=None, start="boot-manager", ready_disk=ISO,
                               machine=Machine(media="usb")),
    "media_nvme_shell": dict(image=EFI, load_options="on nvme", machine=Machine(media="nvme")),
    "secure_boot_cdrom": dict(image=SIGNED, start="boot-manager",
                              machine=Machine(media="cdrom", secure_boot=True)),
})


class Run:
    """The one harness of ./run: ./run ARGS as a process of its own, with a
    TMPDIR of its own (so that everything it leaves behind can be found)
    and pipes for its output.

        with Run("--cold", tmp="a,b") as run:
            run.start()
            ...  # signals, reads of run.proc.stdout
            found = run.finish()  # code, out, err, left, running

    tmp: the TMPDIR's name inside the run's private directory (default
    itself); mount: a tmpfs size for it; top: the checkout; command: a
    command line to run instead, with "{run}" for ./run's path. However the
    block ends, the runner and whatever runs with the TMPDIR in its command
    line are ended, the tmpfs unmounted, and every file removed."""

    def __init__(self, *args, tmp=None, mount=None, top=TOP, cwd=None, command=None, env=None):
        self.args, self.top, self.cwd, self.command = args, top, cwd, command
        self.private = tempfile.mkdtemp(prefix="fwreport-run-")
        self.tmp = os.path.join(self.private, tmp) if tmp else self.private
        self.mounted, self.proc, self.seen = False, None, {"out": [], "err": []}
        if tmp:
            os.mkdir(self.tmp)
        if mount:
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mount}", "tmpfs", self.tmp],
                           check=True)
            self.mounted = True
        self.env = dict(os.environ, TMPDIR=self.tmp, **(env or {}))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for pipe in (self.proc.stdout, self.proc.stderr):  # a row may not have read them
                if pipe:
                    pipe.close()
        for pid in processes_using(self.tmp):
            os.kill(pid, signal.SIGKILL)
        if self.mounted:
            subprocess.run(["umount", "-l", self.tmp])
        subprocess.run(["rm", "-rf", self.private])
        return False

    def start(self, *more):
        run = os.path.join(self.top, "run")
        cmd = [a.replace("{run}", run) for a in self.command] if self.command else \
            [run, *self.args, *more]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=self.env, cwd=self.cwd)
        return self.proc

    def again(self, *args):
        """Then a new ./run ARGS in the same TMPDIR (started by finish())."""
        for pipe in (self.proc.stdout, self.proc.stderr):
            pipe.close()
        self.args, self.proc, self.seen = args, None, {"out": [], "err": []}

    def read_until(self, stream, pattern, deadline):
        """Lines of stream (self.proc's stdout or stderr) until one matches
        pattern; its match, or None. The lines read are kept: finish() gives
        them with the rest."""
        which = "out" if stream is self.proc.stdout else "err"
        return read_until(stream, pattern, deadline, self.seen[which])

    def said(self):
        """What was read so far, for a failure's message."""
        return "".join(self.seen["out"] + self.seen["err"])

    def finish(self, timeout=150):
        """The run's end: its exit code, output (what was read before
        included), and what was left in its TMPDIR and still runs there."""
        if self.proc is None:
            self.start()
        if self.seen["out"]:
            # communicate() would read past what readline() has buffered.
            with self.proc.stdout, self.proc.stderr:
                out, err = self.proc.stdout.read(), self.proc.stderr.read()
            self.proc.wait(timeout=timeout)
        else:
            out, err = self.proc.communicate(timeout=timeout)
        time.sleep(0.2)  # what the runner ended may take a moment to go
        return dict(code=self.proc.returncode, out="".join(self.seen["out"]) + out,
                    err="".join(self.seen["err"]) + err, left=os.listdir(self.tmp),
                    running=processes_using(self.tmp))


def run_once(*args, timeout=300, **how):
    """Run(*args, **how) to its end: its finish()."""
    with Run(*args, **how) as run:
        return run.finish(timeout)


def read_until(stream, pattern, deadline, seen):
    """Lines of stream until one matches pattern; returns the match."""
    while time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            return None
        seen.append(line)
        m = re.search(pattern, line)
        if m:
            return m
    return None


def listeners(port):
    """Local addresses listening on TCP port, as hex words of /proc/net/tcp*."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                local, state = row.split()[1], row.split()[3]
                address, hexport = local.split(":")
                if state == "0A" and int(hexport, 16) == port:
                    found.append(address)
    return found


def ending(how):
    """./run ended by how while the firmware boots (once it says so on
    stderr), or, for gdb leaving, while it waits for gdb. Returns what a
    test checks: exit code, output, and what was left behind."""
    # A signal while the firmware boots: a cold boot. gdb comes once the
    # image is caught, which a warm run reaches as well.
    gdb_args = ["--gdb", "--gdb-port"] if how.startswith("gdb_") else []
    args = ([] if gdb_args else ["--cold"]) + ["--timeout", "150"] + \
        (["--boot-manager"] if how == "SIGTERM" else [])
    with Run(*args, *gdb_args) as run:
        # A free port is free only until someone takes it: another test's
        # QEMU or gdb relay may, before the runner binds it. The runner
        # refuses such a port up front (exit 2), and the row then asks for
        # another.
        for _ in range(3):
            proc = run.start(*([str(free_port())] if gdb_args else []))
            if not gdb_args or not _refused_port(proc):
                break
        deadline = time.monotonic() + 150
        gone = None
        if how.startswith("gdb_"):
            m = run.read_until(proc.stdout, r"waiting for gdb on 127\.0\.0\.1:(\d+)", deadline)
            if m is None:
                raise AssertionError("no gdb announcement: " + run.said())
            gdb = remote.Gdb(("127.0.0.1", int(m.group(1))), timeout=30)
            gdb.request("?")
            if how == "gdb_break_then_killed":
                # A breakpoint at the image's entry, continue, and gone a
                # second later: the machine stops at the breakpoint after
                # gdb has left, with nobody to resume it.
                m = run.read_until(proc.stdout, r"loads the image at 0x([0-9A-F]+)", deadline)
                if m is None:
                    raise AssertionError("no load address: " + run.said())
                entry = int(m.group(1), 16) + elf.symbols(ELF)["image_entry"]
                gdb.request(f"Z0,{entry:x},4")
                gdb.request("c", reply=False)
                time.sleep(1)
                gone = time.monotonic()
            gdb.close()  # gone without a detach
        else:
            if run.read_until(proc.stderr, r"booting the firmware", deadline) is None:
                raise AssertionError("the runner never said it boots: " + run.said())
            if how == "qemu_dies":
                for pid in processes_using(run.tmp):
                    with open(f"/proc/{pid}/comm") as f:
                        comm = f.read()
                    if comm.startswith("qemu"):
                        os.kill(pid, signal.SIGKILL)
            else:
                proc.send_signal(getattr(signal, how))
        gone = gone or time.monotonic()
        found = run.finish(60)
        found["after"] = time.monotonic() - gone - 0.2  # finish waits 0.2 s at its end
        return found


def _refused_port(proc):
    """Whether the run ended at once refusing its --gdb-port as taken (its
    pipes are then closed; otherwise nothing is read)."""
    try:
        code = proc.wait(timeout=1.0)
    except subprocess.TimeoutExpired:
        return False
    err = proc.stderr.read()
    proc.stdout.close()
    proc.stderr.close()
    if code == 2 and "cannot listen on" in err:
        return True
    raise AssertionError(f"the run ended at once ({code}): {err}")


def closed_pipe(reader, *args):
    """./run --raw whose reader goes away: after 10 bytes, as head -c 10
    does, or at once (true)."""
    command = ["bash", "-c", f'"$@" | {reader} >/dev/null; echo "${{PIPESTATUS[0]}}"', "bash",
               "{run}", "--raw", "--timeout", "60", *args]
    with Run(command=command) as run:
        started = time.monotonic()
        found = run.finish(120)
        found["seconds"] = time.monotonic() - started - 0.2
        found["code"], found["out"] = int(found["out"].split()[-1]), ""
        return found


# TMPDIRs a user may have: QEMU's option syntax splits at a comma, a Unix
# socket's path holds at most 107 bytes, and a small tmpfs fills up.
ODD_TMPDIRS = {"comma": "a,b", "long": "d" * 100, "full": "full", "tiny": "tiny"}
# The tmpfs sizes of the full ones: room for the disk image and not for the
# variable store's data (Debian's Secure Boot store holds 768 KiB of its
# 64 MiB; the rest of the copy is a hole); room for nothing.
FULL_SIZES = {"full": "512k", "tiny": "64k"}


def odd_tmpdir(kind, *args):
    """./run ARGS with an odd TMPDIR; what it printed and what it left."""
    bound = [] if "--timeout" in args else ["--timeout", "60"]
    detach = args[-1:] == ("detach",)
    with Run(*bound, *args[:-1 if detach else None], tmp=ODD_TMPDIRS[kind],
             mount=FULL_SIZES.get(kind)) as run:
        proc = run.start()
        if not detach:
            return run.finish()
        # gdb comes through the relay, and detaches: the run goes on.
        m = run.read_until(proc.stdout, r"waiting for gdb on 127\.0\.0\.1:(\d+)",
                           time.monotonic() + 120)
        if m is None:
            raise AssertionError("no gdb announcement: " + run.said())
        gdb = remote.Gdb(("127.0.0.1", int(m.group(1))), timeout=30)
        gdb.request("?")
        gdb.request("D")
        gdb.close()
        return run.finish()


def contract():
    """./run itself in a copy of the checkout, for the exit codes that need
    a built image of their own: success, the image's error status (the
    load-error image put in place of the built one, which the build then
    keeps as newer than its inputs), the firmware's Secure Boot refusal (the
    unsigned image in place of the signed one) and a build that fails (a
    compile error planted in the copy). {case: code, stdout, stderr}."""
    work = tempfile.mkdtemp(prefix="fwreport-contract-")
    tree = os.path.join(work, "checkout")
    found = {}
    try:
        shutil.copytree(TOP, tree, ignore=shutil.ignore_patterns(".git", "build", "__pycache__"))

        def run(case, *args):
            found[case] = run_once("--timeout", "120", *args, top=tree, timeout=600)

        def replace(name, source):
            with open(source, "rb") as f:
                data = f.read()
            with open(os.path.join(tree, "build", name), "wb") as f:
                f.write(data)

        run("success", "--cold")
        replace("fwreport.efi", BAD)
        run("image_error", "--cold")
        replace("fwreport.signed.efi", EFI)
        run("refused", "--secure-boot", "--cold")
        with open(os.path.join(tree, "report", "report_main.cpp"), "a") as f:
            f.write("\nthis does not compile;\n")
        run("build_failure")
        run("bad_option", "--bogus")
        return found
    finally:
        subprocess.run(["rm", "-rf", work])


def stream_written(cache, name):
    """Whether a snapshot of key name is being written: its temporary stream
    has bytes. The runner renames or removes it at any moment."""
    for n in os.listdir(cache):
        if n.startswith(name + ".tmp-") and n.endswith(".snapshot"):
            with contextlib.suppress(FileNotFoundError):
                if os.path.getsize(os.path.join(cache, n)) > 0:
                    return True
    return False


def interrupted(how):
    """./run's first run of a configuration of its own (a memory size no
    other run uses: a cold boot with a snapshot made beside it), ended by
    how: one SIGINT once the snapshot is being written; two SIGINTs in a row;
    SIGKILL, and then a second run in the same TMPDIR. The configuration's
    cache files are removed afterwards. A SIGINT meant for the stream's
    writing that came only once the run had kept its snapshot (this poll
    starved on a loaded machine, seen in CI; the run then ends with 0, or
    with 130 when it came before the report), or a stream written and kept
    between two of the poll's looks (seen in CI too), is sent again on a
    new run, up to three runs in all: a runner that ignores it fails each."""
    for _ in range(3):
        found = _interrupted_once(how)
        if not (how == "during_snapshot" and found["kept"]):
            break
    return found


def _interrupted_once(how):
    memory = f"{700 + sum(map(ord, how)) % 300}M"
    mach = Machine(memory=memory)
    cache = os.path.join(TOP, "build", "snapshots")
    name = warm.key(mach, "shell", disk.BLANK_SIZE, cache)
    try:
        with Run("--memory", memory, "--timeout", "150") as run:
            warm.cache_files.entry(cache, name).remove()
            proc = run.start()
            deadline = time.monotonic() + 150
            if run.read_until(proc.stderr, r"booting the firmware", deadline) is None:
                raise AssertionError("the runner never said it boots: " + run.said())
            if how == "during_snapshot":  # its stream is being written
                entry = warm.cache_files.entry(cache, name)
                while not stream_written(cache, name):
                    # The stream came and went between two looks (kept, or the
                    # run over): the signal is late, and the run is tried again.
                    if warm.cache_files.is_complete(entry) or proc.poll() is not None:
                        break
                    if time.monotonic() > deadline:
                        raise AssertionError("the snapshot's stream was never seen being "
                                             "written: " + run.said())
                    time.sleep(0.01)
                proc.send_signal(signal.SIGINT)
            elif how == "two_signals":
                time.sleep(0.5)
                proc.send_signal(signal.SIGINT)
                time.sleep(0.05)
                proc.send_signal(signal.SIGINT)
            else:
                time.sleep(0.5)
                proc.kill()
            found = run.finish(60)
            if how == "sigkill":
                found["left_by_killed"] = sorted(found["left"])
                run.again("--cold", "--timeout", "120")
                found["second"] = run.finish(300)
                found.update(left=found["second"]["left"], running=found["second"]["running"])
            found["cache_left"] = [n for n in os.listdir(cache) if n.startswith(name + ".")
                                   and not n.endswith(".lock")]
            found["kept"] = warm.cache_files.is_complete(warm.cache_files.entry(cache, name))
            return found
    finally:
        warm.cache_files.entry(cache, name).remove()
        for n in os.listdir(cache):  # what the killed runner was making
            if n.startswith(name + ".tmp-"):
                os.unlink(os.path.join(cache, n))


def json_example():
    """./run --no-acpi --json once it starts warm (its first run makes the
    snapshot, unless a run beside it does)."""
    for _ in range(4):
        found = run_once("--no-acpi", "--json")
        if found["code"] != 0 or json.loads(found["out"])["boot"] == "warm":
            return found
        time.sleep(1)
    return found


def matrix_two_signals():
    """./run --matrix of three cold rows, given SIGINT twice once its rows'
    QEMUs run: it ends at once, and nothing of any row is left."""
    with Run(tmp="tmp") as run:
        rows = os.path.join(run.private, "rows")
        with open(rows, "w") as f:
            f.write("--cold\n--cold --boot-manager\n--cold --no-acpi\n")
        proc = run.start("--matrix-file", rows, "--timeout", "120")
        deadline = time.monotonic() + 120
        # Two rows' QEMUs, or on one core the one the matrix runs at a time.
        running = min(2, len(os.sched_getaffinity(0)))
        while time.monotonic() < deadline and proc.poll() is None and \
                sum(n.startswith("fwreport-qemu-") for n in os.listdir(run.tmp)) < running:
            time.sleep(0.01)
        time.sleep(0.3)  # QEMU runs in them
        proc.send_signal(signal.SIGINT)
        time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        return run.finish(60)


def microsoft_keys():
    """Debian 13's Secure Boot build with its Microsoft-keys store, from the
    shell start: the firmware has no shell and the disk nothing it may
    boot, and says so; the run must end then, not at its timeout."""
    fw = fwsets.named_firmware("debian13")
    store = os.path.join(os.path.dirname(fw.secure_vars), "AAVMF_VARS.ms.fd")
    started = time.monotonic()
    found = run_once("--firmware", fw.secure_code, "--vars", store, "--cold", "--timeout", "90",
                     timeout=200)
    found["seconds"] = time.monotonic() - started - 0.2
    return found


def timed_out():
    # Long enough for the disk to be made on a loaded machine, too short for
    # the firmware to reach the image from its shell (about 2 s).
    return run_once("--cold", "--timeout", "1", timeout=60)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gdb_session():
    """./run --gdb from a checkout path with a space, and the gdb command it
    prints run as printed (from another directory, in batch mode): a
    software breakpoint on image_entry
    set before the image is loaded stops it there, with its source line."""
    with Run("--gdb", "--timeout", "150") as run:
        # The checkout reached through a path with a space: the printed
        # command must still find the sources.
        run.top = os.path.join(run.private, "check out")
        os.symlink(TOP, run.top)
        proc = run.start()
        m = run.read_until(proc.stdout, r"^  (gdb-multiarch .*) -ex continue$",
                           time.monotonic() + 150)
        if m is None:
            raise AssertionError("no gdb command: " + run.said())
        port = int(re.search(r"waiting for gdb on 127\.0\.0\.1:(\d+)", run.said()).group(1))
        listening = listeners(port)
        # Then into the assembly: a backtrace from relocate_image must reach
        # image_entry, one from memcmp the C++ that called it. Each earlier
        # breakpoint goes before the next continue: a timer interrupt taken
        # while gdb steps off one returns to it, and it would stop there again.
        command = m.group(1) + (" -batch -ex continue -ex 'info registers pc'"
                                " -ex delete -ex 'break relocate_image' -ex continue -ex 'bt 3'"
                                " -ex delete -ex 'break memcmp' -ex continue -ex 'bt 4'"
                                " -ex delete -ex detach")
        gdb = subprocess.run(["bash", "-c", command], cwd=run.private, capture_output=True,
                             text=True, timeout=120)
        found = run.finish(120)
        announced = re.search(r"loads the image at (0x[0-9A-F]+)", found["out"])
        found.update(gdb=gdb.stdout, listeners=listening,
                     address=int(announced.group(1), 16) if announced else None)
        return found


class Progress:
    """The runner's progress lines and notes of one run, to tell a warm start."""

    def __init__(self):
        self.lines = []

    def __call__(self, text):
        self.lines.append(text)

    def __repr__(self):
        return repr(self.lines)

    def said(self, words):
        return any(words in line for line in self.lines)

    @property
    def warm(self):
        return self.said("warm start")


def images_for(machine):
    """(image, its variant, the ready disk, the variant's) for a configuration."""
    if machine.secure_boot:
        return SIGNED, SIGNED_VARIANT, None, None
    if machine.media == "cdrom":  # the ISO a user downloads, then another
        return None, None, ISO, VARIANT_ISO
    return EFI, VARIANT, None, None


def warm_first(start, machine):
    """A configuration's first run: cold, leaving a validated snapshot."""
    image, _, ready, _ = images_for(machine)
    notes = Progress()
    result = warm.run(CACHE, plan.Run(image, start, machine, timeout=150, ready_disk=ready,
                                      progress=notes, note=notes))
    return dict(result=result, notes=notes)


def warm_second(start, machine):
    """Then a run with the other image: it must start warm and show the
    other image's greeting."""
    image, other, ready, other_ready = images_for(machine)
    notes = Progress()
    result = warm.run(CACHE, plan.Run(other, start, machine, timeout=150,
                                      ready_disk=other_ready, progress=notes, note=notes))
    name = warm.key(machine, start, disk.medium_size(image, machine, ready), CACHE)
    return dict(result=result, notes=notes,
                kept=os.path.exists(os.path.join(CACHE, name + ".snapshot")))


# Every configuration the runner has: start path, ACPI, CPU, memory, Secure
# Boot, medium.
WARM = {
    "shell": ("shell", Machine()),
    "boot_manager": ("boot-manager", Machine()),
    "shell_no_acpi_a72_1g": ("shell", Machine(acpi=False, cpu="cortex-a72", memory="1G")),
    "secure_boot": ("boot-manager", Machine(secure_boot=True)),
    "usb_shell": ("shell", Machine(media="usb")),
    "nvme": ("boot-manager", Machine(media="nvme")),
    "scsi": ("boot-manager", Machine(media="scsi")),
    "cdrom": ("boot-manager", Machine(media="cdrom")),
}
if PXE_FIRMWARE:
    WARM["pxe"] = ("boot-manager", Machine(media="pxe", firmware=PXE_FIRMWARE))


# QEMU 7.2's NVMe controller cannot be migrated: such machines always boot cold.
CANNOT_BE_SAVED = ("nvme",)


def invalidation(case):
    """The default configuration's snapshot (a private copy of the one its
    first run left), then a run that must not use it: with a firmware file
    with one byte changed (a copy), with a changed QEMU option, or after the
    snapshot was damaged, or truncated with its recorded hash made to match
    (so that the restore itself fails). It must boot cold and give a
    correct report. Each case on its own copy, so that they run at once."""
    cache = tempfile.mkdtemp(prefix="fwreport-cache-")
    work = tempfile.mkdtemp(prefix="fwreport-firmware-")
    try:
        name = warm.key(Machine(), "shell", disk.medium_size(EFI, Machine(), None), CACHE)
        stream, meta_path = (os.path.join(cache, name + suffix) for suffix in (".snapshot", ".json"))
        for path in (stream, meta_path):
            shutil.copyfile(os.path.join(CACHE, os.path.basename(path)), path)
        image, mach = VARIANT, Machine()
        if case == "firmware_byte":
            firmware = os.path.join(work, "QEMU_EFI.fd")
            with open(Machine().firmware.code, "rb") as f:
                data = bytearray(f.read())
            data[-1] ^= 0x01  # in the firmware volume's free space
            with open(firmware, "wb") as f:
                f.write(data)
            image, mach = EFI, Machine(firmware=Firmware("changed", firmware))
        elif case == "qemu_option":
            image, mach = EFI, Machine(memory="768M")
        elif case == "damaged":  # one byte in the middle
            with open(stream, "r+b") as f:
                f.seek(os.path.getsize(stream) // 2)
                byte = f.read(1)
                f.seek(-1, 1)
                f.write(bytes([byte[0] ^ 0xFF]))
        elif case == "raw_damaged":
            # It restores and its machine runs, but a write the metadata
            # names goes where the machine has no RAM: the restore fails
            # once QEMU has loaded the machine, before the shell is asked a thing.
            with open(meta_path) as f:
                meta = json.load(f)
            meta["fresh"].append([0xFFFF000000000000, 8, None])
            with open(meta_path, "w") as f:
                json.dump(meta, f)
        elif case == "truncated":
            with open(stream, "r+b") as f:
                f.truncate(os.path.getsize(stream) // 3)
            with open(meta_path) as f:
                meta = json.load(f)
            meta["sha256"] = snapshot_key.hash_stream_file(stream)
            with open(meta_path, "w") as f:
                json.dump(meta, f)
        if case.startswith("raw"):
            # --raw: the console goes to stdout, so a process of its own.
            child = ("import sys; sys.path.insert(0, sys.argv[1]); from fwrun import warm, plan\n"
                     "r = warm.run(sys.argv[2], plan.Run(sys.argv[3], 'shell', timeout=150, "
                     "echo_raw=True, note=lambda t: print(t, file=sys.stderr)))\n"
                     "sys.stderr.write(f'status {r.status}\\n')")
            r = subprocess.run([sys.executable, "-c", child, os.path.join(TOP, "tools"), cache,
                                EFI], capture_output=True, timeout=200)
            return dict(out=r.stdout, err=r.stderr.decode(), code=r.returncode,
                        deleted=not os.path.exists(stream))
        notes = Progress()
        if case == "short_timeout":
            def slow(text):
                # A restore can finish within the 0.2 s on a quick machine:
                # once the snapshot is loaded, the bound has surely passed.
                notes(text)
                if "warm start" in text:
                    time.sleep(0.3)
            try:
                warm.run(cache, plan.Run(image, "shell", mach, timeout=0.2, progress=slow,
                                         note=notes))
            except session.BootError as e:
                return dict(error=str(e), notes=notes, deleted=not os.path.exists(stream))
            return dict(error=None, notes=notes, deleted=not os.path.exists(stream))
        # A changed configuration is another key, whose snapshot the run
        # would make beside it: it finds that key held, as by another run
        # making it, and makes none (its making is not what is tested). Were
        # the key the old one's, the old snapshot would be restored.
        held = warm.cache_files.lock(cache, warm.key(mach, "shell", disk.medium_size(
            image, mach, None), cache)) if case in ("firmware_byte", "qemu_option") else None
        try:
            result = warm.run(cache, plan.Run(image, "shell", mach, timeout=150, progress=notes,
                                              note=notes))
        finally:
            if held is not None:
                held.close()
        return dict(result=result, notes=notes, deleted=not os.path.exists(stream))
    finally:
        subprocess.run(["rm", "-rf", cache, work])


def path_wrapper():
    """QEMU found on PATH is a wrapper that runs another file; the snapshot
    is made through it, then that other file changes to add an argument:
    the key (the wrapper's hash) stays, the QEMU that runs does not, and
    the run must boot cold. In processes of their own, for their PATH."""
    work = tempfile.mkdtemp(prefix="fwreport-wrapper-")
    try:
        cache, bin_dir = os.path.join(work, "cache"), os.path.join(work, "bin")
        os.mkdir(bin_dir)
        target = os.path.join(work, "target")
        wrapper = os.path.join(bin_dir, "qemu-system-aarch64")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec "{target}" "$@"\n')
        real = shutil.which("qemu-system-aarch64")
        child = ("import sys; sys.path.insert(0, sys.argv[1]); from fwrun import warm, plan\n"
                 "r = warm.run(sys.argv[2], plan.Run(sys.argv[3], 'shell', timeout=150, "
                 "progress=lambda t: print(t, file=sys.stderr), "
                 "note=lambda t: print(t, file=sys.stderr)))\n"
                 "print(r.status)")
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
        runs = []
        for extra in ("", " -smbios type=1,manufacturer=fwreport-wrapped"):
            with open(target, "w") as f:
                f.write(f'#!/bin/sh\nexec "{real}"{extra} "$@"\n')
            os.chmod(target, 0o755)
            os.chmod(wrapper, 0o755)
            r = subprocess.run([sys.executable, "-c", child, os.path.join(TOP, "tools"), cache,
                                EFI], capture_output=True, text=True, env=env, timeout=300)
            runs.append(dict(code=r.returncode, out=r.stdout, err=r.stderr))
        return runs
    finally:
        subprocess.run(["rm", "-rf", work])


# Both releases' sets, the host's and the one fetched for it.
BOTH_RELEASES = all(fwsets.available(r.name) for r in fwsets.RELEASES)
_DEBIAN12 = os.path.join(fwsets.release_root("debian12"), "usr", "share")
DEBIAN12_FILES = {"bios": os.path.join(_DEBIAN12, "qemu-efi-aarch64", "QEMU_EFI.fd"),
                  "code": os.path.join(_DEBIAN12, "AAVMF", "AAVMF_CODE.fd"),
                  "vars": os.path.join(_DEBIAN12, "AAVMF", "AAVMF_VARS.fd")}
# Debian 13's sets on each start path, ACPI and the device tree, a block
# medium besides virtio, the CD, Secure Boot with its own key and refused with
# Debian 12's; and a user's firmware: copies of Debian 12's files under other
# names. The matrix's own rows, in its list syntax: (row, start path, tables
# line). One row per Debian 13 set, and its Secure Boot, makes a snapshot
# (WARM_ROWS then start warm from them); the refusals start from the Secure
# Boot snapshots of their firmware (a key signs the image, not the machine
# the snapshot holds); the others boot cold, each a configuration of its
# own whose snapshot no later row would use.
WARM_ROWS = ["--firmware debian13", "--firmware debian13-strictnx",
             "--firmware debian13 --secure-boot"]
FIRMWARE_ROWS = [
    ("--firmware debian13", "shell", "Have ACPI 2.0 table"),
    ("--firmware debian13 --boot-manager --no-acpi --cold", "boot-manager", "Have device tree"),
    ("--firmware debian13 --media usb --no-acpi --cold", "shell", "Have device tree"),
    ("--firmware debian13 --media cdrom --cold", "boot-manager", "Have ACPI 2.0 table"),
    ("--firmware debian13 --secure-boot", "boot-manager", "Have ACPI 2.0 table"),
    ("--firmware debian13 --secure-boot --sign-with debian12 --expect EFI_ACCESS_DENIED",
     "refused", None),
    ("--firmware debian12 --secure-boot --sign-with debian13 --expect EFI_ACCESS_DENIED",
     "refused", None),
    ("--firmware debian13-strictnx", "boot-manager", "Have ACPI 2.0 table"),
    ("--firmware debian13-strictnx --no-acpi --media nvme --cold", "boot-manager",
     "Have device tree"),
    ("--firmware debian13-strictnx --media cdrom --cold", "boot-manager", "Have ACPI 2.0 table"),
    ("--firmware debian13-strictnx --secure-boot --no-acpi --cold", "boot-manager",
     "Have device tree"),
    ("--firmware 'my edk2,build.fd' --cold", "shell", "Have ACPI 2.0 table"),
    ("--firmware 'code copy.fd' --vars vars.fd --boot-manager --cold", "boot-manager",
     "Have ACPI 2.0 table"),
]


# The user's firmware files of the matrix: copies of Debian 12's.
USER_FILES = (("my edk2,build.fd", "bios"), ("code copy.fd", "code"), ("vars.fd", "vars"))


def firmware_matrix():
    """./run --matrix --json over FIRMWARE_ROWS, from a list beside the
    user's firmware copies; then ./run --matrix as a table, with a row that
    fails its expectation; then a corrupt copy of Debian 12's firmware."""
    work = tempfile.mkdtemp(prefix="fwreport-firmware-")
    try:
        for name, source in USER_FILES:
            shutil.copyfile(DEBIAN12_FILES[source], os.path.join(work, name))
        with open(DEBIAN12_FILES["bios"], "rb") as f:
            data = bytearray(f.read())
        data[:4096] = bytes(4096)  # the reset vector and what follows
        with open(os.path.join(work, "corrupt.fd"), "wb") as f:
            f.write(data)
        rows, table_rows = (os.path.join(work, name) for name in ("rows", "table"))
        with open(rows, "w") as f:
            f.write("# the firmware rows\n" + "".join(row + "\n" for row, _, _ in FIRMWARE_ROWS))
        with open(table_rows, "w") as f:
            f.write("".join(row + "\n" for row in WARM_ROWS) +
                    "--firmware debian13 --secure-boot --sign-with debian12\n")
        found = {}
        for name, args in (("json", ["--matrix-file", rows, "--json"]),
                           ("table", ["--matrix-file", table_rows]),
                           ("corrupt", ["--firmware", "corrupt.fd", "--cold", "--timeout", "2"])):
            bound = ("--timeout", "150") if name != "corrupt" else ()
            found[name] = run_once(*bound, *args, cwd=work, timeout=600)
        found["user_files"] = {name: os.path.getsize(os.path.join(work, name))
                               for name in ("my edk2,build.fd", "code copy.fd", "vars.fd")}
        found["user_hashes"] = {name: snapshot_key.hash_file(os.path.join(work, name))
                                for name, _ in USER_FILES}
        found["left"] = sorted(set(os.listdir(work)) - {"my edk2,build.fd", "code copy.fd",
                                                        "vars.fd", "corrupt.fd", "rows", "table"})
        return found
    finally:
        subprocess.run(["rm", "-rf", work])


def firmware_state():
    """What an image can read of the firmware, cold and warm (twice), by
    tests/firmware_state.py in a process and a snapshot cache of its own."""
    cache = tempfile.mkdtemp(prefix="fwreport-cache-")
    try:
        r = subprocess.run([sys.executable, os.path.join(HERE, "firmware_state.py"),
                            os.path.join(TOP, "tools"), EFI, cache], capture_output=True,
                           text=True, timeout=600)
        if r.returncode != 0:
            raise AssertionError(f"firmware_state.py failed: {r.stderr}")
        return json.loads(r.stdout)
    finally:
        subprocess.run(["rm", "-rf", cache])


INVALIDATIONS = ("firmware_byte", "qemu_option", "damaged", "truncated")
WARM_EDGES = ("short_timeout", "raw", "raw_damaged")


def with_snapshot(*args, start="shell", mach=None):
    """./run ARGS as usual until the checkout's cache holds the
    configuration's snapshot: a run beside another making the same one
    boots cold and makes none, so one run is not always enough."""
    cache = os.path.join(TOP, "build", "snapshots")
    name = warm.key(mach or Machine(), start, disk.BLANK_SIZE, cache)
    for _ in range(5):
        first = run_once("--timeout", "120", *args)
        if first["code"] != 0:
            raise AssertionError(f"the first run failed: {first['err']}")
        if warm.cache_files.is_complete(warm.cache_files.entry(cache, name)):
            return
        time.sleep(1)
    raise AssertionError(f"no snapshot was made for ./run {' '.join(args)}: {first['err']}")


def full_tmpdir_warm(*args):
    """./run ARGS once its configuration's snapshot is there, with a TMPDIR
    with room for nothing: the warm start cannot make its files."""
    with_snapshot(*args, start="boot-manager" if "--boot-manager" in args else "shell")
    return odd_tmpdir("tiny", *args)


# Kills the runner's (argv[1]) first child QEMU that restores a snapshot,
# the moment it is there, and prints its pid. A process of its own: in the
# test's, with its other rows' threads, a poll loop waited for the GIL
# longer than the warm QEMU's first moments.
KILL_WARM_QEMU = r"""
import os, signal, sys, time
runner, end = sys.argv[1], time.monotonic() + 60
while time.monotonic() < end:
    try:
        tasks = os.listdir(f"/proc/{runner}/task")
    except OSError:
        break
    for task in tasks:
        try:
            with open(f"/proc/{runner}/task/{task}/children") as f:
                kids = f.read().split()
        except OSError:
            continue
        for pid in kids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"-incoming\0defer" in f.read():
                        os.kill(int(pid), signal.SIGKILL)
                        print(pid)
                        sys.exit(0)
            except OSError:
                pass
    time.sleep(0.001)
"""


def warm_qemu_killed():
    """A warm ./run whose QEMU is killed from outside the moment it starts
    (once the configuration's snapshot is there): the snapshot must stay."""
    with_snapshot()
    with Run("--timeout", "120") as run:
        proc = run.start()
        killer = subprocess.Popen([sys.executable, "-c", KILL_WARM_QEMU, str(proc.pid)],
                                  stdout=subprocess.PIPE, text=True)
        found = run.finish()
        killer.terminate()
        found["killed"] = killer.communicate(timeout=30)[0].strip() or None
        cache = os.path.join(TOP, "build", "snapshots")
        name = warm.key(Machine(), "shell", disk.BLANK_SIZE, cache)
        found["kept"] = warm.cache_files.is_complete(warm.cache_files.entry(cache, name))
        return found


def literal(text, markers):
    """A warm run with the load options text, from the default
    configuration's snapshot in CACHE."""
    return warm.run(CACHE, plan.Run(EFI, "shell", Machine(), text, 150.0, markers=markers))


def patiently(function, *args, **kwargs):
    """Runs one boot; a boot whose firmware stalled before it started the
    image (seen rarely under heavy host load) is tried once more, and says so.
    Anything that goes wrong once the image has started is never retried."""
    try:
        return function(*args, **kwargs)
    except session.FirmwareStall as e:
        print(f"\nfirmware stalled before the image started, booting again: {e}", file=sys.stderr)
        return function(*args, **kwargs)


def loaded_at(**kw):
    """A boot of the image caught where the firmware starts it, as --gdb's
    is, and gdb through the relay, detaching at once: the load address
    announced, and the boot's Result."""
    seen = {}

    def announce(port, address):
        seen["address"] = address
        gdb = remote.Gdb(("127.0.0.1", port), timeout=30)
        try:
            gdb.request("?")
            gdb.request("D")
        finally:
            gdb.close()
    result = session.boot(plan.Run(debugger=plan.Debugger(announce=announce), **kw))
    return seen.get("address"), result


def scenarios():
    """Every job of the suite, by the name its results are read by."""
    table = {}

    def add(name, call, *args, needs=(), weight=3, waits=False, **kwargs):
        table[name] = jobs_runner.Job(functools.partial(call, *args, **kwargs), tuple(needs),
                                      weight, waits)

    # Boots of the image, each checked by what it printed.
    for name, kw in boots().items():
        add(name, patiently, lambda **kw: session.boot(plan.Run(**kw)), timeout=150, **kw)
    # 8 GiB of RAM: the firmware places the image above 4 GiB. Where it
    # really ran is read off the running machine, where the firmware starts it.
    add("high_memory", patiently, loaded_at, image=EFI, timeout=150,
        machine=Machine(memory="8G"), weight=6)
    # Each configuration's first run, cold, leaving its snapshot; then a
    # warm run of the variant from it.
    for name, (start, mach) in WARM.items():
        add(f"warm_first_{name}", warm_first, start, mach, weight=12)
        add(f"warm_second_{name}", warm_second, start, mach, needs=[f"warm_first_{name}"])
    # Refusals of configurations a first run above has snapshotted: what
    # they test is the firmware's answer, which a restore gives as a cold
    # boot does (warm = cold is the warm rows' own test).
    for name, image, first in (("shell_load_error", BAD, "shell"),
                               ("boot_manager_load_error", BAD, "boot_manager"),
                               ("secure_boot_unsigned", EFI, "secure_boot")):
        start, mach = WARM[first]
        add(name, warm.run, CACHE, plan.Run(image, start, mach, timeout=150),
            needs=[f"warm_first_{first}"])
    # From the default configuration's snapshot: the runs that must not
    # use it, the edges of a warm run, and the literal load options.
    for case in INVALIDATIONS + WARM_EDGES:
        add(f"invalidation_{case}", invalidation, case, needs=["warm_first_shell"])
    for name, text in LITERALS.items():
        add(f"literal_{name}", literal, text, markers=KNOWN, needs=["warm_first_shell"])
    # How ./run ends: signals, a timeout, QEMU dying, gdb leaving.
    for how in ("SIGINT", "SIGTERM", "SIGHUP", "qemu_dies", "gdb_disconnect",
                "gdb_break_then_killed"):
        add(f"ending_{how}", ending, how, weight=8)
    add("ending_timeout", timed_out, weight=8)
    add("json_example", json_example)
    add("matrix_two_signals", matrix_two_signals, weight=15)
    for how in ("during_snapshot", "two_signals", "sigkill"):
        add(f"interrupted_{how}", interrupted, how, weight=15)
    add("warm_qemu_killed", warm_qemu_killed, weight=10)
    if fwsets.available("debian13"):
        add("microsoft_keys", microsoft_keys, weight=6)
    # Each path QEMU is given in each odd TMPDIR: the disk, the variable
    # store and the monitor socket (a cold Secure Boot run), the stream and
    # the sockets of a warm run, the gdb stub's socket.
    odd = {"warm": (), "cold_secure_boot": ("--secure-boot", "--cold"),
           "gdb": ("--gdb", "detach")}
    for kind, names in (("comma", ("warm", "cold_secure_boot")),
                        ("long", ("cold_secure_boot", "gdb"))):
        for name in names:
            add(f"tmpdir_{kind}_{name}", odd_tmpdir, kind, *odd[name], weight=8)
    # --gdb with --timeout and no debugger: the given bound ends the run,
    # the boot to the image's start included. In a comma TMPDIR: the gdb
    # stub's socket there too.
    add("gdb_timeout", odd_tmpdir, "comma", "--gdb", "--timeout", "5", waits=True)
    if os.geteuid() == 0:  # mounting the small tmpfs
        add("tmpdir_full", odd_tmpdir, "full", "--secure-boot", "--cold", weight=8)
        add("tmpdir_full_cdrom", odd_tmpdir, "tiny", "--media", "cdrom", "--cold", weight=8)
        for start, args in (("shell", ()), ("boot_manager", ("--boot-manager",))):
            add(f"tmpdir_full_warm_{start}", full_tmpdir_warm, *args, weight=10)
    add("closed_pipe_cold", closed_pipe, "head -c 10", "--cold", weight=6)
    # A warm run's whole console may fit in the pipe before head -c 10 has
    # read, and then no write ever fails: its reader is gone before it begins.
    add("closed_pipe_warm", closed_pipe, "true", weight=6)
    add("contract", contract, weight=30)
    add("path_wrapper", path_wrapper, weight=20)
    add("gdb_session", gdb_session, weight=5)
    add("firmware_state", firmware_state, weight=40)
    if BOTH_RELEASES:
        add("firmware_matrix", firmware_matrix, weight=60)
    return table


class Results(jobs_runner.Results):
    table = staticmethod(scenarios)


def mapping_paths(raw):
    """The device paths of the shell's mapping table, by map name."""
    lines = console.lines(console.text(raw))
    paths = {}
    for i, line in enumerate(lines):
        m = re.match(r"\s*(FS\d+|BLK\d+):", line)
        if m and i + 1 < len(lines):
            paths[m.group(1)] = lines[i + 1].strip()
    return paths


ACPI, DEVICE_TREE = ["Have ACPI 2.0 table"], ["Have device tree"]
FROM_SHELL, REMOVABLE = "\\fwreport.efi", "\\EFI\\BOOT\\BOOTAA64.EFI"
NONE = "<none>"  # the report's words for no load options


def expected_reports():
    """Every boot that prints a report, and what the report must say: the
    table lines, the load options, the file path, and how the boot device
    line is checked against the firmware's own words: "mapping" (the
    shell's mapping table names FS0), "bdsdxe" (BdsDxe names the disk it
    loads from; the boot device is its partition), or a medium's device
    node (the shell's or BdsDxe's words lead the line, and hold it)."""
    rows = {  # a warm-start configuration's first run is a report like the others
        "warm_first_shell": (ACPI, FROM_SHELL, FROM_SHELL, "mapping"),
        "warm_first_boot_manager": (ACPI, NONE, REMOVABLE, "bdsdxe"),
        "shell_no_acpi": (DEVICE_TREE, FROM_SHELL, FROM_SHELL, "mapping"),
        "boot_manager_no_acpi": (DEVICE_TREE, NONE, REMOVABLE, "bdsdxe"),
        "cpu_cortex_a53": (ACPI, FROM_SHELL, FROM_SHELL, "mapping"),
        "cpu_cortex_a72": (ACPI, NONE, REMOVABLE, "bdsdxe"),
        "cpu_max": (DEVICE_TREE, FROM_SHELL, FROM_SHELL, "mapping"),
        "warm_first_secure_boot": (ACPI, NONE, REMOVABLE, "bdsdxe"),
        "secure_boot_no_acpi": (DEVICE_TREE, NONE, REMOVABLE, "bdsdxe"),
        "iso_on_a_usb_stick": (ACPI, NONE, REMOVABLE, "/USB("),
        "media_nvme_shell": (ACPI, "\\fwreport.efi on nvme", FROM_SHELL, "/NVMe("),
        "secure_boot_cdrom": (ACPI, NONE, REMOVABLE, "/Scsi("),
    }
    nodes = {"usb": "/USB(", "nvme": "/NVMe(", "scsi": "/Scsi(", "cdrom": "/CDROM(0x0)/",
             "pxe": "/MAC("}
    # The firmware's file-path text for a network boot is empty.
    rows.update({(f"warm_first_{name}" if name in FIRST_RUN_MEDIA else f"media_{name}"):
                 (ACPI, NONE, "" if name == "pxe" else REMOVABLE, nodes[name]) for name in MEDIA})
    if PXE_FIRMWARE:
        rows["secure_boot_pxe"] = (ACPI, NONE, "", "/MAC(")
    # The console shows each UTF-16 unit's low byte when it is printable
    # ASCII, else "?": text outside ASCII is checked unit by unit.
    rows.update({f"literal_{name}": (ACPI, FROM_SHELL + " " + console.rendering(text),
                                     FROM_SHELL, None) for name, text in LITERALS.items()})
    return rows


class RealFirmware(Results):
    def test_every_report(self):
        for name, (tables, options, file_path, device) in expected_reports().items():
            with self.subTest(name):
                r = self.result(name)
                if name.startswith("warm_first_"):
                    r = r["result"]
                self.assertEqual(r.status, 0, r.lines)
                head = ["Hello, world!", "Running on UEFI 2.7"] + tables + \
                    [f"Load options: {options}"]
                self.assertEqual(r.lines[:len(head)], head)
                self.assertEqual(len(r.lines), len(head) + 2, r.lines)
                boot, path = r.lines[-2], r.lines[-1]
                self.assertTrue(boot.startswith("Boot device: "), boot)
                self.assertEqual(path, f"File path: {file_path}")
                if device is not None:
                    self.check_device(r, boot[len("Boot device: "):], device)

    def check_device(self, r, device, how):
        text = console.text(r.raw)
        if how == "mapping":
            self.assertEqual(device, mapping_paths(r.raw)["FS0"])
            return
        loaded = bootmgr.boot_path(text)
        if how == "bdsdxe":
            self.assertIsNotNone(loaded)
            self.assertTrue(device.startswith(loaded + "/HD("), (device, loaded))
            return
        if loaded is None:  # started from the shell: the shell's mapping table
            loaded = mapping_paths(r.raw)["FS0"].rsplit("/", 1)[0]
        self.assertIn(how, loaded if how != "/CDROM(0x0)/" else device)
        if "/IPv4(" in loaded:  # the network's last node, in its short form
            head, node = loaded.rsplit("/", 1)
            self.assertEqual(device, f"{head}/{node.split(',')[0]})")
        else:
            self.assertRegex(device[len(loaded):], r"^(/CDROM\(0x0\))?/HD\(1,MBR,",
                             (device, loaded))
            self.assertTrue(device.startswith(loaded), (device, loaded))

    def test_above_4_gib(self):
        address, result = self.result("high_memory")
        self.assertIsNotNone(address, "the image's load address was not found")
        self.assertGreaterEqual(address, 1 << 32, hex(address))
        self.assertEqual(address % 0x1000, 0)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.lines[:3], ["Hello, world!", "Running on UEFI 2.7",
                                            "Have ACPI 2.0 table"])
        self.assertEqual(result.lines[-1], "File path: \\fwreport.efi")

    def test_secure_boot_refuses_the_unsigned_image(self):
        r = self.result("secure_boot_unsigned")
        self.assertTrue(r.refused, r.lines)
        self.assertEqual(r.status, ERROR | 15)  # EFI_ACCESS_DENIED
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
                self.assertEqual(r.status, ERROR | 1)
                self.assertEqual(r.lines, [])


class AnyFirmware(Results):
    """Debian 13's firmware, plain and strict-NX, and a user's own files,
    through the matrix: each row's full report, as JSON and as a table."""

    def setUp(self):
        if not BOTH_RELEASES:
            self.skipTest("the other release's firmware was not fetched "
                          "(tools/fetch_firmware.sh said why)")

    def test_every_row_gives_its_report(self):
        r = self.result("firmware_matrix")["json"]
        self.assertEqual(r["code"], 0, r["out"] + r["err"])
        found = json.loads(r["out"])
        self.assertTrue(found["as_expected"])
        self.assertEqual(len(found["rows"]), len(FIRMWARE_ROWS))
        for got, (row, start, tables) in zip(found["rows"], FIRMWARE_ROWS):
            with self.subTest(row):
                self.assertTrue(got["as_expected"], got)
                if start == "refused":
                    self.assertEqual((got["status"]["name"], got["status"]["refused"],
                                      got["lines"], got["exit"]),
                                     ("EFI_ACCESS_DENIED", True, [], 1))
                    continue
                options, path = (("\\fwreport.efi", "\\fwreport.efi") if start == "shell"
                                 else ("<none>", "\\EFI\\BOOT\\BOOTAA64.EFI"))
                lines = got["lines"]
                self.assertEqual(lines[:4] + lines[5:], ["Hello, world!", "Running on UEFI 2.7",
                                                         tables, f"Load options: {options}",
                                                         f"File path: {path}"])
                self.assertRegex(lines[4], r"^Boot device: PciRoot\(0x0\)/Pci\(")
                self.assertEqual((got["status"], got["exit"], got["configuration"]["start"]),
                                 ({"code": 0, "code_hex": "0x0", "name": "EFI_SUCCESS",
                                   "refused": False}, 0, start))
                if "--cold" in row:
                    self.assertEqual(got["boot"], "cold")
                self.assertIsInstance(got["seconds"], float)
        by_row = dict(zip((row for row, _, _ in FIRMWARE_ROWS), found["rows"]))
        # Debian 13 names a partition without its start and size, Debian 12
        # with them: each row shows its own firmware's text.
        self.assertRegex(by_row["--firmware debian13"]["lines"][4], r"/HD\(1,MBR,0x00000000\)$")
        self.assertRegex(by_row["--firmware 'my edk2,build.fd' --cold"]["lines"][4],
                         r"/HD\(1,MBR,0x00000000,0x0,0x\w+\)$")
        for media, node in (("nvme", "/NVMe("), ("cdrom", "/CDROM("), ("usb", "/USB(")):
            rows = [got for row, got in by_row.items() if f"--media {media}" in row]
            self.assertTrue(rows, media)
            for got in rows:
                self.assertIn(node, got["lines"][4], media)

    def test_the_users_files_are_left_as_they_were(self):
        r = self.result("firmware_matrix")
        self.assertEqual(r["user_files"], {"my edk2,build.fd": os.path.getsize(DEBIAN12_FILES["bios"]),
                                           "code copy.fd": 64 << 20, "vars.fd": 64 << 20})
        # Byte for byte: the runs wrote only to their own copies.
        self.assertEqual(r["user_hashes"], {name: snapshot_key.hash_file(DEBIAN12_FILES[source])
                                            for name, source in USER_FILES})
        self.assertEqual(r["left"], [])

    def test_the_table_starts_warm_and_fails_a_row_that_ends_otherwise(self):
        r = self.result("firmware_matrix")["table"]
        self.assertEqual(r["code"], 1, r["out"] + r["err"])
        lines = r["out"].splitlines()
        self.assertRegex(lines[0], r"^row +architecture +configuration +status +as expected +boot +"
                                   r"s +report")
        # The snapshots the JSON matrix made: each Debian 13 set warm, and
        # the refusal from the very snapshot its Secure Boot row starts from.
        rows = [line for line in lines[1:-1] if not line.startswith(" ")]
        self.assertEqual(len(rows), len(WARM_ROWS) + 1, r["out"])
        for number, (line, row) in enumerate(zip(rows, WARM_ROWS), 1):
            self.assertRegex(line, rf"^{number} +aarch64 +{re.escape(row)} +EFI_SUCCESS +ok +warm ")
        self.assertRegex(rows[-1], rf"^{len(rows)} +aarch64 +--firmware debian13 --secure-boot "
                                   r"--sign-with "
                                   r"debian12 +EFI_ACCESS_DENIED \(refused\) +FAILED, expected "
                                   r"EFI_SUCCESS +warm .*\(no report\)$")
        self.assertEqual(lines[-1], f"{len(WARM_ROWS)} of {len(rows)} rows ended as expected")

    def test_a_corrupt_firmware_is_a_stall_not_a_report(self):
        r = self.result("firmware_matrix")["corrupt"]
        self.assertEqual((r["code"], r["out"]), (4, ""), r["err"])
        # Its --timeout 2 was up: said as the user's bound, with the hint.
        self.assertRegex(r["err"], r"run: the run's 2 s were up \(--timeout\) before the image "
                                   r"started \(the firmware printed nothing: is it firmware\?\)")


class FirmwareState(Results):
    """A warm run is the cold machine to the image: the same variables (and
    from the boot manager the same variable store), and the same published
    device tree but for its seeds, which are fresh in every run, warm or
    cold."""

    def test_warm_and_cold_runs_show_the_same_firmware_state(self):
        r = self.result("firmware_state")
        cold, warm_run, again = r["cold"], r["warm"], r["warm_again"]
        self.assertEqual([cold["warm"], warm_run["warm"], again["warm"]], [False, True, True])
        self.assertGreater(len(cold["variables"]), 10, cold["variables"])
        self.assertIn("Timeout", "".join(cold["variables"]))
        for other in (warm_run, again):
            self.assertEqual(other["variables"], cold["variables"])
        # The trees differ in exactly two runs of bytes, rng-seed's 32 and
        # kaslr-seed's 8, in every pair of runs. Beside them only the bytes
        # that pad a string to 4 may differ: QEMU leaves whatever its heap
        # held there, in cold runs too.
        trees = [bytes.fromhex(x["dtb"]) for x in (cold, warm_run, again)]
        self.assertGreater(len(trees[0]), 1000)
        for a, b in ((0, 1), (1, 2), (0, 2)):
            with self.subTest(runs=(a, b)):
                self.assertEqual(len(trees[a]), len(trees[b]))
                spans = []
                for i in range(len(trees[a])):
                    if trees[a][i] != trees[b][i]:
                        if spans and i - spans[-1][1] <= 4:  # a byte of a seed may repeat
                            spans[-1][1] = i
                        else:
                            spans.append([i, i])
                pads = [(begin, end) for begin, end in spans
                        if end - begin < 3 and begin % 4 and end % 4 and
                        trees[a][begin - 1] == trees[b][begin - 1] == 0]
                lengths = [end - begin + 1 for begin, end in spans if (begin, end) not in pads]
                self.assertEqual(len(lengths), 2, spans)
                self.assertTrue(28 <= lengths[0] <= 32 and 4 <= lengths[1] <= 8, lengths)

    def test_from_the_boot_manager_the_variable_store_is_the_cold_runs(self):
        # The snapshot's boot waited 60 s in BdsDxe, and BdsDxe records its
        # wait in Timeout; a warm run must show the cold run's 0, and every
        # other byte of the store as the cold run leaves it.
        r = self.result("firmware_state")
        cold, warm_run = r["boot_manager_cold"], r["boot_manager_warm"]
        self.assertEqual([cold["warm"], warm_run["warm"]], [False, True])
        self.assertEqual(cold["timeout"][-1], "0000", cold["timeout"])
        self.assertEqual(warm_run["timeout"], cold["timeout"])
        differ = [i for i, (a, b) in enumerate(zip(cold["pages"], warm_run["pages"])) if a != b]
        self.assertEqual(differ, [])


class Contract(Results):
    """./run's documented exit codes, each from ./run itself: code, stdout
    and stderr."""

    REPORT = r"\AHello, world!\nRunning on UEFI 2\.7\n(?:.*\n)+"
    CASES = [
        # (case, exit code, stdout, stderr)
        # The firmware named as what it is: the set, its package and version.
        ("success", 0, REPORT + r"Exit status: 0x0 \(EFI_SUCCESS\)\n\Z",
         rf"booting the firmware {Machine().firmware.name} \(qemu-efi-aarch64 20\d\d\.\d\d-"),
        ("image_error", 1, r"\AExit status: 0x8000000000000001 \(EFI_LOAD_ERROR\)\n\Z", r""),
        ("refused", 1, r"\AThe firmware refused to load the image: 0x800000000000000F "
         r"\(EFI_ACCESS_DENIED\)\n\Z", r"Secure Boot"),
        ("bad_option", 2, r"\A\Z", r"\Arun: unknown option: --bogus\n"),
        ("build_failure", 3, r"\A\Z", r"this does not compile(?:.*\n)+build: failed: "),
    ]

    def test_the_documented_json_is_a_real_runs(self):
        if fwsets.host_release() != "debian12":
            self.skipTest("docs/run.md's JSON example is Debian 12's, and this host is not")
        with open(os.path.join(TOP, "docs", "run.md")) as f:
            text = f.read()
        start = text.index("$ ./run --no-acpi --json | python3 -m json.tool\n")
        block = text[text.index("\n", start) + 1:text.index("\n```", start)]
        documented = json.loads(block)
        r = self.result("json_example")
        real = json.loads(r["out"])
        # The seconds are the run's own; the rest is what every run prints.
        self.assertEqual({**documented, "seconds": None}, {**real, "seconds": None})
        self.assertRegex(r["err"], r"warm start from a snapshot of the firmware debian12")

    def test_every_exit_code(self):
        runs = self.result("contract")
        cases = [(case, code, out, err, runs[case]) for case, code, out, err in self.CASES]
        cases.append(("stall", 4, r"\A\Z", r"the run's 1 s were up \(--timeout\)",
                      self.result("ending_timeout")))
        for signal_name, code in (("SIGHUP", 129), ("SIGINT", 130), ("SIGTERM", 143)):
            cases.append((signal_name, code, r"", f"ended by {signal_name}",
                          self.result(f"ending_{signal_name}")))
        for case, code, out, err, r in cases:
            with self.subTest(case):
                self.assertEqual(r["code"], code, r["err"])
                self.assertRegex(r["out"], re.compile(out, re.M))
                self.assertRegex(r["err"], re.compile(err, re.M))
                self.assertNotIn("Traceback", r["err"])


class RunEndings(Results):
    """However ./run ends, it leaves no QEMU and no file, its exit code says
    how, and no traceback reaches the user."""

    def check_clean(self, r):
        self.assertEqual(r["left"], [], "files left in TMPDIR")
        self.assertEqual(r["running"], [], "processes left running")
        self.assertNotIn("Traceback", r["err"] + r["out"])

    def test_signals(self):
        for how, code in (("SIGINT", 130), ("SIGTERM", 143), ("SIGHUP", 129)):
            with self.subTest(how):
                r = self.result("ending_" + how)
                self.assertEqual(r["code"], code, r["err"])
                self.assertIn(f"ended by {how}", r["err"])
                self.check_clean(r)

    # Runs that reach no result: exit 4, the reason in one line, nothing left.
    NO_RESULT = [
        ("ending_timeout", "the run's 1 s were up (--timeout) before the image started"),
        ("ending_qemu_dies", "QEMU ended"),
        ("ending_gdb_disconnect", "gdb went away and left the machine stopped"),
        # gdb gone after break and continue: the machine stops later, at the
        # breakpoint, and the run must see it then.
        ("ending_gdb_break_then_killed", "gdb went away and left the machine stopped"),
        # --gdb with --timeout and nobody coming: the boot to the image's
        # start and the wait share the 5 s.
        ("gdb_timeout", "the run's 5 s were up (--timeout)"),
    ]

    def test_runs_without_a_result_end_with_exit_4(self):
        for name, said in self.NO_RESULT:
            with self.subTest(name):
                r = self.result(name)
                self.assertEqual(r["code"], 4, r["err"])
                self.assertIn(said, r["err"])
                self.check_clean(r)
        # Within seconds of the stop, not only when gdb left.
        self.assertLess(self.result("ending_gdb_break_then_killed")["after"], 15)

    def test_any_writable_tmpdir_works(self):
        for kind, name in (("comma", "warm"), ("comma", "cold_secure_boot"),
                           ("long", "cold_secure_boot")):
            with self.subTest(kind=kind, run=name):
                r = self.result(f"tmpdir_{kind}_{name}")
                self.assertEqual(r["code"], 0, r["err"])
                self.assertIn("Hello, world!\n", r["out"])
                self.assertTrue(r["out"].endswith("Exit status: 0x0 (EFI_SUCCESS)\n"))
                self.check_clean(r)
        with self.subTest(kind="long", run="gdb"):
            # The gdb stub's socket through the relay, in a long TMPDIR:
            # gdb detaches and the run ends as any other.
            r = self.result("tmpdir_long_gdb")
            self.assertEqual(r["code"], 0, r["err"])
            self.assertRegex(r["out"], r"The firmware loads the image at 0x[0-9A-F]+\.")
            self.assertIn("Exit status: 0x0 (EFI_SUCCESS)", r["out"])
            self.check_clean(r)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
    def test_a_full_tmpdir_is_one_line_and_exit_4(self):
        # Cold with a variable store to copy, cold from the CD, and warm
        # from a snapshot on each start path: one line naming the directory
        # that is full, never a source file or a traceback.
        for name in ("tmpdir_full", "tmpdir_full_cdrom", "tmpdir_full_warm_shell",
                     "tmpdir_full_warm_boot_manager"):
            with self.subTest(name):
                r = self.result(name)
                self.assertEqual(r["code"], 4, r["err"])
                # The build's wait for another's (a suite beside this one
                # may be fetching a firmware set) is not the run's.
                lines = [line for line in r["err"].splitlines() if not
                         line.startswith(("run: booting", "run: warm start",
                                          "build: waiting for another build"))]
                self.assertEqual(len(lines), 1, r["err"])
                self.assertRegex(lines[0], r"^run: cannot make the boot's files in "
                                           r"/\S+/(full|tiny)/fwreport-qemu-\d+-\w+: [^/]+ "
                                           r"\(the file system of TMPDIR is full\)$")
                self.check_clean(r)

    def test_a_signal_while_the_snapshot_is_made_prints_no_report(self):
        # The cold run's report may be complete by then: the signal still
        # wins, as for any run, and nothing of the snapshot is kept.
        for how in ("during_snapshot", "two_signals"):
            with self.subTest(how):
                r = self.result(f"interrupted_{how}")
                self.assertEqual(r["code"], 130, r["err"])
                self.assertEqual(r["out"], "")
                if how == "during_snapshot":
                    self.assertRegex(r["err"], r"run: ended by SIGINT; QEMU and its files are "
                                               r"gone\n\Z")
                self.assertNotIn("no snapshot was kept", r["err"])
                self.assertEqual((r["left"], r["running"]), ([], []), r["err"])
                self.assertEqual(r["cache_left"], [])

    def test_a_warm_qemu_killed_from_outside_keeps_its_snapshot(self):
        r = self.result("warm_qemu_killed")
        self.assertIsNotNone(r["killed"], "no warm QEMU was seen: " + r["err"])
        self.assertEqual(r["code"], 0, r["err"])  # then cold, with the report
        self.assertIn("QEMU was ended from outside during the warm start (it was killed by "
                      "SIGKILL); the snapshot is kept", r["err"])
        self.assertNotIn("deleted", r["err"])
        self.assertTrue(r["kept"])

    def test_two_signals_end_a_matrix_with_nothing_left(self):
        r = self.result("matrix_two_signals")
        self.assertEqual(r["code"], 130, r["err"])
        self.assertEqual(r["out"], "")
        self.assertEqual((r["left"], r["running"]), ([], []), r["err"])

    def test_a_firmware_that_can_boot_nothing_ends_the_run_at_once(self):
        if not fwsets.available("debian13"):
            self.skipTest("Debian 13's firmware was not fetched")
        r = self.result("microsoft_keys")
        self.assertEqual(r["code"], 4, r["err"])
        self.assertRegex(r["err"], r"run: the firmware found nothing it could boot: it said "
                                   r"\"BdsDxe: No bootable option or device was found\."
                                   r"\"; no UEFI Shell ran.*try --boot-manager\n\Z")
        self.assertLess(r["seconds"], 45, "it waited for its timeout")
        self.assertEqual(r["left"], [])

    def test_what_a_killed_runner_left_the_next_run_removes(self):
        r = self.result("interrupted_sigkill")
        self.assertEqual(r["code"], -signal.SIGKILL)
        self.assertTrue(r["left_by_killed"], "SIGKILL should leave the working directories")
        second = r["second"]
        self.assertEqual(second["code"], 0, second["err"])
        self.assertRegex(second["err"], r"run: removed \d+ working director(y|ies) of runs that "
                                        r"were killed, from ")
        self.assertEqual((r["left"], r["running"]), ([], []))

    def test_a_closed_pipe_ends_the_run_at_once_and_quietly(self):
        for name in ("closed_pipe_cold", "closed_pipe_warm"):
            with self.subTest(name):
                r = self.result(name)
                self.assertEqual(r["code"], 141, r["err"])  # 128 + SIGPIPE, as a writer killed by it
                self.assertNotIn("no warm start", r["err"])  # and no cold boot for nobody
                self.assertLess(r["seconds"], 30, "the run should end once the firmware talks")
                self.check_clean(r)

    def test_a_warm_run_shows_exactly_what_a_cold_run_would(self):
        for name in WARM:
            with self.subTest(name):
                r1, r2 = self.result(f"warm_first_{name}"), self.result(f"warm_second_{name}")
                first, second = r1["result"], r2["result"]
                self.assertFalse(r1["notes"].warm, r1["notes"])
                if name in CANNOT_BE_SAVED:
                    self.assertTrue(r2["notes"].said("cannot start warm"), r2["notes"])
                    self.assertFalse(r2["notes"].warm, r2["notes"])
                else:
                    self.assertTrue(r1["notes"].said("saved a snapshot"), r1["notes"])
                    self.assertTrue(r2["notes"].warm, r2["notes"])
                self.assertEqual(first.status, 0, first.lines)
                self.assertEqual(first.lines[0], "Hello, world!")
                # The other image: the same report but for its greeting.
                self.assertEqual(second.lines, ["Howdy, world!"] + first.lines[1:])
                self.assertEqual((second.status, second.refused), (first.status, first.refused))
                self.assertEqual(r2["kept"], name not in CANNOT_BE_SAVED)

    def test_every_invalidation_boots_cold_and_reports_correctly(self):
        for case, greeting in (("firmware_byte", "Hello"), ("qemu_option", "Hello"),
                               ("damaged", "Howdy"), ("truncated", "Howdy")):
            with self.subTest(case):
                r = self.result(f"invalidation_{case}")
                result, notes = r["result"], r["notes"]
                self.assertFalse(notes.warm, notes)
                self.assertEqual(result.status, 0)
                self.assertEqual(result.lines[0], f"{greeting}, world!")
                self.assertEqual(len(result.lines), 6, result.lines)
                if case in ("damaged", "truncated"):
                    self.assertTrue(notes.said("snapshot was deleted"), notes)
                    self.assertTrue(r["deleted"])

    def test_the_qemu_that_runs_is_the_one_that_made_the_snapshot(self):
        first, second = self.result("path_wrapper")
        for r in (first, second):
            self.assertEqual((r["code"], r["out"]), (0, "0\n"), r["err"])
        self.assertIn("saved a snapshot", first["err"])
        self.assertNotIn("warm start from a snapshot", second["err"])
        self.assertIn("the QEMU that runs is not the one that made the snapshot", second["err"])

    def test_a_missed_deadline_keeps_the_snapshot_and_the_bound(self):
        r = self.result("invalidation_short_timeout")
        self.assertIsNotNone(r["error"], "a 0.2 s run cannot end with a result")
        self.assertIn("timed out", r["error"])
        self.assertFalse(r["deleted"], r["notes"])
        self.assertFalse(r["notes"].said("deleted"), r["notes"])

    def test_raw_shows_the_console_of_the_boot_it_reports(self):
        warm_run, after_failure = (self.result(f"invalidation_{c}") for c in ("raw", "raw_damaged"))
        for r in (warm_run, after_failure):
            self.assertEqual(r["code"], 0, r["err"])
            self.assertIn("status 0", r["err"])
        # Warm: from the restore on, and said so; no firmware banner.
        self.assertIn("console below begins at the restore", warm_run["err"])
        self.assertNotIn(b"UEFI firmware (version", warm_run["out"])
        self.assertIn(b"Hello, world!", warm_run["out"])
        # QEMU's own output is in the console: the restore's migration form
        # is one it takes without a word (QEMU 10 warns of fd: for a file).
        self.assertNotIn(b"warning:", warm_run["out"])
        # A failed warm attempt's console never reaches stdout: one boot's
        # console, the cold one, banner and all.
        self.assertTrue(after_failure["deleted"])
        shown = console.text(after_failure["out"])
        self.assertEqual(shown.count("UEFI firmware (version"), 1)
        self.assertNotIn("reconnect ", shown)  # the warm attempt's typed command
        self.assertEqual(shown.count("Hello, world!"), 1)


class GdbSession(Results):
    def test_gdb_listens_on_localhost_only(self):
        self.assertEqual(self.result("gdb_session")["listeners"], ["0100007F"])

    def test_printed_commands_stop_the_image_at_its_entry(self):
        r = self.result("gdb_session")
        self.assertIsNotNone(r["address"], r["out"])
        entry = r["address"] + elf.symbols(ELF)["image_entry"]
        self.assertRegex(r["gdb"], r"Breakpoint 1, image_entry \(\) at \./startup/\S+\.S:\d+")
        self.assertRegex(r["gdb"], rf"pc\s+0x{entry:x}\s+0x{entry:x} <image_entry>")
        # The source line itself: found from another directory.
        self.assertRegex(r["gdb"], r"\n\d+\t\s*\S")
        self.assertEqual(r["code"], 0, r["err"])
        self.assertIn("Exit status: 0x0 (EFI_SUCCESS)", r["out"])

    def test_backtraces_walk_through_the_assembly(self):
        gdb = self.result("gdb_session")["gdb"]
        self.assertRegex(gdb, r"#0 +relocate_image \(\) at \./startup/relocate\.S:\d+\n"
                              r"#1 +0x[0-9a-f]+ in image_entry \(\) at \./startup/entry\.S:\d+")
        self.assertRegex(gdb, r"#0 +memcmp \(\) at \./startup/memory\.S:\d+\n"
                              r"#1 +0x[0-9a-f]+ in scan_configuration_tables \(\) at \./report/"
                              r"config_tables\.cpp:\d+\n"
                              r"#2 +0x[0-9a-f]+ in report_main \(")


if __name__ == "__main__":
    support.main()
