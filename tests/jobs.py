"""The one harness of the QEMU suites: a table of jobs, run many at once, one
more than there are cores, the heaviest first, each as soon as the jobs it
needs are done; and the base of the suites' test classes, which read the
jobs' results by name.

Suites that ./test runs side by side share the cores: each job that works
the CPU holds one of a lock file per slot in the directory SLOTS_ENV names,
so that neither suite leaves a core idle while the other has jobs waiting,
and together they run no more QEMUs than there are slots. The slot more
than there are cores fills the moments a job waits: for its processes to
start, on its console, for its QEMU to end. (Not the UEFI Shell's
countdown: the shell spins a second in it, a core busy, before it reads
the key that ends it.)"""

import concurrent.futures
import contextlib
import dataclasses
import fcntl
import os
import re
import sys
import time
import unittest


@dataclasses.dataclass(frozen=True)
class Job:
    """One job of a suite: what it runs (a callable taking nothing), the
    jobs whose results it uses (it starts as soon as they are done), and
    about how many seconds it takes on 2 cores (the longest start first, so
    that no long one is left to run alone at the end). A job that waits
    most of its time (for a timeout, a debugger that never comes) takes no
    core: it runs beside the others."""
    call: object
    needs: tuple = ()
    weight: int = 3
    waits: bool = False


class Results(unittest.TestCase):
    """The base of a QEMU suite's test classes. The suite subclasses it once,
    with table (a staticmethod giving {name: Job}); every job of the table
    runs once, when the first test class starts (or when the suite calls
    start(), once its fixtures are made), and result(name) is what the job
    returned, or the test fails with what it raised."""
    table = None
    _ran = None  # the suite's (results, errors), kept on its own class

    @classmethod
    def _suite(cls):
        return next(c for c in cls.__mro__ if "table" in c.__dict__)

    @classmethod
    def start(cls):
        suite = cls._suite()
        if suite._ran is None:
            suite._ran = run_all(suite.table())

    @classmethod
    def setUpClass(cls):
        cls.start()

    def result(self, name):
        results, errors = self._suite()._ran
        if isinstance(errors.get(name), Skipped):
            self.skipTest(str(errors[name]))
        if name in errors:
            self.fail(f"{name} gave no result: {errors[name]!r}")
        return results[name]


SKIP_ENV = "FWREPORT_SKIP_JOBS"  # a regular expression over job names


class Skipped(Exception):
    """A job SKIP_ENV leaves out (or one that needs such a job): the tests
    that read it skip, saying so. For timing a part of a suite."""


def skipped(table, pattern):
    """The jobs of table that pattern (a regular expression, None: none)
    leaves out: those it matches, and those that need one of them."""
    out = {name for name in table if pattern and re.search(pattern, name)}
    while True:
        more = {name for name, job in table.items() if name not in out
                and any(need in out for need in job.needs)}
        if not more:
            return out
        out |= more


def run_all(table, report=sys.stderr):
    """table: {name: Job}. Returns ({name: result}, {name: the exception it
    raised}); an error is reported by the test that needs the job's
    result. The jobs that took longest are listed on report, for whoever
    weighs the suite's time (nothing judges it)."""
    left_out = skipped(table, os.environ.get(SKIP_ENV))
    table = {name: job for name, job in table.items() if name not in left_out}
    calls = {name: job.call for name, job in table.items()}
    needs = lambda name: table[name].needs  # noqa: E731
    weight = lambda name: table[name].weight  # noqa: E731
    results, errors, seconds = {}, {}, {}
    began = time.monotonic()
    progress = _progress()
    suite = os.path.basename(sys.argv[0]).removesuffix("_test.py")
    workers = len(os.sched_getaffinity(0)) + 1  # see above
    cores = Cores(workers, os.environ.get(SLOTS_ENV))
    pending, done, running = dict(calls), set(), {}
    waiting = lambda name: table[name].waits  # noqa: E731
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers + len(calls)) as pool:
        while pending or running:
            ready = sorted((n for n in pending if all(d in done for d in needs(n))),
                           key=lambda n: -weight(n))
            for name in [n for n in ready if waiting(n)]:
                running[pool.submit(_timed, pending.pop(name))] = name
            # Only as many as there are workers: a job that becomes ready
            # later may weigh more than those still queued.
            busy = sum(not waiting(n) for n in running.values())
            for name in [n for n in ready if not waiting(n)][:max(0, workers - busy)]:
                running[pool.submit(_timed, pending.pop(name), cores)] = name
            finished, _ = concurrent.futures.wait(
                running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in finished:
                name = running.pop(future)
                try:
                    seconds[name], results[name] = future.result()
                except _Failed as e:
                    seconds[name], errors[name] = e.seconds, e.error
                done.add(name)
                if progress:
                    failed = " (failed)" if name in errors else ""
                    _say(progress, f"{suite}: {len(done)}/{len(calls)} jobs done; {name} took "
                                   f"{seconds[name]:.0f} s{failed}")
    longest = sorted(seconds.items(), key=lambda item: -item[1])[:8]
    summary = (f"{len(calls)} jobs on {workers} cores in {time.monotonic() - began:.0f} s; the "
               "longest: " + ", ".join(f"{name} {s:.0f} s" for name, s in longest))
    print("\n" + summary, file=report)
    if progress:
        _say(progress, f"{suite}: {summary}")
        progress.close()
    errors.update({name: Skipped(f"left out by {SKIP_ENV}") for name in left_out})
    return results, errors


SLOTS_ENV = "FWREPORT_JOB_SLOTS"  # ./test: the directory of the cores its suites share


class Cores:
    """The cores a suite's jobs run on: its own, or, given a directory, one
    of as many lock files there as there are cores, held while a job runs
    (the kernel lets them go with the process, however it ends)."""

    def __init__(self, count, directory=None):
        self.count, self.directory = count, directory
        if directory:
            os.makedirs(directory, exist_ok=True)

    @contextlib.contextmanager
    def one(self):
        if not self.directory:
            yield
            return
        while True:
            for i in range(self.count):
                fd = os.open(os.path.join(self.directory, f"core-{i}"),
                             os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    os.close(fd)
                    continue
                try:
                    yield
                finally:
                    os.close(fd)
                return
            time.sleep(0.05)


PROGRESS_ENV = "FWREPORT_PROGRESS"  # ./test on a terminal: where a line per finished job goes


def _progress():
    """The terminal ./test names, open for a line per job, or None."""
    path = os.environ.get(PROGRESS_ENV)
    if not path:
        return None
    try:
        return open(path, "w")
    except OSError:
        return None


def _say(stream, text):
    try:
        stream.write(text + "\n")
        stream.flush()
    except OSError:
        pass


class _Failed(Exception):
    def __init__(self, seconds, error):
        super().__init__(error)
        self.seconds, self.error = seconds, error


def _timed(call, cores=None):
    with cores.one() if cores else contextlib.nullcontext():
        began = time.monotonic()
        try:
            result = call()
        except Exception as e:
            raise _Failed(time.monotonic() - began, e) from None
        return time.monotonic() - began, result
