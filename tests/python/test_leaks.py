"""Reference and memory-block leaks, measured on a debug build of CPython (sys.gettotalrefcount).

Every path of korvane's two functions and of korvane_torrent's three is run many times; a path that
keeps one reference or one block per call shows up as a growth of at least the number of calls.
`make test` runs this file under the debug interpreter; under a release build it is skipped.
"""

import sys

import korvane
import korvane_torrent
import pytest
from korvane_testing import CORPUS_PATH, Index, RaisingIndex

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of CPython")

TORRENT = (CORPUS_PATH / "transmission/alice_in_wonderland_librivox_archive.torrent").read_bytes()
HYBRID = (CORPUS_PATH / "libtorrent-test/v2_hybrid.torrent").read_bytes()
LONG_INFO = b"d4:infod6:pieces%d:" % (3 << 20) + bytes(3 << 20) + b"ee"  # hashed in pieces
REPEAT = 300


class Interrupting:
    def __index__(self):
        raise KeyboardInterrupt


class InterruptingKey:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise KeyboardInterrupt


class FakeNumpyBool:
    __module__ = "numpy"

    def __bool__(self):
        raise TypeError("truth refused") from KeyError("cause")


FakeNumpyBool.__name__ = FakeNumpyBool.__qualname__ = "bool_"


def cyclic():
    a = [1, "x"]
    a.append({"k": a})
    return a


def deep(levels):
    x = []
    for _ in range(levels):
        x = [x]
    return x


TOO_DEEP = deep(100_001)
CYCLIC = cyclic()  # made once: a cycle made per call would be garbage until the collector runs

CALLS = {
    "bdecode torrent": lambda: korvane.bdecode(TORRENT),
    "bdecode torrent, str keys": lambda: korvane.bdecode(TORRENT, decode_utf=True),
    "bdecode deep": lambda: korvane.bdecode(b"l" * 5000 + b"e" * 5000),
    "bdecode non-UTF-8 values": lambda: korvane.bdecode(b"d1:\xffl2:\xc0\x80ee", True),
    "bencode torrent": lambda: korvane.bencode(korvane.bdecode(TORRENT)),
    "bencode mixed": lambda: korvane.bencode([Index(5), (1, 2), range(3), bytearray(b"ab"), {b"k": "v", "a": True}]),
    "bencode tuple keys": lambda: korvane.bencode({(104, 105): 1, range(97, 99): 2}, decode_utf=True),
    "decode_prefix torrent": lambda: korvane_torrent.decode_prefix(TORRENT + b"tail"),
    "decode_prefix bytearray, str keys": lambda: korvane_torrent.decode_prefix(bytearray(TORRENT), True),
    "decode_prefix bytes values": lambda: korvane_torrent.decode_prefix(b"xd1:a2:\xc3\xa9e", start=1, strings="bytes"),
    "span": lambda: korvane_torrent.span(TORRENT, "info", b"files", 3, "path"),
    "span non-ASCII key": lambda: korvane_torrent.span(memoryview(b"d2:\xc3\xa9i1ee"), "é"),
    "info_hashes hybrid": lambda: repr(korvane_torrent.info_hashes(HYBRID)),
    "info_hashes long info": lambda: korvane_torrent.info_hashes(LONG_INFO),
}

