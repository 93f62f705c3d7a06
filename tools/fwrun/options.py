"""./run's options: each declared once, in one table (its name, whether
it takes a value and which, its check, its defaults, what it needs and
what it excludes, and its help), and every refusal, made here before
anything is built or booted (exit 2). The defaults, the help text with its
synopsis, the relations' refusals and the JSON's configuration words come
from the table; docs/run.md's option table is checked against it by a
test. What an option names (a file, a disk's content, a port) is checked
in checks."""

import os
import re
import shlex
import textwrap

from . import arches, elf, exits, fwsets, machine as machines, matrix, outcome, pe, records, shell
from .checks import UsageError, check_flash_file, check_payload, check_port_free, disk_path
from .checks import esp_dir, image_file, image_name, read_list, readable_file, symbols_file

DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]+)?|\.[0-9]+", re.ASCII)
DEFAULT_TIMEOUT = outcome.DEFAULT_TIMEOUT
MAX_TIMEOUT = 24 * 3600.0
HELP_WIDTH = 80           # a terminal's columns
DESCRIPTION_COLUMN = 20   # where an option's description begins


@records.record
class Rule:
    """A relation of an option to another one: the option needs it, or
    excludes it; why: what the refusal adds after a colon; text: the whole
    refusal, where the usual words do not fit."""
    other: str
    why: str = ""
    text: str = ""

    def refusal(self, name, relation):
        if self.text:
            return self.text
        said = f"{name} needs {self.other}" if relation == "needs" else \
            f"{name} and {self.other} exclude each other"
        return said + (f": {self.why}" if self.why else "")


@records.record
class Option:
    """One option. metavar: its value's name (None: a flag). take(opts,
    value, words) for a valued option, take(opts) for a flag, checks and
    records it. help: its description (str.format'ed with the facts
    usage() names); more(): verbatim lines after it. word(opts): the option
    as it shows in a configuration (the JSON's words), [] when it is not
    there. defaults: the attributes of Options it records, each with its
    default (a callable: called for each Options). needs, excludes: Rules.
    repeatable: it may be given more than once. matrix: it may go with
    --matrix; row: a matrix row may give it; alone: it does its own thing
    and ends the run (no relation of it is checked)."""
    name: str
    metavar: str
    take: object
    help: str
    more: object = None
    word: object = None
    defaults: dict = records.Factory(dict)
    needs: tuple = ()
    excludes: tuple = ()
    repeatable: bool = False
    matrix: bool = False
    row: bool = True
    alone: bool = False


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
    """Any architecture's model: the image's architecture is checked once
    known (_check_cpu)."""
    if not any(value in a.cpus for a in arches.ARCHITECTURES):
        raise UsageError(f"--cpu: unknown model {value!r}; one of: {', '.join(machines.CPUS)}"
                         f" (AArch64's; ./run --help lists the other architectures')")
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


def _file(opts, value, words):
    source, dest = value, None
    if ":" in value:
        before, after = value.rsplit(":", 1)
        # SRC itself may hold a colon: the whole value, when it names a
        # file and the part before the last colon does not.
        if os.path.exists(before) or not os.path.exists(value):
            source, dest = before, after
    readable_file("--file", source)
    base = os.path.basename(source)
    if dest is None or dest == "" or dest.endswith("/"):
        dest = (dest or "") + base
    opts.files.append(value)
    opts.disk_files.append((os.path.abspath(source), disk_path("--file", dest)))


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


def _arch_table():
    """The architectures, as --image's help lists them."""
    lines = []
    for a in arches.ARCHITECTURES:
        if a is arches.AARCH64:
            what = "everything this help names"
        else:
            # The release's package where the first has none (Debian 12).
            package = next(f"{r.name}'s {p}" if p != a.packages[0] else p
                           for r, p in zip(fwsets.RELEASES, a.packages) if p)
            needs = "" if a.qemu_needed <= arches.OLDEST_QEMU else \
                f", on QEMU {'.'.join(map(str, a.qemu_needed))} or later"
            what = "warm or cold, UEFI Shell and boot manager, every medium" + \
                f", {package}{needs}; {a.bits}-bit status" + \
                (f"; --cpu {', '.join(a.cpus)}" if a.cpus else "")
        lines.append(f"      {a.name:12}0x{a.machine:04X} {a.qemu} -M {a.board}: {what}")
    return lines


