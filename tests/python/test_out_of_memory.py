"""Exhausted memory, in any thread and at any point of a call, raises MemoryError: the process
never ends, nothing the call took stays taken, and the module keeps working.

Each case runs in a fresh interpreter whose address space is limited to what it uses plus a margin,
so that the call runs out part-way. A fresh interpreter matters: the first failure on a thread is
the one that meets per-thread data not allocated yet (the C++ runtime's, if it were loaded lazily).
"""

import sysconfig

import pytest
from korvane_testing import out_of_memory_program

pytestmark = [
    pytest.mark.address_space_limit,
    # The free-threaded build's allocator (mimalloc) reserves its arenas up front, so a limit on
    # the address space does not bound what a call can still allocate as it does elsewhere.
    pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                       reason="the free-threaded allocator reserves address space up front"),
]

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
    process = run_python(out_of_memory_program(setup, call, margin, in_thread))
    if process.stdout.startswith(b"cannot limit:"):
        pytest.skip(process.stdout.decode().strip())
    assert (process.returncode, process.stdout, process.stderr) == (0, b"MemoryError\nusable\n", b"")
