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

import qemu_boot

RUNS = 3


def firmware_only_boot():
    """Seconds from QEMU's start to the UEFI Shell prompt, with no image."""
    workdir = tempfile.mkdtemp(prefix="fwreport-bench-")
    disk = os.path.join(workdir, "disk.img")
    qemu_boot.blank_disk(disk)
    start = time.monotonic()
    qemu = qemu_boot.Qemu(qemu_boot.qemu_command(disk))
    try:
        deadline = start + 120
        qemu.wait_for(rb"Press ESC in \d+ seconds", deadline)
        qemu.send(b"\r")
        qemu.wait_for(rb"Shell> ", deadline)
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
