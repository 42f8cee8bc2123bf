"""korvane side by side with other bencode libraries and with CPython's marshal and pickle: time
per workload as ratios (other / korvane), peak memory, and how time and memory grow with input.

    .venv-bench/bin/python bench/compare.py [--quick] [--out DIR] [--no-timings] [--no-memory]
                                            [--no-scaling]

Run it through `make bench`, which first brings .venv-bench up to date (scripts/setup-bench-venv.sh)
with korvane built from this working tree. Writes DIR/results.json and DIR/ratios.png (DIR is
bench/results, or build/bench/quick with --quick); a full run into bench/results then refreshes
the generated part of docs/performance.md (bench/report.py), other runs write DIR/report.md.

Method: every workload is timed round-robin, each implementation once per sample (a call repeated
in a fixed number of loops sized for about 20 ms), the order rotating from sample to sample;
minimum and median over 15 samples (3 with --quick). The garbage collector runs inside the timed
loop as it does for any caller, and each result is dropped as soon as it is made, so its freeing
is timed too. For encode, every call gets a tree of its own, decoded anew outside the timing, so
that no call profits from the UTF-8 that an earlier call cached in the strings.

A row of the tables is one operation (see `operations()`) on one workload (bench/workloads.py): a
function that makes the row's jobs, one per implementation, and the implementation whose time the
others are divided by. Adding a kind of measurement is adding an Operation.
"""

import argparse
import datetime
import functools
import gc
import hashlib
import importlib
import importlib.metadata
import importlib.util
import json
import marshal
import os
import pathlib
import pickle
import platform
import resource
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from typing import NamedTuple

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import korvane  # noqa: E402
import report  # noqa: E402
import workloads  # noqa: E402

ROOT = workloads.ROOT
VENV = pathlib.Path(sys.prefix)
RESULTS = ROOT / "bench/results"
DOCUMENT = ROOT / "docs/performance.md"

MEMORY_TARGET_MB = 100


# --- implementations ------------------------------------------------------------------------------

class Impl:
    """One implementation: `decode(bytes)` for the decode_utf=False rows, `decode_utf(bytes)` for
    the decode_utf=True rows (a peer without such a mode uses its one decode in both), and
    `encode(tree)`. `kind` is "self", "peer" or "reference"."""

    def __init__(self, name, version, kind, decode, decode_utf, encode, returns, returns_utf=None):
        self.name, self.version, self.kind = name, version, kind
        self.decode, self.decode_utf, self.encode = decode, decode_utf, encode
        self.returns, self.returns_utf = returns, returns_utf or returns


def peer_status():
    """Install outcome of each peer, as recorded by scripts/setup-bench-venv.sh."""
    status = {}
    path = VENV / "peers-status.tsv"
    if path.exists():
        for line in path.read_text().splitlines()[1:]:
            requirement, folder, outcome = (line.split("\t") + ["", ""])[:3]
            status[requirement.split("==")[0]] = {"requirement": requirement, "folder": folder,
                                                  "status": outcome}
    return status


def import_from(folder, module):
    """Imports `module` from `folder` alone and then forgets its top-level package, so that a
    package of the same name elsewhere (bencode.py's `bencode`) cannot shadow it or be shadowed."""
    top = module.split(".")[0]
    saved = {name: sys.modules.pop(name) for name in list(sys.modules)
             if name == top or name.startswith(top + ".")}
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module(module)
    finally:
        sys.path.remove(str(folder))
        for name in [n for n in sys.modules if n == top or n.startswith(top + ".")]:
            del sys.modules[name]
        sys.modules.update(saved)


def folder_version(folder, dist):
    for found in importlib.metadata.distributions(path=[str(folder)]):
        if found.metadata["Name"].lower() == dist:
            return found.version
    return "?"