def _matrix_list():
    return [" " * (DESCRIPTION_COLUMN + 2) + row for row in matrix.DEFAULT_ROWS]


# Refusals more than one rule gives.
WHOLE_OUTPUT = "the JSON object is the whole output"
SHELL_RUNS_NOTHING = "--shell gives you the prompt, and runs nothing itself"
KEY_AND_CERT = "--sign-key and --sign-cert go together: a key and its certificate"

# The options in the order ./run --help gives them, and the JSON's words.
OPTIONS = (
    Option("--image", "FILE", _valued("image", image_file),
           "boot your own UEFI application (a PE32+ file; PE32 for 32-bit ones) instead of fwreport, on "
           "every path fwreport's image takes; it is checked first, and a copy of it is put on "
           "the disk (your file is never changed). Its console lines and exit status are shown "
           "as fwreport's are; fwreport is not built. Its PE Machine names the architecture, "
           "whose firmware and QEMU boot it (a 32-bit status is given in the 64-bit form: its "
           "error bit as bit 63):", more=_arch_table,
           word=_value_word("--image", "image"),
           defaults={"image": None, "arch": arches.AARCH64}),
    Option("--file", "SRC[:DEST]", _file,
           "put the file SRC on the FAT disk too, as DEST (a path on the disk, \"/\" between "
           "names; default: SRC's name in the root; a DEST ending in \"/\" is a directory); "
           "repeatable. Names FAT cannot hold are refused",
           word=lambda o: [w for f in o.files for w in ("--file", f)],
           defaults={"files": list, "disk_files": list}, repeatable=True),
    Option("--esp", "DIR", _valued("esp", esp_dir),
           "put the whole of DIR on the FAT disk, as its root, besides the image",
           word=_value_word("--esp", "esp"),
           defaults={"esp": None}),
    Option("--qemu-arg", "ARG", _qemu_arg,
           "append ARG's words (shell quoting) to QEMU's command line, for devices your image "
           "needs (\"-smbios type=1,manufacturer=X\", a -drive and a -device); repeatable. "
           "They are part of the snapshot's key (a file they name: its contents too). Words "
           "that would take the runner's own wiring are refused: {refused}",
           word=lambda o: [w for a in o.qemu_arg_values for w in ("--qemu-arg", a)],
           defaults={"qemu_arg_values": list, "qemu_args": list}, repeatable=True),
    Option("--symbols", "FILE", _valued("symbols", symbols_file),
           "with --gdb and --image: the file whose symbols gdb loads at the image's load "
           "address (section by section, as the PE file places them): the ELF the image was "
           "made from, or a PE file with DWARF (lld-link /debug:dwarf; a PDB gdb cannot read)",
           word=_value_word("--symbols", "symbols"),
           defaults={"symbols": None},
           needs=(Rule("--gdb", "gdb is what loads them"),)),
    Option("--interactive", None, _flagged(interactive=True),
           "connect this terminal to the firmware's console while the image runs (keys go to "
           "it, its console is shown as it comes) until it returns; Ctrl-] ends the run",
           word=_flag_word("--interactive", lambda o: o.interactive),
           defaults={"interactive": False}, row=False,
           excludes=(Rule("--json", WHOLE_OUTPUT),)),
    Option("--shell", None, _flagged(shell=True),
           "give this terminal the UEFI Shell's prompt (warm when a snapshot of the "
           "configuration is there), with the image and the files on FS0:; \"reset -s\" or "
           "Ctrl-] ends QEMU",
           defaults={"shell": False}, row=False,
           excludes=tuple(Rule(o, SHELL_RUNS_NOTHING)
                          for o in ("--interactive", "--args", "--json", "--gdb", "--matrix"))),
    Option("--firmware", "NAME|FILE", _valued("firmware", _firmware),
           "the firmware (default {firmware}): one of {firmware_names} (debian12: Debian "
           "12's qemu-efi-aarch64, edk2 2022.11; debian13*: Debian 13's, edk2 2025.02; each "
           "the host's own package when it is that release, otherwise fetched into "
           "{fetched}/RELEASE/; debian13-strictnx enforces W^X on image memory and, a Secure "
           "Boot build, has no UEFI Shell: the image starts from the boot manager; Debian 13's "
           "sets offer no network boot: no pxe), or an edk2 build for QEMU virt of your own: a "
           "-bios image, or with --vars a flash code image (up to 64 MiB; a shorter one is "
           "padded in a copy; your files are never changed)",
           word=_value_word("--firmware", "firmware", fwsets.default_firmware_name),
           defaults={"firmware": fwsets.default_firmware_name}),
    Option("--vars", "FILE", _valued("vars"),
           "with --firmware FILE: the variable store template each run gets a copy of; with "
           "--secure-boot, a store that enrols the key of --sign-key and enforces Secure Boot",
           word=_value_word("--vars", "vars"),
           defaults={"vars": None}),
    Option("--boot-manager", None, _flagged(start="boot-manager"),
           "start \\EFI\\BOOT\\BOOTAA64.EFI by the firmware's boot manager instead of the "
           "UEFI Shell (no load options)",
           word=_flag_word("--boot-manager", lambda o: o.start == "boot-manager"
                           and not o.secure_boot and o.media in machines.SHELL_MEDIA
                           and o._has_shell()),
           defaults={"start": "shell"}),
    Option("--secure-boot", None, _flagged(secure_boot=True, start="boot-manager"),
           "boot the image signed with the firmware's key from the boot manager, on the "
           "firmware's Secure Boot build with Secure Boot enforced (each Debian set: its own "
           "test key; the host's own set boots build/fwreport.signed.efi)",
           word=_flag_word("--secure-boot", lambda o: o.secure_boot),
           defaults={"secure_boot": False}),
    Option("--sign-with", "NAME", _valued("sign_with"),
           "with --secure-boot: sign with the test key of the named set NAME instead (another "
           "firmware's key: the image is refused)", word=_value_word("--sign-with", "sign_with"),
           defaults={"sign_with": None},
           needs=(Rule("--secure-boot"),),
           excludes=(Rule("--sign-key"), Rule("--sign-cert"), Rule("--sign-passfile"))),
    Option("--sign-key", "KEY", _valued("sign_key"),
           "with --secure-boot: sign with this PEM key instead of the firmware's own (needed "
           "for a FILE); each image and key is signed once, into build/signed/",
           word=_value_word("--sign-key", "sign_key"),
           defaults={"sign_key": None},
           needs=(Rule("--secure-boot"), Rule("--sign-cert", text=KEY_AND_CERT))),
    Option("--sign-cert", "CERT", _valued("sign_cert"),
           "with --sign-key: the key's PEM certificate",
           word=_value_word("--sign-cert", "sign_cert"),
           defaults={"sign_cert": None},
           needs=(Rule("--secure-boot"), Rule("--sign-key", text=KEY_AND_CERT))),
    Option("--sign-passfile", "FILE", _valued("sign_passfile"),
           "with --sign-key: a file whose first line is the key's passphrase",
           word=_value_word("--sign-passfile", "sign_passfile"),
           defaults={"sign_passfile": None},
           needs=(Rule("--secure-boot"), Rule("--sign-key"))),
    Option("--no-acpi", None, _flagged(acpi=False),
           "the firmware publishes a device tree instead of ACPI",
           word=_flag_word("--no-acpi", lambda o: not o.acpi),
           defaults={"acpi": True}),
    Option("--media", "NAME", _valued("media", _media),
           "what the image boots from (default {media}); the QEMU devices of each ({{disk}}: a "
           "FAT disk image with the image, or for cdrom build/fwreport.iso; {{tftp}}: a "
           "directory holding it as {bootfile}):", more=_media_table,
           word=_value_word("--media", "media", machines.Machine.media),
           defaults={"media": machines.Machine.media}),
    Option("--cpu", "MODEL", _valued("cpu", _cpu),
           "CPU model (default {cpu}): {cpus}; for an image of another architecture, one its "
           "row under --image names (default: its board's own)",
           word=_value_word("--cpu", "cpu", machines.Machine.cpu),
           defaults={"cpu": machines.Machine.cpu}),
    Option("--memory", "SIZE", _valued("memory", _memory),
           "RAM, such as 512M or 8G (default {memory}; at most what the machine has)",
           word=_value_word("--memory", "memory", machines.Machine.memory),
           defaults={"memory": machines.Machine.memory}),
    Option("--args", "TEXT", _args,
           "words after the image's path on the UEFI Shell's command line, so in the load "
           "options, exactly as given (TEXT may begin with \"-\"). Several --args are joined "
           "with one space. Text the shell cannot pass on unchanged is refused, saying why: a "
           "\"|\" or a redirection word (\">\", \"2>>\", \"<\", ...) outside double quotes, an "
           "unmatched quote, \"%\" and an ASCII digit, \"^%\", a trailing space, control "
           "characters, or a line longer than the shell's {limit} characters. Control bytes "
           "the console shows of the image's lines (a unit whose low byte is CR, LF or NUL) "
           "appear as ^M, ^J, ^@", word=lambda o: ["--args", o.args] if o.args is not None
           else [],
           defaults={"args": None}, repeatable=True),
    Option("--timeout", "SECONDS", _valued("timeout", _timeout),
           "bound on the whole run (default {timeout:g}; with --gdb none, unless given)",
           defaults={"timeout": None}, matrix=True, row=False),
    Option("--cold", None, _flagged(cold=True),
           "boot the firmware from the start, without a snapshot (a warm run gets the device "
           "tree's seeds fresh and the cold run's Timeout variable; what the firmware derived "
           "from the seeds before the snapshot stays the snapshot's)",
           defaults={"cold": False}, matrix=True),
    Option("--raw", None, _flagged(raw=True),
           "show the whole firmware console, escapes and all (a warm run's begins at the "
           "restore of the snapshot, as stderr says)",
           defaults={"raw": False}, row=False),
    Option("--json", None, _flagged(json=True),
           "print the outcome as one JSON object instead of the report: the configuration, "
           "every report line, the status's code and name, warm or cold, the seconds and the "
           "exit status (docs/run.md lists every field)",
           defaults={"json": False}, matrix=True, row=False,
           excludes=(Rule("--raw", WHOLE_OUTPUT), Rule("--gdb", WHOLE_OUTPUT))),
    Option("--matrix", None, _flagged(matrix=True),
           "run a list of configurations, as many at once as there are cores, and print one "
           "table (with --json: one object): each row's options, its status, warm or cold, "
           "seconds, and the report lines that differ from the first row's. Exit 0 only when "
           "every row ended with its expected status",
           defaults={"matrix": False}, matrix=True, row=False),
    Option("--matrix-file", "FILE", _valued("matrix_file"),
           "with --matrix: the rows, one per line, each the options of one ./run (shell "
           "quoting; # starts a comment), optionally ending in \"--expect EFI_NAME\" (default "
           "EFI_SUCCESS; a row may give --cold, the matrix's --cold is for all); without it, "
           "this list:", more=_matrix_list,
           defaults={"matrix_file": None}, matrix=True, row=False),
    Option("--gdb", None, _flagged(gdb=True),
           "QEMU stops where the firmware starts the image and waits for gdb on 127.0.0.1, on "
           "a free port; prints the port and the gdb commands that load the ELF's symbols at "
           "the image's load address",
           defaults={"gdb": False}, row=False),
    Option("--gdb-port", "PORT", _valued("gdb_port", _port),
           "with --gdb: listen on this port instead",
           defaults={"gdb_port": None}, needs=(Rule("--gdb"),)),
    Option("--version", None, _flagged(version=True),
           "print fwreport's version and commit, this host's release, the firmware sets "
           "(found here, or fetched when named), QEMU's version, and each other "
           "architecture's firmware or why it is not booted; -V is the same",
           defaults={"version": False}, alone=True),
    Option("--forget-snapshots", None, _flagged(forget_snapshots=True),
           "empty the snapshot cache (build/snapshots) and say how much it freed; the next "
           "run of each configuration boots cold and makes its snapshot again",
           defaults={"forget_snapshots": False}, alone=True),
    Option("--help", None, _flagged(help=True), "this text",
           defaults={"help": False}, alone=True, row=False),
)
BY_NAME = {o.name: o for o in OPTIONS}
BY_NAME["-h"] = BY_NAME["--help"]
BY_NAME["-V"] = BY_NAME["--version"]


