"""./run's entry: the options (checked in the options module, exit 2),
the build, one run or a matrix, its output, and the exit status."""

import contextlib
import os
import signal
import sys
import tempfile

from . import about, builder, exits, layout, matrix, onerun, options, process, signals, workdirs
from . import cache as cache_files
from .onerun import note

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


TRACEBACK_ENV = "FWREPORT_TRACEBACK"  # set to 1: an internal error shows its traceback


def main(argv=None, top=None):
    try:
        code = _main(argv, top)
    except Exception as e:  # the one boundary: nothing unnamed reaches the user as a traceback
        code = internal_error(e)
    # The run is over and its code decided: a signal now (a second one,
    # say, after the first one's cleanup) must not kill the interpreter as
    # it exits, where Python has put the default handlers back.
    signals.handle_signals(signal.SIG_IGN)
    # What is still buffered (all of it when stdout is a file or a pipe) is
    # written now, while a failure can still be told apart.
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        _silence_stdout()
        return code if code == exits.USAGE else exits.BROKEN_PIPE
    except OSError as e:
        _silence_stdout()
        if code == exits.USAGE:
            return code
        with contextlib.suppress(OSError, ValueError):
            note(f"cannot write the output: {e.strerror}")
        return exits.NO_RESULT
    return code


def internal_error(e):
    """An exception the runner does not name: one line saying what and
    where, exit 4 (the run reached no result); the traceback only when
    TRACEBACK_ENV asks for it."""
    import traceback  # here: a warm run's start is a tenth of a second of imports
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
    return exits.NO_RESULT


TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _ended_by(e):
    note(f"ended by {signal.Signals(e.signum).name}; QEMU and its files are gone")
    return exits.signalled(e.signum)


def _memo(top):
    """The snapshot cache, where the option checks keep what they learn of
    this host, when this user's runs can trust it; else None."""
    cache = layout.build_path(top, layout.SNAPSHOTS)
    return cache if cache_files.trust_problem(cache) is None else None


def _main(argv, top):
    top = top or os.environ.get("FWREPORT_TOP") or os.getcwd()
    signals.handle_signals()
    try:
        try:
            opts = options.parse(sys.argv[1:] if argv is None else argv, _memo(top))
        except options.UsageError as e:
            with contextlib.suppress(OSError, ValueError):  # stderr closed: still exit 2
                print(f"run: {e}\n(./run --help tells the options)", file=sys.stderr)
            return e.code
        if opts.help:
            print(options.usage(), end="")
            return exits.SUCCESS
        if opts.version:
            print(about.version_text(top), end="")
            return exits.SUCCESS
        if opts.forget_snapshots:
            note(about.forget_snapshots(layout.build_path(top, layout.SNAPSHOTS)))
            return exits.SUCCESS
        problem = tmpdir_problem(os.environ.get("TMPDIR"))
        if problem:
            with contextlib.suppress(OSError, ValueError):
                print(f"run: {problem}", file=sys.stderr)
            return exits.USAGE
        # A matrix's rows: the matrix has built everything they use.
        if os.environ.get(matrix.CHILD_ENV) != "1" and not builder.build(top, opts):
            signals.check_stop()
            return exits.BUILD
        removed = workdirs.sweep()
        if removed:
            note(f"removed {len(removed)} working director{'y' if len(removed) == 1 else 'ies'} "
                 f"of runs that were killed, from {tempfile.gettempdir()}")
        if opts.matrix:
            code = matrix.run(opts, top, note)
            signals.check_stop()
            return code
        return onerun.run(opts, top)
    except signals.Interrupted as e:
        return _ended_by(e)
    except exits.RunError as e:  # a boot without an outcome, a signing that failed
        note(str(e))
        return e.code
    except process.OutputGone as e:  # the raw console could not be shown
        _silence_stdout()
        if signals.stop_requested():  # a terminal hung up: its SIGHUP says why
            return _ended_by(signals.Interrupted(signals.stop_signal()))
        if isinstance(e.error, BrokenPipeError):
            return exits.BROKEN_PIPE
        note(f"cannot write the output: {e}")
        return exits.NO_RESULT
    except BrokenPipeError:  # the report itself could not be shown
        _silence_stdout()
        return exits.BROKEN_PIPE
    except OSError as e:  # the environment: a full disk, a missing file, no output
        note(f"cannot go on: {e}")
        return exits.NO_RESULT