def load_peers(status):
    """The peers that are installed and import, and a note for each that is not."""
    peers, missing = [], {}

    def attempt(dist, build):
        if dist in status and not status[dist]["status"].startswith("installed"):
            missing[dist] = "does not install on CPython 3.14: " + status[dist]["status"]
            return
        try:
            peers.append(build())
        except Exception as error:  # a peer that is absent or broken is reported, not fatal
            missing[dist] = f"does not import: {type(error).__name__}: {error}"

    def bencode2():
        module = importlib.import_module("bencode2")
        return Impl("bencode2", importlib.metadata.version("bencode2"), "peer", module.bdecode,
                    module.bdecode, module.bencode, "bytes; refuses unsorted keys")

    def bencoder_pyx():
        module = importlib.import_module("bencoder")
        return Impl("bencoder.pyx", importlib.metadata.version("bencoder.pyx"), "peer",
                    module.bdecode, module.bdecode, module.bencode, "bytes")

    def better_bencode():
        module = importlib.import_module("better_bencode")
        return Impl("better-bencode", importlib.metadata.version("better-bencode"), "peer",
                    module.loads, module.loads, module.dumps, "bytes")

    def fast_bencode():
        folder = VENV / "peers" / "fast-bencode"
        module = import_from(folder, "bencode._bencode")
        return Impl("fast-bencode", folder_version(folder, "fast-bencode"), "peer", module.bdecode,
                    module.bdecode, module.bencode, "str where UTF-8 (keys too), else bytes")

    def bencode_py():
        module = importlib.import_module("bencodepy")
        text = module.Bencode(encoding="utf-8", encoding_fallback="all")
        return Impl("bencode.py", importlib.metadata.version("bencode.py"), "peer", module.bdecode,
                    text.decode, module.bencode, "bytes",
                    "str where UTF-8 (keys too), else bytes: Bencode(encoding='utf-8')")

    attempt("bencode2", bencode2)
    attempt("bencoder.pyx", bencoder_pyx)
    attempt("better-bencode", better_bencode)
    attempt("fast-bencode", fast_bencode)
    attempt("bencode.py", bencode_py)
    return peers, missing


def all_impls(status):
    version = platform.python_version()
    own = Impl("korvane", importlib.metadata.version("korvane"), "self", korvane.bdecode,
               functools.partial(korvane.bdecode, decode_utf=True), korvane.bencode,
               "str where UTF-8, bytes keys", "str where UTF-8 (keys too), else bytes")
    peers, missing = load_peers(status)
    # The references decode what they themselves wrote of korvane's tree (see decode_jobs).
    refs = [Impl("marshal", version, "reference", marshal.loads, marshal.loads, marshal.dumps,
                 "the same tree as korvane"),
            Impl("pickle", version, "reference", pickle.loads, pickle.loads,
                 functools.partial(pickle.dumps, protocol=pickle.HIGHEST_PROTOCOL),
                 "the same tree as korvane")]
    return [own] + peers + refs, missing


# --- what is timed --------------------------------------------------------------------------------

def as_bytes(tree):
    """The tree with every str as its UTF-8 bytes: what every decoder should agree on."""
    if isinstance(tree, str):
        return tree.encode()
    if isinstance(tree, list):
        return [as_bytes(item) for item in tree]
    if isinstance(tree, dict):
        return {as_bytes(k): as_bytes(v) for k, v in tree.items()}
    return tree


def short(error):
    text = f"{type(error).__name__}: {error}".replace("\n", " ")
    return text if len(text) <= 70 else text[:67] + "..."


class Job:
    """One implementation on one row: `make_inputs(loops)` builds, outside the timing, the list of
    arguments for `loops` calls of the workload; `call` is applied to each of them in turn.
    `returns` says what the call returns (or, for an encode, which tree it encodes)."""

    def __init__(self, impl, call, make_inputs, returns, status="ok"):
        self.impl, self.call, self.make_inputs = impl, call, make_inputs
        self.returns, self.status = returns, status


def decode_jobs(workload, utf, impls):
    items = workload.items
    reference = [as_bytes(korvane.bdecode(item, decode_utf=utf)) for item in items]
    jobs = []
    for impl in impls:
        decode = impl.decode_utf if utf else impl.decode
        returns = impl.returns_utf if utf else impl.returns
        if impl.kind == "reference":
            own_tree = [korvane.bdecode(item, decode_utf=utf) for item in items]
            inputs = [impl.encode(tree) for tree in own_tree]
            jobs.append(Job(impl, decode, lambda loops, inputs=inputs: inputs * loops, returns))
            continue
        try:
            got = [as_bytes(decode(item)) for item in items]
            status = "ok" if got == reference else "differs"
        except Exception as error:
            status = "refuses: " + short(error)
        jobs.append(Job(impl, decode, lambda loops: items * loops, returns, status))
    return jobs