class Options:
    """What the command line asks for: every attribute an option records,
    at its default from the table until the option is given. given: the
    options given, each once, in the order first given."""

    def __init__(self):
        for option in OPTIONS:
            for name, default in option.defaults.items():
                setattr(self, name, default() if callable(default) else default)
        self.given = []
        self.memo = None  # parse's

    def firmware_set(self, top):
        """The Firmware these options name."""
        if self.firmware in fwsets.NAMED_FIRMWARE and self.arch is not arches.AARCH64:
            fw = fwsets.descriptor_firmware(self.arch, self.firmware, top)
        elif self.firmware in fwsets.NAMED_FIRMWARE:
            fw = fwsets.named_firmware(self.firmware, top)
        else:
            code = os.path.abspath(self.firmware)
            variables = os.path.abspath(self.vars) if self.vars else None
            fw = fwsets.Firmware(code, code, variables, secure_code=code,
                                   secure_vars=variables)
        if self.sign_with:
            other = fwsets.named_firmware(self.sign_with, top)
            fw = records.replace(fw, sign_key=other.sign_key, sign_cert=other.sign_cert,
                                 sign_passfile=other.sign_passfile)
        elif self.sign_key:
            fw = records.replace(
                fw, sign_key=os.path.abspath(self.sign_key),
                sign_cert=os.path.abspath(self.sign_cert),
                sign_passfile=os.path.abspath(self.sign_passfile) if self.sign_passfile else "")
        return fw

    def board_cpu(self):
        """The CPU model QEMU is given: AArch64's always; None, the board's
        own, for another architecture unless --cpu names one."""
        return self.cpu if self.arch is arches.AARCH64 or "--cpu" in self.given else None

    def machine(self, top):
        cpu = self.board_cpu()
        # A board without ACPI needs no word to leave it out: the key stays
        # the one of its runs without --no-acpi.
        acpi = self.acpi or not self.arch.acpi
        return machines.Machine(cpu=cpu, memory=self.memory, acpi=acpi,
                                secure_boot=self.secure_boot, media=self.media,
                                firmware=self.firmware_set(top),
                                qemu_args=tuple(self.qemu_args), arch=self.arch)

    def words(self):
        """The configuration as ./run's options, for the JSON outcome."""
        return [w for o in OPTIONS if o.word for w in o.word(self)]

    def _has_shell(self):
        return self.firmware not in fwsets.NAMED_FIRMWARE or self.arch is not arches.AARCH64 \
            or fwsets.named_firmware(self.firmware).shell



