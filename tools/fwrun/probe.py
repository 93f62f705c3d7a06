"""Where the firmware loads the image: read off a running machine.

The image is position-independent and the firmware picks its address. A
first boot with a blank disk finds the firmware's Exit service by the boot
services table's signature in RAM (the DXE core, and with it Exit, sits at
the same address in every boot of the same machine). The second boot puts a
hardware breakpoint there: every image that calls Exit stops, and the image
is the one booted when a page at or below its return address holds the
image's headers, with the load address in ImageBase as the loader leaves
it."""

import os
import struct
import threading
import time

from . import disk, machine as machines, pe, remote, session, shell, uefi
from .instance import Instance
from .process import Ended

EXIT_OFFSET = uefi.EXIT
SIGNATURE = uefi.EFI_BOOT_SERVICES_SIGNATURE


def find_exit_service(machine, timeout):
    deadline = time.monotonic() + timeout
    with Instance(machine, "fwreport-probe-") as vm:
        vm.files(lambda workdir: disk.blank(os.path.join(workdir, "blank.img")))
        vm.launch(deadline)
        try:
            vm.qemu.wait(lambda text: True if shell.countdown_seen(text) else None, deadline,
                         "the UEFI Shell")
        except Ended as e:
            raise session.ended(e, False) from None
        vm.monitor.command("stop")
        for ram in _ram_windows(vm.monitor, machine.memory, vm.path):
            at = ram.find(SIGNATURE)
            while at >= 0:
                if at % 8 == 0:
                    service, = struct.unpack_from("<Q", ram, at + EXIT_OFFSET)
                    if service:
                        return service
                at = ram.find(SIGNATURE, at + 1)
        raise session.BootError("the boot services table was not found in RAM", "probe")


def _ram_windows(monitor, memory, workdir):
    """All of RAM, 64 MiB at a time from the bottom up (the firmware's own
    tables sit low), as bytes."""
    size = machines.memory_bytes(memory)
    window = min(size, 64 << 20)
    dump = os.path.join(workdir, "ram.bin")
    for start in range(machines.RAM_BASE, machines.RAM_BASE + size, window):
        yield remote.guest_memory(monitor, start, window, dump)


def is_loaded_at(memory, headers, image_base_at, base):
    """Whether memory, read at base, holds the image's headers as the
    firmware's loader leaves them: the file's very bytes, but for ImageBase,
    which holds the address the image was loaded at (base)."""
    field = slice(image_base_at, image_base_at + 8)
    return (len(memory) == len(headers) and memory[:field.start] == headers[:field.start]
            and memory[field.stop:] == headers[field.stop:]
            and struct.unpack_from("<Q", memory, field.start)[0] == base)


def find_load_address(image, start="shell", machine=machines.Machine(), load_options=None,
                      timeout=90.0):
    """Boots image (a path or a session.Payload); returns the address the
    firmware loaded it at (None if it never called Exit) and the boot's
    Result. The image is found below the return address of its call to
    Exit: on the page of the return address or one of those below it, as
    far as the image reaches."""
    exit_service = find_exit_service(machine, timeout)
    path = session.payload(image).path
    header = pe.read(path)
    with open(path, "rb") as f:
        headers = f.read(header.headers_end)
    pages = max(1, -(-header.size_of_image // 0x1000))
    found, failure = [], []

    def watch(stub, deadline):
        try:
            gdb = _connect(stub, deadline)
        except OSError as e:
            failure.append(e)
            return
        try:
            if gdb.request(f"Z1,{exit_service:x},4") != "OK":
                raise remote.RemoteError("QEMU refused a hardware breakpoint on Exit")
            stopped = False
            while not found and time.monotonic() < deadline:
                if stopped:  # step off the breakpoint before going on
                    gdb.request(f"z1,{exit_service:x},4")
                    gdb.request("s")
                    gdb.request(f"Z1,{exit_service:x},4")
                gdb.request("c", reply=False)
                gdb.wait_stop()
                stopped = True
                page = gdb.register(30) & ~0xFFF
                for base in range(page, max(0, page - pages * 0x1000), -0x1000):
                    if is_loaded_at(gdb.memory(base, len(headers)), headers,
                                    header.image_base_at, base):
                        found.append(base)
                        break
        except (OSError, remote.RemoteError, ValueError) as e:
            failure.append(e)
        finally:
            try:  # detaching removes the breakpoint and lets the machine run on
                gdb.request("D")
            except OSError:
                pass
            gdb.close()

    watcher = None

    def on_start(vm, port):
        nonlocal watcher
        watcher = threading.Thread(target=watch, args=(vm.gdb_path, time.monotonic() + timeout),
                                   daemon=True)
        watcher.start()

    try:
        result = session.boot(image, start, machine, load_options, timeout,
                              on_start=on_start, gdb="socket")
    finally:
        if watcher is not None:
            watcher.join(timeout=5)
    if not found and failure:
        raise session.BootError(f"the load-address probe failed: {failure[0]}", "probe")
    return (found[0] if found else None), result


def _connect(path, deadline):
    while True:
        try:
            return remote.Gdb(path, timeout=max(1.0, deadline - time.monotonic()))
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)
