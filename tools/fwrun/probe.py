"""Where the firmware loads the image: caught in the run's own boot, where
the firmware starts it.

The image is position-independent and the firmware picks its address. A
debugged run's machine is stopped where its start path waits (the UEFI
Shell's prompt, BdsDxe's boot wait), the boot services' StartImage is
found in RAM (guestmem), and a hardware breakpoint is put on it. The
image's own call is the first after the wait whose image lies in RAM as
the loader leaves it: the file's headers, with the load address in
ImageBase. It is looked for at the image's own ImageBase, then in the
whole of RAM. There the breakpoint goes and the machine stays stopped,
none of the image's code run yet, for the user's gdb."""

import contextlib
import os
import threading
import time

from . import cache as cache_files, guestmem, pe, remote
from .exitwatch import register

PAGE = 0x1000
# Why a watch of StartImage cannot be set up: the monitor or the stub
# failed, or RAM holds no system table.
SETUP_FAILURES = (OSError, remote.RemoteError, guestmem.NotFound)


def is_loaded_at(memory, headers, image_base_at, base, size=8):
    """Whether memory, read at base, holds the image's headers as the
    firmware's loader leaves them: the file's very bytes, but for ImageBase
    (size bytes: PE32's 4), which holds the address the image was loaded at
    (base)."""
    field = slice(image_base_at, image_base_at + size)
    return (len(memory) == len(headers) and memory[:field.start] == headers[:field.start]
            and memory[field.stop:] == headers[field.stop:]
            and int.from_bytes(memory[field], "little") == base)


class LoadCatch:
    """Watches StartImage at start_image through gdb (a connected
    remote.Gdb whose machine is stopped, which this resumes) for the call
    that starts the image at path, on the Instance vm. Once done is set,
    address holds where the image lies, or error why the watch failed; the
    machine is then stopped, the breakpoint gone and the connection closed
    (a connection that closes leaves QEMU's machine as it is; a detach
    would resume it)."""

    def __init__(self, gdb, start_image, vm, path, hint=None):
        self.gdb, self.start_image, self.vm, self.hint = gdb, start_image, vm, hint
        self.header = pe.read(path)
        with open(path, "rb") as f:
            self.headers = f.read(self.header.headers_end)
        field = slice(self.header.image_base_at,
                      self.header.image_base_at + self.header.image_base_size)
        self.preferred = int.from_bytes(self.headers[field], "little")
        self.address = self.error = None
        self.done = threading.Event()
        self.closed = False
        try:
            gdb.break_at(start_image)
        except remote.RemoteError:
            gdb.close()
            raise
        gdb.resume()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        try:
            self._follow(self.gdb)
        except (OSError, remote.RemoteError, ValueError) as e:
            if not self.closed:
                self.error = e
        finally:
            with contextlib.suppress(OSError):
                self.gdb.close()
            if not self._complete() and self.error is None and not self.closed:
                self.error = RuntimeError("the watch of StartImage ended")
            self.done.set()

    def _follow(self, gdb):
        """Until the image's own call, where the machine stays."""
        self.address = self._until_started(gdb)
        gdb.unbreak(self.start_image)

    def _complete(self):
        return self.address is not None

    def _until_started(self, gdb):
        """The address of the image, once its StartImage stops the machine."""
        at = self.start_image
        while True:
            gdb.until_stopped()
            found = self._loaded()
            if found is not None:
                return found
            gdb.step_past(at)
            gdb.resume()

    def _loaded(self):
        """Where the image lies, at a stop in StartImage; None when this
        call starts another. Looked for at its own ImageBase, then at the
        hint (where a restore of the same snapshot put an image of its
        sizes), and only then in the whole of RAM."""
        header = self.header
        for address in (self.preferred, self.hint):
            if address is not None and lies_at(self.gdb, address, self.headers, header):
                return address
        return in_ram(self.vm, self.vm.machine, self.headers, header.image_base_at,
                      header.image_base_size)

    def close(self):
        self.closed = True
        with contextlib.suppress(OSError):
            self.gdb.close()


