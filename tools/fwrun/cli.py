"""./run's command line: the only place where its options are checked.

Every refusal happens here, before anything is built or booted, and exits 2.
"""

import contextlib
import dataclasses
import json
import os
import re
import shlex
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import traceback

from . import layout, machine as machines, matrix, outcome, probe, process, session, shell
from . import signing
from . import status, warm

USAGE = """\
usage: ./run [--args TEXT]... [--boot-manager] [--secure-boot] [--no-acpi]
             [--media NAME] [--cpu MODEL] [--memory SIZE] [--timeout SECONDS]
             [--firmware NAME|FILE] [--vars FILE] [--sign-with NAME]
             [--sign-key KEY --sign-cert CERT [--sign-passfile FILE]]
             [--cold] [--raw] [--json] [--gdb] [--gdb-port PORT] [--help]
       ./run --matrix [--matrix-file FILE] [--timeout SECONDS] [--cold] [--json]

Builds build/fwreport.efi and boots it in qemu-system-aarch64 -M virt on an
edk2 firmware (Debian's by default), shows the image's console lines and the
exit status the firmware saw.

  --args TEXT       words after the image's path on the UEFI Shell's command
                    line, so in the load options, exactly as given (TEXT may
                    begin with "-"). Several --args are joined with one space.
                    Text the shell cannot pass on unchanged is refused, saying
                    why: a "|" or a redirection word (">", "2>>", "<", ...)
                    outside double quotes, an unmatched quote, "%" and an
                    ASCII digit, "^%", a trailing space, control characters,
                    or a line longer than the shell's {limit} characters.
                    Control bytes the console shows of the image's lines (a
                    unit whose low byte is CR, LF or NUL) appear as ^M, ^J, ^@
  --boot-manager    start \\EFI\\BOOT\\BOOTAA64.EFI by the firmware's boot
                    manager instead of the UEFI Shell (no load options)
  --secure-boot     boot the image signed with the firmware's key from the boot
                    manager, on the firmware's Secure Boot build with Secure Boot
                    enforced (each Debian set: its own test key; debian12 boots
                    build/fwreport.signed.efi)
  --firmware NAME|FILE
                    the firmware (default {firmware}): one of
                    {firmware_names}
                    (debian12: Debian 12's qemu-efi-aarch64, edk2 2022.11;
                    debian13*: Debian 13's, edk2 2025.02; each the host's
                    own package when it is that release, otherwise fetched
                    into {fetched}/RELEASE/; debian13-strictnx enforces
                    W^X on image memory and, a Secure Boot build, has no UEFI
                    Shell: the image starts from the boot manager; Debian
                    13's sets have no network stack: no pxe), or an edk2
                    build for QEMU virt of your own: a -bios image, or with
                    --vars a flash code image (up to 64 MiB; a shorter one is
                    padded in a copy; your files are never changed)
  --vars FILE       with --firmware FILE: the variable store template each run
                    gets a copy of; with --secure-boot, a store that enrols
                    the key of --sign-key and enforces Secure Boot
  --sign-with NAME  with --secure-boot: sign with the test key of the named set
                    NAME instead (another firmware's key: the image is refused)
  --sign-key KEY, --sign-cert CERT, --sign-passfile FILE
                    with --secure-boot: sign with this PEM key and certificate
                    instead of the firmware's own (needed for a FILE); FILE's
                    first line is the key's passphrase, if it has one. Each
                    image and key is signed once, into build/signed/
  --no-acpi         the firmware publishes a device tree instead of ACPI
  --media NAME      what the image boots from (default {media}); the QEMU
                    devices of each ({{disk}}: a FAT disk image with the image,
                    or for cdrom build/fwreport.iso; {{tftp}}: a directory
                    holding it as {bootfile}):
{media_table}
                    cdrom and pxe start from the boot manager
  --cpu MODEL       CPU model (default {cpu}): {cpus}
  --memory SIZE     RAM, such as 512M or 8G (default {memory})
  --timeout SECONDS bound on the whole run (default {timeout:g}; with --gdb none,
                    unless given)
  --cold            boot the firmware from the start, without a snapshot (a
                    warm run gets the device tree's seeds fresh and the cold
                    run's Timeout variable; what the firmware derived from
                    the seeds before the snapshot stays the snapshot's)
  --raw             show the whole firmware console, escapes and all (a warm
                    run's begins at the restore of the snapshot, as stderr says)
  --json            print the outcome as one JSON object instead of the report:
                    the configuration, every report line, the status's code
                    and name, warm or cold, the seconds and the exit status
  --matrix          run a list of configurations, as many at once as there are
                    cores, and print one table (with --json: one object): each
                    row's options, its status, warm or cold, seconds, and the
                    report lines that differ from the first row's. Exit 0 only
                    when every row ended with its expected status
  --matrix-file FILE
                    with --matrix: the rows, one per line, each the options of
                    one ./run (shell quoting; # starts a comment), optionally
                    ending in "--expect EFI_NAME" (default EFI_SUCCESS; a
                    row may give --cold, the matrix's --cold is for all);
                    without it, this list:
{matrix}
  --gdb             QEMU waits for gdb on 127.0.0.1, on a free port; prints the
                    port and the gdb commands that load the ELF's symbols at
                    the image's load address (always a cold boot)
  --gdb-port PORT   with --gdb: listen on this port instead
  --help            this text

Exit status: 0 the image returned EFI_SUCCESS (with --matrix: every row ended
as expected); 1 it returned an error, or the firmware refused it; 2 a bad
option, or a TMPDIR that is not a writable directory; 3 the build failed,
packages are missing, another release's firmware could not be fetched, or
the image could not be signed; 4 the boot reached no result (QEMU failed,
the firmware stalled or can boot nothing, the time ran out, gdb left the
machine stopped, the boot's files could not be made), or the runner failed
(FWREPORT_TRACEBACK=1 shows where); 129, 130, 143 ended by SIGHUP, SIGINT,
SIGTERM, with no report (a second signal ends everything at once); 141
stdout was closed early. Nothing is left running or on disk.
"""

DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]+)?|\.[0-9]+", re.ASCII)
DEFAULT_TIMEOUT = 90.0
MAX_TIMEOUT = 24 * 3600.0
EXIT_SUCCESS, EXIT_ERROR_STATUS, EXIT_USAGE, EXIT_NO_RESULT = 0, 1, 2, 4
EXIT_BUILD = layout.EXIT_BUILD
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE  # what a writer killed by SIGPIPE exits with


def usage():
    m = machines.Machine(firmware=None)
    table = "\n".join(f"      {name:7} "
                      + " ".join(args).replace("{bootfile}", machines.PXE_BOOTFILE)
                      for name, args in machines.MEDIA.items())
    return _wrap(USAGE.format(limit=shell.LINE_LIMIT, cpu=m.cpu, cpus=", ".join(machines.CPUS),
                        memory=m.memory, timeout=DEFAULT_TIMEOUT, media=m.media,
                        media_table=table, bootfile=machines.PXE_BOOTFILE,
                        firmware=machines.default_firmware_name(), firmware_names=", ".join(machines.NAMED_FIRMWARE),
                        fetched=machines.FETCHED_DIR,
                        matrix="\n".join(f"                      {line}"
                                         for line in matrix.DEFAULT_ROWS)))


HELP_WIDTH = 80  # a terminal's columns
DESCRIPTION_COLUMN = 20  # where USAGE's option descriptions begin


def _wrap(text):
    """text with every line longer than HELP_WIDTH broken at spaces, its
    continuations indented four more than the line."""
    out = []
    for line in text.splitlines():
        if len(line) <= HELP_WIDTH:
            out.append(line)
            continue
        indent = " " * (len(line) - len(line.lstrip()))
        # An option's line goes on in its description's column.
        more = " " * DESCRIPTION_COLUMN if line.startswith("  -") else indent + "    "
        out += textwrap.wrap(line, HELP_WIDTH, subsequent_indent=more,
                             break_long_words=False, break_on_hyphens=False)
    return "\n".join(out) + "\n"


class UsageError(Exception):
    pass


