"""The real-firmware tests' scheduler: many boots at once, as many as there
are cores, the heaviest first, and each as soon as the jobs it needs are
done."""

import concurrent.futures
import os


def run_all(calls, needs=lambda name: (), weight=lambda name: 0):
    """calls: {name: a callable taking nothing}. Returns ({name: result},
    {name: the exception it raised}); an error is reported by the test
    that needs the job's result."""
    results, errors = {}, {}
    workers = max(1, len(os.sched_getaffinity(0)))
    pending, done, running = dict(calls), set(), {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        while pending or running:
            ready = sorted((n for n in pending if all(d in done for d in needs(n))),
                           key=lambda n: -weight(n))
            # Only as many as there are workers: a job that becomes ready
            # later may weigh more than those still queued.
            for name in ready[:max(0, workers - len(running))]:
                running[pool.submit(pending.pop(name))] = name
            finished, _ = concurrent.futures.wait(
                running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in finished:
                name = running.pop(future)
                try:
                    results[name] = future.result()
                except Exception as e:
                    errors[name] = e
                done.add(name)
    return results, errors
