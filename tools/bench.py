#!/usr/bin/python3
"""Prints fwreport's figures; judges nothing.

  bench.py TOP FIGURES   TOP: the project; FIGURES: the built figures program
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from fwrun import arches, disk, fwsets, machine, shell
from fwrun.errors import BootError
from fwrun.instance import Instance
from fwrun.process import Ended

ROUNDS = 5


def firmware_only_boot(boot_wait_ms):
    """Seconds from QEMU's start to the UEFI Shell prompt, with no image.
    boot_wait_ms None: with BdsDxe's own boot timeout, as the runner booted
    before it skipped it."""
    with Instance(machine.Machine(), "fwreport-bench-") as vm:
        vm.files(lambda workdir: disk.blank(os.path.join(workdir, "disk.img")))
        start = time.monotonic()
        deadline = start + 120
        vm.launch(deadline, boot_wait_ms=boot_wait_ms)
        qemu = vm.qemu
        qemu.wait(lambda text: True if shell.countdown_seen(text) else None, deadline, "the shell")
        qemu.send(b"\r")
        qemu.wait(lambda text: True if "Shell> " in text else None, deadline, "the prompt")
        return time.monotonic() - start


class Failed(Exception):
    """One measurement failed; the text says why."""


# The test image built for each other architecture ./run boots.
ARCH_IMAGES = {"x86-64": "winapp-x64.efi", "ia32": "winapp-ia32.efi", "arm": "winapp-arm.efi",
               "riscv64": "winapp-riscv64.efi", "loongarch64": "winapp-loongarch64.efi"}


def plain_qemu(arch, image):
    """Seconds of the QEMU line a developer would write to run image on
    arch's Debian firmware: its code and a copy of its variable store in
    flash, a FAT disk whose startup.nsh runs the image and shuts down, the
    console on stdio, and Enter typed at the shell's countdown; until QEMU
    ends. Without QEMU's default devices: with its default network card
    the firmware tries a network boot first, for minutes."""
    fw = fwsets.descriptor_firmware(arch, fwsets.host_release())
    work = tempfile.mkdtemp(prefix="fwreport-bench-plain-")
    try:
        vars_copy = shutil.copy(fw.vars, os.path.join(work, "vars.fd"))
        script = "@echo -off\r\nfs0:\r\n\\app.efi\r\nreset -s\r\n"
        path = disk.for_shell(os.path.join(work, "disk.img"), os.path.abspath(image), "app.efi",
                              b"\xff\xfe" + script.encode("utf-16-le"), ("startup.nsh",))
        board = arch.board + (",smm=on" if fw.needs_smm else "")
        cmd = [arch.qemu, "-M", board, "-m", "512M", "-nodefaults", "-display", "none",
               "-serial", "stdio",
               "-drive", f"if=pflash,format=raw,readonly=on,file={fw.code}",
               "-drive", f"if=pflash,format=raw,file={vars_copy}",
               "-drive", f"if=none,id=d0,format=raw,file={path}",
               "-device", "virtio-blk-pci,drive=d0", "-no-reboot"]
        if fw.needs_smm:
            cmd[3:3] = ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        start = time.monotonic()
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            seen = b""
            while b"seconds to skip" not in seen:
                chunk = proc.stdout.read1(4096)
                if not chunk:
                    raise Failed(f"{arch.qemu} ended before the shell's countdown")
                seen += chunk
            proc.stdin.write(b"\r")
            proc.stdin.flush()
            rest, _ = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        elapsed = time.monotonic() - start
        if b"winapp: returning" not in seen + rest:
            raise Failed(f"the plain {arch.qemu} line never ran the image")
        return elapsed
    finally:
        shutil.rmtree(work, ignore_errors=True)


def timed_run(top, *args, warm=None):
    """Seconds of one ./run ARGS; warm: it must start warm (True) or cold."""
    start = time.monotonic()
    out = subprocess.run([os.path.join(top, "run"), *args], capture_output=True, text=True)
    elapsed = time.monotonic() - start
    if out.returncode != 0:
        said = (out.stderr.strip().splitlines() or [f"exit status {out.returncode}"])[-1]
        raise Failed(f"./run {' '.join(args)} exited {out.returncode}: {said}")
    if warm and "warm start" not in out.stderr:
        raise Failed(f"./run {' '.join(args)} did not start warm: {out.stderr.strip()}")
    return elapsed


def progress(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


# The runs besides the default set's: each other set on its default start
# path (the strict-NX build has no shell: the boot manager), and the network
# on the set that can boot from it.
OTHER_RUNS = {name: ("--firmware", name) for name in fwsets.NAMED_FIRMWARE}
OTHER_RUNS["debian12 --media pxe"] = ("--firmware", "debian12", "--media", "pxe")


def compiler(top):
    """Who built the image: the compiler CMake found, by its own words."""
    try:
        with open(os.path.join(top, "build", "CMakeCache.txt")) as f:
            path = next(line.split("=", 1)[1].strip() for line in f
                        if line.startswith("FWREPORT_CXX:"))
        return subprocess.run([path, "--version"], capture_output=True, text=True,
                              check=True).stdout.splitlines()[0]
    except (OSError, StopIteration, subprocess.CalledProcessError, IndexError):
        return "unknown"


def main(top, figures):
    print(f"image built by {compiler(top)}")
    subprocess.run([figures], check=True)
    default = fwsets.default_firmware_name()
    print(f"default firmware: {default} "
          f"({fwsets.named_firmware(default).version or 'version unknown'})")
    runs = {"": ()}
    for label, args in OTHER_RUNS.items():
        name = label.split()[0]
        if label == default:
            continue
        if fwsets.available(name):
            runs[f"--firmware {label}"] = args
        else:
            print(f"{name}'s firmware was not fetched (offline?): its runs are left out")
    # A user's image (the tests' own): the same snapshot as fwreport's.
    testapp = os.path.join(top, "build", "testapp.efi")
    runs["--image build/testapp.efi"] = ("--image", testapp)
    # The other architectures' test images, each beside the plain QEMU line.
    plain = {}
    for name, file in ARCH_IMAGES.items():
        arch, image = arches.BY_NAME[name], os.path.join(top, "build", file)
        problem = arches.problem_here(arch)
        if not os.path.exists(image):  # this clang compiles nothing for it
            print(f"build/{file} was not built: its runs are left out")
        elif problem is not None:
            print(f"{arch.label}: {problem}: its runs are left out")
        else:
            runs[f"--image build/{file}"] = ("--image", image)
            plain[f"plain {arch.qemu} line, {file}"] = \
                lambda arch=arch, image=image: plain_qemu(arch, image)
    for label, args in runs.items():  # leaves the snapshots the warm runs restore
        progress(f"first run of ./run {label}".rstrip() + ", for its snapshot")
        try:
            timed_run(top, *args)
        except Failed as e:
            progress(f"{e}")
    measures = {}
    for label, args in runs.items():
        suffix = f" {label}" if label else ""
        measures[f"warm ./run{suffix}"] = lambda args=args: timed_run(top, *args, warm=True)
        measures[f"cold ./run{suffix}"] = lambda args=args: timed_run(top, *args, "--cold")
    measures.update({
        "firmware-only boot, no boot timeout": lambda: firmware_only_boot(0),
        "firmware-only boot, BdsDxe's timeout": lambda: firmware_only_boot(None),
    })
    measures.update(plain)
    times = {name: [] for name in measures}
    failed = {}
    for round_ in range(1, ROUNDS + 1):  # interleaved, so all see the same machine load
        for name, measure in measures.items():
            if name in failed:
                continue
            for attempt in (1, 2):  # a failure is tried once more (a loaded machine)
                try:
                    got = measure()
                    break
                except (Failed, Ended, BootError, OSError, subprocess.CalledProcessError) as e:
                    progress(f"round {round_}/{ROUNDS}: {name} failed (attempt {attempt}): {e}")
                    if attempt == 2:
                        failed[name] = str(e)
            else:
                continue
            times[name].append(got)
            progress(f"round {round_}/{ROUNDS}: {name}: {got:.2f} s")
    width = max(len(name) for name in measures) + 2
    print(f"{'wall time of':{width}} median of {ROUNDS} runs (fastest to slowest), in seconds")
    median = {}
    for name, t in times.items():
        if name in failed:
            print(f"{name:{width}} failed: {failed[name]}")
            continue
        median[name] = statistics.median(t)
        print(f"{name:{width}} {median[name]:5.2f} s ({min(t):.2f} to {max(t):.2f} s)")
    ratios = [(f"warm / cold ./run{' ' + label if label else ''}",
               f"warm ./run{' ' + label if label else ''}",
               f"cold ./run{' ' + label if label else ''}") for label in runs]
    ratios += [(f"{name} / firmware-only boot, BdsDxe's timeout", name,
                "firmware-only boot, BdsDxe's timeout")
               for name in ("warm ./run", "cold ./run", "firmware-only boot, no boot timeout")]
    for name, file in ARCH_IMAGES.items():
        line = next((p for p in plain if p.endswith(file)), None)
        if line is not None:
            ratios += [(f"{kind} ./run --image build/{file} / its plain QEMU line",
                        f"{kind} ./run --image build/{file}", line) for kind in ("warm", "cold")]
    width = max(len(label) for label, _, _ in ratios) + 2
    print(f"{'ratio of medians':{width}} (1.00: as long; below 1: faster)")
    for label, a, b in ratios:
        if a in median and b in median:
            print(f"{label:{width}} {median[a] / median[b]:5.2f}")
        else:
            print(f"{label:{width}} not measured (a measurement failed)")
    if failed:
        sys.exit(f"bench: {len(failed)} measurement{'s' if len(failed) > 1 else ''} failed: "
                 f"{', '.join(failed)}")


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except (OSError, subprocess.CalledProcessError, Ended, BootError) as e:
        sys.exit(f"bench: cannot measure: {e}")
