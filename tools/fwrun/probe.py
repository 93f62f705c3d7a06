"""Where the firmware loads the image: read off a running machine.

The image is position-independent and the firmware picks its address. A
first boot with a blank disk finds the firmware's Exit service
(session.exit_service: the DXE core, and with it Exit, sits at the same
address in every boot of the same machine). The second boot watches Exit
(exitwatch): every image that calls Exit stops, and the image is the one
booted when a page at or below its return address holds the image's
headers, with the load address in ImageBase as the loader leaves it."""

import struct
import time

from . import machine as machines, pe, remote, session
from .exitwatch import ExitWatch, register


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
    exit_service = session.exit_service(machine, time.monotonic() + timeout)
    path = session.payload(image).path
    header = pe.read(path)
    with open(path, "rb") as f:
        headers = f.read(header.headers_end)
    pages = max(1, -(-header.size_of_image // 0x1000))
    found, watches, failure = [], [], []

    def ours(gdb, registers):
        page = register(registers, 30) & ~0xFFF  # the return address's page
        for base in range(page, max(0, page - pages * 0x1000), -0x1000):
            if is_loaded_at(gdb.memory(base, len(headers)), headers, header.image_base_at,
                            base):
                found.append(base)
                return True
        return False

    def on_start(vm, port):
        try:
            watches.append(ExitWatch(_connect(vm.gdb_path, time.monotonic() + timeout),
                                     exit_service, on_stop=ours))
        except (OSError, remote.RemoteError) as e:
            failure.append(e)

    try:
        result = session.boot(image, start, machine, load_options, timeout,
                              on_start=on_start, gdb="socket")
    finally:
        for watch in watches:
            watch.close()
            if watch.error is not None:
                failure.append(watch.error)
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
