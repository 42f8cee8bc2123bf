"""Ctrl-C during a long call: the call ends with KeyboardInterrupt soon after the signal, having
given back what it took, and the module keeps working.

A child interpreter starts the call and says so; this process then sends it SIGINT. The module
holds the interpreter lock for the whole call, so only its own looks at pending signals can end
the call early.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = """
import gc, re, resource, signal, sys, time
import korvane

# A process started with SIGINT ignored (in the background, say) passes that on, and Python then
# installs no handler of its own: install it, as an interactive session has it.
signal.signal(signal.SIGINT, signal.default_int_handler)

# Without looks at signals the endless calls would take all the memory there is.
with open("/proc/self/status") as status:
    in_use = int(re.search(r"VmSize:\\s+(\\d+) kB", status.read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (in_use + (2 << 30), in_use + (2 << 30)))

{setup}

def call():
    {call}

gc.collect()
blocks = sys.getallocatedblocks()
{measure}
print("calling", whole, flush=True)
start = time.perf_counter()
try:
    call()
except KeyboardInterrupt:
    took = time.perf_counter() - start
    print("interrupted", flush=True)
except BaseException as error:
    took = time.perf_counter() - start
    print(type(error).__name__, error, flush=True)
else:
    took = time.perf_counter() - start
    print("not interrupted", flush=True)
print("early" if took < {early} else f"late after {{took:.2f}}s", flush=True)
gc.collect()
assert sys.getallocatedblocks() - blocks < 100, (blocks, sys.getallocatedblocks())
assert korvane.bdecode(korvane.bencode({{"still": [1, b"ok"]}})) == {{b"still": [1, "ok"]}}
print("usable", flush=True)
"""

# A call that never ends by itself: only the signal stops it (without it, it would run until memory
# ran out). `early` is generous: the signal comes 0.3 s after the call starts.
ENDLESS = {
    "byte-sequence-that-never-ends": (
        "import itertools\n"
        "class Endless:\n"
        "    def __len__(self): return 1\n"
        "    def __getitem__(self, i): return 7\n"
        "    def __iter__(self): return itertools.repeat(7)\n"
        "data = [b'x', Endless()]",
        "korvane.bencode(data)",
    ),
    "encode-of-index-objects": (
        "class N:\n"
        "    def __init__(self, v): self.v = v\n"
        "    def __index__(self): return self.v\n"
        "data = [N(i) for i in range(3_000_000)] * 10",
        "korvane.bencode(data)",
    ),
}

# Long but finite calls: the child times one whole call first, the signal comes at a fifth of
# that, and the interrupted call must end well before the whole would have.
FINITE = {
    "decode-of-many-items": (
        # Items that cost no allocation (a small int, the empty str): the time goes to the walk.
        "data = b'l' + b'i1e0:' * 8_000_000 + b'e'",
        "korvane.bdecode(data)",
    ),
    "encode-of-many-items": (
        "data = [1, 'x', []] * 5_000_000",
        "korvane.bencode(data)",
    ),
}


def run_interrupted(setup, call, *, finite):
    measure = "whole = time.perf_counter(); call(); whole = time.perf_counter() - whole" if finite else "whole = 20"
    early = "whole * 0.6" if finite else "10"
    code = CHILD.format(setup=setup, call=textwrap.indent(call, "    ").strip(), measure=measure, early=early)
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        line = child.stdout.readline()
        word, whole = line.split()
        assert word == "calling", line + child.stderr.read()
        # A finite call is timed whole first: a fifth of that lands well inside the second one.
        time.sleep(float(whole) / 5 if finite else 0.3)
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    return "calling\n" + out, err


@pytest.mark.parametrize("case", ENDLESS)
def test_endless_call_ends_at_ctrl_c(case):
    output, errors = run_interrupted(*ENDLESS[case], finite=False)
    assert (output, errors) == ("calling\ninterrupted\nearly\nusable\n", "")


@pytest.mark.parametrize("case", FINITE)
def test_long_call_ends_at_ctrl_c(case):
    output, errors = run_interrupted(*FINITE[case], finite=True)
    assert (output, errors) == ("calling\ninterrupted\nearly\nusable\n", "")


# Phases of a call whose work grows with one part of the input: one long string (its UTF-8 check
# and conversion, or its encoding), a dict of millions of keys put in order (gathered, sorted,
# inserted; on the way out, sorted and copied into the result). A repeating timer's handler notes
# when it runs; the longest stretch of the call without a run shows how long Ctrl-C could wait.
# The longest step left is the interpreter's own growth of a large dict's table (a fraction of
# this bound); phases that did not look at signals took seconds.
PHASES = {
    "decode-one-long-text": (
        "data = b'400000000:' + 'é'.encode() * 200_000_000",
        "korvane.bdecode(data)",
    ),
    "decode-shuffled-keys": (
        "keys = [b'%07d' % i for i in range(3_000_000)]\n"
        "random.Random(1).shuffle(keys)\n"
        "data = b'd' + b''.join(b'7:' + k + b'i1e' for k in keys) + b'e'\n"
        "del keys",
        "korvane.bdecode(data)",
    ),
    "encode-shuffled-keys": (
        "keys = [b'%07d' % i for i in range(3_000_000)]\n"
        "random.Random(1).shuffle(keys)\n"
        "data = dict.fromkeys(keys, 1)\n"
        "del keys",
        "korvane.bencode(data)",
    ),
    "encode-one-long-text": (
        "data = 'é' * 150_000_000",
        "korvane.bencode(data)",
    ),
}

LISTENING = """
import random, signal, time
import korvane
{setup}
runs = []
signal.signal(signal.SIGALRM, lambda *args: runs.append(time.perf_counter()))
start = time.perf_counter()
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
result = {call}
end = time.perf_counter()
signal.setitimer(signal.ITIMER_REAL, 0)
points = [start, *runs, end]
print(len(runs), max(b - a for a, b in zip(points, points[1:])))
"""


@pytest.mark.parametrize("case", PHASES)
def test_every_phase_looks_at_signals(run_python, case):
    setup, call = PHASES[case]
    process = run_python(LISTENING.format(setup=setup, call=call))
    assert process.returncode == 0, process.stderr.decode(errors="replace")[-2000:]
    runs, longest = process.stdout.split()
    assert int(runs) > 20  # the call was long enough to measure
    assert float(longest) < 1.0  # phases that did not look took seconds; a loaded machine stretches the rest