def usage():
    """./run --help: the synopsis, every option of the table, the exit
    statuses; within HELP_WIDTH columns."""
    facts = dict(limit=shell.LINE_LIMIT, cpu=machines.Machine.cpu,
                 cpus=", ".join(machines.CPUS), memory=machines.Machine.memory,
                 timeout=DEFAULT_TIMEOUT, media=machines.Machine.media,
                 bootfile=machines.PXE_BOOTFILE, firmware=fwsets.default_firmware_name(),
                 firmware_names=", ".join(fwsets.NAMED_FIRMWARE), fetched=fwsets.FETCHED_DIR,
                 refused=", ".join("-" + name for name in QEMU_ARGS_REFUSED))
    lines = (synopsis() + "\n" + ABOUT).splitlines() + [""] + EXAMPLES.splitlines() + \
        ["", "Options:"]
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


ABOUT = """\
Builds build/fwreport.efi (or takes your --image) and boots it in
qemu-system-aarch64 -M virt on an edk2 firmware (Debian's by default), shows
the image's console lines and the exit status the firmware saw.
"""


def _token(option):
    return option.name + (f" {option.metavar}" if option.metavar else "") + \
        ("..." if option.repeatable else "")


def _together(a, b):
    """Whether option b must be given with option a, and a with b."""
    return any(r.other == b.name for r in a.needs) and any(r.other == a.name for r in b.needs)


