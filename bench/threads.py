"""Two threads against one: korvane's throughput on the torrent workloads when a second thread
works beside the first, and its single-thread time, on the interpreter that runs this file.

    python bench/threads.py OUT.json [--quick] [--samples N] [--gc {collect,steady,off}]
    python bench/threads.py OUT.json --combine IN.json...

korvane must be importable. scripts/bench-threads.sh builds it for CPython 3.13 and for the
free-threaded 3.13t, runs this file under each, combines the results into
bench/results/threads.json (--combine, which any Python 3 can run and which needs no korvane) and
refreshes the threads table of docs/performance.md (bench/report.py --threads).

Method. A batch is, for each input of the torrent workloads of bench/workloads.py, a step of
four calls: a decode, a decode with decode_utf=True, and the encodes of a bytes-key and of a
str-key tree, each result dropped as soon as it is made. Every encode gets a tree of its own,
decoded anew outside the timing by the thread that encodes it, so that each thread works on objects
it made itself, as a program that decodes and encodes in several threads does. In a run, one or two
threads do the batch; at each step they make their trees, wait at a barrier and start together, and
the step lasts from the first thread's start to the last one's end. The run's time is the sum of
its steps. The threads are the main thread and one more, started once and kept for every run, as a
program keeps the threads of its pool. One thread and two threads take turns, sample by sample
(which goes first alternates). The throughput ratio is 2 * t(one) / t(two):
2 when two threads together take no longer than one alone, 1 when they take twice as long. t(one),
the single-thread time, compares one interpreter with another. Minimum and median over the samples
are recorded; the ratios use the minimum of each, as bench/compare.py does, and the median ratios
are recorded beside them. The processor time of each thread is recorded too: a load on the machine
lengthens the wall clock of two threads without adding to it, contention between them adds to it.

The same runs are made of each of the four operations alone (the parts), and with CPython's
`marshal` in korvane's place (loads of what it wrote of korvane's trees, dumps of fresh trees): its
figures show what the interpreter itself allows where no korvane code runs. The garbage collector
runs as it does for any caller, with a collection before each run so that every run starts alike,
as in bench/compare.py (--gc steady leaves that out, --gc off turns the collector off: diagnoses).
"""

import argparse
import datetime
import gc
import json
import marshal
import pathlib
import platform
import queue
import statistics
import sys
import sysconfig
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import workloads  # noqa: E402

# The targets of the free-threaded build: two threads give at least this throughput ratio, and one
# thread takes at most this many times its time on the GIL build of the same CPython version.
SCALING_TARGET = 1.8
SINGLE_THREAD_TARGET = 1.10

GROUP = "torrent"
PARTS = ("decode", "decode_utf", "encode", "encode_utf")  # a batch is all four, in this order
THREADS = 2
GC_MODES = ("collect", "steady", "off")


class Implementation:
    """How one implementation does each part: `prepare(part, raw)` makes, outside the timing, the
    argument of one call; `calls[part]` is the function applied to it."""

    def __init__(self, name, calls, prepare):
        self.name, self.calls, self.prepare = name, calls, prepare


def implementations():
    import korvane

    def korvane_prepare(part, raw):
        if part.startswith("decode"):
            return raw
        return korvane.bdecode(raw, decode_utf=part == "encode_utf")

    def decode_utf(raw):
        return korvane.bdecode(raw, decode_utf=True)

    own = Implementation("korvane", {"decode": korvane.bdecode, "decode_utf": decode_utf,
                                     "encode": korvane.bencode, "encode_utf": korvane.bencode},
                         korvane_prepare)

    # marshal reads what it wrote of korvane's trees: the same objects to make, from a format made
    # for the interpreter. Those bytes are made once, by the warm-up; the trees it dumps are fresh.
    written = {}

    def marshal_prepare(part, raw):
        utf = part.endswith("_utf")
        if part.startswith("encode"):
            return korvane.bdecode(raw, decode_utf=utf)
        if (id(raw), utf) not in written:
            written[(id(raw), utf)] = marshal.dumps(korvane.bdecode(raw, decode_utf=utf))
        return written[(id(raw), utf)]

    reference = Implementation("marshal", {"decode": marshal.loads, "decode_utf": marshal.loads,
                                           "encode": marshal.dumps, "encode_utf": marshal.dumps},
                               marshal_prepare)
    return [own, reference]


