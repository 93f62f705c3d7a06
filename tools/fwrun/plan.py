"""A run as the runner hands it down: what the disk holds, the machine, the
start path, the load options, the time it has, and how it is watched and
shown. Built once (from the options, or by a test) and never changed: a
layer that needs another form of it (less time left, no echo) makes one
with but()."""

from . import machine as machines, records, shell
from .outcome import DEFAULT_TIMEOUT

START_PATHS = ("shell", "boot-manager")


@records.record
class Payload:
    """What a run puts on its medium: the image (path), its name in the
    disk's root directory on the shell's path, and more files as (source,
    destination) pairs, the destination a path on the disk joined by "/"."""
    path: str
    name: str = shell.IMAGE_NAME
    files: tuple = ()


@records.record
class Inspection:
    """What a look at the firmware around the image adds to a run: shell
    command lines the startup script runs before the image (their output
    is on the console, ahead of the image's), and read(vm, start), called
    with the Instance once the image's outcome is known, while QEMU still
    runs: on the shell's path the script then leaves the shell at its
    prompt instead of resetting the machine."""
    commands: tuple
    read: object


@records.record
class Debugger:
    """A run debugged with gdb: the machine is stopped where the firmware
    starts the image, its load address found there, and handed to gdb
    through 127.0.0.1:port (0: a free port). announce(port, address) tells
    the user, once both are known."""
    port: int = 0
    announce: object = None


def payload(image):
    """A Payload, from one or from an image's path."""
    return image if isinstance(image, Payload) or image is None else Payload(image)


@records.record
class Run:
    """One run.

    image: a Payload or an image's path (None: a disk with no image).
    start: one of START_PATHS. load_options: words after the image's path
    on the shell's command line (None: nothing). timeout: seconds the run
    has, from its start. echo_raw: the console is shown as it comes
    (--raw). ready_disk: a disk image to boot as it is (boot manager).
    markers: the shell's marker lines (random unless a test names them).
    watch_exit: the status is the one the image gave Exit, all 64 bits of
    it (exitwatch; never on a 32-bit machine). inspect: an Inspection.
    terminal: a terminal.Terminal the image's console is handed to once it
    starts. debugger: a Debugger, for --gdb (the stub is then the user's,
    and Exit is watched by no one). memo: the snapshot cache, where Exit's
    address on the machine is kept once a boot has found it (None: found
    by a boot each time, for the boot manager's watch). progress, note:
    called with a line of text, while the firmware boots and for what the
    run has to say (None: nothing is said)."""
    image: object = None
    start: str = "shell"
    machine: machines.Machine = records.Factory(machines.Machine)
    load_options: str = None
    timeout: float = DEFAULT_TIMEOUT
    echo_raw: bool = False
    ready_disk: str = None
    markers: shell.Markers = records.Factory(shell.Markers.new)
    watch_exit: bool = False
    inspect: Inspection = None
    terminal: object = None
    debugger: Debugger = None
    memo: str = None
    progress: object = None
    note: object = None

    def __post_init__(self):
        object.__setattr__(self, "image", payload(self.image))
        # A 32-bit machine's whole status is in the shell's %lasterror%, and
        # its Exit is watched by no one; nor is a debugged one's, whose gdb
        # stub is the user's.
        if self.machine.arch.gdb_exit is None or self.debugger is not None:
            object.__setattr__(self, "watch_exit", False)
        if self.start not in START_PATHS:
            raise ValueError(self.start)
        if self.start == "boot-manager" and self.load_options is not None:
            raise ValueError("the boot manager passes no load options")
        m = self.machine
        if (m.secure_boot or self.ready_disk or m.media not in machines.SHELL_MEDIA) \
                and self.start != "boot-manager":
            raise ValueError("Secure Boot, ready disks, CDs and PXE start from the boot manager")

    def but(self, **changes):
        """This run with changes."""
        return records.replace(self, **changes)

    @property
    def marks_bounds(self):
        """Whether the runner marks where the image's output begins and ends:
        from a boot manager that says nothing of the image it starts
        (probe.BoundsWatch)."""
        return self.start != "shell" and self.machine.arch.silent_boot_manager

    @property
    def console(self):
        """How the image's outcome reads on the console: "shell", between
        marker lines (the UEFI Shell's script echoes them, and where the run
        marks_bounds, the runner writes them), or "boot-manager", between
        BdsDxe's lines."""
        return "shell" if self.start == "shell" or self.marks_bounds else "boot-manager"

    @property
    def command_line(self):
        """The shell's line that runs the image with its load options;
        shell.Refusal for options no script line can carry."""
        return shell.escape(self.load_options or "",
                            self.image.name if self.image else shell.IMAGE_NAME)

    def say(self, text):
        if self.note is not None:
            self.note(text)

    def show_progress(self, text):
        if self.progress is not None:
            self.progress(text)
