"""Where the firmware loads the image: caught in the run's own boot, where
the firmware starts it.

The image is position-independent and the firmware picks its address. A
debugged run's machine is stopped where its start path waits (the UEFI
Shell's prompt, BdsDxe's boot wait), the boot services' StartImage is
found in RAM (guestmem), and its calls are caught (calls: through a
watch on its slot in the boot services table where a snapshot knows the
table and the architecture watches it, else through a hardware
breakpoint). The
image's own call is the first after the wait whose image lies in RAM as
the loader leaves it: the file's headers, with the load address in
ImageBase. It is looked for at the image's own ImageBase, then in the
whole of RAM. There the breakpoint goes and the machine stays stopped,
none of the image's code run yet, for the user's gdb."""

import contextlib
import os
import threading

from . import cache as cache_files, guestmem, pe, remote, shell, uefi
from .calls import ServiceCatch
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
    """Watches StartImage through catch (a calls.ServiceCatch on a
    connected remote.Gdb whose machine is stopped, which this resumes) for
    the call that starts the image at path, on the Instance vm. Once done
    is set, address holds where the image lies, or error why the watch
    failed; the machine is then stopped, nothing of the watch's set and the
    connection closed (a connection that closes leaves QEMU's machine as it
    is; a detach would resume it)."""

    def __init__(self, catch, vm, path, hint=None, marks=None):
        self.catch, self.gdb, self.vm, self.hint = catch, catch.gdb, vm, hint
        gdb = self.gdb
        self.marks = marks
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
            catch.arm()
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
        self.address, registers = self._until_started()
        if self.marks is not None:
            self.marks.begin(registers)

    def _complete(self):
        return self.address is not None

    def _until_started(self):
        """The address of the image, once its StartImage stops the machine,
        and the reply to "g" there."""
        while True:
            registers = self.catch.until_called()
            found = self._loaded()
            if found is not None:
                return found, registers
            self.catch.go_on()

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


class Marks:
    """For a boot manager that says nothing of the options it starts: where
    the image's output begins and ends, marked on the console of the
    Instance vm in the runner's own marker lines (markers: a shell.Markers,
    as the UEFI Shell's script echoes them). The beginning is at the
    image's StartImage; the end at the call of Exit (at exit_service) with
    the image's handle, whose status (all its bits, as status then holds
    it) the end marker carries. Both read the arguments where the
    machine's calling convention passes the first two."""

    def __init__(self, vm, markers, exit_service):
        self.vm, self.markers, self.exit_service = vm, markers, exit_service
        self.arguments = vm.machine.arch.gdb_exit
        self.handle = self.status = None

    def begin(self, registers):
        """At the image's StartImage, stopped there (registers: the reply
        to "g")."""
        self.handle = register(registers, self.arguments[0])
        self.vm.qemu.mark(f"\r\n{self.markers.begin}\r\n".encode())

    def exit_call(self, registers):
        """At a stop in Exit: whether the call is the image's, its status
        then kept."""
        if register(registers, self.arguments[0]) != self.handle:
            return False
        self.status = register(registers, self.arguments[1])
        return True

    def end(self):
        """Once the image's Exit goes on: where the shell's script would
        print them, at once after the image's last output, a line's end
        or not."""
        self.vm.qemu.mark(shell.ending(self.markers, self.status, whole=True))


class BoundsWatch(LoadCatch):
    """Marks (a Marks) where the image at path begins and ends: the
    beginning at its StartImage (found as LoadCatch finds it), the end at
    its Exit. The machine runs on meanwhile, and after."""

    def __init__(self, catch, vm, path, marks, hint=None):
        super().__init__(catch, vm, path, hint, marks)

    def _follow(self, gdb):
        super()._follow(gdb)
        exit_service = self.marks.exit_service
        gdb.break_at(exit_service)
        gdb.resume()
        while True:
            gdb.until_stopped()
            if self.marks.exit_call(gdb.request("g")):
                self.marks.end()
                gdb.unbreak(exit_service)
                gdb.request("D")  # the machine runs on
                return
            gdb.step_past(exit_service)
            gdb.resume()

    def _complete(self):
        return self.marks.status is not None

    @property
    def status(self):
        return self.marks.status

    # The status as an exitwatch.ExitWatch gives it (session.finish).
    def status_for(self, seen):
        return self.status

    def last(self):
        return self.status


