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

from fwrun import disk, machine, shell
from fwrun.process import Ended, Qemu

ROUNDS = 5


def firmware_only_boot(boot_wait_ms):
    """Seconds from QEMU's start to the UEFI Shell prompt, with no image.
    boot_wait_ms None: with BdsDxe's own boot timeout, as the runner booted
    before it skipped it."""
    workdir = tempfile.mkdtemp(prefix="fwreport-bench-")
    blank = disk.blank(os.path.join(workdir, "disk.img"))
    start = time.monotonic()
    qemu = Qemu(machine.qemu_command(machine.Machine(), blank, boot_wait_ms=boot_wait_ms))
    try:
        deadline = start + 120
        qemu.wait(lambda text: True if shell.countdown_seen(text) else None, deadline, "the shell")
        qemu.send(b"\r")
        qemu.wait(lambda text: True if "Shell> " in text else None, deadline, "the prompt")
        return time.monotonic() - start
    finally:
        qemu.kill()
        shutil.rmtree(workdir, ignore_errors=True)


def timed_run(top, *args):
    start = time.monotonic()
    out = subprocess.run([os.path.join(top, "run"), *args], capture_output=True, text=True)
    elapsed = time.monotonic() - start
    if out.returncode != 0:
        sys.exit(f"./run {' '.join(args)} failed:\n{out.stdout}{out.stderr}")
    return elapsed, out.stderr


# The runs besides the default set's: each other set on its default start
# path (the strict-NX build has no shell: the boot manager), and the network
# on the set that can boot from it.
OTHER_RUNS = {name: ("--firmware", name) for name in machine.NAMED_FIRMWARE}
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
    default = machine.default_firmware_name()
    print(f"default firmware: {default} "
          f"({machine.named_firmware(default).version or 'version unknown'})")
    runs = {"": ()}
    for label, args in OTHER_RUNS.items():
        name = label.split()[0]
        if label == default:
            continue
        if machine.available(name):
            runs[f"--firmware {label}"] = args
        else:
            print(f"{name}'s firmware was not fetched (offline?): its runs are left out")
    for args in runs.values():  # leaves the snapshots the warm runs restore
        _, said = timed_run(top, *args)
    measures = {}
    for label, args in runs.items():
        suffix = f" {label}" if label else ""
        measures[f"warm ./run{suffix}"] = lambda args=args: timed_run(top, *args)
        measures[f"cold ./run{suffix}"] = lambda args=args: timed_run(top, *args, "--cold")
    measures.update({
        "firmware-only boot, no boot timeout": lambda: firmware_only_boot(0),
        "firmware-only boot, BdsDxe's timeout": lambda: firmware_only_boot(None),
    })
    times = {name: [] for name in measures}
    for _ in range(ROUNDS):  # interleaved, so all see the same machine load
        for name, measure in measures.items():
            got = measure()
            if isinstance(got, tuple):
                got, said = got
                if name.startswith("warm") and "warm start" not in said:
                    sys.exit(f"./run did not start warm: {said}")
            times[name].append(got)
    median = {name: statistics.median(t) for name, t in times.items()}
    for name, t in times.items():
        print(f"{name:44} {median[name]:5.2f} s median of {ROUNDS} "
              f"({min(t):.2f} to {max(t):.2f})")
    base = median["firmware-only boot, BdsDxe's timeout"]
    for label in runs:
        suffix = f" {label}" if label else ""
        print(f"{'warm / cold ./run' + suffix:44} "
              f"{median['warm ./run' + suffix] / median['cold ./run' + suffix]:5.2f}")
    for name in ("warm ./run", "cold ./run", "firmware-only boot, no boot timeout"):
        print(f"{name + ' / boot with timeout':44} {median[name] / base:5.2f}")


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except (OSError, subprocess.CalledProcessError, Ended) as e:
        sys.exit(f"bench: cannot measure: {e}")
