"""The real-firmware tests' scheduler: many boots at once, as many as there
are cores, the heaviest first, and each as soon as the jobs it needs are
done."""

import concurrent.futures
import os
import sys
import time


def run_all(calls, needs=lambda name: (), weight=lambda name: 0, report=sys.stderr):
    """calls: {name: a callable taking nothing}. Returns ({name: result},
    {name: the exception it raised}); an error is reported by the test
    that needs the job's result. The jobs that took longest are listed on
    report, for whoever weighs the suite's time (nothing judges it)."""
    results, errors, seconds = {}, {}, {}
    began = time.monotonic()
    progress = _progress()
    suite = os.path.basename(sys.argv[0]).removesuffix("_test.py")
    workers = max(1, len(os.sched_getaffinity(0)))
    pending, done, running = dict(calls), set(), {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        while pending or running:
            ready = sorted((n for n in pending if all(d in done for d in needs(n))),
                           key=lambda n: -weight(n))
            # Only as many as there are workers: a job that becomes ready
            # later may weigh more than those still queued.
            for name in ready[:max(0, workers - len(running))]:
                running[pool.submit(_timed, pending.pop(name))] = name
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
    return results, errors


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


def _timed(call):
    began = time.monotonic()
    try:
        result = call()
    except Exception as e:
        raise _Failed(time.monotonic() - began, e) from None
    return time.monotonic() - began, result