def encode_jobs(workload, utf, impls):
    """Every implementation encodes korvane's tree (bytes keys, or str keys for decode_utf=True)
    when it writes the same bytes as korvane from it; otherwise its own decoded tree, when that
    gives the same bytes; otherwise it is listed as failing."""
    items = workload.items

    def korvane_trees(loops):
        return [korvane.bdecode(item, decode_utf=utf) for _ in range(loops) for item in items]

    expected = [korvane.bencode(tree) for tree in korvane_trees(1)]
    jobs = []
    for impl in impls:
        if impl.kind != "peer":
            jobs.append(Job(impl, impl.encode, korvane_trees, "korvane's tree"))
            continue
        decode = impl.decode_utf if utf else impl.decode

        def own_trees(loops, decode=decode):
            return [decode(item) for _ in range(loops) for item in items]

        failures = []
        for label, make in (("korvane's tree", korvane_trees), ("own tree", own_trees)):
            try:
                if [impl.encode(tree) for tree in make(1)] == expected:
                    jobs.append(Job(impl, impl.encode, make, label))
                    break
                failures.append(f"{label}: other bytes")
            except Exception as error:
                failures.append(f"{label}: {short(error)}")
        else:
            jobs.append(Job(impl, impl.encode, own_trees, "-", "fails: " + "; ".join(failures)))
    return jobs


def checked(call, items, agrees):
    """The status of a job that applies `call` to each item: "ok" when `agrees(item, result)`
    holds for every item, "differs" when not, "refuses: ..." when a call raises."""
    try:
        return "ok" if all(agrees(item, call(item)) for item in items) else "differs"
    except Exception as error:
        return "refuses: " + short(error)


# The companion module korvane_torrent finds where a torrent's info dict lies in its bytes and
# hashes those bytes, without decoding the torrent. Its rows divide by its time the time that the
# usual way takes with each library: decoding the whole torrent, and for the hashes also encoding
# the info dict again. They are measured when the module is installed in .venv-bench.

def info_of(tree):
    """The info dict of a decoded torrent, whether the decoder made its keys bytes or str."""
    return tree[b"info"] if b"info" in tree else tree["info"]


def info_hashes_via(impl):
    """The v1 (SHA-1) and, for a torrent of meta version 2, v2 (SHA-256) hashes of the info dict,
    through `impl`: decode the torrent, encode its info dict again, hash the bytes."""
    def hashes(data):
        info = info_of(impl.decode(data))
        raw = impl.encode(info)
        version = info.get(b"meta version", info.get("meta version"))
        return hashlib.sha1(raw).digest(), hashlib.sha256(raw).digest() if version == 2 else None
    return hashes


def digest(value):
    return bytes.fromhex(value) if isinstance(value, str) else value


def span_jobs(workload, module, own, impls):
    items = workload.items

    def span(data):
        return module.span(data, "info")

    def info_between(data, found):
        start, end = found
        return korvane.bdecode(data[start:end]) == korvane.bdecode(data)[b"info"]

    jobs = [Job(own, span, lambda loops: items * loops, "(start, end) of the info dict",
                checked(span, items, info_between))]
    for impl in impls:
        status = checked(impl.decode, items, lambda data, tree: isinstance(tree, dict))
        jobs.append(Job(impl, impl.decode, lambda loops: items * loops, "the whole tree", status))
    return jobs


def info_hash_jobs(workload, module, own, impls):
    items = workload.items
    expected = info_hashes_via(next(impl for impl in impls if impl.name == "korvane"))

    def same(data, got):
        return tuple(map(digest, got)) == expected(data)

    jobs = [Job(own, module.info_hashes, lambda loops: items * loops, "InfoHashes(v1, v2)",
                checked(module.info_hashes, items, same))]
    for impl in impls:
        hashes = info_hashes_via(impl)
        jobs.append(Job(impl, hashes, lambda loops: items * loops, "decode, encode the info, hashlib",
                        checked(hashes, items, lambda data, got: got == expected(data))))
    return jobs


