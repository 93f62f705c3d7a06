"""A matrix of runs: a list of configurations, as many run at once as there
are cores, each a ./run of its own (its JSON outcome read back), and one
table that shows at a glance how they differ. Parsing the list and making
the table are pure functions; the rows' options are checked by cli."""

import contextlib
import json
import os
import shlex
import signal
import subprocess
import sys
import threading
import time

from . import exits, outcome, process, signals, status

# The default list: each firmware set on each start path, ACPI and the device
# tree, a CD, the network where the set can boot from it, Secure Boot with
# each set's own key, and one row that must be refused: Debian 13's Secure
# Boot given an image signed with Debian 12's key. Every row names its set:
# the default set is the host's.
DEFAULT_ROWS = (
    "--firmware debian12",
    "--firmware debian12 --boot-manager --no-acpi",
    "--firmware debian12 --media pxe",
    "--firmware debian12 --secure-boot",
    "--firmware debian13",
    "--firmware debian13 --boot-manager --no-acpi",
    "--firmware debian13 --media cdrom",
    "--firmware debian13 --secure-boot",
    "--firmware debian13-strictnx",
    "--firmware debian13-strictnx --no-acpi --media nvme",
    "--firmware debian13-strictnx --secure-boot",
    "--firmware debian13 --secure-boot --sign-with debian12 --expect EFI_ACCESS_DENIED",
)
CHILD_ENV = "FWREPORT_MATRIX_ROW"  # set for a row's ./run: the matrix built everything
# The matrix's start (seconds since the epoch), for its rows: the snapshots
# used before it may give way to its own.
SINCE_ENV = "FWREPORT_MATRIX_SINCE"


class ListError(exits.RunError):
    """A line of the list that is no row; the text says which and why."""
    code = exits.USAGE


class Row:
    def __init__(self, number, words, expect):
        self.number = number  # the line it came from
        self.words = words    # ./run's options
        self.expect = expect  # the EFI_STATUS it must end with
        self.options = None   # cli's Options, once checked
        self.outcome = None   # the run's JSON outcome
        self.seconds = 0.0
        self.error = ""       # what the run said last, when it has no outcome
        self.code = None      # the run's exit status


def read_rows(lines):
    """Rows from a list's lines: shell words per line, # comments and blank
    lines skipped, each row optionally ending in "--expect EFI_NAME"."""
    rows = []
    for number, line in enumerate(lines, 1):
        try:
            words = shlex.split(line, comments=True)
        except ValueError as e:
            raise ListError(f"line {number}: {e}") from None
        if not words:
            continue
        expect = 0
        if "--expect" in words:
            at = words.index("--expect")
            if at != len(words) - 2:
                raise ListError(f"line {number}: --expect EFI_NAME ends a row")
            expect = status.from_name(words[-1])
            if expect is None:
                raise ListError(f"line {number}: --expect: unknown status {words[-1]!r}")
            words = words[:at]
        rows.append(Row(number, words, expect))
    if not rows:
        raise ListError("the list has no rows")
    return rows


def differing_lines(first, lines):
    """The report lines of a row that are not the first row's, line by line
    ("-" and the line for one it lacks)."""
    out = [line for i, line in enumerate(lines) if i >= len(first) or first[i] != line]
    return out + [f"- {line}" for line in first[len(lines):]]


def ended_as_expected(row):
    o = row.outcome
    return o is not None and o["status"] is not None and o["status"]["code"] == row.expect


def table(rows):
    """The matrix as text: one line per row, and under it any further report
    lines that differ from the first row's."""
    first = rows[0].outcome["lines"] if rows[0].outcome else []
    cells = []
    for row in rows:
        o = row.outcome
        if o is None or o["status"] is None:
            got, start = "no result", "-"
            diff = [row.error or (o or {}).get("error") or "no outcome"]
        else:
            got = status.name(o["status"]["code"]) or f"0x{o['status']['code']:X}"
            if o["status"]["refused"]:
                got += " (refused)"
            start = o["boot"]
            diff = differing_lines(first, o["lines"]) if row is not rows[0] else []
            if not o["lines"]:
                diff = ["(no report)"]
        mark = "ok" if ended_as_expected(row) else \
            f"FAILED, expected {status.name(row.expect)}"
        arch = row.options.arch.name if getattr(row, "options", None) else "-"
        cells.append((str(row.number), arch, shlex.join(row.words) or "(defaults)", got, mark,
                      start, f"{row.seconds:.1f}", diff))
    heads = ("row", "architecture", "configuration", "status", "as expected", "boot", "s")
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(heads)]
    seconds = heads.index("s")

    def line(values, last):
        return "  ".join(v.ljust(w) if i != seconds else v.rjust(w)
                         for i, (v, w) in enumerate(zip(values, widths))) + "  " + last

    out = [line(heads, "report lines unlike row 1's").rstrip()]
    indent = " " * (sum(widths) + 2 * len(widths))
    for c in cells:
        diff = c[-1] or [""]
        out.append(line(c[:-1], diff[0]).rstrip())
        out += [indent + d for d in diff[1:]]
    passed = sum(ended_as_expected(r) for r in rows)
    out.append(f"{passed} of {len(rows)} rows ended as expected")
    return "\n".join(out) + "\n"


