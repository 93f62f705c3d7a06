"""What ./run --version says, and what ./run --forget-snapshots does."""

import os
import shutil
import subprocess

from . import arches, cache as cache_files, fwsets, layout, machine as machines


def _commit(top):
    try:
        r = subprocess.run(["git", "-C", top, "log", "-1", "--format=%h %cs"], text=True,
                           capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        r = None
    if r is None or r.returncode != 0 or not r.stdout.strip():
        return "commit unknown (a checkout without git's history)"
    dirty = subprocess.run(["git", "-C", top, "status", "--porcelain", "--untracked-files=no"],
                           text=True, capture_output=True).stdout.strip()
    commit, date = r.stdout.split()
    return f"commit {commit} of {date}" + (", with changes not committed" if dirty else "")


def _qemu():
    try:
        r = subprocess.run([machines.QEMU, "--version"], text=True, capture_output=True,
                           timeout=10)
        return r.stdout.splitlines()[0] if r.returncode == 0 and r.stdout else "not working"
    except (OSError, subprocess.SubprocessError, IndexError):
        return "not installed (./run installs it as root, or names the apt-get line)"


def version_text(top):
    host = fwsets.host_release()
    lines = [f"fwreport {layout.VERSION}, {_commit(top)}",
             f"host: {host or 'not Debian 12 or 13, or no ' + fwsets.PACKAGE + ' installed'}",
             f"QEMU: {_qemu()}", "firmware sets:"]
    for name in fwsets.NAMED_FIRMWARE:
        if fwsets.available(name, top):
            fw = fwsets.named_firmware(name, top)
            where = "the host's package" if fwsets.SETS[name] == host else "fetched"
            lines.append(f"  {name}: {fw.version} ({where})")
        else:
            lines.append(f"  {name}: not here; fetched into {fwsets.FETCHED_DIR}/ when a run "
                         "names it (or by ./test)")
    lines.append("other architectures (the image's PE Machine picks one):")
    for arch in arches.ARCHITECTURES[1:]:
        problem = arches.problem_here(arch)
        if problem is not None:
            lines.append(f"  {arch.name}: not booted: {problem}")
            continue
        if host is None:
            lines.append(f"  {arch.name}: no Debian 12 or 13 package on this host")
            continue
        try:
            fw = fwsets.descriptor_firmware(arch, host, top)
            lines.append(f"  {arch.name}: {fw.version or 'version unknown'} (the host's "
                         f"package), on {arch.qemu}")
        except fwsets.NoFirmware as e:
            lines.append(f"  {arch.name}: {e}")
    return "\n".join(lines) + "\n"


def forget_snapshots(cache):
    """Empties the snapshot cache of this user's; the line that says so."""
    distrust = cache_files.trust_problem(cache)
    if distrust is not None:
        return f"the snapshot cache was left alone: {distrust}"
    if not os.path.isdir(cache):
        return f"the snapshot cache {cache} is empty already"
    freed = count = 0
    for name in os.listdir(cache):
        path = os.path.join(cache, name)
        try:
            st = os.stat(path, follow_symlinks=False)
        except FileNotFoundError:
            continue
        count += name.endswith(".snapshot")
        freed += cache_files.stored_bytes(st)
    shutil.rmtree(cache)
    return (f"forgot {count} snapshot{'' if count == 1 else 's'}, freed {freed / 2**20:.0f} MB "
            f"in {cache}; each configuration's next run boots cold and makes its own again")