class Operation(NamedTuple):
    """One kind of row. `op` and `decode_utf` name it in results.json; `make_jobs(workload)` makes
    the jobs of the row, one per implementation; the ratios of the row are each job's time over
    the time of the job of `base`; `groups` are the workload groups it applies to (all if empty)."""
    op: str
    decode_utf: bool
    make_jobs: Callable
    base: str = "korvane"
    groups: tuple = ()


def operations(impls):
    """The rows measured for each workload, in the order of the tables, and the implementations
    that only some of them measure."""
    extra = []
    found = [Operation(op, utf, functools.partial(build, utf=utf, impls=impls))
             for op, build in (("decode", decode_jobs), ("encode", encode_jobs)) for utf in (False, True)]
    if importlib.util.find_spec("korvane_torrent") is not None:
        module = importlib.import_module("korvane_torrent")
        version = getattr(module, "__version__", None) or importlib.metadata.version("korvane")
        own = Impl("korvane_torrent", version, "self", None, None, None, "")
        extra.append(own)
        libraries = [impl for impl in impls if impl.kind != "reference"]
        for op, build in (("span", span_jobs), ("info_hashes", info_hash_jobs)):
            make = functools.partial(build, module=module, own=own, impls=libraries)
            found.append(Operation(op, False, make, "korvane_torrent", ("torrent",)))
    return found, extra


def time_sample(job, loops):
    """Seconds per call of the workload, over `loops` calls. Each result is dropped at once, as a
    caller would: results kept alive would make every call fault in fresh pages. The garbage
    collector runs as it does for any caller (an implementation that makes many containers pays
    for the collections they set off, unless it holds the collector back itself)."""
    gc.collect()
    inputs = job.make_inputs(loops)
    call = job.call
    start = time.perf_counter_ns()
    for argument in inputs:
        call(argument)
    stop = time.perf_counter_ns()
    del inputs
    return (stop - start) / 1e9 / loops


def measure_row(jobs, samples, budget):
    """Round-robin: every sample times each job once, starting one job later than the sample
    before. Returns {impl name: {min, median, loops, samples}}."""
    timed = [job for job in jobs if job.status in ("ok", "differs")]
    loops = {}
    for job in timed:
        time_sample(job, 1)  # warm-up
        once = time_sample(job, 1)
        loops[job.impl.name] = max(1, round(budget / max(once, 1e-9)))
    times = {job.impl.name: [] for job in timed}
    for sample in range(samples):
        shift = sample % max(1, len(timed))
        for job in timed[shift:] + timed[:shift]:
            times[job.impl.name].append(time_sample(job, loops[job.impl.name]))
    return {name: {"min": min(values), "median": statistics.median(values),
                   "loops": loops[name], "samples": len(values)} for name, values in times.items()}


def run_timings(chosen, quick):
    samples, budget = (3, 0.002) if quick else (15, 0.02)
    rows = []
    for workload in workloads.all_workloads():
        for operation in chosen:
            if operation.groups and workload.group not in operation.groups:
                continue
            started = time.perf_counter()
            jobs = operation.make_jobs(workload)
            times = measure_row(jobs, samples, budget)
            row = {"workload": workload.name, "group": workload.group, "size": workload.size,
                   "messages": len(workload.items), "note": workload.note, "op": operation.op,
                   "decode_utf": operation.decode_utf, "base": operation.base, "results": []}
            if operation.base not in times:
                status = next(job.status for job in jobs if job.impl.name == operation.base)
                print(f"\n{report.row_title(row)}: not measured, {operation.base} {status}")
                continue
            base = times[operation.base]
            for job in jobs:
                entry = {"impl": job.impl.name, "kind": job.impl.kind, "status": job.status,
                         "encodes" if operation.op == "encode" else "returns": job.returns}
                if job.impl.name in times:
                    t = times[job.impl.name]
                    entry.update(t, ratio_min=t["min"] / base["min"],
                                 ratio_median=t["median"] / base["median"])
                row["results"].append(entry)
            report.judge(row)
            row["seconds"] = time.perf_counter() - started
            rows.append(row)
            print_row(row)
            print(f"    ({row['seconds']:.1f} s)", file=sys.stderr)
    return rows