def _excluded(a, b):
    return any(r.other == b.name for r in a.excludes) or \
        any(r.other == a.name for r in b.excludes)


def _group(options):
    """The synopsis's words for options, in table order: two that go
    together as one (with a neighbour that needs the first of them inside:
    "a b [c]"), and neighbours that exclude each other as [a | b]."""
    units, i = [], 0
    while i < len(options):
        o = options[i]
        if i + 1 < len(options) and _together(o, options[i + 1]):
            unit, text = options[i:i + 2], f"{_token(o)} {_token(options[i + 1])}"
            i += 2
            if i < len(options) and any(r.other == o.name for r in options[i].needs):
                unit, text = unit + [options[i]], f"{text} [{_token(options[i])}]"
                i += 1
        else:
            unit, text = [o], _token(o)
            i += 1
        units.append((unit, text))
    words, i = [], 0
    while i < len(units):
        unit, text = units[i]
        if i + 1 < len(units) and any(_excluded(a, b) for a in unit for b in units[i + 1][0]):
            words.append(f"[{text} | {units[i + 1][1]}]")
            i += 2
        else:
            words.append(f"[{text}]")
            i += 1
    return words


def synopsis():
    """The usage lines: one run, a matrix, and the options that act alone;
    each from the table."""
    single = [o for o in OPTIONS if not o.alone and o.name not in ("--matrix", "--matrix-file")]
    with_matrix = [o for o in OPTIONS if o.matrix and o.name != "--matrix"]
    lines, line = [], "usage: ./run"
    indent = " " * len(line)
    for word in _group(single):
        if len(line) + 1 + len(word) > HELP_WIDTH:
            lines.append(line)
            line = indent
        line += " " + word
    lines.append(line)
    lines.append("       ./run --matrix " + " ".join(f"[{_token(o)}]" for o in with_matrix))
    lines.append("       ./run " + " | ".join(o.name for o in OPTIONS if o.alone))
    return _wrap("\n".join(lines))


