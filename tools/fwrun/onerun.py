"""One run of ./run: its boot (warm when it can; the UEFI Shell's prompt
for --shell) and its output, the report or the JSON; returns the exit
status."""

import contextlib
import json
import os
import sys
import time

from . import exits, fwsets, gdbline, layout, matrix, options, outcome, pe
from .plan import Debugger, Payload, Run
from . import session, signals, signing, status, terminal as terminals, warm

def note(text):
    """One line on stderr. A stderr that cannot take it (2>/dev/full, a
    terminal gone) loses the line, never the run: the report and the exit
    code are on stdout and in the status."""
    try:
        print(f"run: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        with contextlib.suppress(OSError, ValueError):
            sys.stderr = open(os.devnull, "w")


def run(opts, top):
    """One run: boots, prints the report (or the JSON), returns the exit status."""
    started = time.monotonic()
    if opts.shell:
        return shell_session(opts, top)
    try:
        result = _boot(opts, top)
    except session.BootError as e:
        text, reason = outcome.boot_error(e, opts.timeout, opts.image is not None)
        signals.check_stop()
        if opts.json:
            note(text)
            print(json.dumps(outcome.outcome_json(opts, None, exits.NO_RESULT,
                                                  time.monotonic() - started,
                                                  outcome.NoResult(text, reason, e.lines))))
            return exits.NO_RESULT
        show_lines(opts, e.lines)
        sys.stdout.flush()
        note(text)
        return exits.NO_RESULT
    code = exits.SUCCESS if result.status == 0 and not result.refused else exits.ERROR_STATUS
    # A signal before the output begins ends the run with its code and no
    # report; once it is being printed, the run is complete and ends so.
    signals.check_stop()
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


def _boot(opts, top):
    """The run's boot (warm when it can): a session.Result, or BootError."""
    machine = opts.machine(top)
    own = opts.image is None
    elf_path = opts.symbols or (layout.build_path(top, layout.IMAGE_ELF) if own else None)
    image = payload(opts, top, machine)
    efi = image.path
    debugger = None
    timeout = options.DEFAULT_TIMEOUT if opts.timeout is None else opts.timeout
    cache = layout.build_path(top, layout.SNAPSHOTS)
    if opts.gdb:
        # A debugging session takes what it takes, unless a bound is given.
        timeout = options.MAX_TIMEOUT if opts.timeout is None else opts.timeout

        def announce(port, address):
            print(gdbline.gdb_announcement(top, elf_path, port, address,
                                           None if own else pe.read(efi), opts.image), flush=True)
        debugger = Debugger(opts.gdb_port or 0, announce)
    # The CD is the ISO a user downloads, unless the signed image is wanted.
    ready = (layout.build_path(top, layout.IMAGE_ISO)
             if opts.media == "cdrom" and not opts.secure_boot and own else None)
    progress = None if opts.raw else note  # the console is stdout itself then
    with contextlib.ExitStack() as stack:
        terminal = stack.enter_context(terminals.Terminal()) if opts.interactive else None
        plan = Run(image, opts.start, machine, opts.args, timeout, echo_raw=opts.raw,
                   ready_disk=ready, watch_exit=not own, terminal=terminal, debugger=debugger,
                   memo=cache, progress=progress, note=note)
        if opts.cold:
            return session.boot(plan)
        return warm.run(cache, plan,
                        shared=os.environ.get(matrix.CHILD_ENV) == "1", since=matrix.row_since())


def payload(opts, top, machine):
    """What the run's disk holds: the image (fwreport's, or the user's; a
    signed copy for Secure Boot), under its name, and the user's files."""
    efi = layout.build_path(top, layout.IMAGE_EFI) if opts.image is None else opts.image
    if opts.secure_boot:
        efi = signed_image(top, efi, opts, machine.firmware)
    return Payload(efi, options.image_name(opts), tuple(opts.disk_files))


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
    plan = Run(image, "shell", machine, timeout=timeout, progress=note, note=note)
    try:
        said = session.boot(plan, handover=handover) if opts.cold else \
            warm.shell_prompt(layout.build_path(top, layout.SNAPSHOTS), plan, handover)
    except session.BootError as e:
        note(outcome.boot_error(e, opts.timeout)[0])
        return exits.NO_RESULT
    note(said)
    return exits.SUCCESS


def signed_image(top, efi, opts, firmware):
    """The image signed for firmware's Secure Boot (raises SigningError)."""
    # The build signs its copy with the host's package's test key.
    if opts.image is None and \
            firmware.sign_key == fwsets.named_firmware(fwsets.default_firmware_name()).sign_key:
        return layout.build_path(top, layout.IMAGE_SIGNED)
    return signing.signed_copy(top, efi, firmware)
