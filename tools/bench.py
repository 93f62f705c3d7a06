#!/usr/bin/python3
"""Prints fwreport's figures; judges nothing.

  bench.py TOP FIGURES   TOP: the project; FIGURES: the built figures program
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from fwrun import disk, machine, shell
from fwrun.process import Qemu

RUNS = 3


def firmware_only_boot():
    """Seconds from QEMU's start to the UEFI Shell prompt, with no image."""
    workdir = tempfile.mkdtemp(prefix="fwreport-bench-")
    blank = disk.blank(os.path.join(workdir, "disk.img"))
    start = time.monotonic()
    qemu = Qemu(machine.qemu_command(machine.Machine(), blank))
    try:
        deadline = start + 120
        qemu.wait(lambda text: True if shell.countdown_seen(text) else None, deadline, "the shell")
        qemu.send(b"\r")
        qemu.wait(lambda text: True if "Shell> " in text else None, deadline, "the prompt")
        return time.monotonic() - start
    finally:
        qemu.kill()
        shutil.rmtree(workdir, ignore_errors=True)


def timed_run(top):
    start = time.monotonic()
    out = subprocess.run([os.path.join(top, "run")], capture_output=True, text=True)
    elapsed = time.monotonic() - start
    if out.returncode != 0:
        sys.exit(f"./run failed:\n{out.stdout}{out.stderr}")
    return elapsed


def main(top, figures):
    subprocess.run([figures], check=True)
    run_times, boot_times = [], []
    for _ in range(RUNS):  # interleaved, so both see the same machine load
        boot_times.append(firmware_only_boot())
        run_times.append(timed_run(top))
    run_t, boot_t = min(run_times), min(boot_times)
    print(f"./run                 {run_t:.2f} s (best of {RUNS})")
    print(f"firmware-only boot    {boot_t:.2f} s to the shell prompt (best of {RUNS})")
    print(f"ratio                 {run_t / boot_t:.2f}")


if __name__ == "__main__":
    main(*sys.argv[1:])
