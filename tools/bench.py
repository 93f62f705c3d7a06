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


def main(top, figures):
    subprocess.run([figures], check=True)
    # Leaves the snapshots the warm runs restore.
    _, said = timed_run(top)
    timed_run(top, "--media", "pxe")
    measures = {
        "warm ./run": lambda: timed_run(top),
        "cold ./run": lambda: timed_run(top, "--cold"),
        "warm ./run --media pxe": lambda: timed_run(top, "--media", "pxe"),
        "cold ./run --media pxe": lambda: timed_run(top, "--media", "pxe", "--cold"),
        "firmware-only boot, no boot timeout": lambda: firmware_only_boot(0),
        "firmware-only boot, BdsDxe's timeout": lambda: firmware_only_boot(None),
    }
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
        print(f"{name:38} {median[name]:5.2f} s median of {ROUNDS} "
              f"({min(t):.2f} to {max(t):.2f})")
    base = median["firmware-only boot, BdsDxe's timeout"]
    print(f"{'warm ./run / cold ./run':38} {median['warm ./run'] / median['cold ./run']:5.2f}")
    print(f"{'warm / cold, --media pxe':38} "
          f"{median['warm ./run --media pxe'] / median['cold ./run --media pxe']:5.2f}")
    for name in ("warm ./run", "cold ./run", "firmware-only boot, no boot timeout"):
        print(f"{name + ' / boot with timeout':38} {median[name] / base:5.2f}")


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except (OSError, subprocess.CalledProcessError, Ended) as e:
        sys.exit(f"bench: cannot measure: {e}")