# --- printing -------------------------------------------------------------------------------------

def print_row(row):
    column = "encodes" if row["op"] == "encode" else "returns"
    print(f"\n{report.row_title(row)}")
    print(f"  {'':<16}{'min':>10}{'median':>10}{'ratio':>8}{'(med)':>7}  {column}")
    for entry in row["results"]:
        if "min" in entry:
            cells = (f"{report.duration(entry['min']):>10}{report.duration(entry['median']):>10}"
                     f"{entry['ratio_min']:>8.2f}{entry['ratio_median']:>7.2f}")
        else:
            cells = f"{'-':>10}{'-':>10}{'-':>8}{'-':>7}"
        note = "" if entry["status"] == "ok" else f"  [{entry['status']}]"
        print(f"  {entry['impl']:<16}{cells}  {entry.get(column, '')}{note}")
    sys.stdout.flush()


def print_summary(rows):
    print("\nTargets (ratio = other's time / korvane's, or korvane_torrent's in its rows; minimum of the "
          "samples; korvane is faster above 1)")
    print(f"  {'workload':<38}{'operation':<22}{'fastest peer':<15}{'ratio':>7}{'target':>8}"
          f"{'marshal':>9}{'target':>8}  met")

    def number(value, width):
        return f"{value:>{width}.2f}" if value is not None else f"{'-':>{width}}"

    for row in rows:
        peer = row["fastest_peer"] or "-"
        met = {True: "yes", False: "no", None: "-"}[row["met"]]
        print(f"  {row['workload'][:37]:<38}{report.operation_name(row):<22}{peer:<15}"
              f"{number(row['peer_ratio'], 7)}{number(row['peer_target'], 8)}"
              f"{number(row['marshal_ratio'], 9)}{number(row['marshal_target'], 8)}  {met}")
    judged = [row for row in rows if row["met"] is not None]
    print(f"  {sum(row['met'] for row in judged)} of {len(judged)} rows meet their targets")


# --- memory ---------------------------------------------------------------------------------------

def proc_status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    """Makes VmHWM start again from the current RSS (Linux 4.0 and later); False where it cannot."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def release_free_memory():
    """Gives the C heap's free pages back to the system, so that the RSS before a call is what is
    in use and the call cannot hide its growth in pages that earlier garbage left behind."""
    try:
        import ctypes
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def child_memory(case, impl_name, argument="", source="korvane"):
    """Runs in a child process: one operation, then prints its outcome and peak RSS as JSON.
    For an encode, `source` says whose decoded tree is encoded: "korvane" or "own"."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    impls, _ = all_impls(peer_status())
    impl = next(i for i in impls if i.name == impl_name)
    operation = "decode"
    if case == "failing-l":
        data = b"l" * 10_000_000
    elif case == "deep-list":
        data = b"l" * 1_000_000 + b"e" * 1_000_000
    elif case.startswith("file-"):
        data, operation = pathlib.Path(argument).read_bytes(), case[5:]
    elif case.endswith("+encode"):
        data, operation = scaling_input(case[:-7], int(argument)), "encode"
    else:
        data = scaling_input(case, int(argument))
    raw = data  # kept: the input counts in the peak, and its pages are not reused by the call
    if case.endswith("+encode"):
        data = scaling_tree(case[:-7], raw)
    elif operation == "encode":
        data = (impl.decode if source == "own" else korvane.bdecode)(raw)
    elif impl.kind == "reference":
        data = impl.encode(korvane.bdecode(raw))  # marshal reads what marshal wrote
    gc.collect()
    release_free_memory()
    before = proc_status("VmRSS")
    reset = reset_peak()
    call = impl.decode if operation == "decode" else impl.encode
    try:
        result = call(data)
        outcome = "ok"
        del result
    except BaseException as error:  # MemoryError and RecursionError are outcomes here too
        outcome = short(error)
    print(json.dumps({"peak": proc_status("VmHWM"), "before": before, "reset": reset,
                      "outcome": outcome, "input": len(raw)}))