EXAMPLES = """\
Examples:
  ./run                                   fwreport, warm in about half a second
  ./run --boot-manager --secure-boot      from \\EFI\\BOOT\\BOOTAA64.EFI, signed
  ./run --image app.efi --args "x y"      your own image, with load options
  ./run --image app.efi --gdb --symbols app.efi    under gdb, with its symbols
  ./run --matrix                          every firmware set and start path"""


def parse(argv, memo=None):
    """Options from an argument list; raises UsageError saying what is wrong.
    A valued option takes the next argument whatever it looks like (--args
    needs that: a value that begins with "-"). memo: the snapshot cache,
    where what the checks learn of this host's QEMUs is kept (None: it is
    learnt each time)."""
    opts, words = Options(), []
    opts.memo = memo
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
            if not option.repeatable and option.name in opts.given:
                raise UsageError(f"{name} given twice")
            option.take(opts, value, words)
        elif option is not None and value is None:
            option.take(opts)
        else:
            raise UsageError(f"unknown option: {arg}" if arg.startswith("-")
                             else f"unexpected argument: {arg!r} (load options go after --args)")
        if option.name not in opts.given:
            opts.given.append(option.name)
        i += 1
    if opts.help:
        return opts
    if words:
        opts.args = " ".join(words)
    if opts.matrix_file is not None:
        opts.matrix = True
    _check_relations(opts)
    if opts.matrix:
        opts.rows, opts.rows_dir = _matrix_rows(opts.matrix_file, memo)
        return opts
    for check in CHECKS:
        check(opts)
    return opts