def batch_plan(impl, parts, items):
    """The steps of one batch of `parts`, one for each input: the calls of the step as (function,
    raw, part), in the order they run."""
    return [[(impl.calls[part], raw, part) for part in PARTS if part in parts] for raw in items]


class Crew:
    """The threads of the runs: the main thread, and `size - 1` more started once and kept until
    close(), so that no run pays for a new thread's empty caches and allocator heaps."""

    def __init__(self, size):
        self._jobs = [queue.SimpleQueue() for _ in range(size - 1)]
        self._done = queue.SimpleQueue()
        self._threads = [threading.Thread(target=self._serve, args=(jobs,), daemon=True) for jobs in self._jobs]
        for thread in self._threads:
            thread.start()

    def _serve(self, jobs):
        while (job := jobs.get()) is not None:
            job()
            self._done.put(None)

    def run(self, count, task):
        """task(0) on the main thread and task(1) ... task(count - 1) on the others, at once."""
        for index in range(1, count):
            self._jobs[index - 1].put(lambda index=index: task(index))
        task(0)
        for _ in range(1, count):
            self._done.get()

    def close(self):
        for jobs in self._jobs:
            jobs.put(None)
        for thread in self._threads:
            thread.join()


def run(crew, count, impl, plan, collect=True):
    """(wall-clock seconds, processor seconds of a thread, the mean of them) for `count` threads of
    `crew` each doing the steps of `plan` once. In each step, every thread makes its own arguments,
    then all start together and the step lasts from the first start to the last end; the arguments
    live until every thread has finished the step, so that no thread's clean-up falls into
    another's time, and no longer, so that a step's objects do not weigh on the next one's.
    `collect`: a collection first."""
    ready = threading.Barrier(count)
    finished = threading.Barrier(count)
    spans = [[] for _ in range(count)]
    errors = []

    def task(index):
        try:
            for step in plan:
                calls = [(function, impl.prepare(part, raw)) for function, raw, part in step]
                ready.wait()
                start, cpu = time.perf_counter(), time.thread_time()
                for function, argument in calls:
                    function(argument)
                spans[index].append((start, time.perf_counter(), time.thread_time() - cpu))
                finished.wait()
                del calls
        except threading.BrokenBarrierError:  # another thread failed; it reports why
            pass
        except BaseException as error:  # the others must not wait for this thread at a barrier
            errors.append(error)
            ready.abort()
            finished.abort()

    if collect:
        gc.collect()
    crew.run(count, task)
    if errors:
        raise errors[0]
    wall = sum(max(end for _, end, _ in step) - min(start for start, _, _ in step) for step in zip(*spans, strict=True))
    return wall, statistics.fmean(sum(cpu for _, _, cpu in steps) for steps in spans)


def summary(found):
    """Minimum and median of the wall-clock times of (wall, processor) pairs, and of the processor
    times."""
    walls, cpus = [wall for wall, _ in found], [cpu for _, cpu in found]
    return {"min": min(walls), "median": statistics.median(walls), "samples": walls,
            "cpu_min": min(cpus), "cpu_median": statistics.median(cpus), "cpu_samples": cpus}


def measure(impls, items, samples, collect=True):
    """Every implementation on the whole batch and on each part alone, in one thread and in two."""
    cases = [(impl, name, batch_plan(impl, parts, items))
             for impl in impls for name, parts in [("batch", PARTS)] + [(part, (part,)) for part in PARTS]]
    times = {(impl.name, name): {1: [], THREADS: []} for impl, name, _ in cases}
    crew = Crew(THREADS)
    try:
        for impl, _, plan in cases:  # warm-up: caches, the allocator's heaps in each thread
            run(crew, THREADS, impl, plan)
        gc.collect()
        for sample in range(samples):
            order = (1, THREADS) if sample % 2 == 0 else (THREADS, 1)
            for impl, name, plan in cases:
                for count in order:
                    times[(impl.name, name)][count].append(run(crew, count, impl, plan, collect))
            print(f"  sample {sample + 1}/{samples}", file=sys.stderr)
    finally:
        crew.close()
    rows = []
    for impl, name, _ in cases:
        one, two = (summary(times[(impl.name, name)][count]) for count in (1, THREADS))
        rows.append({"impl": impl.name, "part": name, "one": one, "two": two,
                     "ratio": THREADS * one["min"] / two["min"],
                     "ratio_median": THREADS * one["median"] / two["median"],
                     "cpu_growth": two["cpu_median"] / one["cpu_median"]})
    return rows