def in_child(case, impl, argument="", source="korvane", timeout=300):
    command = [sys.executable, __file__, "--child-memory", case, impl, str(argument), source]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"outcome": f"no result within {timeout} s"}
    if done.returncode < 0:
        return {"outcome": f"crashed (signal {-done.returncode})"}
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return {"outcome": f"exit {done.returncode}: {done.stderr.strip()[-80:]}"}
    return json.loads(lines[-1])


def run_memory(impls, torrent_path, encode_sources):
    """Peak RSS of single operations in child processes, for korvane and each peer (and marshal
    on the 40,000-file torrent); `encode_sources` maps each peer to the tree it encodes."""
    cases = [("failing-l", "decode of b'l' * 10_000_000 (fails)", ""),
             ("deep-list", "decode of a list nested 1,000,000 deep", ""),
             ("file-decode", "decode of the 40,000-file torrent", torrent_path),
             ("file-encode", "encode of the 40,000-file torrent", torrent_path)]
    results = []
    print("\nPeak memory (RSS of a child process: interpreter, input and result; 'during' is the "
          "peak minus the RSS just before the call)")
    print(f"  {'case':<44}{'implementation':<16}{'peak':>9}{'during':>9}  outcome")
    for case, label, argument in cases:
        for impl in impls:
            if impl.kind == "reference" and case != "file-decode" and case != "file-encode":
                continue
            if impl.name == "pickle":
                continue
            source = encode_sources.get(impl.name, "korvane")
            found = in_child(case, impl.name, argument, source)
            entry = {"case": case, "label": label, "impl": impl.name, **found}
            results.append(entry)
            peak = f"{found['peak'] / 1e6:.0f} MB" if "peak" in found else "-"
            during = f"{(found['peak'] - found['before']) / 1e6:.0f} MB" if found.get("reset") else "-"
            print(f"  {label:<44}{impl.name:<16}{peak:>9}{during:>9}  {found['outcome']}")
            sys.stdout.flush()
    own = next(r for r in results if r["case"] == "failing-l" and r["impl"] == "korvane")
    if "peak" in own:
        verdict = "meets" if own["peak"] < MEMORY_TARGET_MB * 1e6 else "misses"
        print(f"  korvane's failing b'l' * 10_000_000 peaks at {own['peak'] / 1e6:.0f} MB: {verdict} "
              f"the target of < {MEMORY_TARGET_MB} MB")
    return results


# --- scaling --------------------------------------------------------------------------------------