def _check_relations(opts):
    """The table's rules: what --matrix takes, what each option given needs
    and what it excludes."""
    given = set(opts.given)
    if opts.matrix:
        others = [n for n in opts.given if not BY_NAME[n].matrix and not BY_NAME[n].alone]
        if others:
            takes = [o.name for o in OPTIONS if o.matrix and o.name != "--matrix"]
            raise UsageError(f"--matrix takes only {', '.join(takes[:-1])} and {takes[-1]}: "
                             "each row names its own options")
    for name in opts.given:
        option = BY_NAME[name]
        for rule in option.needs:
            if rule.other not in given:
                raise UsageError(rule.refusal(name, "needs"))
        for rule in option.excludes:
            if rule.other in given:
                raise UsageError(rule.refusal(name, "excludes"))


def _check_start(opts):
    """The start path the firmware and the medium leave: the boot manager's
    when the firmware has no UEFI Shell or the medium is no disk of the
    shell's; what needs the shell is refused then."""
    if not opts._has_shell():
        if opts.args is not None:
            raise UsageError(f"--args needs the UEFI Shell, and --firmware {opts.firmware} has "
                             "none (a Secure Boot build): its boot manager passes no load options")
        opts.start = "boot-manager"
    if opts.media not in machines.SHELL_MEDIA:
        if opts.args is not None:
            raise UsageError(f"--args needs the UEFI Shell, and --media {opts.media} starts from "
                             "the boot manager, which passes no load options")
        opts.start = "boot-manager"


def _check_gdb_port(opts):
    if opts.gdb_port is not None:
        check_port_free(opts.gdb_port)


def _check_args(opts):
    if opts.args is not None:
        if opts.start != "shell":
            raise UsageError("--args needs the UEFI Shell: the boot manager passes no load options")
        try:
            shell.escape(opts.args, image_name(opts))
        except shell.Refusal as e:
            raise UsageError(f"--args: {e}") from None


def _check_terminal(opts):
    if (opts.interactive or opts.shell) and not os.isatty(0):
        raise UsageError(f"{'--shell' if opts.shell else '--interactive'} needs a terminal "
                         "on stdin: it hands the firmware's console to you")


def _check_shell(opts):
    if opts.shell and (opts.start != "shell" or opts.secure_boot):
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


def _check_firmware(opts):
    """The firmware files and keys named, checked before anything boots."""
    named = opts.firmware in fwsets.NAMED_FIRMWARE
    if named and opts.vars:
        raise UsageError(f"--vars goes with a firmware file: --firmware {opts.firmware} has "
                         "its own variable stores")
    release = fwsets.BY_RELEASE[fwsets.SETS[opts.firmware]] if named else None
    if release and opts.media == "pxe" and not release.network:
        able = [r.name for r in fwsets.RELEASES if r.network]
        raise UsageError(f"--media pxe: --firmware {opts.firmware} cannot boot from the "
                         f"network (no edk2 build of Debian's {release.name} offers a network "
                         f"boot); {', '.join(able)}'s can")
    if not named:
        check_flash_file("--firmware", opts.firmware)
        if opts.vars:
            check_flash_file("--vars", opts.vars)
    if opts.sign_with is not None and opts.sign_with not in fwsets.NAMED_FIRMWARE:
        raise UsageError(f"--sign-with: {opts.sign_with!r} is not one of "
                         f"{', '.join(fwsets.NAMED_FIRMWARE)}")
    if opts.secure_boot and not named:
        missing = []
        if not opts.vars:
            missing.append("--vars, a store that enrols your key and enforces Secure Boot")
        if not (opts.sign_key or opts.sign_with):
            missing.append("the key that store trusts: --sign-key and --sign-cert, or "
                           "--sign-with NAME for a Debian set's test key")
        if missing:
            raise UsageError("--secure-boot with a firmware file needs " + "; and ".join(missing))
    for name in ("--sign-key", "--sign-cert", "--sign-passfile"):
        path = getattr(opts, name[2:].replace("-", "_"))
        if path is not None and (not os.path.isfile(path) or not os.access(path, os.R_OK)):
            raise UsageError(f"{name}: {path} is not a readable file")