FAILURES = {
    "binding: missing": lambda: korvane.bdecode(),
    "binding: too many": lambda: korvane.bdecode(b"i1e", True, 3),
    "binding: unknown keyword": lambda: korvane.bencode(1, **{"bad\udc80": 1}),
    "binding: twice": lambda: korvane.bdecode(b"i1e", string=b"i1e"),
    "string type": lambda: korvane.bdecode("i1e"),
    "decode_utf type": lambda: korvane.bdecode(b"i1e", decode_utf=1),
    "decode_utf numpy truth raising": lambda: korvane.bdecode(b"i1e", decode_utf=FakeNumpyBool()),
    "decode error, empty": lambda: korvane.bdecode(b""),
    "decode error, deep": lambda: korvane.bdecode(b"l" * 1000 + b"i1x2e"),
    "decode error, in dict": lambda: korvane.bdecode(b"d1:ad1:bli1ei-0eeee"),
    "unsupported, nested": lambda: korvane.bencode([1, {"a": [None]}]),
    "unsupported after tries": lambda: korvane.bencode([RaisingIndex(), range(250, 260), "\udc80"]),
    "key type": lambda: korvane.bencode({"a": 1, 2: 3}),
    "key UTF-8": lambda: korvane.bencode({b"\xff": 1}, decode_utf=True),
    "cycle": lambda: korvane.bencode(CYCLIC),
    "interrupt in a value's try": lambda: korvane.bencode([b"x", {"k": [1, Interrupting()]}]),
    "interrupt in a key's try": lambda: korvane.bencode({"a": [1], InterruptingKey(): 2}, decode_utf=True),
    "decode_prefix: malformed": lambda: korvane_torrent.decode_prefix(bytearray(b"d1:al2:\xc3\xa9i01eee")),
    "decode_prefix: start": lambda: korvane_torrent.decode_prefix(b"i1e", start=1 << 80),
    "decode_prefix: start type": lambda: korvane_torrent.decode_prefix(b"i1e", start="0"),
    "decode_prefix: strings": lambda: korvane_torrent.decode_prefix(b"i1e", strings="text"),
    "decode_prefix: data type": lambda: korvane_torrent.decode_prefix("i1e"),
    "decode_prefix: binding": lambda: korvane_torrent.decode_prefix(b"", x=1),
    "span: missing key": lambda: korvane_torrent.span(TORRENT, "info", "nothing"),
    "span: index": lambda: korvane_torrent.span(b"li1ee", 3),
    "span: into an integer": lambda: korvane_torrent.span(b"li1ee", 0, "gr\u00fc\u00dfe"),
    "span: path item type": lambda: korvane_torrent.span(b"li1ee", "ü", 1.5),
    "span: malformed": lambda: korvane_torrent.span(b"d1:ai1e", "a"),
    "span: not contiguous": lambda: korvane_torrent.span(memoryview(TORRENT)[::2]),
    "info_hashes: no info": lambda: korvane_torrent.info_hashes(b"d1:ai1ee"),
    "info_hashes: malformed": lambda: korvane_torrent.info_hashes(TORRENT[:-1]),
}

# Each call walks 100,000 levels before it fails: fewer calls, the same per-call bound.
SLOW_FAILURES = {
    "too deep": lambda: korvane.bencode(TOO_DEEP),
}


def growth(call, repeat):
    """Net growth of the reference total and of allocated blocks over `repeat` calls."""
    for _ in range(10):  # warm caches: interned names, type caches, free lists
        call()
    refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    for _ in range(repeat):
        call()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks


def run(call):
    try:
        call()
    except (TypeError, ValueError, IndexError, KeyError, BufferError, RecursionError, KeyboardInterrupt):
        pass


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_successful_calls_leak_nothing(call):
    refs, blocks = growth(call, REPEAT)
    assert refs < REPEAT // 3 and blocks < REPEAT // 3, (refs, blocks)


@pytest.mark.parametrize("call", FAILURES.values(), ids=FAILURES.keys())
def test_failed_calls_leak_nothing(call):
    refs, blocks = growth(lambda: run(call), REPEAT)
    assert refs < REPEAT // 3 and blocks < REPEAT // 3, (refs, blocks)


@pytest.mark.parametrize("call", SLOW_FAILURES.values(), ids=SLOW_FAILURES.keys())
def test_slow_failures_leak_nothing(call):
    refs, blocks = growth(lambda: run(call), 30)
    assert refs < 10 and blocks < 10, (refs, blocks)


def test_internal_fault_leaks_nothing(capfd):
    d = {"a": 1}

    class Grow:
        def __index__(self):
            d[len(d)] = 0
            return 1

    def call():
        d.clear()
        d.update(a=1, b=Grow())
        with pytest.raises(RuntimeError):
            korvane.bencode(d)

    refs, blocks = growth(call, 100)
    capfd.readouterr()  # the fault reports
    assert refs < 30 and blocks < 30, (refs, blocks)