def scaling_input(shape, n):
    """Bencode of size proportional to n, in one of the shapes of the growth check."""
    import random
    if shape == "integers":
        return b"l" + b"".join(b"i%de" % (i * 7919 % 1_000_003) for i in range(n)) + b"e"
    if shape == "strings":
        return b"l" + b"".join(b"9:name%05d" % (i % 100_000) for i in range(n)) + b"e"
    if shape in ("dict-sorted", "dict-shuffled"):
        keys = [b"key%08d" % i for i in range(n)]
        if shape == "dict-shuffled":
            random.Random(n).shuffle(keys)
        return b"d" + b"".join(b"11:%si%de" % (key, i) for i, key in enumerate(keys)) + b"e"
    if shape == "nested-lists":
        return b"l" * n + b"e" * n
    if shape == "nested-dicts":
        return b"d1:a" * n + b"i0e" + b"e" * n
    if shape == "long-string":
        return b"%d:" % n + bytes(range(256)) * (n // 256) + b"x" * (n % 256)
    raise ValueError(shape)


def scaling_tree(shape, raw):
    """The tree that the growth check encodes: korvane's decoding of `raw`, whose dicts come out
    sorted; for "dict-shuffled" the dict is rebuilt in shuffled order, so that the encoder sorts."""
    tree = korvane.bdecode(raw)
    if shape == "dict-shuffled":
        import random
        items = list(tree.items())
        random.Random(len(items)).shuffle(items)
        tree = dict(items)
    return tree


SCALING_SHAPES = [  # shape, n for decode and encode, expected growth at 4n
    ("integers", 100_000, "4"),
    ("strings", 100_000, "4"),
    ("dict-sorted", 50_000, "4"),
    ("dict-shuffled", 50_000, "4 to 4.6 (n log n)"),
    ("nested-lists", 20_000, "4"),
    ("nested-dicts", 20_000, "4"),
    ("long-string", 40_000_000, "4"),  # both sizes above the C heap's largest mmap threshold
]


def run_times(call, make_arguments, runs):
    """Times of `call` on each argument that `make_arguments()` gives afresh for every run, one list
    per argument; the arguments take turns, so that a load on the machine weighs on each alike."""
    found = None
    for _ in range(runs):
        arguments = make_arguments()
        times = []
        for argument in arguments:
            gc.collect()
            gc.disable()
            start = time.perf_counter()
            result = call(argument)
            times.append(time.perf_counter() - start)
            gc.enable()
            del result
        del arguments
        found = [[t] for t in times] if found is None else [f + [t] for f, t in zip(found, times, strict=True)]
    return found


def run_scaling(quick):
    runs = 3 if quick else 9
    results = []
    print(f"\nGrowth: korvane at n and 4n (time: best of {runs} runs, the sizes taking turns, and the "
          "growth of the medians; marshal×: marshal's growth on the same trees; memory: peak RSS during "
          "the call, in a child process); at 4n a linear cost grows about 4 times")
    print(f"  {'shape':<15}{'op':<8}{'n':>10}{'time n':>11}{'time 4n':>11}{'×':>6}{'×med':>6}{'marshal×':>9}"
          f"{'mem n':>10}{'mem 4n':>10}{'×':>6}  expected")
    for shape, n, expected in SCALING_SHAPES:
        if quick and shape != "long-string":
            n //= 4
        for op in ("decode", "encode"):
            entry = {"shape": shape, "op": op, "n": n, "expected": expected}
            raws = [scaling_input(shape, size) for size in (n, 4 * n)]
            if op == "decode":
                times = run_times(korvane.bdecode, lambda raws=raws: raws, runs)
            else:
                times = run_times(
                    korvane.bencode, lambda shape=shape, raws=raws: [scaling_tree(shape, raw) for raw in raws], runs
                )
            entry["time_n"], entry["time_4n"] = min(times[0]), min(times[1])
            entry["median_n"], entry["median_4n"] = statistics.median(times[0]), statistics.median(times[1])
            # marshal on the same trees: how the machine itself scales the making or the walking of
            # that many objects (caches, page faults), against which korvane's growth can be read.
            try:
                if op == "decode":
                    marshalled = [marshal.dumps(korvane.bdecode(raw)) for raw in raws]
                    times = run_times(marshal.loads, lambda marshalled=marshalled: marshalled, runs)
                    del marshalled
                else:
                    times = run_times(
                        marshal.dumps, lambda shape=shape, raws=raws: [scaling_tree(shape, raw) for raw in raws], runs
                    )
                entry["marshal_growth"] = min(times[1]) / min(times[0])
            except ValueError:  # nesting deeper than marshal takes
                entry["marshal_growth"] = None
            del raws
            for label, size in (("n", n), ("4n", 4 * n)):
                case = shape if op == "decode" else shape + "+encode"
                found = in_child(case, "korvane", size)
                entry[f"mem_{label}"] = found["peak"] - found["before"] if found.get("reset") else None
                entry[f"outcome_{label}"] = found["outcome"]
            entry["time_growth"] = entry["time_4n"] / entry["time_n"]
            entry["median_growth"] = entry["median_4n"] / entry["median_n"]
            mem_n, mem_4n = entry["mem_n"], entry["mem_4n"]
            entry["mem_growth"] = mem_4n / mem_n if mem_n and mem_4n and mem_n > 0 else None
            results.append(entry)
            reference = f"{entry['marshal_growth']:.1f}" if entry["marshal_growth"] else "-"
            mem = (f"{mem_n / 1e6:>8.1f}MB{mem_4n / 1e6:>8.1f}MB"
                   f"{entry['mem_growth'] or 0:>6.1f}") if entry["mem_growth"] else f"{'-':>10}{'-':>10}{'-':>6}"
            times = f"{report.duration(entry['time_n']):>11}{report.duration(entry['time_4n']):>11}"
            print(f"  {shape:<15}{op:<8}{n:>10,}{times}"
                  f"{entry['time_growth']:>6.1f}{entry['median_growth']:>6.1f}{reference:>9}{mem}  {expected}")
            sys.stdout.flush()
    return results


# --- plot -----------------------------------------------------------------------------------------

def machine():
    cpu = "unknown processor"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "system": platform.platform(),
            "python": platform.python_version(), "compiler": platform.python_compiler()}