class ExitTap:
    """The image's Exit watched inside the relay that gives the user's gdb
    the stub (remote.GdbRelay's tap), for a debugged run whose Marks mark
    its end: the breakpoint the user's gdb does not see, set again after
    each of its first questions (on which QEMU clears every breakpoint),
    and its stops hidden from gdb but for a stop gdb itself asked for."""

    def __init__(self, marks, pc):
        self.marks, self.pc = marks, pc  # pc: the gdb number of the machine's pc
        self.done = False   # the image's Exit was seen
        self.ending = False  # ... at a stop gdb was given: the end is marked when it goes on

    def attach(self, stub):
        """gdb's "?" has been answered (stub: a remote.Gdb on the connection)."""
        if not self.done:
            stub.break_at(self.marks.exit_service)

    def resumed(self):
        """gdb lets the machine go on."""
        if self.ending:
            self.ending = False
            self.marks.end()

    def stopped(self, stub, stepping, breakpoints):
        """At a stop while gdb waits for one (stepping: gdb asked for a step;
        breakpoints: the addresses of gdb's own). True when the stop was the
        tap's alone, and the machine is running again."""
        exit_service = self.marks.exit_service
        if self.done:
            return False
        registers = stub.request("g")
        if register(registers, self.pc) != exit_service:
            return False
        own = stepping or exit_service in breakpoints  # gdb's stop: gdb sees it
        if self.marks.exit_call(registers):
            self.done = True
            stub.unbreak(exit_service)
            if own:
                self.ending = True
                return False
            self.marks.end()
            stub.resume()
            return True
        if own:
            return False
        stub.step_past(exit_service)
        stub.resume()
        return True


def catch(vm, path, deadline, gdb=None, known=None, markers=None):
    """A LoadCatch for the image at path on the Instance vm, waiting where
    its start path does: the machine is stopped for the search of
    StartImage (gdb: the stub's connection, the machine stopped already;
    None: one is made). The machine then runs on. known: the boot
    services' addresses on this machine where they are known (a
    snapshot's, by member name), which then need no search; its "image":
    the hint of where the image may lie. markers: for a boot manager that
    says nothing of the image, the catch's Marks mark its start, with
    these (its end is then the relay's to mark, through an ExitTap). One
    of SETUP_FAILURES when it cannot be set up."""
    def watch(catch):
        marks = None if markers is None else Marks(vm, markers, _service(vm, "exit", known))
        return LoadCatch(catch, vm, path, (known or {}).get("image"), marks)
    return _armed(vm, deadline, gdb, watch, known)


def bounds(vm, path, deadline, markers, gdb=None, known=None):
    """A BoundsWatch of the image at path, set up as catch sets up its
    LoadCatch, with Exit found beside StartImage."""
    def watch(catch):
        return BoundsWatch(catch, vm, path, Marks(vm, markers, _service(vm, "exit", known)),
                           (known or {}).get("image"))
    return _armed(vm, deadline, gdb, watch, known)


def _service(vm, member, known):
    """A boot service's address: known's, else found in the stopped
    machine's RAM (each search reads RAM, some 40 ms)."""
    if known and known.get(member):
        return known[member]
    return guestmem.find_boot_service(vm.monitor, vm.machine, vm.path, member)


def start_image_slot(arch, known):
    """StartImage's slot in the boot services table, where the machine of
    arch watches it (arches.watch_start_image) and known (a snapshot's
    addresses) has the table; else None."""
    services = (known or {}).get("boot_services")
    if services is None or not arch.watch_start_image:
        return None
    return services + uefi.RECORDS[arch.bits].start_image


def start_image_catch(gdb, arch, start_image, known):
    """A calls.ServiceCatch of StartImage (at start_image) on the machine
    of arch: through its slot (start_image_slot), else a breakpoint."""
    return ServiceCatch(gdb, start_image, start_image_slot(arch, known),
                        uefi.RECORDS[arch.bits].width, arch.gdb_pc)


def _armed(vm, deadline, gdb, make, known):
    if gdb is None:
        vm.monitor.command("stop")
    try:
        start_image = _service(vm, "start_image", known)
        if gdb is None:
            gdb = remote.Gdb.connect(vm.gdb_path, deadline)
        return make(start_image_catch(gdb, vm.machine.arch, start_image, known))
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
    return cache_files.address(cache_files.read_memo(memo, cache_files.LOADS).get(key)) \
        if memo else None


def remember(memo, key, catch, hint):
    """Keeps where catch (a LoadCatch, or None) found the image, under key
    in memo, when that is not hint already."""
    if memo is None or catch is None or catch.address in (None, hint):
        return
    found = cache_files.read_memo(memo, cache_files.LOADS)
    found[key] = catch.address
    cache_files.write_memo(memo, found, cache_files.LOADS)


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
