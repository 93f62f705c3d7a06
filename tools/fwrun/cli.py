"""./run's entry: the options (checked in the options module, exit 2),
the build, one run or a matrix, its output, and the exit status."""

import contextlib
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import traceback

from . import exits, layout, machine as machines, matrix, options, outcome, pe, probe, process
from . import session
from . import signing, status, symfile, terminal as terminals, warm

EXIT_SUCCESS, EXIT_ERROR_STATUS, EXIT_USAGE, EXIT_NO_RESULT = (
    exits.SUCCESS, exits.ERROR_STATUS, exits.USAGE, exits.NO_RESULT)
EXIT_BUILD, EXIT_BROKEN_PIPE = exits.BUILD, exits.BROKEN_PIPE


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
    """One line on stderr. A stderr that cannot take it (2>/dev/full, a
    terminal gone) loses the line, never the run: the report and the exit
    code are on stdout and in the status."""
    try:
        print(f"run: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        with contextlib.suppress(OSError, ValueError):
            sys.stderr = open(os.devnull, "w")


PACKAGES_PRESENT_ENV = "FWREPORT_PACKAGES_PRESENT"  # set by ./run: all of its packages are there


def build(top, opts):
    """The image and what a user downloads, built by tools/build.sh (which
    installs what is missing and holds the checkout's build lock)."""
    cmd = [os.path.join(top, "tools", "build.sh"), "run"] + (["--gdb"] if opts.gdb else [])
    rows = [r.options for r in opts.rows] if opts.matrix else [opts]
    wanted = machines.NAMED_FIRMWARE if opts.matrix else (opts.firmware, opts.sign_with)
    fetch = machines.to_fetch(wanted)
    if all(o.image is not None for o in rows):
        # The user's own image: fwreport is not needed. Once configured,
        # with every package there (./run looked), there is nothing to do.
        if not (opts.gdb or fetch) and os.environ.get(PACKAGES_PRESENT_ENV) == "1" and \
                os.path.isfile(layout.build_path(top, layout.CMAKE_CACHE)):
            return True
        cmd.append("--no-image")
    for release in fetch:
        cmd += ["--fetch", release]
    # A session of its own, so that however the runner ends, the whole build
    # ends with it (and its lock with it).
    proc = subprocess.Popen(cmd, start_new_session=True)
    try:
        while True:
            process.check_stop()
            # Looked at every few milliseconds: ./run pays for the wait every
            # time (a longer bound lets Popen.wait's own back-off sleep on
            # well past the build's end).
            try:
                return proc.wait(timeout=0.005) == 0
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


def gdb_announcement(top, elf_path, port, address, header=None, image=None):
    """What to type into gdb. header: None for fwreport's image, whose ELF
    is elf_path; a user's image's pe.Header, elf_path then the --symbols
    file or None, and image its path. The line works as pasted: no
    question (add-symbol-file asks for a yes unless confirm is off) and no
    warning (gdb warns at target remote without an executable, so the
    symbol file, or the image itself, is named as one: gdb reads memory
    from the machine all the same)."""
    own = header is None
    where = f"0x{address:X}" if address is not None else "ADDRESS"
    gdb = ["gdb-multiarch", "-q", "-ex", "set confirm off"]
    if own:
        # Quoted, or gdb splits the checkout's path at a space.
        gdb += ["-ex", f"set directories {_gdb_quote(top)}:$cdir:$cwd"]
    gdb += ["-ex", f"exec-file {_gdb_quote(elf_path or image)}",
            "-ex", f"target remote 127.0.0.1:{port}"]
    entry, hint = "image_entry", ""
    if not own:
        entry = f"*0x{address + header.entry:X}" if address is not None else \
            f"*(ADDRESS + 0x{header.entry:X})"
    if own:
        gdb += ["-ex", f"add-symbol-file {_gdb_quote(elf_path)} -o {where}"]
    elif elf_path:
        symbols = symfile.read(elf_path)
        gdb += ["-ex", symfile.add_symbol_file(_gdb_quote(elf_path), symbols, header, address,
                                               where)]
        entry = symbols.entry_name or entry
    else:
        hint = ("\nNo symbols are loaded: --symbols FILE names the ELF file the image was "
                "made from (or the image itself, linked with DWARF), or in gdb: "
                f"add-symbol-file FILE -o {where} (for a file linked at 0).")
    gdb += ["-ex", f"break {entry}", "-ex", "continue"]
    missing = "" if address is not None else (
        "\nThe load address could not be found: replace ADDRESS with it.")
    return (f"QEMU is waiting for gdb on 127.0.0.1:{port}.{missing}{hint}\n"
            f"The firmware loads the image at {where}. In another terminal:\n\n"
            f"  {shlex.join(gdb)}\n")


def _gdb_quote(path):
    # gdb splits add-symbol-file's arguments and a directory list like a
    # shell, honouring quotes.
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run(opts, top):
    """One run: boots, prints the report (or the JSON), returns the exit status."""
    started = time.monotonic()
    if opts.shell:
        return shell_session(opts, top)
    try:
        result = _boot(opts, top, started)
    except session.BootError as e:  # the probe boot's too
        text, reason = outcome.boot_error(e, opts.timeout, opts.image is not None)
        process.check_stop()
        if opts.json:
            note(text)
            print(json.dumps(outcome.outcome_json(opts, None, EXIT_NO_RESULT,
                                                  time.monotonic() - started, text, reason,
                                                  e.lines)))
            return EXIT_NO_RESULT
        show_lines(opts, e.lines)
        sys.stdout.flush()
        note(text)
        return EXIT_NO_RESULT
    code = EXIT_SUCCESS if result.status == 0 and not result.refused else EXIT_ERROR_STATUS
    # A signal before the output begins ends the run with its code and no
    # report; once it is being printed, the run is complete and ends so.
    process.check_stop()
    if opts.json:
        print(json.dumps(outcome.outcome_json(opts, result, code, time.monotonic() - started)))
        return code
    show_lines(opts, result.lines)
    if result.refused:
        print(f"The firmware refused to load the image: {status.label(result.status)}")
    else:
        print(f"Exit status: {status.label(result.status)}")
    return code


def show_lines(opts, lines):
    """The image's console lines; the console itself was shown already by
    --raw or --interactive, which end it with a line end."""
    if opts.raw or opts.interactive:
        sys.stdout.write("\n")
        return
    for line in lines:
        print(line)


def _boot(opts, top, started):
    """The run's boot (warm when it can, after the probe boot for --gdb):
    a session.Result, or BootError."""
    machine = opts.machine(top)
    own = opts.image is None
    elf_path = opts.symbols or (layout.build_path(top, layout.IMAGE_ELF) if own else None)
    image = payload(opts, top, machine)
    efi = image.path
    on_start = gdb = None
    timeout = options.DEFAULT_TIMEOUT if opts.timeout is None else opts.timeout
    if opts.gdb:
        # A debugging session takes what it takes, unless a bound is given:
        # then it bounds the whole run, the probe boot included.
        timeout = options.MAX_TIMEOUT if opts.timeout is None else opts.timeout
        note("finding the image's load address with a first boot")
        address, _ = probe.find_load_address(image, opts.start, machine, opts.args,
                                             min(timeout, options.DEFAULT_TIMEOUT))
        gdb = "tcp" if opts.gdb_port is None else opts.gdb_port
        timeout = max(0.1, timeout - (time.monotonic() - started))

        def announce(vm, port):
            print(gdb_announcement(top, elf_path, port, address,
                                   None if own else pe.read(efi), opts.image), flush=True)
        on_start = announce
    # The CD is the ISO a user downloads, unless the signed image is wanted.
    ready = (layout.build_path(top, layout.IMAGE_ISO)
             if opts.media == "cdrom" and not opts.secure_boot and own else None)
    progress = None if opts.raw or opts.json else note
    with contextlib.ExitStack() as stack:
        terminal = stack.enter_context(terminals.Terminal()) if opts.interactive else None
        if opts.gdb or opts.cold:
            return session.boot(image, opts.start, machine, opts.args, timeout,
                                echo_raw=opts.raw, on_start=on_start, gdb=gdb, ready_disk=ready,
                                progress=progress, terminal=terminal, watch_exit=not own)
        return warm.run(layout.build_path(top, layout.SNAPSHOTS), image, opts.start, machine,
                        opts.args, timeout, opts.raw, ready, progress, note,
                        shared=os.environ.get(matrix.CHILD_ENV) == "1", terminal=terminal,
                        watch_exit=not own, since=matrix.row_since())


def payload(opts, top, machine):
    """What the run's disk holds: the image (fwreport's, or the user's; a
    signed copy for Secure Boot), under its name, and the user's files."""
    efi = layout.build_path(top, layout.IMAGE_EFI) if opts.image is None else opts.image
    if opts.secure_boot:
        efi = signed_image(top, efi, opts, machine.firmware)
    return session.Payload(efi, options.image_name(opts), tuple(opts.disk_files))


def shell_session(opts, top):
    """./run --shell: the UEFI Shell's prompt on this terminal until QEMU
    ends (reset -s) or Ctrl-] is typed. Exit 0, or 4 when no prompt came."""
    machine = opts.machine(top)
    image = payload(opts, top, machine)
    timeout = options.MAX_TIMEOUT if opts.timeout is None else opts.timeout
    deadline = time.monotonic() + timeout

    def handover(vm, offset):
        with terminals.Terminal() as terminal:
            terminal.attach(vm.qemu, max(0, offset))
            ended = terminals.until_ended(vm.qemu, terminal, deadline)
        sys.stdout.write("\r\n")
        sys.stdout.flush()
        if ended:
            return "QEMU ended (the machine was reset or shut down)"
        if terminal.detached.is_set():
            return f"ended by {terminals.DETACH_NAME}; QEMU is ended"
        return f"the run's {timeout:g} s were up (--timeout); QEMU is ended"

    note(f"the UEFI Shell's prompt follows, with the image as FS0:\\{image.name}; "
         f"\"reset -s\" or {terminals.DETACH_NAME} ends QEMU")
    try:
        said = warm.shell_prompt(layout.build_path(top, layout.SNAPSHOTS), image, machine,
                                 timeout, handover, progress=note, note=note)
    except session.BootError as e:
        note(outcome.boot_error(e, opts.timeout)[0])
        return EXIT_NO_RESULT
    note(said)
    return EXIT_SUCCESS


def signed_image(top, efi, opts, firmware):
    """The image signed for firmware's Secure Boot (raises SigningError)."""
    # The build signs its copy with the host's package's test key.
    if opts.image is None and \
            firmware.sign_key == machines.named_firmware(machines.default_firmware_name()).sign_key:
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
    process.handle_signals(signal.SIG_IGN)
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


def _ended_by(e):
    note(f"ended by {signal.Signals(e.signum).name}; QEMU and its files are gone")
    return exits.signalled(e.signum)


def _main(argv, top):
    top = top or os.environ.get("FWREPORT_TOP") or os.getcwd()
    process.handle_signals()
    try:
        try:
            opts = options.parse(sys.argv[1:] if argv is None else argv)
        except options.UsageError as e:
            with contextlib.suppress(OSError, ValueError):  # stderr closed: still exit 2
                print(f"run: {e}\n(./run --help tells the options)", file=sys.stderr)
            return EXIT_USAGE
        if opts.help:
            print(options.usage(), end="")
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
        return _ended_by(e)
    except session.BootError as e:
        note(str(e))
        return EXIT_NO_RESULT
    except signing.SigningError as e:
        note(str(e))
        return EXIT_BUILD
    except process.OutputGone as e:  # the raw console could not be shown
        _silence_stdout()
        if process.stop_requested():  # a terminal hung up: its SIGHUP says why
            return _ended_by(process.Interrupted(process.stop_signal()))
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
