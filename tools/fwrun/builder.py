"""The build a run needs, by tools/build.sh, in a session of its own that
ends with the runner however the runner ends."""

import contextlib
import os
import signal
import subprocess
import time

from . import arches, fwsets, layout, signals


PACKAGES_PRESENT_ENV = "FWREPORT_PACKAGES_PRESENT"  # set by ./run: all of its packages are there


def build(top, opts):
    """The image and what a user downloads, built by tools/build.sh (which
    installs what is missing and holds the checkout's build lock)."""
    cmd = [os.path.join(top, "tools", "build.sh"), "run"] + (["--gdb"] if opts.gdb else [])
    rows = [r.options for r in opts.rows] if opts.matrix else [opts]
    wanted = fwsets.NAMED_FIRMWARE if opts.matrix else (opts.firmware, opts.sign_with)
    fetch = fwsets.to_fetch(wanted)
    # Another architecture's package of another release than the host's.
    for o in rows:
        if o.arch is not arches.AARCH64 and o.firmware in fwsets.SETS:
            word = fwsets.fetch_word(fwsets.SETS[o.firmware], o.arch)
            if word is not None and word not in fetch:
                fetch.append(word)
    if all(o.image is not None for o in rows):
        # The user's own image: fwreport is not needed. Once configured,
        # with every package there (./run looked), there is nothing to do.
        if not (opts.gdb or fetch) and os.environ.get(PACKAGES_PRESENT_ENV) == "1" and \
                os.path.isfile(layout.build_path(top, layout.CMAKE_CACHE)):
            return True
        cmd.append("--no-image")
    for release in fetch:
        cmd += ["--fetch", release]
    # A session of its own, so that however the runner ends, the whole build
    # ends with it (and its lock with it).
    proc = subprocess.Popen(cmd, start_new_session=True)
    try:
        while True:
            signals.check_stop()
            # Looked at every few milliseconds: ./run pays for the wait every
            # time (a longer bound lets Popen.wait's own back-off sleep on
            # well past the build's end).
            try:
                return proc.wait(timeout=0.005) == 0
            except subprocess.TimeoutExpired:
                pass
    finally:
        if proc.poll() is None:
            _end_group(proc)


def _end_group(proc):
    """Ends every process of the build's session and waits until none is
    left. A session, not a process group: Ninja starts each command in a
    group of its own, and a tool such as xorriso outlives the script that
    started it."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in _session_members(proc.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)
        end = time.monotonic() + 5.0
        while time.monotonic() < end:
            proc.poll()  # reaps the script itself
            if not _session_members(proc.pid):
                return
            time.sleep(0.02)


def _session_members(sid):
    """Pids of the live processes in session sid (not zombies)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) == sid:
            found.append(int(name))
    return found
