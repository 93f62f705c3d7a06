"""Warm starts: the firmware restored from a snapshot of itself, taken where
it waits, and only then given the image. This is the cache policy: when a
run starts warm, when a snapshot is made, kept, or deleted.

A snapshot is found by its key (snapshot_key). It is written under a
temporary name, validated once (the cold run's image restored from it must
give the cold run's output) and renamed into place; its own hash is checked
before every restore. One that fails to load, or whose firmware does not
answer as expected before the image starts, is deleted and the run boots
cold; nothing else deletes it.

The cache lives in build/snapshots/ and may be deleted at any time.
"""

import contextlib
import json
import os
import threading
import time

from . import cache as cache_files, disk, session, shell, signals
from .errors import Impossible, Unusable
from .signals import check_stop
from .snapshot import create, restore
from .snapshot_key import key

def run(cache, plan, shared=False, since=None):
    """plan (a plan.Run), started warm when it can. Without a snapshot for
    the configuration it boots cold and, beside it, makes one, which is
    kept once a restore of it gives the cold run's very output. shared: one
    run of many at once (a matrix row): the snapshot is made after the cold
    boot, not beside it, so that the run has one QEMU at a time, and only
    while the cache has room, so that a matrix larger than the cache does
    not make snapshots that pruning deletes again (since: the matrix's
    start; snapshots last used before it do not count). The check of a new
    snapshot is the plan without its echo, its words, its terminal and its
    inspection."""
    note, machine, start, timeout = plan.say, plan.machine, plan.start, plan.timeout
    # timeout bounds the whole run: a warm attempt, the cold boot after it,
    # and the snapshot's making and validation.
    deadline = time.monotonic() + timeout

    def left():
        return deadline - time.monotonic()

    def cold():
        if left() <= 0:
            raise session.FirmwareStall(f"timed out: the run's {timeout:g} s are up", "stall",
                                        timed_out=True)
        return session.boot(plan.but(timeout=left()))

    distrust = cache_files.trust_problem(cache)
    if distrust is not None:
        note(f"no warm start: this run cannot trust the snapshot cache: {distrust}; it boots "
             "cold and leaves the cache alone (see docs/run.md, \"Warm starts\")")
        return cold()
    size = disk.medium_size(plan.image, machine, plan.ready_disk)
    try:
        name = key(machine, start, size, cache)
    except (Unusable, OSError) as e:
        note(f"no warm start: {e}")
        return cold()

    entry = cache_files.entry(cache, name)
    never = cache_files.never_path(cache, name)
    if os.path.exists(never):
        try:
            note(f"this configuration cannot start warm: {cache_files.read_text(never).strip()}")
        except OSError as e:
            note(f"this configuration cannot start warm ({e.strerror}: {never})")
        return cold()
    if cache_files.is_complete(entry):
        try:
            meta = entry.load(start)
        except OSError as e:
            note(f"no warm start: cannot read the snapshot {entry.meta}: {e.strerror}")
            return cold()
        except ValueError as e:
            _discard(entry, note, f"its metadata is damaged ({e})")
            return cold()
        with contextlib.suppress(OSError):
            os.utime(entry.stream, follow_symlinks=False)  # recently used
        try:
            return restore(plan.but(timeout=left()), meta, entry.stream)
        except Unusable as e:
            if e.damaged:
                _discard(entry, note, e)
            else:
                note(f"no warm start: {e}")
            return cold()
        except OSError as e:  # this run's own files, not the snapshot's fault
            note(f"no warm start: {e}")
            return cold()
    if plan.debugger is not None:
        # A snapshot's check runs the image as the cold run did: one gdb
        # may have changed.
        note("no snapshot of this configuration yet: the firmware boots cold (a run without "
             "--gdb makes one)")
        return cold()
    try:
        odd = cache_files.clear_odd(entry)
    except OSError as e:
        note(f"no snapshot can be made: {e.filename} is not a snapshot's file and cannot be "
             f"removed ({e.strerror})")
        return cold()
    if odd:
        note(f"removed what stood in the snapshot's place: {', '.join(odd)} "
             "(not a regular file)")
    try:
        lock = cache_files.lock(cache, name)
    except OSError as e:
        note(f"no snapshot can be made: cannot write the snapshot cache {cache}: {e.strerror} "
             f"(it may belong to another user; rm -rf it as its owner)")
        return cold()
    if lock is None:  # another run is making this one
        return cold()
    if shared and not cache_files.has_room(cache, since=since):
        lock.close()
        note("no snapshot is made: the snapshot cache is full with this matrix's others")
        return cold()
    try:
        temporary = cache_files.temporary(cache, name)
        for path in (temporary.stream, temporary.meta):
            signals.leftover(path)
        made, abandon = {}, threading.Event()

        def make():
            try:
                made["meta"] = create(plan.but(timeout=left()), size, temporary.stream,
                                      abandon)
            except Impossible as e:
                made["error"] = e
                with contextlib.suppress(OSError):
                    cache_files.write_new(never, str(e))  # not worth trying again
            except Exception as e:  # the snapshot is not made; the run goes on
                made["error"] = e

        maker = threading.Thread(target=make, daemon=True)
        if not shared:
            maker.start()
        try:
            result = cold()
        except BaseException:
            abandon.set()  # the run has failed: its snapshot is not worth the wait
            if maker.is_alive():
                maker.join()
            with contextlib.suppress(OSError):
                temporary.remove()
            raise
        if shared:
            maker.start()
        maker.join()
        try:
            # A signal while the snapshot was made or is checked ends the
            # run as any signal does: no report, its line and its code.
            check_stop()
            if "error" in made:
                raise Unusable(made["error"])
            if left() <= 0:
                raise Unusable(f"the run's {timeout:g} s were up before it could be checked")
            check = restore(plan.but(timeout=left(), echo_raw=False, markers=shell.Markers.new(),
                                     inspect=None, terminal=None, progress=None, note=None),
                            made["meta"], temporary.stream)
            if not same_output(check, result):
                raise Unusable("a restore of it did not give the cold run's output")
            # Found where this check's image returned as the cold one did:
            # every restore of the snapshot watches there alone.
            made["meta"]["shell_return"] = check.shell_return
            cache_files.write_new(temporary.meta, json.dumps(made["meta"]))
            os.replace(temporary.meta, entry.meta)
            os.replace(temporary.stream, entry.stream)
            cache_files.prune(cache)
            note("saved a snapshot of the firmware: the next run of this configuration "
                 "starts warm")
        except (Unusable, session.BootError, OSError) as e:
            note(f"no snapshot was kept: {e}")
        finally:
            with contextlib.suppress(OSError):
                temporary.remove()
            for path in (temporary.stream, temporary.meta):
                signals.leftover(path, made=False)
        return result
    finally:
        lock.close()


