"""Where the firmware loads the image: read off a running machine.

The image is position-independent and the firmware picks its address. A
boot watches Exit (exitwatch), which every image ends through: one that
calls it itself, and one that returns from its entry point, for which
StartImage calls it. On the shell's path Exit is found at the prompt and
watched from there (session.boot's on_exit); from the boot manager, where
the image starts before any wait, a first boot with a blank disk finds it
(session.exit_service: the DXE core, and with it Exit, sits at the same
address in every boot of the same machine, and is remembered per machine
in the snapshot cache, run.memo), and the watch starts with the machine.
At each stop the image is looked for where its headers lie, as the
loader leaves them (the file's bytes, with the load address in
ImageBase): first on the pages at and below the return address (an image
that called Exit), then, once the start path has begun to start the
image, at the image's own ImageBase and in the whole of RAM (StartImage's
call: the image is still loaded while Exit runs)."""

import os
import time

from . import bootmgr, guestmem, pe, remote, session
from .exitwatch import ExitWatch, register

PAGE = 0x1000


def is_loaded_at(memory, headers, image_base_at, base, size=8):
    """Whether memory, read at base, holds the image's headers as the
    firmware's loader leaves them: the file's very bytes, but for ImageBase
    (size bytes: PE32's 4), which holds the address the image was loaded at
    (base)."""
    field = slice(image_base_at, image_base_at + size)
    return (len(memory) == len(headers) and memory[:field.start] == headers[:field.start]
            and memory[field.stop:] == headers[field.stop:]
            and int.from_bytes(memory[field], "little") == base)


def return_address(gdb, registers, arch):
    """The return address of the call that stopped at a function's first
    instruction, by arch's calling convention (gdb: a remote.Gdb;
    registers: its reply to "g")."""
    kind, number = arch.return_address
    width = arch.bits // 8
    if kind == "register":
        return register(registers, number, width)
    return int.from_bytes(gdb.memory(register(registers, number, width), width), "little")


def find_load_address(run):
    """Boots run's image (run: a plan.Run); returns the address the
    firmware loaded it at (None if it never called Exit) and the boot's
    Result. The image is found below the return address of its call to
    Exit: on the page of the return address or one of those below it, as
    far as the image reaches; or, for an image that returned, anywhere in
    RAM."""
    start, machine, timeout = run.start, run.machine, run.timeout
    path = run.image.path
    header = pe.read(path)
    with open(path, "rb") as f:
        headers = f.read(header.headers_end)
    pages = max(1, -(-header.size_of_image // PAGE))
    preferred = int.from_bytes(headers[header.image_base_at:header.image_base_at +
                                       header.image_base_size], "little")
    found, watches, failure, machines_, stops = [], [], [], [], []

    def ours(gdb, registers):
        stops.append(None)
        page = return_address(gdb, registers, machine.arch) & ~(PAGE - 1)
        for base in range(page, max(0, page - pages * PAGE), -PAGE):
            if is_loaded_at(gdb.memory(base, len(headers)), headers, header.image_base_at,
                            base, header.image_base_size):
                found.append(base)
                return True
        vm = machines_[0]
        # Watched from the shell's prompt, every call is the start path's;
        # from the machine's start, the firmware's own come first, and the
        # console tells when they end (it is read by another thread, which
        # at a stop may not have caught up: no matter then, none is the
        # image's).
        if start != "shell" and not being_started(vm.qemu.text()):
            return False  # a driver or an application of the firmware's own
        if at_image_base(gdb, preferred, headers, header):
            found.append(preferred)
            return True
        try:
            base = in_ram(vm, machine, headers, header.image_base_at, header.image_base_size)
        except (OSError, remote.RemoteError) as e:
            failure.append(e)
            return True  # the watch lets the machine go on
        if base is not None:
            found.append(base)
        return base is not None

    def on_start(vm, port):
        machines_.append(vm)
        try:
            watches.append(ExitWatch(_connect(vm.gdb_path, time.monotonic() + timeout),
                                     exit_service, on_stop=ours,
                                     arguments=machine.arch.gdb_exit))
        except (OSError, remote.RemoteError) as e:
            failure.append(e)

    if start == "shell":
        # Exit is found and watched at the prompt, as a cold run's is: none
        # of the firmware's own calls (one a driver, about a hundred a
        # boot) stops the machine first.
        result = session.boot(run, on_start=lambda vm, port: machines_.append(vm), on_exit=ours)
        if not found and (failure or not stops):
            why = failure[0] if failure else "Exit could not be watched"
            raise session.BootError(f"the load-address probe failed: {why}", "probe")
        return (found[0] if found else None), result
    exit_service = session.exit_service(machine, time.monotonic() + timeout, run.memo)
    try:
        result = session.boot(run, on_start=on_start, gdb="socket")
    finally:
        for watch in watches:
            watch.close()
            if watch.error is not None:
                failure.append(watch.error)
    if not found and failure:
        raise session.BootError(f"the load-address probe failed: {failure[0]}", "probe")
    return (found[0] if found else None), result


def at_image_base(gdb, preferred, headers, header):
    """Whether the image lies at its own ImageBase (preferred). edk2's loader
    takes it where those pages are free (lld-link's IA32 default, 0x400000,
    is): the bottom of RAM, which a search from the top reaches last."""
    try:
        memory = gdb.memory(preferred, len(headers))
    except remote.RemoteError:  # not RAM on this machine
        return False
    return is_loaded_at(memory, headers, header.image_base_at, preferred,
                        header.image_base_size)


def _connect(path, deadline):
    while True:
        try:
            return remote.Gdb(path, timeout=max(1.0, deadline - time.monotonic()))
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def being_started(text):
    """Whether the boot manager has begun to load the image: BdsDxe names
    the option it is loading. Every Exit after that may be the image's."""
    return bootmgr.FIRMWARE_WORDS + "loading Boot" in text


def find_headers(window, base, headers, image_base_at, size=8):
    """The page address in window (memory read from base, page-aligned) at
    which headers lie as the loader leaves them, or None."""
    prefix = headers[:image_base_at]
    at = window.find(prefix)
    while at >= 0:
        if at % PAGE == 0 and is_loaded_at(window[at:at + len(headers)], headers,
                                           image_base_at, base + at, size):
            return base + at
        at = window.find(prefix, at + 1)
    return None


def in_ram(vm, machine, headers, image_base_at, size=8):
    """Where the stopped machine of the Instance vm (machine: its
    machine.Machine) holds the image, read through its monitor, or None. A
    window's last page is read again with the next one down, so that
    headers across two windows are found."""
    scratch = os.path.join(vm.path, "ram.bin")
    for base, window in guestmem.ram_windows(vm.monitor, machine.memory, scratch, overlap=PAGE,
                                             ram_base=machine.arch.ram_base,
                                             low_ram=machine.arch.low_ram):
        got = find_headers(window, base, headers, image_base_at, size)
        if got is not None:
            return got
    return None
