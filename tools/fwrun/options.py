"""./run's options: each declared once, in one table (its name, whether
it takes a value and which, its check, and its help), and every refusal,
made here before anything is built or booted (exit 2). The help text and
the JSON's configuration words come from the table; docs/run.md's option
table is checked against it by a test."""

import dataclasses
import filecmp
import os
import re
import shlex
import socket
import stat
import textwrap

from . import disk, exits, fwsets, layout, machine as machines, matrix, outcome, pe, shell, symfile

DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]+)?|\.[0-9]+", re.ASCII)
DEFAULT_TIMEOUT = outcome.DEFAULT_TIMEOUT
MAX_TIMEOUT = 24 * 3600.0
HELP_WIDTH = 80           # a terminal's columns
DESCRIPTION_COLUMN = 20   # where an option's description begins


class UsageError(exits.RunError):
    """A bad option, or options that do not go together."""
    code = exits.USAGE


@dataclasses.dataclass(frozen=True)
class Option:
    """One option. metavar: its value's name (None: a flag). take(opts,
    value, words) for a valued option, take(opts) for a flag, checks and
    records it. help: its description (str.format'ed with HELP_FACTS);
    more(): verbatim lines after it. word(opts): the option as it shows in
    a configuration (the JSON's words), [] when it is not there."""
    name: str
    metavar: str
    take: object
    help: str
    more: object = None
    word: object = None


def _valued(attribute, check=None):
    """take for an option that records its value (after check(value), which
    returns what to record or raises UsageError)."""
    def take(opts, value, words):
        setattr(opts, attribute, check(value) if check else value)
    return take


def _flagged(**fields):
    def take(opts):
        for name, value in fields.items():
            setattr(opts, name, value)
    return take


def _args(opts, value, words):
    words.append(value)


def _media(value):
    if value not in machines.MEDIA:
        raise UsageError(f"--media: unknown medium {value!r}; one of: "
                         f"{', '.join(machines.MEDIA)}")
    return value


def _cpu(value):
    if value not in machines.CPUS:
        raise UsageError(f"--cpu: unknown model {value!r}; one of: {', '.join(machines.CPUS)}")
    return value


def _memory(value):
    try:
        size = machines.memory_bytes(value)
    except ValueError:
        raise UsageError(f"--memory: {value!r} is not a size such as 512M or 8G") from None
    low, high = machines.MEMORY_RANGE
    if not low <= size <= high:
        raise UsageError(f"--memory: {value} is outside {low >> 20}M to {high >> 30}G")
    can = machines.memory_available()
    if can is not None and size > can:
        raise UsageError(f"--memory: {value} is more than this machine can give QEMU "
                         f"({can >> 20}M of RAM and swap)")
    return value


def _timeout(value):
    # ASCII decimals only, as --gdb-port: float() would take "1_0", "٥",
    # " 5 " and "inf".
    seconds = float(value) if DECIMAL.fullmatch(value) else -1.0
    if not 0 < seconds <= MAX_TIMEOUT:
        raise UsageError(f"--timeout: {value!r} is not a number of seconds up to a day")
    return seconds


def _port(value):
    # ASCII digits only: "²".isdigit() holds, and int() refuses it.
    if not (value.isascii() and value.isdigit()) or not 1 <= int(value) <= 65535:
        raise UsageError(f"--gdb-port: {value!r} is not a TCP port (1 to 65535)")
    return int(value)


def _firmware(value):
    if not value:
        raise UsageError(f"--firmware: a name ({', '.join(fwsets.NAMED_FIRMWARE)}) or a file")
    return value


