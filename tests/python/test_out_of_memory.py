"""Exhausted memory, in any thread and at any point of a call, raises MemoryError: the process
never ends, nothing the call took stays taken, and the module keeps working.

Each case runs in a fresh interpreter whose address space is limited to what it uses plus a margin,
so that the call runs out part-way. A fresh interpreter matters: the first failure on a thread is
the one that meets per-thread data not allocated yet (the C++ runtime's, if it were loaded lazily).
"""

import sysconfig

import pytest

pytestmark = [
    pytest.mark.address_space_limit,
    # The free-threaded build's allocator (mimalloc) reserves its arenas up front, so a limit on
    # the address space does not bound what a call can still allocate as it does elsewhere.
    pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                       reason="the free-threaded allocator reserves address space up front"),
]

# Sets the limit, runs SCENARIO on the main thread or on a thread started for it, and then checks
# that the call gave back what it took (Python's blocks and the C heap's bytes in use are where they
# were before it) and that the module works.
HARNESS = """
import ctypes, gc, re, resource, sys, threading
import korvane

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def heap_in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

def in_use():
    with open("/proc/self/status") as status:
        return int(re.search(r"VmSize:\\s+(\\d+) kB", status.read()).group(1)) * 1024

{setup}

MARGIN = {margin} << 20
limit = in_use() + MARGIN
try:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
except (ValueError, OSError) as error:
    print("cannot limit:", error)
    raise SystemExit(0)

outcome = []
gc.collect()
blocks, heap = sys.getallocatedblocks(), heap_in_use()

def attempt():
    try:
        {call}
    except MemoryError:
        outcome.append("MemoryError")
    else:
        outcome.append("no error")

if {in_thread}:
    worker = threading.Thread(target=attempt)
    worker.start()
    worker.join()
else:
    attempt()
print(outcome[0])

gc.collect()
assert sys.getallocatedblocks() - blocks < 100, (blocks, sys.getallocatedblocks())
assert heap_in_use() - heap < (1 << 20), (heap, heap_in_use())
assert korvane.bencode({{"still": [1, b"ok"]}}) == b"d5:stillli1e2:okee"
assert korvane.bdecode(b"d1:ali1ei2eee", decode_utf=True) == {{"a": [1, 2]}}
print("usable")
"""

# Scenario: (setup, call, margins in MiB). Whether the first failure meets a thread whose runtime
# data is not there yet depends on where exactly the limit falls, so the unbounded one runs at several.
SCENARIOS = {
    # 41 lists that share their children: 2**40 leaves when walked, so the output outgrows any limit.
    "encode-shared-lists": (
        "x = [b'x']\nfor _ in range(40): x = [x, x]",
        "korvane.bencode(x)",
        (256, 700, 1000, 1500),
    ),
    # A few large strings: the output runs out while they are copied.
    "encode-large-strings": (
        "x = [b'x' * 1_000_000] * 2000",
        "korvane.bencode(x)",
        (400,),
    ),
    # 60 MB of input whose objects (a str each) need several times the margin.
    "decode-many-strings": (
        "data = b'l' + b'3:abc' * 12_000_000 + b'e'",
        "korvane.bdecode(data)",
        (400,),
    ),
    # Deep nesting: the decoder's own bookkeeping and the lists together outgrow the margin.
    "decode-deep-nesting": (
        "data = b'l' * 30_000_000 + b'e' * 30_000_000",
        "korvane.bdecode(data)",
        (400,),
    ),
    # One dict of 4,000,000 sorted entries: its objects fit, and the dict runs out while it grows
    # past the size it could be made at, with part of the entries in it and the rest pending.
    "decode-large-sorted-dict": (
        "data = b'd' + b''.join(b'8:%08di1e' % i for i in range(4_000_000)) + b'e'",
        "korvane.bdecode(data)",
        (300, 400),
    ),
    # Dictionaries whose keys come out of order, so that they are put in order at the end.
    "decode-unsorted-dicts": (
        "data = b'l' + b'd1:bi1e1:ai2ee' * 8_000_000 + b'e'",
        "korvane.bdecode(data)",
        (400,),
    ),
}


CASES = [
    pytest.param(name, margin, id=f"{name}-{margin}MiB")
    for name, (_, _, margins) in SCENARIOS.items()
    for margin in margins
]


@pytest.mark.parametrize("in_thread", [False, True], ids=["main-thread", "new-thread"])
@pytest.mark.parametrize(("scenario", "margin"), CASES)
def test_exhausted_memory_raises_memory_error(run_python, scenario, margin, in_thread):
    setup, call, _ = SCENARIOS[scenario]
    process = run_python(
        HARNESS.format(setup=setup, call=call, margin=margin, in_thread=in_thread)
    )
    if process.stdout.startswith(b"cannot limit:"):
        pytest.skip(process.stdout.decode().strip())
    assert (process.returncode, process.stdout, process.stderr) == (0, b"MemoryError\nusable\n", b"")