def git_commit():
    """The commit measured, marked dirty when the tree differs from it outside what a run itself
    rewrites (bench/results and the generated part of docs/performance.md)."""
    def git(*args):
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True,
                              check=True).stdout.strip()
    try:
        changed = git("status", "--porcelain", "--", ".", ":(exclude)bench/results",
                      ":(exclude)docs/performance.md")
        return git("rev-parse", "--short", "HEAD") + ("-dirty" if changed else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


# --- main -----------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="few samples, short loops: a smoke run")
    parser.add_argument("--out", type=pathlib.Path, help="folder for results.json and ratios.png")
    parser.add_argument("--no-timings", action="store_true", help="only memory and growth; no plot")
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--no-scaling", action="store_true")
    parser.add_argument("--child-memory", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_memory:
        child_memory(*args.child_memory)
        return
    out = args.out or (ROOT / ("build/bench/quick" if args.quick else "bench/results"))
    out.mkdir(parents=True, exist_ok=True)

    status = peer_status()
    impls, missing = all_impls(status)
    chosen, extra = operations(impls)
    meta = {"date": datetime.date.today().isoformat(), "machine": machine(), "commit": git_commit(),
            "korvane": impls[0].version, "quick": args.quick,
            "implementations": {i.name: {"version": i.version, "kind": i.kind} for i in impls + extra},
            "peers_missing": missing, "seconds": {}}
    print(f"korvane {impls[0].version} ({korvane.__file__}), commit {meta['commit']}")
    print(f"{meta['machine']['cpu']}, {meta['machine']['cores']} cores, CPython {meta['machine']['python']}, "
          f"{meta['date']}")
    for impl in impls[1:] + extra:
        print(f"  {impl.name} {impl.version} ({impl.kind})")
    for name, why in missing.items():
        print(f"  {name}: {why}")

    rows = []
    if not args.no_timings:
        started = time.perf_counter()
        rows = run_timings(chosen, args.quick)
        meta["seconds"]["timings"] = time.perf_counter() - started
        if rows:
            print_summary(rows)
    results = {"meta": meta, "timings": rows}
    if not args.no_memory:
        started = time.perf_counter()
        torrent = ROOT / "build/bench/generated-40000-files.torrent"
        torrent.parent.mkdir(parents=True, exist_ok=True)
        raw = workloads.many_files_torrent()
        torrent.write_bytes(raw)
        # Each peer encodes the tree that it encodes in the timings: korvane's, or its own.
        jobs = encode_jobs(workloads.Workload("", "torrent", [raw]), False, impls)
        sources = {job.impl.name: "own" if job.returns == "own tree" else "korvane" for job in jobs}
        del raw, jobs
        results["memory"] = run_memory(impls, str(torrent), sources)
        meta["seconds"]["memory"] = time.perf_counter() - started
    if not args.no_scaling:
        started = time.perf_counter()
        results["scaling"] = run_scaling(args.quick)
        meta["seconds"]["scaling"] = time.perf_counter() - started
    (out / "results.json").write_text(json.dumps(results, indent=1) + "\n")
    written = [out / "results.json"]
    plot = out / "ratios.png"
    if rows:
        report.plot(results, plot)
        written.append(plot)
    # The document follows the results of full runs alone; any other run gets a report of its own.
    if out.resolve() == RESULTS.resolve() and not args.quick:
        report.refresh_document(results, DOCUMENT, plot)
        written.append(DOCUMENT)
    else:
        (out / "report.md").write_text(report.generated(results, plot, out) + "\n")
        written.append(out / "report.md")
    print("\nwrote " + ", ".join(map(str, written)))


if __name__ == "__main__":
    main()