def _workers(count):
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(cores, count))


def run(opts, top, note):
    """Runs opts.rows (checked by cli), prints the table or the JSON object,
    returns the exit status: 0 when every row ended as expected, else 1."""
    rows = opts.rows
    opts.matrix_since = time.time()
    pending = list(rows)
    lock = threading.Lock()
    children = set()

    def work():
        while True:
            with lock:
                if not pending or signals.stop_requested():
                    return
                row = pending.pop(0)
            _run_row(row, opts, top, children, lock)

    threads = [threading.Thread(target=work, daemon=True) for _ in range(_workers(len(rows)))]
    note(f"running {len(rows)} configurations, {len(threads)} at a time")
    for t in threads:
        t.start()
    try:
        while any(t.is_alive() for t in threads):
            signals.check_stop()
            time.sleep(0.05)
    except signals.Interrupted as e:
        with lock:
            for child in children:
                with contextlib.suppress(OSError):
                    os.killpg(child.pid, e.signum)
        for t in threads:
            t.join()
        raise
    ok = all(ended_as_expected(r) for r in rows)
    if opts.json:
        print(json.dumps({"rows": [row_json(r) for r in rows], "as_expected": ok}))
    else:
        sys.stdout.write(table(rows))
    return exits.SUCCESS if ok else exits.ERROR_STATUS


def row_json(row):
    """A row's object: its run's own, or when the run printed none (it ended
    before a boot: a signing failure, a signal) the same keys with nulls,
    the run's exit status and what it said last."""
    o = row.outcome or outcome.outcome_json(row.options, None, row.code, row.seconds,
                                            outcome.NoResult(row.error or None))
    return dict(o, row=row.number, expect=status.name(row.expect),
                as_expected=ended_as_expected(row))


def _timeout_word(seconds):
    """seconds as a --timeout the child takes: ASCII decimals."""
    return f"{seconds:.6f}".rstrip("0").rstrip(".")


def _run_row(row, opts, top, children, lock):
    cmd = [sys.executable, "-m", "fwrun", *row.words, "--json"]
    cmd += (["--cold"] if opts.cold else []) + \
        (["--timeout", _timeout_word(opts.timeout)] if opts.timeout is not None else [])
    env = dict(os.environ, FWREPORT_TOP=top, PYTHONPATH=os.path.join(top, "tools"))
    env[CHILD_ENV] = "1"
    env[SINCE_ENV] = repr(opts.matrix_since)
    started = time.monotonic()
    try:
        child = subprocess.Popen(cmd, cwd=opts.rows_dir, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True,
                                 preexec_fn=process.die_with_parent)
    except OSError as e:
        row.error = f"cannot start the run: {e.strerror}"
        return
    with lock:
        children.add(child)
    signals.add_group(child.pid)
    try:
        out, err = child.communicate()
    finally:
        signals.remove_group(child.pid)
        with lock:
            children.discard(child)
    row.seconds = time.monotonic() - started
    row.code = child.returncode
    try:
        row.outcome = json.loads(out.decode().strip().splitlines()[-1])
    except (ValueError, IndexError):
        said = [line for line in err.decode(errors="replace").splitlines() if line.strip()]
        row.error = said[-1] if said else f"the run ended with exit status {child.returncode}"
        if row.error.startswith("run: "):
            row.error = row.error[len("run: "):]
        if child.returncode < 0:
            row.error = f"the run was ended by {signal.Signals(-child.returncode).name}"


def row_since():
    """In a matrix row's run: the matrix's start, or None in a run of its own."""
    if os.environ.get(CHILD_ENV) != "1":
        return None
    try:
        return float(os.environ.get(SINCE_ENV, ""))
    except ValueError:
        return 0.0