def gil_enabled():
    return getattr(sys, "_is_gil_enabled", lambda: True)()


def interpreter():
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    return {"version": platform.python_version(), "free_threaded": free_threaded,
            "label": platform.python_version() + ("t" if free_threaded else ""),
            "gil_enabled": gil_enabled(), "compiler": platform.python_compiler(),
            "executable": sys.executable, "config_args": sysconfig.get_config_var("CONFIG_ARGS") or ""}


def print_rows(rows):
    print(f"  {'':<9}{'part':<12}{'one thread':>12}{'two threads':>13}{'ratio':>7}{'(med)':>7}"
          f"{'cpu one':>11}{'cpu two':>11}{'×':>6}")
    for row in rows:
        one, two = row["one"], row["two"]
        print(f"  {row['impl']:<9}{row['part']:<12}{one['min'] * 1e3:>9.2f} ms{two['min'] * 1e3:>10.2f} ms"
              f"{row['ratio']:>7.2f}{row['ratio_median']:>7.2f}{one['cpu_median'] * 1e3:>8.2f} ms"
              f"{two['cpu_median'] * 1e3:>8.2f} ms{row['cpu_growth']:>6.2f}")


def measure_main(out, quick, samples, collector):
    import compare  # the machine and the commit, as its results name them; it imports korvane too
    import korvane

    chosen = [w for w in workloads.all_workloads() if w.group == GROUP]
    items = [raw for w in chosen for raw in w.items]
    samples = samples or (3 if quick else 15)
    meta = {"date": datetime.date.today().isoformat(), "machine": compare.machine(),
            "commit": compare.git_commit(), "module": korvane.__file__, "quick": quick,
            "samples": samples, "threads": THREADS, "statistic": "min", "gc": collector,
            "workloads": [{"name": w.name, "size": w.size} for w in chosen]}
    found = interpreter()
    print(f"korvane ({korvane.__file__}) on CPython {found['label']}, GIL "
          f"{'enabled' if found['gil_enabled'] else 'disabled'}, commit {meta['commit']}; "
          f"{len(chosen)} torrent workloads, {samples} samples, collector: {collector}")
    if collector == "off":
        gc.disable()
    started = time.perf_counter()
    try:
        rows = measure(implementations(), items, samples, collect=collector != "steady")
    finally:
        gc.enable()
    meta["seconds"] = time.perf_counter() - started
    found["gil_enabled"] = gil_enabled()  # as it is after the whole run, korvane imported
    print_rows(rows)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"meta": meta, "interpreter": found, "runs": rows}, indent=1) + "\n")
    print(f"wrote {out}")


def combine(out, sources):
    """One file of the results of several interpreters, keyed by their labels (3.13.5, 3.13.5t),
    in the order given."""
    found = [json.loads(path.read_text()) for path in sources]
    combined = {"interpreters": {each["interpreter"]["label"]: each for each in found}}
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(combined, indent=1) + "\n")
    print(f"wrote {out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("out", type=pathlib.Path, help="the JSON file to write")
    parser.add_argument("--quick", action="store_true", help="3 samples: a smoke run")
    parser.add_argument("--samples", type=int, help="samples of each run (15, or 3 with --quick)")
    parser.add_argument("--gc", choices=GC_MODES, default="collect",
                        help="collect: a collection before each run (the default); steady: none between "
                             "runs; off: the collector off")
    parser.add_argument("--combine", nargs="+", type=pathlib.Path, metavar="IN",
                        help="write into OUT the results of these files, each of one interpreter")
    args = parser.parse_args()
    if args.combine:
        combine(args.out, args.combine)
    else:
        measure_main(args.out, args.quick, args.samples, args.gc)


if __name__ == "__main__":
    main()