class Options:
    def __init__(self):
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
        self.firmware = machines.default_firmware_name()  # a named set or a file
        self.vars = None
        self.sign_key = self.sign_cert = self.sign_passfile = self.sign_with = None
        self.json = False
        self.matrix = False
        self.matrix_file = None

    def firmware_set(self, top):
        """The Firmware these options name."""
        if self.firmware in machines.NAMED_FIRMWARE:
            fw = machines.named_firmware(self.firmware, top)
        else:
            code = os.path.abspath(self.firmware)
            variables = os.path.abspath(self.vars) if self.vars else None
            fw = machines.Firmware(code, code, variables, secure_code=code,
                                   secure_vars=variables)
        if self.sign_with:
            other = machines.named_firmware(self.sign_with, top)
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
                                firmware=self.firmware_set(top))

    def words(self):
        """The configuration as ./run's options, for the JSON outcome."""
        out = []
        if self.firmware != machines.default_firmware_name():
            out += ["--firmware", self.firmware]
        if self.vars:
            out += ["--vars", self.vars]
        if self.start == "boot-manager" and not self.secure_boot \
                and self.media in machines.SHELL_MEDIA and self._has_shell():
            out.append("--boot-manager")
        if self.secure_boot:
            out.append("--secure-boot")
        for name in ("sign_with", "sign_key", "sign_cert", "sign_passfile"):
            if getattr(self, name):
                out += ["--" + name.replace("_", "-"), getattr(self, name)]
        if not self.acpi:
            out.append("--no-acpi")
        for name in ("media", "cpu", "memory"):
            if getattr(self, name) != getattr(machines.Machine, name):
                out += [f"--{name}", getattr(self, name)]
        if self.args is not None:
            out += ["--args", self.args]
        return out

    def _has_shell(self):
        return self.firmware not in machines.NAMED_FIRMWARE or \
            machines.named_firmware(self.firmware).shell


VALUED = ("--args", "--cpu", "--memory", "--timeout", "--gdb-port", "--media", "--firmware",
          "--vars", "--sign-with", "--sign-key", "--sign-cert", "--sign-passfile",
          "--matrix-file")
FLAGS = ("--boot-manager", "--secure-boot", "--no-acpi", "--raw", "--gdb", "--cold", "--help",
         "-h", "--json", "--matrix")


def parse(argv):
    """Options from an argument list; raises UsageError saying what is wrong.
    A valued option takes the next argument whatever it looks like."""
    opts, words, seen = Options(), [], set()
    i = 0
    while i < len(argv):
        arg = argv[i]
        name, value = arg, None
        if arg.startswith("--") and "=" in arg:
            name, value = arg.split("=", 1)
        if name in VALUED:
            if value is None:
                if i + 1 >= len(argv):
                    raise UsageError(f"{name} needs a value")
                value = argv[i + 1]
                i += 1
            if name != "--args" and name in seen:
                raise UsageError(f"{name} given twice")
            seen.add(name)
            _set(opts, name, value, words)
        elif name in FLAGS and value is None:
            _flag(opts, name)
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
    if opts.args is not None:
        if opts.start != "shell":
            raise UsageError("--args needs the UEFI Shell: the boot manager passes no load options")
        try:
            shell.escape(opts.args)
        except shell.Refusal as e:
            raise UsageError(f"--args: {e}") from None
    return opts


def _set(opts, name, value, words):
    if name == "--args":
        words.append(value)
    elif name == "--media":
        if value not in machines.MEDIA:
            raise UsageError(f"--media: unknown medium {value!r}; one of: "
                             f"{', '.join(machines.MEDIA)}")
        opts.media = value
    elif name == "--cpu":
        if value not in machines.CPUS:
            raise UsageError(f"--cpu: unknown model {value!r}; one of: {', '.join(machines.CPUS)}")
        opts.cpu = value
    elif name == "--memory":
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
        opts.memory = value
    elif name == "--timeout":
        # ASCII decimals only, as --gdb-port: float() would take "1_0",
        # "٥", " 5 " and "inf".
        seconds = float(value) if DECIMAL.fullmatch(value) else -1.0
        if not 0 < seconds <= MAX_TIMEOUT:
            raise UsageError(f"--timeout: {value!r} is not a number of seconds up to a day")
        opts.timeout = seconds
    elif name == "--gdb-port":
        # ASCII digits only: "²".isdigit() holds, and int() refuses it.
        if not (value.isascii() and value.isdigit()) or not 1 <= int(value) <= 65535:
            raise UsageError(f"--gdb-port: {value!r} is not a TCP port (1 to 65535)")
        opts.gdb_port = int(value)
    elif name == "--firmware":
        if not value:
            raise UsageError(f"--firmware: a name ({', '.join(machines.NAMED_FIRMWARE)}) or "
                             "a file")
        opts.firmware = value
    elif name == "--matrix-file":
        opts.matrix_file = value
    else:  # --vars and the signing files
        setattr(opts, name[2:].replace("-", "_"), value)