def _readable_file(name, value, what="file"):
    """Refuses, saying why, a path that is not a readable regular file (a
    what, as the refusal of a directory names it); its os.stat."""
    try:
        st = os.stat(value)
    except OSError as e:
        raise UsageError(f"{name}: cannot use {value}: {e.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise UsageError(f"{name}: {value} is a directory, not a {what}")
    if not stat.S_ISREG(st.st_mode):
        raise UsageError(f"{name}: {value} is not a regular file")
    if not os.access(value, os.R_OK):
        raise UsageError(f"{name}: {value} is not readable by this user")
    return st


def _image(value):
    _readable_file("--image", value)
    try:
        pe.read(value)
    except pe.NotAnImage as e:
        raise UsageError(f"--image: {value} cannot be started: {e}") from None
    except OSError as e:
        raise UsageError(f"--image: cannot read {value}: {e.strerror}") from None
    return os.path.abspath(value)


def _symbols(value):
    _readable_file("--symbols", value)
    try:
        symfile.read(value)
    except symfile.NotSymbols as e:
        raise UsageError(f"--symbols: {value} gives gdb no symbols: {e}") from None
    except OSError as e:
        raise UsageError(f"--symbols: cannot read {value}: {e.strerror}") from None
    return os.path.abspath(value)


def _disk_path(name, dest):
    """dest as names on the FAT disk joined by "/", checked."""
    parts = [p for p in dest.strip("/").split("/") if p]
    if not parts:
        raise UsageError(f"{name}: {dest!r} names no file on the disk")
    for part in parts:
        problem = disk.name_problem(part)
        if problem:
            raise UsageError(f"{name}: the disk (FAT) cannot hold this name: {problem}")
    return "/".join(parts)


def _file(opts, value, words):
    source, dest = value, None
    if ":" in value:
        before, after = value.rsplit(":", 1)
        # SRC itself may hold a colon: the whole value, when it names a
        # file and the part before the last colon does not.
        if os.path.exists(before) or not os.path.exists(value):
            source, dest = before, after
    _readable_file("--file", source)
    base = os.path.basename(source)
    if dest is None or dest == "" or dest.endswith("/"):
        dest = (dest or "") + base
    opts.files.append(value)
    opts.disk_files.append((os.path.abspath(source), _disk_path("--file", dest)))


def _esp(value):
    if not os.path.isdir(value):
        raise UsageError(f"--esp: {value} is not a directory")
    return os.path.abspath(value)


def esp_files(root):
    """(source, destination) of everything under the directory root: every
    file, and every directory (made on the disk even when empty), through
    links to directories as a copy does; each name checked. UsageError for
    a name FAT cannot hold, a file that is neither a regular file nor a
    directory, or a link that leads back into the tree it is in."""
    found = []

    def refuse(e):
        raise UsageError(f"--esp: cannot read {e.filename}: {e.strerror}")
    for where, dirs, files in os.walk(root, onerror=refuse, followlinks=True):
        dirs.sort()
        real = os.path.realpath(where)
        for name in dirs:
            path = os.path.join(where, name)
            inside = os.path.realpath(path)
            if real == inside or real.startswith(inside + os.sep):
                raise UsageError(f"--esp: {path} leads back to {inside}, a directory it is in: "
                                 "the tree would never end")
            found.append((path, _disk_path("--esp", os.path.relpath(path, root))))
        for name in sorted(files):
            path = os.path.join(where, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if not os.path.isfile(path):
                raise UsageError(f"--esp: {path} is not a regular file")
            if not os.access(path, os.R_OK):
                raise UsageError(f"--esp: {path} is not readable by this user")
            found.append((path, _disk_path("--esp", relative)))
    return found


# QEMU options that would take what the runner wires itself, and why.
QEMU_ARGS_REFUSED = {
    "serial": "the runner reads the firmware's console on the serial port",
    "nographic": "it moves the serial port and a monitor onto the runner's console",
    "qmp": "the runner controls QEMU through its own QMP socket",
    "qmp-pretty": "the runner controls QEMU through its own QMP socket",
    "monitor": "the runner controls QEMU through its own QMP socket",
    "mon": "the runner controls QEMU through its own QMP socket",
    "incoming": "a warm start loads the snapshot with it",
    "daemonize": "the runner owns QEMU's process and ends it",
    "S": "the runner starts the machine itself (--gdb makes it wait for gdb)",
    "gdb": "--gdb sets up the gdb stub",
    "s": "--gdb sets up the gdb stub",
}


def _qemu_arg(opts, value, words):
    try:
        split = shlex.split(value)
    except ValueError as e:
        raise UsageError(f"--qemu-arg: {value!r}: {e}") from None
    if not split:
        raise UsageError("--qemu-arg: an empty value gives QEMU no words")
    for word in split:
        if word.startswith("-"):
            name = word.lstrip("-").split("=", 1)[0]
            if name in QEMU_ARGS_REFUSED:
                raise UsageError(f"--qemu-arg: {word} is the runner's own: "
                                 f"{QEMU_ARGS_REFUSED[name]}")
    opts.qemu_arg_values.append(value)
    opts.qemu_args += split


def _value_word(name, attribute, default=None):
    """word for a valued option, shown when it is given and not default (a
    value, or a function giving it)."""
    def word(opts):
        value = getattr(opts, attribute)
        shown = default() if callable(default) else default
        return [name, value] if value is not None and value != shown else []
    return word


def _flag_word(name, shown):
    return lambda opts: [name] if shown(opts) else []


def _media_table():
    return [f"      {name:7} " + " ".join(args).replace("{bootfile}", machines.PXE_BOOTFILE)
            for name, args in machines.MEDIA.items()] + \
        ["cdrom and pxe start from the boot manager"]


def _matrix_list():
    return [" " * (DESCRIPTION_COLUMN + 2) + row for row in matrix.DEFAULT_ROWS]


# The options in the order ./run --help gives them, and the JSON's words.
OPTIONS = (
    Option("--image", "FILE", _valued("image", _image),
           "boot your own AArch64 UEFI application (a PE32+ file) instead of fwreport, on "
           "every path fwreport's image takes; it is checked first, and a copy of it is put on "
           "the disk (your file is never changed). Its console lines and exit status are shown "
           "as fwreport's are; fwreport is not built",
           word=_value_word("--image", "image")),
    Option("--file", "SRC[:DEST]", _file,
           "put the file SRC on the FAT disk too, as DEST (a path on the disk, \"/\" between "
           "names; default: SRC's name in the root; a DEST ending in \"/\" is a directory); "
           "repeatable. Names FAT cannot hold are refused",
           word=lambda o: [w for f in o.files for w in ("--file", f)]),
    Option("--esp", "DIR", _valued("esp", _esp),
           "put the whole of DIR on the FAT disk, as its root, besides the image",
           word=_value_word("--esp", "esp")),
    Option("--qemu-arg", "ARG", _qemu_arg,
           "append ARG's words (shell quoting) to QEMU's command line, for devices your image "
           "needs (\"-smbios type=1,manufacturer=X\", a -drive and a -device); repeatable. "
           "They are part of the snapshot's key (a file they name: its contents too). Words "
           "that would take the runner's own wiring are refused: {refused}",
           word=lambda o: [w for a in o.qemu_arg_values for w in ("--qemu-arg", a)]),
    Option("--symbols", "FILE", _valued("symbols", _symbols),
           "with --gdb and --image: the file whose symbols gdb loads at the image's load "
           "address (section by section, as the PE file places them): the ELF the image was "
           "made from, or a PE file with DWARF (lld-link /debug:dwarf; a PDB gdb cannot read)",
           word=_value_word("--symbols", "symbols")),
    Option("--interactive", None, _flagged(interactive=True),
           "connect this terminal to the firmware's console while the image runs (keys go to "
           "it, its console is shown as it comes) until it returns; Ctrl-] ends the run",
           word=_flag_word("--interactive", lambda o: o.interactive)),
    Option("--shell", None, _flagged(shell=True),
           "give this terminal the UEFI Shell's prompt (warm when a snapshot of the "
           "configuration is there), with the image and the files on FS0:; \"reset -s\" or "
           "Ctrl-] ends QEMU"),
    Option("--firmware", "NAME|FILE", _valued("firmware", _firmware),
           "the firmware (default {firmware}): one of {firmware_names} (debian12: Debian "
           "12's qemu-efi-aarch64, edk2 2022.11; debian13*: Debian 13's, edk2 2025.02; each "
           "the host's own package when it is that release, otherwise fetched into "
           "{fetched}/RELEASE/; debian13-strictnx enforces W^X on image memory and, a Secure "
           "Boot build, has no UEFI Shell: the image starts from the boot manager; Debian 13's "
           "sets have no network stack: no pxe), or an edk2 build for QEMU virt of your own: a "
           "-bios image, or with --vars a flash code image (up to 64 MiB; a shorter one is "
           "padded in a copy; your files are never changed)",
           word=_value_word("--firmware", "firmware", fwsets.default_firmware_name)),
    Option("--vars", "FILE", _valued("vars"),
           "with --firmware FILE: the variable store template each run gets a copy of; with "
           "--secure-boot, a store that enrols the key of --sign-key and enforces Secure Boot",
           word=_value_word("--vars", "vars")),
    Option("--boot-manager", None, _flagged(start="boot-manager"),
           "start \\EFI\\BOOT\\BOOTAA64.EFI by the firmware's boot manager instead of the "
           "UEFI Shell (no load options)",
           word=_flag_word("--boot-manager", lambda o: o.start == "boot-manager"
                           and not o.secure_boot and o.media in machines.SHELL_MEDIA
                           and o._has_shell())),
    Option("--secure-boot", None, _flagged(secure_boot=True, start="boot-manager"),
           "boot the image signed with the firmware's key from the boot manager, on the "
           "firmware's Secure Boot build with Secure Boot enforced (each Debian set: its own "
           "test key; the host's own set boots build/fwreport.signed.efi)",
           word=_flag_word("--secure-boot", lambda o: o.secure_boot)),
    Option("--sign-with", "NAME", _valued("sign_with"),
           "with --secure-boot: sign with the test key of the named set NAME instead (another "
           "firmware's key: the image is refused)", word=_value_word("--sign-with", "sign_with")),
    Option("--sign-key", "KEY", _valued("sign_key"),
           "with --secure-boot: sign with this PEM key instead of the firmware's own (needed "
           "for a FILE); each image and key is signed once, into build/signed/",
           word=_value_word("--sign-key", "sign_key")),
    Option("--sign-cert", "CERT", _valued("sign_cert"),
           "with --sign-key: the key's PEM certificate",
           word=_value_word("--sign-cert", "sign_cert")),
    Option("--sign-passfile", "FILE", _valued("sign_passfile"),
           "with --sign-key: a file whose first line is the key's passphrase",
           word=_value_word("--sign-passfile", "sign_passfile")),
    Option("--no-acpi", None, _flagged(acpi=False),
           "the firmware publishes a device tree instead of ACPI",
           word=_flag_word("--no-acpi", lambda o: not o.acpi)),
    Option("--media", "NAME", _valued("media", _media),
           "what the image boots from (default {media}); the QEMU devices of each ({{disk}}: a "
           "FAT disk image with the image, or for cdrom build/fwreport.iso; {{tftp}}: a "
           "directory holding it as {bootfile}):", more=_media_table,
           word=_value_word("--media", "media", machines.Machine.media)),
    Option("--cpu", "MODEL", _valued("cpu", _cpu), "CPU model (default {cpu}): {cpus}",
           word=_value_word("--cpu", "cpu", machines.Machine.cpu)),
    Option("--memory", "SIZE", _valued("memory", _memory),
           "RAM, such as 512M or 8G (default {memory}; at most what the machine has)",
           word=_value_word("--memory", "memory", machines.Machine.memory)),
    Option("--args", "TEXT", _args,
           "words after the image's path on the UEFI Shell's command line, so in the load "
           "options, exactly as given (TEXT may begin with \"-\"). Several --args are joined "
           "with one space. Text the shell cannot pass on unchanged is refused, saying why: a "
           "\"|\" or a redirection word (\">\", \"2>>\", \"<\", ...) outside double quotes, an "
           "unmatched quote, \"%\" and an ASCII digit, \"^%\", a trailing space, control "
           "characters, or a line longer than the shell's {limit} characters. Control bytes "
           "the console shows of the image's lines (a unit whose low byte is CR, LF or NUL) "
           "appear as ^M, ^J, ^@", word=lambda o: ["--args", o.args] if o.args is not None
           else []),
    Option("--timeout", "SECONDS", _valued("timeout", _timeout),
           "bound on the whole run (default {timeout:g}; with --gdb none, unless given)"),
    Option("--cold", None, _flagged(cold=True),
           "boot the firmware from the start, without a snapshot (a warm run gets the device "
           "tree's seeds fresh and the cold run's Timeout variable; what the firmware derived "
           "from the seeds before the snapshot stays the snapshot's)"),
    Option("--raw", None, _flagged(raw=True),
           "show the whole firmware console, escapes and all (a warm run's begins at the "
           "restore of the snapshot, as stderr says)"),
    Option("--json", None, _flagged(json=True),
           "print the outcome as one JSON object instead of the report: the configuration, "
           "every report line, the status's code and name, warm or cold, the seconds and the "
           "exit status (docs/run.md lists every field)"),
    Option("--matrix", None, _flagged(matrix=True),
           "run a list of configurations, as many at once as there are cores, and print one "
           "table (with --json: one object): each row's options, its status, warm or cold, "
           "seconds, and the report lines that differ from the first row's. Exit 0 only when "
           "every row ended with its expected status"),
    Option("--matrix-file", "FILE", _valued("matrix_file"),
           "with --matrix: the rows, one per line, each the options of one ./run (shell "
           "quoting; # starts a comment), optionally ending in \"--expect EFI_NAME\" (default "
           "EFI_SUCCESS; a row may give --cold, the matrix's --cold is for all); without it, "
           "this list:", more=_matrix_list),
    Option("--gdb", None, _flagged(gdb=True),
           "QEMU waits for gdb on 127.0.0.1, on a free port; prints the port and the gdb "
           "commands that load the ELF's symbols at the image's load address (always a cold "
           "boot)"),
    Option("--gdb-port", "PORT", _valued("gdb_port", _port),
           "with --gdb: listen on this port instead"),
    Option("--version", None, _flagged(version=True),
           "print fwreport's version and commit, this host's release, the firmware sets "
           "(found here, or fetched when named) and QEMU's version; -V is the same"),
    Option("--forget-snapshots", None, _flagged(forget_snapshots=True),
           "empty the snapshot cache (build/snapshots) and say how much it freed; the next "
           "run of each configuration boots cold and makes its snapshot again"),
    Option("--help", None, _flagged(help=True), "this text"),
)
BY_NAME = {o.name: o for o in OPTIONS}
REPEATABLE = ("--args", "--file", "--qemu-arg")
BY_NAME["-h"] = BY_NAME["--help"]
BY_NAME["-V"] = BY_NAME["--version"]


class Options:
    """What the command line asks for; every attribute's default here."""

    def __init__(self):
        self.image = None         # the user's image (absolute), or None for fwreport's
        self.files = []           # --file values as given
        self.disk_files = []      # (source, destination on the disk) of --file and --esp
        self.esp = None
        self.qemu_arg_values = []  # --qemu-arg values as given
        self.qemu_args = []       # their words
        self.symbols = None
        self.interactive = False
        self.shell = False
        self.args = None          # joined --args text, or None when not given
        self.start = "shell"
        self.secure_boot = False
        self.acpi = True
        self.cpu = machines.Machine.cpu
        self.memory = machines.Machine.memory
        self.media = machines.Machine.media
        self.timeout = None       # seconds, when given
        self.raw = False
        self.cold = False
        self.gdb = False
        self.gdb_port = None
        self.help = False
        self.version = False
        self.forget_snapshots = False
        self.firmware = fwsets.default_firmware_name()  # a named set or a file
        self.vars = None
        self.sign_key = self.sign_cert = self.sign_passfile = self.sign_with = None
        self.json = False
        self.matrix = False
        self.matrix_file = None

    def firmware_set(self, top):
        """The Firmware these options name."""
        if self.firmware in fwsets.NAMED_FIRMWARE:
            fw = fwsets.named_firmware(self.firmware, top)
        else:
            code = os.path.abspath(self.firmware)
            variables = os.path.abspath(self.vars) if self.vars else None
            fw = fwsets.Firmware(code, code, variables, secure_code=code,
                                   secure_vars=variables)
        if self.sign_with:
            other = fwsets.named_firmware(self.sign_with, top)
            fw = dataclasses.replace(fw, sign_key=other.sign_key, sign_cert=other.sign_cert,
                                     sign_passfile=other.sign_passfile)
        elif self.sign_key:
            fw = dataclasses.replace(
                fw, sign_key=os.path.abspath(self.sign_key),
                sign_cert=os.path.abspath(self.sign_cert),
                sign_passfile=os.path.abspath(self.sign_passfile) if self.sign_passfile else "")
        return fw

    def machine(self, top):
        return machines.Machine(cpu=self.cpu, memory=self.memory, acpi=self.acpi,
                                secure_boot=self.secure_boot, media=self.media,
                                firmware=self.firmware_set(top),
                                qemu_args=tuple(self.qemu_args))

    def words(self):
        """The configuration as ./run's options, for the JSON outcome."""
        return [w for o in OPTIONS if o.word for w in o.word(self)]

    def _has_shell(self):
        return self.firmware not in fwsets.NAMED_FIRMWARE or \
            fwsets.named_firmware(self.firmware).shell



def usage():
    """./run --help: the synopsis, every option of the table, the exit
    statuses; within HELP_WIDTH columns."""
    facts = dict(limit=shell.LINE_LIMIT, cpu=machines.Machine.cpu,
                 cpus=", ".join(machines.CPUS), memory=machines.Machine.memory,
                 timeout=DEFAULT_TIMEOUT, media=machines.Machine.media,
                 bootfile=machines.PXE_BOOTFILE, firmware=fwsets.default_firmware_name(),
                 firmware_names=", ".join(fwsets.NAMED_FIRMWARE), fetched=fwsets.FETCHED_DIR,
                 refused=", ".join("-" + name for name in QEMU_ARGS_REFUSED))
    lines = SYNOPSIS.splitlines() + [""] + EXAMPLES.splitlines() + ["", "Options:"]
    for o in OPTIONS:
        label = f"  {o.name}" + (f" {o.metavar}" if o.metavar else "")
        text = textwrap.wrap(o.help.format(**facts), HELP_WIDTH - DESCRIPTION_COLUMN,
                             break_long_words=False, break_on_hyphens=False)
        indent = " " * DESCRIPTION_COLUMN
        if len(label) < DESCRIPTION_COLUMN:
            lines.append(label.ljust(DESCRIPTION_COLUMN) + text[0])
            text = text[1:]
        else:
            lines.append(label)
        lines += [indent + t for t in text]
        if o.more:
            lines += [more if more.startswith("  ") else indent + more for more in o.more()]
    lines += ["", "Exit status:"]
    lines += [f"  {code:<4}{textwrap.fill(text, HELP_WIDTH - 6, subsequent_indent=' ' * 6)}"
              for code, text in sorted(exits.MEANINGS.items())]
    lines += ["Nothing is left running or on disk, however a run ends."]
    return _wrap("\n".join(lines))


def _wrap(text):
    """text with every line longer than HELP_WIDTH broken at spaces, its
    continuations indented four more than the line."""
    out = []
    for line in text.splitlines():
        if len(line) <= HELP_WIDTH:
            out.append(line)
            continue
        indent = " " * (len(line) - len(line.lstrip()))
        out += textwrap.wrap(line, HELP_WIDTH, subsequent_indent=indent + "    ",
                             break_long_words=False, break_on_hyphens=False)
    return "\n".join(out) + "\n"


SYNOPSIS = """\
usage: ./run [--image FILE] [--file SRC[:DEST]]... [--esp DIR] [--symbols FILE]
             [--qemu-arg ARG]... [--interactive | --shell]
             [--args TEXT]... [--boot-manager] [--secure-boot] [--no-acpi]
             [--media NAME] [--cpu MODEL] [--memory SIZE] [--timeout SECONDS]
             [--firmware NAME|FILE] [--vars FILE] [--sign-with NAME]
             [--sign-key KEY --sign-cert CERT [--sign-passfile FILE]]
             [--cold] [--raw] [--json] [--gdb] [--gdb-port PORT] [--help]
       ./run --matrix [--matrix-file FILE] [--timeout SECONDS] [--cold] [--json]
       ./run --version | --forget-snapshots

Builds build/fwreport.efi (or takes your --image) and boots it in
qemu-system-aarch64 -M virt on an edk2 firmware (Debian's by default), shows
the image's console lines and the exit status the firmware saw.
"""

EXAMPLES = """\
Examples:
  ./run                                   fwreport, warm in about half a second
  ./run --boot-manager --secure-boot      from \\EFI\\BOOT\\BOOTAA64.EFI, signed
  ./run --image app.efi --args "x y"      your own image, with load options
  ./run --image app.efi --gdb --symbols app.efi    under gdb, with its symbols
  ./run --matrix                          every firmware set and start path"""


def parse(argv):
    """Options from an argument list; raises UsageError saying what is wrong.
    A valued option takes the next argument whatever it looks like (--args
    needs that: a value that begins with "-")."""
    opts, words, seen = Options(), [], set()
    i = 0
    while i < len(argv):
        arg = argv[i]
        name, value = arg, None
        if arg.startswith("--") and "=" in arg:
            name, value = arg.split("=", 1)
        option = BY_NAME.get(name)
        if option is not None and option.metavar:
            if value is None:
                if i + 1 >= len(argv):
                    raise UsageError(f"{name} needs a value")
                value = argv[i + 1]
                i += 1
            if name not in REPEATABLE and name in seen:
                raise UsageError(f"{name} given twice")
            seen.add(name)
            option.take(opts, value, words)
        elif option is not None and value is None:
            option.take(opts)
        else:
            raise UsageError(f"unknown option: {arg}" if arg.startswith("-")
                             else f"unexpected argument: {arg!r} (load options go after --args)")
        i += 1
    if opts.help:
        return opts
    if words:
        opts.args = " ".join(words)
    if opts.matrix_file is not None:
        opts.matrix = True
    if opts.matrix:
        alone = seen - {"--matrix-file", "--timeout"}
        if alone or words or opts.start != "shell" or opts.secure_boot or not opts.acpi \
                or opts.raw or opts.gdb:
            raise UsageError("--matrix takes only --matrix-file, --timeout, --cold and --json: "
                             "each row names its own options")
        opts.rows, opts.rows_dir = _matrix_rows(opts.matrix_file)
        return opts
    _check_firmware(opts, seen)
    if not opts._has_shell():
        if opts.args is not None:
            raise UsageError(f"--args needs the UEFI Shell, and --firmware {opts.firmware} has "
                             "none (a Secure Boot build): its boot manager passes no load options")
        if opts.gdb:
            raise UsageError(f"--gdb needs the UEFI Shell to find the load address, and "
                             f"--firmware {opts.firmware} has none")
        opts.start = "boot-manager"
    if opts.json and (opts.raw or opts.gdb):
        raise UsageError(f"--json and {'--raw' if opts.raw else '--gdb'} exclude each other: "
                         "the JSON object is the whole output")
    if opts.media not in machines.SHELL_MEDIA:
        if opts.args is not None:
            raise UsageError(f"--args needs the UEFI Shell, and --media {opts.media} starts from "
                             "the boot manager, which passes no load options")
        opts.start = "boot-manager"
    if opts.gdb and opts.media not in machines.SHELL_MEDIA:
        raise UsageError(f"--gdb and --media {opts.media} exclude each other: the load address "
                         "is found on a machine with a disk")
    if opts.gdb and opts.secure_boot:
        raise UsageError("--gdb and --secure-boot exclude each other: the load address is "
                         "found with the UEFI Shell, which Secure Boot refuses")
    if opts.gdb_port is not None and not opts.gdb:
        raise UsageError("--gdb-port needs --gdb")
    if opts.gdb_port is not None:
        _check_port_free(opts.gdb_port)
    if opts.shell:
        _check_shell(opts)
    if opts.args is not None:
        if opts.start != "shell":
            raise UsageError("--args needs the UEFI Shell: the boot manager passes no load options")
        try:
            shell.escape(opts.args, image_name(opts))
        except shell.Refusal as e:
            raise UsageError(f"--args: {e}") from None
    _check_payload(opts)
    if (opts.interactive or opts.shell) and not os.isatty(0):
        raise UsageError(f"{'--shell' if opts.shell else '--interactive'} needs a terminal "
                         "on stdin: it hands the firmware's console to you")
    if opts.interactive and opts.json:
        raise UsageError("--interactive and --json exclude each other: the JSON object is the "
                         "whole output")
    return opts


SHELL_NAME = re.compile(r"[A-Za-z0-9_+.-]+", re.ASCII)


def image_name(opts):
    """The image's name in the disk's root, on the shell's path: fwreport's,
    or the user's own file name when the shell's command line can hold it
    as it is (no space, no character the shell reads), else "image.efi"."""
    if opts.image is None:
        return shell.IMAGE_NAME
    name = os.path.basename(opts.image)
    if SHELL_NAME.fullmatch(name) and disk.name_problem(name) is None:
        return name
    return "image.efi"


def _check_shell(opts):
    for flag, given in (("--args", opts.args is not None), ("--json", opts.json),
                        ("--gdb", opts.gdb), ("--matrix", opts.matrix)):
        if given:
            raise UsageError(f"--shell and {flag} exclude each other: --shell gives you the "
                             "prompt, and runs nothing itself")
    if opts.start != "shell" or opts.secure_boot:
        # The one option in the way, in the order they take the shell away.
        if opts.secure_boot:
            why = "--secure-boot (Secure Boot refuses the built-in shell)"
        elif opts.media not in machines.SHELL_MEDIA:
            why = f"--media {opts.media} (it starts from the boot manager)"
        elif not opts._has_shell():
            why = f"--firmware {opts.firmware} (it has no UEFI Shell)"
        else:
            why = "--boot-manager"
        raise UsageError(f"--shell and {why} exclude each other: --shell gives the UEFI "
                         "Shell's prompt")


# What a startup script may take on the disk, at most: its longest line
# (the image's, with the load options) in UTF-16, and the marker lines.
SCRIPT_BYTES = 2 * shell.LINE_LIMIT + 4096


def _check_payload(opts):
    """The disk's content as a whole: files only on a FAT disk, no two at
    one name (FAT ignores case), none where the runner's own go, and all of
    it within the disk."""
    if opts.symbols and not opts.gdb:
        raise UsageError("--symbols needs --gdb: gdb is what loads them")
    if opts.esp:
        opts.disk_files = esp_files(opts.esp) + opts.disk_files
    if not opts.disk_files and opts.image is None:
        return
    given = "--esp" if opts.esp else "--file"
    fat = opts.media in machines.SHELL_MEDIA
    if opts.disk_files and not fat:
        raise UsageError(f"{given} needs a FAT disk, and --media {opts.media} boots "
                         f"{'a CD image' if opts.media == 'cdrom' else 'from the network'} "
                         "holding the image alone")
    if opts.start == "shell":
        own = [image_name(opts)] + list(shell.SCRIPT_NAMES)
    else:
        own = [layout.REMOVABLE_PATH]
    taken = {name.casefold(): "the runner's own " + name for name in own}
    # The directories the runner's own files need are the runner's too.
    dirs = {"/".join(name.casefold().split("/")[:n]): name for name in own
            for n in range(1, name.count("/") + 1)}
    # An ESP that holds the image itself where the image goes (its
    # BOOTAA64.EFI, booted with --image) needs no second copy.
    image = opts.image
    opts.disk_files = [(source, dest) for source, dest in opts.disk_files
                       if not (image and dest.casefold() == own[0].casefold()
                               and filecmp.cmp(source, image, shallow=False))]
    made = [dest.casefold() for source, dest in opts.disk_files if os.path.isdir(source)]
    as_given = {name.casefold(): name for name in own}
    for source, dest in opts.disk_files:
        key = dest.casefold()
        if os.path.isdir(source):  # a directory of the ESP's: made, never a file's place
            dirs.setdefault(key, dest)
            continue
        if key in taken:
            raise UsageError(f"{given}: {dest} on the disk is already {taken[key]}")
        taken[key] = f"{source}'s"
        as_given[key] = dest
        parts = key.split("/")
        for n in range(1, len(parts)):
            dirs["/".join(parts[:n])] = dest
    for directory, dest in dirs.items():
        if directory in taken:
            raise UsageError(f"{given}: {as_given.get(directory, directory)} on the disk cannot "
                             f"be a file and the directory of {dest} at once")
    if not fat:
        return
    files = [(dest, os.path.getsize(source)) for source, dest in opts.disk_files
             if not os.path.isdir(source)]
    if image:
        files.append((own[0], os.path.getsize(image)))
    files += [(name, SCRIPT_BYTES) for name in own[1:]]
    problem = disk.layout_problem(files, made)
    if problem:
        what = "the image and its files" if opts.disk_files else "the image"
        raise UsageError(f"{what} do not fit on the FAT disk: {problem}")



def _check_firmware(opts, seen):
    """The firmware files and keys named, checked before anything boots."""
    named = opts.firmware in fwsets.NAMED_FIRMWARE
    if named and opts.vars:
        raise UsageError(f"--vars goes with a firmware file: --firmware {opts.firmware} has "
                         "its own variable stores")
    if named and opts.media == "pxe" and not fwsets.named_firmware(opts.firmware).pxe:
        raise UsageError(f"--media pxe: --firmware {opts.firmware} cannot boot from the "
                         f"network (no firmware file of Debian 13's {fwsets.PACKAGE} has a "
                         "network stack); debian12's can")
    if not named:
        _check_flash_file("--firmware", opts.firmware)
        if opts.vars:
            _check_flash_file("--vars", opts.vars)
    signing = [n for n in ("--sign-with", "--sign-key", "--sign-cert", "--sign-passfile")
               if n in seen]
    if signing and not opts.secure_boot:
        raise UsageError(f"{signing[0]} needs --secure-boot")
    if opts.sign_with is not None:
        if opts.sign_with not in fwsets.NAMED_FIRMWARE:
            raise UsageError(f"--sign-with: {opts.sign_with!r} is not one of "
                             f"{', '.join(fwsets.NAMED_FIRMWARE)}")
        if len(signing) > 1:
            raise UsageError("--sign-with and --sign-key exclude each other")
    if opts.secure_boot and ("--sign-key" in seen) != ("--sign-cert" in seen):
        raise UsageError("--sign-key and --sign-cert go together: a key and its certificate")
    if "--sign-passfile" in seen and "--sign-key" not in seen:
        raise UsageError("--sign-passfile needs --sign-key")
    if opts.secure_boot and not named:
        missing = []
        if not opts.vars:
            missing.append("--vars, a store that enrols your key and enforces Secure Boot")
        if not (opts.sign_key or opts.sign_with):
            missing.append("the key that store trusts: --sign-key and --sign-cert, or "
                           "--sign-with NAME for a Debian set's test key")
        if missing:
            raise UsageError("--secure-boot with a firmware file needs " + "; and ".join(missing))
    for name in signing:
        if name == "--sign-with":
            continue
        path = getattr(opts, name[2:].replace("-", "_"))
        if not os.path.isfile(path) or not os.access(path, os.R_OK):
            raise UsageError(f"{name}: {path} is not a readable file")


def _matrix_rows(path):
    """The matrix's rows, each checked as ./run's options, and the
    directory their relative paths are in (the list's own)."""
    if path is None:
        lines, where = matrix.DEFAULT_ROWS, os.getcwd()
    else:
        try:
            lines = _read_list(path)
        except (OSError, UnicodeDecodeError) as e:
            raise UsageError(f"--matrix-file: cannot read {path}: "
                             f"{getattr(e, 'strerror', None) or e}") from None
        where = os.path.dirname(os.path.abspath(path))
    try:
        rows = matrix.read_rows(lines)
    except matrix.ListError as e:
        raise UsageError(f"--matrix-file: {e}") from None
    here = os.getcwd()
    os.chdir(where)
    try:
        for row in rows:
            try:
                row.options = parse(row.words)
            except UsageError as e:
                raise UsageError(f"matrix row {row.number} ({shlex.join(row.words)}): {e}") \
                    from None
            if row.options.matrix or row.options.json or row.options.raw or row.options.gdb \
                    or row.options.help or row.options.timeout is not None \
                    or row.options.interactive or row.options.shell:
                raise UsageError(f"matrix row {row.number}: --matrix, --json, --raw, --gdb, "
                                 "--interactive, --shell, --help and --timeout are not a "
                                 "row's to give")
    finally:
        os.chdir(here)
    return rows, where


MATRIX_FILE_LIMIT = 1 << 20  # bytes: a list of rows is a few lines


def _read_list(path):
    """The lines of a matrix list: a regular file of at most
    MATRIX_FILE_LIMIT bytes. Opened without blocking, so that a FIFO is
    refused rather than waited on, and checked as opened."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise UsageError(f"--matrix-file: {path} is not a regular file")
        data = f.read(MATRIX_FILE_LIMIT + 1)
    if len(data) > MATRIX_FILE_LIMIT:
        raise UsageError(f"--matrix-file: {path} is larger than {MATRIX_FILE_LIMIT >> 20} MiB, "
                         "which no list of rows is")
    return data.decode("utf-8").splitlines()


def _check_flash_file(name, path):
    """Refuses, saying why, a file that cannot be an edk2 flash image."""
    st = _readable_file(name, path, "firmware file")
    if st.st_size == 0:
        raise UsageError(f"{name}: {path} is empty")
    if st.st_size > machines.FLASH_BANK:
        raise UsageError(f"{name}: {path} is {st.st_size} bytes, more than QEMU virt's flash "
                         f"bank of {machines.FLASH_BANK} bytes (64 MiB)")


def _check_port_free(port):
    # Found now rather than after the build and the probe boot; the relay
    # binds it again when QEMU starts.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe_socket:
        probe_socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe_socket.bind(("127.0.0.1", port))
        except OSError as e:
            raise UsageError(f"--gdb-port: cannot listen on 127.0.0.1:{port}: "
                             f"{e.strerror}") from None