class BoundsWatch(LoadCatch):
    """For a boot manager that says nothing of the options it starts: marks
    where the image's output begins and ends on the console of the Instance
    vm, in the runner's own marker lines (markers: a shell.Markers, as the
    UEFI Shell's script echoes them). The beginning is at the image's
    StartImage (found as LoadCatch finds it); the end at the call of Exit
    (at exit_service) with the image's handle, whose status (all its bits,
    as status holds it) the end marker carries, read where the machine's
    calling convention passes the first two arguments. The machine runs on
    meanwhile, and after."""

    def __init__(self, gdb, start_image, vm, path, exit_service, markers, hint=None):
        self.exit_service, self.markers = exit_service, markers
        self.arguments = vm.machine.arch.gdb_exit
        self.status = None
        super().__init__(gdb, start_image, vm, path, hint)

    def _follow(self, gdb):
        self.address = self._until_started(gdb)
        handle = register(gdb.request("g"), self.arguments[0])
        self.vm.qemu.mark(f"\r\n{self.markers.begin}\r\n".encode())
        gdb.unbreak(self.start_image)
        gdb.break_at(self.exit_service)
        gdb.resume()
        while True:
            gdb.until_stopped()
            registers = gdb.request("g")
            if register(registers, self.arguments[0]) == handle:
                self.status = register(registers, self.arguments[1])
                # Where the shell's script would print them: at once after
                # the image's last output, a line's end or not.
                self.vm.qemu.mark(f"{self.markers.status} 0x{self.status:x}\r\n"
                                  f"{self.markers.end}\r\n".encode())
                gdb.unbreak(self.exit_service)
                gdb.request("D")  # the machine runs on
                return
            gdb.step_past(self.exit_service)
            gdb.resume()

    def _complete(self):
        return self.status is not None

    # The status as an exitwatch.ExitWatch gives it (session.finish).
    def status_for(self, seen):
        return self.status

    def last(self):
        return self.status


def catch(vm, path, deadline, gdb=None, known=None):
    """A LoadCatch for the image at path on the Instance vm, waiting where
    its start path does: the machine is stopped for the search of
    StartImage (gdb: the stub's connection, the machine stopped already;
    None: one is made). The machine then runs on. known: the boot
    services' addresses on this machine where they are known (a
    snapshot's, by member name), which then need no search; its "image":
    the hint of where the image may lie. One of SETUP_FAILURES when it
    cannot be set up."""
    hint = (known or {}).get("image")
    return _armed(vm, deadline, gdb, lambda gdb, start_image: LoadCatch(gdb, start_image, vm,
                                                                        path, hint), known)


def bounds(vm, path, deadline, markers, gdb=None, known=None):
    """A BoundsWatch of the image at path, set up as catch sets up its
    LoadCatch, with Exit found beside StartImage."""
    def watch(gdb, start_image):
        return BoundsWatch(gdb, start_image, vm, path, _service(vm, "exit", known), markers,
                           (known or {}).get("image"))
    return _armed(vm, deadline, gdb, watch, known)


def _service(vm, member, known):
    """A boot service's address: known's, else found in the stopped
    machine's RAM (each search reads RAM, some 40 ms)."""
    if known and known.get(member):
        return known[member]
    return guestmem.find_boot_service(vm.monitor, vm.machine, vm.path, member)


def _armed(vm, deadline, gdb, make, known):
    if gdb is None:
        vm.monitor.command("stop")
    try:
        start_image = _service(vm, "start_image", known)
        if gdb is None:
            gdb = _connect(vm.gdb_path, deadline)
        return make(gdb, start_image)
    except BaseException:
        if gdb is not None:
            gdb.close()
        raise


def lies_at(gdb, address, headers, header):
    """Whether the image lies at address, read through the stopped
    machine's gdb stub: a look far cheaper than one through RAM. Its own
    ImageBase is worth the look: edk2's loader takes it where those pages
    are free (lld-link's IA32 default, 0x400000, is), the bottom of RAM,
    which a search from the top reaches last."""
    try:
        memory = gdb.memory(address, len(headers))
    except remote.RemoteError:  # not RAM on this machine
        return False
    return is_loaded_at(memory, headers, header.image_base_at, address,
                        header.image_base_size)


def hint_key(snapshot, path):
    """What a load-address hint is kept under: the snapshot restored (its
    hash), and the sizes of the image file at path and of its loaded image,
    which with the snapshot decide where edk2 puts it."""
    header = pe.read(path)
    return f"{snapshot}:{os.path.getsize(path)}:{header.size_of_image}"


def load_hint(memo, key):
    """The address an image was found at under key in memo (the snapshot
    cache), or None."""
    found = cache_files.read_memo(memo, cache_files.LOADS).get(key) if memo else None
    return found if isinstance(found, int) and not isinstance(found, bool) and found > 0 \
        else None


def remember(memo, key, catch, hint):
    """Keeps where catch (a LoadCatch, or None) found the image, under key
    in memo, when that is not hint already."""
    if memo is None or catch is None or catch.address in (None, hint):
        return
    found = cache_files.read_memo(memo, cache_files.LOADS)
    found[key] = catch.address
    cache_files.write_memo(memo, found, cache_files.LOADS)


def _connect(path, deadline):
    while True:
        try:
            return remote.Gdb(path, timeout=max(1.0, deadline - time.monotonic()))
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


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