def _check_cpu(opts):
    """A model of the image's architecture (AArch64 without an image)."""
    arch = opts.arch
    if "--cpu" in opts.given and opts.cpu not in arch.cpus:
        raise UsageError(f"--cpu: {opts.cpu} is no {arch.label} model; one of: "
                         f"{', '.join(arch.cpus)}")


def _check_arch(opts):
    """The image's architecture, from its PE Machine: its QEMU must run its
    firmware, and what runs of it cannot do yet is refused."""
    if opts.image is None:
        return
    arch = opts.arch = pe.read(opts.image).arch
    if arch is arches.AARCH64:
        return
    problem = arches.problem_here(arch, opts.memo)
    if problem:
        raise UsageError(f"--image: {opts.image}: {problem}")
    if opts.gdb and arch.gdb_symbols and not (opts.symbols and elf.is_elf(opts.symbols)):
        raise UsageError(f"--gdb: {arch.gdb_symbols}"
                         + (f"; {opts.symbols} is not one" if opts.symbols else ""))
    if "--no-acpi" in opts.given and arch.no_acpi:
        raise UsageError(f"--no-acpi: not for {arch.label} images: {arch.no_acpi}")
    if opts.secure_boot and arch.secure_store is None:
        raise UsageError(f"--secure-boot: Debian ships no {arch.label} variable store with a "
                         "test key enrolled, so no image of yours can be signed for one")
    if opts.firmware in fwsets.NAMED_FIRMWARE:
        releases = [r.name for r in fwsets.RELEASES]
        if opts.firmware not in releases:
            raise UsageError(f"--firmware {opts.firmware}: {arch.label} images boot on a "
                             f"release's own build: one of {', '.join(releases)}")
        if fwsets.package_of(arch, opts.firmware) is None:
            raise UsageError(f"--firmware {opts.firmware}: Debian's {opts.firmware} has no edk2 "
                             f"build for {arch.label}")
        # Another release's package is fetched by the build; the host's is
        # checked now.
        if fwsets.fetch_word(opts.firmware, arch) is None:
            try:
                fw = fwsets.descriptor_firmware(arch, opts.firmware)
            except fwsets.NoFirmware as e:
                raise UsageError(f"--image: {arch.label}: {e}") from None
            if opts.secure_boot and not (fw.secure_code and os.path.isfile(fw.secure_vars)):
                raise UsageError(f"--secure-boot: the host's {arch.label} firmware has no "
                                 f"Secure Boot build with Debian's test key ({fw.secure_vars})")


# The checks of the values given, in order, once the table's rules hold.
CHECKS = (_check_arch, _check_cpu, _check_firmware, _check_start, _check_gdb_port, _check_shell,
          _check_args, check_payload, _check_terminal)


def _matrix_rows(path, memo=None):
    """The matrix's rows, each checked as ./run's options, and the
    directory their relative paths are in (the list's own)."""
    if path is None:
        lines, where = matrix.DEFAULT_ROWS, os.getcwd()
    else:
        try:
            lines = read_list(path)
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
                row.options = parse(row.words, memo)
            except UsageError as e:
                raise UsageError(f"matrix row {row.number} ({shlex.join(row.words)}): {e}") \
                    from None
            kept = [n for n in row.options.given if not BY_NAME[n].row]
            if kept:
                names = [o.name for o in OPTIONS if not o.row]
                raise UsageError(f"matrix row {row.number}: {kept[0]} is not a row's to give "
                                 f"(none of {', '.join(names[:-1])} and {names[-1]} is)")
    finally:
        os.chdir(here)
    return rows, where