def _check_firmware(opts, seen):
    """The firmware files and keys named, checked before anything boots."""
    named = opts.firmware in machines.NAMED_FIRMWARE
    if named and opts.vars:
        raise UsageError(f"--vars goes with a firmware file: --firmware {opts.firmware} has "
                         "its own variable stores")
    if named and opts.media == "pxe" and not machines.named_firmware(opts.firmware).pxe:
        raise UsageError(f"--media pxe: --firmware {opts.firmware} cannot boot from the "
                         f"network (no firmware file of Debian 13's {machines.PACKAGE} has a "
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
        if opts.sign_with not in machines.NAMED_FIRMWARE:
            raise UsageError(f"--sign-with: {opts.sign_with!r} is not one of "
                             f"{', '.join(machines.NAMED_FIRMWARE)}")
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
                    or row.options.help or row.options.timeout is not None:
                raise UsageError(f"matrix row {row.number}: --matrix, --json, --raw, --gdb, "
                                 "--help and --timeout are not a row's to give")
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
    try:
        st = os.stat(path)
    except OSError as e:
        raise UsageError(f"{name}: cannot use {path}: {e.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise UsageError(f"{name}: {path} is a directory, not a firmware file")
    if not stat.S_ISREG(st.st_mode):
        raise UsageError(f"{name}: {path} is not a regular file")
    if st.st_size == 0:
        raise UsageError(f"{name}: {path} is empty")
    if st.st_size > machines.FLASH_BANK:
        raise UsageError(f"{name}: {path} is {st.st_size} bytes, more than QEMU virt's flash "
                         f"bank of {machines.FLASH_BANK} bytes (64 MiB)")
    if not os.access(path, os.R_OK):
        raise UsageError(f"{name}: {path} is not readable by this user")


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


def _flag(opts, name):
    if name == "--boot-manager":
        opts.start = "boot-manager"
    elif name == "--secure-boot":
        opts.secure_boot, opts.start = True, "boot-manager"
    elif name == "--no-acpi":
        opts.acpi = False
    elif name == "--raw":
        opts.raw = True
    elif name == "--gdb":
        opts.gdb = True
    elif name == "--cold":
        opts.cold = True
    elif name == "--json":
        opts.json = True
    elif name == "--matrix":
        opts.matrix = True
    else:
        opts.help = True


def _on_signal(signum, frame):
    # Recorded, not raised: the runner's waits stop at the next safe point.
    # A second signal ends everything at once (process.request_stop).
    process.request_stop(signum)


def _silence_stdout():
    # The reader went away (head -c 10): nothing more can be shown, and
    # Python's own flush at exit must not complain either.
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except OSError:
        pass


def tmpdir_problem(tmpdir):
    """Why TMPDIR cannot hold a run's files, or None. Python would quietly
    use another directory; the user named this one."""
    if not tmpdir:
        return None
    if not os.path.isdir(tmpdir):
        return f"TMPDIR={tmpdir} is not a directory: make it, or set TMPDIR to one"
    if not os.access(tmpdir, os.W_OK | os.X_OK):
        return f"TMPDIR={tmpdir} is not writable by this user: set TMPDIR to a directory that is"
    return None


def note(text):
    print(f"run: {text}", file=sys.stderr, flush=True)


def build(top, opts):
    """The image and what a user downloads, built by tools/build.sh (which
    installs what is missing and holds the checkout's build lock)."""
    cmd = [os.path.join(top, "tools", "build.sh"), "run"] + (["--gdb"] if opts.gdb else [])
    wanted = machines.NAMED_FIRMWARE if opts.matrix else (opts.firmware, opts.sign_with)
    for release in machines.to_fetch(wanted):
        cmd += ["--fetch", release]
    # A session of its own, so that however the runner ends, the whole build
    # ends with it (and its lock with it).
    proc = subprocess.Popen(cmd, start_new_session=True)
    try:
        while True:
            process.check_stop()
            try:  # ends the moment the build does: ./run pays for it every time
                return proc.wait(timeout=0.05) == 0
            except subprocess.TimeoutExpired:
                pass
    finally:
        if proc.poll() is None:
            _end_group(proc)


def _end_group(proc):
    """Ends every process of the build's session and waits until none is
    left. A session, not a process group: Ninja starts each command in a
    group of its own, and a tool such as xorriso outlives the script that
    started it."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in _session_members(proc.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)
        end = time.monotonic() + 5.0
        while time.monotonic() < end:
            proc.poll()  # reaps the script itself
            if not _session_members(proc.pid):
                return
            time.sleep(0.02)


def _session_members(sid):
    """Pids of the live processes in session sid (not zombies)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) == sid:
            found.append(int(name))
    return found


def gdb_announcement(top, elf_path, port, address):
    where = f"0x{address:X}" if address is not None else "ADDRESS"
    gdb = ["gdb-multiarch", "-q",
           # Quoted, or gdb splits the checkout's path at a space.
           "-ex", f"set directories {_gdb_quote(top)}:$cdir:$cwd",
           "-ex", f"target remote 127.0.0.1:{port}",
           "-ex", f"add-symbol-file {_gdb_quote(elf_path)} -o {where}",
           "-ex", "break image_entry", "-ex", "continue"]
    missing = "" if address is not None else (
        "\nThe load address could not be found: replace ADDRESS with it.")
    return (f"QEMU is waiting for gdb on 127.0.0.1:{port}.{missing}\n"
            f"The firmware loads the image at {where}. In another terminal:\n\n"
            f"  {shlex.join(gdb)}\n")


def _gdb_quote(path):
    # gdb splits add-symbol-file's arguments and a directory list like a
    # shell, honouring quotes.
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run(opts, top):
    """One run: boots, prints the report (or the JSON), returns the exit status."""
    started = time.monotonic()
    try:
        result = _boot(opts, top, started)
    except session.BootError as e:  # the probe boot's too
        text, reason = outcome.boot_error(e, opts.timeout)
        note(text)
        process.check_stop()
        if opts.json:
            print(json.dumps(outcome.outcome_json(opts, None, EXIT_NO_RESULT,
                                                  time.monotonic() - started, text, reason)))
        return EXIT_NO_RESULT
    code = EXIT_SUCCESS if result.status == 0 and not result.refused else EXIT_ERROR_STATUS
    # A signal before the output begins ends the run with its code and no
    # report; once it is being printed, the run is complete and ends so.
    process.check_stop()
    if opts.json:
        print(json.dumps(outcome.outcome_json(opts, result, code, time.monotonic() - started)))
        return code
    if opts.raw:
        sys.stdout.write("\n")
    else:
        for line in result.lines:
            print(line)
    if result.refused:
        print(f"The firmware refused to load the image: {status.label(result.status)}")
    else:
        print(f"Exit status: {status.label(result.status)}")
    return code


def _boot(opts, top, started):
    """The run's boot (warm when it can, after the probe boot for --gdb):
    a session.Result, or BootError."""
    machine = opts.machine(top)
    efi = layout.build_path(top, layout.IMAGE_EFI)
    elf_path = layout.build_path(top, layout.IMAGE_ELF)
    if opts.secure_boot:
        efi = signed_image(top, efi, opts, machine.firmware)
    on_start = gdb = None
    timeout = DEFAULT_TIMEOUT if opts.timeout is None else opts.timeout
    if opts.gdb:
        # A debugging session takes what it takes, unless a bound is given:
        # then it bounds the whole run, the probe boot included.
        timeout = MAX_TIMEOUT if opts.timeout is None else opts.timeout
        note("finding the image's load address with a first boot")
        address, _ = probe.find_load_address(efi, elf_path, opts.start, machine, opts.args,
                                             min(timeout, DEFAULT_TIMEOUT))
        gdb = "tcp" if opts.gdb_port is None else opts.gdb_port
        timeout = max(0.1, timeout - (time.monotonic() - started))

        def announce(vm, port):
            print(gdb_announcement(top, elf_path, port, address), flush=True)
        on_start = announce
    # The CD is the ISO a user downloads, unless the signed image is wanted.
    ready = (layout.build_path(top, layout.IMAGE_ISO)
             if opts.media == "cdrom" and not opts.secure_boot else None)
    progress = None if opts.raw or opts.json else note
    if opts.gdb or opts.cold:
        return session.boot(efi, opts.start, machine, opts.args, timeout, echo_raw=opts.raw,
                            on_start=on_start, gdb=gdb, ready_disk=ready, progress=progress)
    return warm.run(layout.build_path(top, layout.SNAPSHOTS), efi, opts.start, machine,
                    opts.args, timeout, opts.raw, ready, progress, note,
                    shared=os.environ.get(matrix.CHILD_ENV) == "1")


def signed_image(top, efi, opts, firmware):
    """The image signed for firmware's Secure Boot (raises SigningError)."""
    # The build signs its copy with the host's package's test key.
    if firmware.sign_key == machines.named_firmware(machines.default_firmware_name()).sign_key:
        return layout.build_path(top, layout.IMAGE_SIGNED)
    return signing.signed_copy(top, efi, firmware)


TRACEBACK_ENV = "FWREPORT_TRACEBACK"  # set to 1: an internal error shows its traceback


def main(argv=None, top=None):
    try:
        code = _main(argv, top)
    except Exception as e:  # the one boundary: nothing unnamed reaches the user as a traceback
        code = internal_error(e)
    # The run is over and its code decided: a signal now (a second one,
    # say, after the first one's cleanup) must not kill the interpreter as
    # it exits, where Python has put the default handlers back.
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    # What is still buffered (all of it when stdout is a file or a pipe) is
    # written now, while a failure can still be told apart.
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        _silence_stdout()
        return code if code == EXIT_USAGE else EXIT_BROKEN_PIPE
    except OSError as e:
        _silence_stdout()
        if code == EXIT_USAGE:
            return code
        with contextlib.suppress(OSError, ValueError):
            note(f"cannot write the output: {e.strerror}")
        return EXIT_NO_RESULT
    return code


def internal_error(e):
    """An exception the runner does not name: one line saying what and
    where, exit 4 (the run reached no result); the traceback only when
    TRACEBACK_ENV asks for it."""
    frame = traceback.extract_tb(e.__traceback__)[-1] if e.__traceback__ else None
    where = ""
    if frame:
        name = frame.filename
        if name.startswith(TOOLS + os.sep):
            name = os.path.relpath(name, os.path.dirname(TOOLS))  # tools/fwrun/...
        where = f" at {name}:{frame.lineno}"
    with contextlib.suppress(OSError, ValueError):
        if os.environ.get(TRACEBACK_ENV) == "1":
            traceback.print_exception(type(e), e, e.__traceback__, file=sys.stderr)
        note(f"internal error: {type(e).__name__}: {e}{where}. This is fwreport's fault: "
             f"report it with this line ({TRACEBACK_ENV}=1 shows the traceback)")
    return EXIT_NO_RESULT


TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _main(argv, top):
    top = top or os.environ.get("FWREPORT_TOP") or os.getcwd()
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _on_signal)
    try:
        try:
            opts = parse(sys.argv[1:] if argv is None else argv)
        except UsageError as e:
            with contextlib.suppress(OSError, ValueError):  # stderr closed: still exit 2
                print(f"run: {e}\n(./run --help tells the options)", file=sys.stderr)
            return EXIT_USAGE
        if opts.help:
            print(usage(), end="")
            return EXIT_SUCCESS
        problem = tmpdir_problem(os.environ.get("TMPDIR"))
        if problem:
            with contextlib.suppress(OSError, ValueError):
                print(f"run: {problem}", file=sys.stderr)
            return EXIT_USAGE
        # A matrix's rows: the matrix has built everything they use.
        if os.environ.get(matrix.CHILD_ENV) != "1" and not build(top, opts):
            process.check_stop()
            return EXIT_BUILD
        removed = process.sweep_workdirs()
        if removed:
            note(f"removed {len(removed)} working director{'y' if len(removed) == 1 else 'ies'} "
                 f"of runs that were killed, from {tempfile.gettempdir()}")
        if opts.matrix:
            code = matrix.run(opts, top, note)
            process.check_stop()
            return code
        return run(opts, top)
    except process.Interrupted as e:
        note(f"ended by {signal.Signals(e.signum).name}; QEMU and its files are gone")
        return 128 + e.signum
    except session.BootError as e:
        note(str(e))
        return EXIT_NO_RESULT
    except signing.SigningError as e:
        note(str(e))
        return EXIT_BUILD
    except process.OutputGone as e:  # the raw console could not be shown
        _silence_stdout()
        if isinstance(e.error, BrokenPipeError):
            return EXIT_BROKEN_PIPE
        note(f"cannot write the output: {e}")
        return EXIT_NO_RESULT
    except BrokenPipeError:  # the report itself could not be shown
        _silence_stdout()
        return EXIT_BROKEN_PIPE
    except OSError as e:  # the environment: a full disk, a missing file, no output
        note(f"cannot go on: {e}")
        return EXIT_NO_RESULT