def shell_prompt(cache, plan, handover):
    """The UEFI Shell's prompt on the disk of plan (a plan.Run on the
    shell's path), from the configuration's snapshot when there is one
    (else a cold boot, and no snapshot is made: none can be checked without
    a run of the image), handed over: handover(vm, offset of the prompt in
    the console) gives the value."""
    note = plan.say
    deadline = time.monotonic() + plan.timeout
    try:
        distrust = cache_files.trust_problem(cache)
        if distrust is not None:
            raise Unusable(f"this run cannot trust the snapshot cache: {distrust}")
        name = key(plan.machine, "shell", disk.medium_size(plan.image, plan.machine, None), cache)
        entry = cache_files.entry(cache, name)
        meta = entry.load("shell") if cache_files.is_complete(entry) else None
    except (Unusable, OSError, ValueError) as e:
        note(f"no warm start: {e}")
        meta = None
    if meta is None:
        note("no snapshot of this configuration yet: the firmware boots cold (a run of an "
             "image without --shell makes one)")
    else:
        try:
            return restore(plan.but(timeout=deadline - time.monotonic()), meta, entry.stream,
                           handover)
        except Unusable as e:
            note(f"no warm start: {e}")
    return session.boot(plan.but(timeout=max(0.1, deadline - time.monotonic())),
                        handover=handover)


def same_output(a, b):
    """Whether two runs' Results show the same: every report line, the
    status, and whether the firmware refused the image."""
    return (list(a.lines), a.status, a.refused) == (list(b.lines), b.status, b.refused)


def _discard(entry, note, reason):
    """Deletes a snapshot that failed for its own fault, saying why."""
    try:
        entry.remove()
    except OSError as e:
        note(f"the snapshot cannot be used ({reason}) nor deleted ({e.strerror}: "
             f"{e.filename}); the firmware boots cold")
        return
    note(f"the snapshot was deleted and the firmware boots cold: {reason}")

