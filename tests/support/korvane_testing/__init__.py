"""Helpers shared by the pytest suite (tests/python) and the Python-level fuzzer (fuzz/): where the
test data lives, the objects with an __index__ that the tests hand to bencode, and the program
that runs a call with the address space limited.

The package's other modules: `reference`, the plain Python models of the format and of the
module's documented behaviour; `strategies`, the hypothesis strategies (for the pytest suite only:
the fuzzer's and the debug interpreter's environments have no hypothesis).

Nothing edits sys.path to reach this package: pytest finds it through `pythonpath` in
pyproject.toml, the fuzzer through the PYTHONPATH that fuzz/run-module.sh sets."""

import threading
from pathlib import Path

ROOT_PATH = Path(__file__).resolve().parents[3]
CORPUS_PATH = ROOT_PATH / "tests" / "data" / "corpus"


def corpus_torrent_paths():
    """Every .torrent file of the corpus, in a stable order."""
    return sorted(CORPUS_PATH.rglob("*.torrent"))


def corpus_relative_name(path):
    """`path` relative to the corpus folder, as text: the id of a test on that file."""
    return str(path.relative_to(CORPUS_PATH))


# --- objects with an __index__ -------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index here")


class BigIndex:
    def __index__(self):
        return 2**64


class TextIndex:
    def __index__(self):
        return "7"  # noqa: PLE0305 (an __index__ that breaks its contract, on purpose)


def subclass_with_index(base, result):
    """A new subclass of `base` whose __index__ returns `result`, or raises it when it is an
    exception."""

    def __index__(self):
        if isinstance(result, BaseException):
            raise result
        return result

    return type(f"{base.__name__}WithIndex", (base,), {"__index__": __index__})


# --- a thread with a small stack -----------------------------------------------------------------


def run_in_small_stack_thread(work, stack_size=256 * 1024):
    """Runs `work()` in a new thread whose stack is `stack_size` bytes, waits for it, and raises in
    the caller's thread what `work` raised in its own."""
    errors = []

    def run():
        try:
            work()
        except BaseException as error:  # handed to the caller's thread
            errors.append(error)

    previous = threading.stack_size(stack_size)  # applies to threads started from now on
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    if errors:
        raise errors[0]


# --- a call that runs out of memory ---------------------------------------------------------------


def out_of_memory_program(setup, call, margin, in_thread):
    """The text of a program that runs `setup`, limits its address space to what it uses plus
    `margin` MiB, and runs the statement `call` on the main thread or on a thread started for it.
    It prints "MemoryError" or "no error", then checks that the call gave back what it took
    (Python's blocks and the C heap's bytes in use are where they were before it) and that korvane
    works, and prints "usable"; "cannot limit: ..." where the limit cannot be set."""
    return _OUT_OF_MEMORY_PROGRAM.format(setup=setup, call=call, margin=margin, in_thread=in_thread)


_OUT_OF_MEMORY_PROGRAM = """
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
