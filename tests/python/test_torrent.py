"""korvane_torrent: decode_prefix, span and info_hashes against bdecode, the reference decoder and
hashes of the bytes as they stand; every kind of buffer; the module's start-up; deep nesting,
signals and exhausted memory."""

import array
import gc
import hashlib
import importlib.util
import inspect
import mmap
import random
import signal
import sysconfig
import types

import korvane
import korvane_torrent
import pytest
from korvane_testing import (
    CORPUS_PATH,
    Index,
    corpus_torrent_paths,
    out_of_memory_program,
    run_in_small_stack_thread,
)
from korvane_testing.reference import info_value_bytes, paths_and_values, shape, values_as_bytes
from korvane_torrent import InfoHashes, decode_prefix, info_hashes, span


def outcome(call):
    """("value", shape of the result) or ("error", type, message)."""
    try:
        return ("value", shape(call()))
    except (ValueError, IndexError, KeyError, TypeError) as error:
        return ("error", type(error), str(error))


# --- the module ----------------------------------------------------------------------------------


def test_module_surface():
    assert type(korvane_torrent) is types.ModuleType
    assert korvane_torrent.__name__ == "korvane_torrent"
    assert korvane_torrent.__file__.endswith(".so")
    assert korvane_torrent.__all__ == ["decode_prefix", "span", "info_hashes", "InfoHashes"]
    assert korvane_torrent.__doc__.startswith("BitTorrent helpers on korvane's decoder")
    # korvane itself is as it was.
    assert korvane.__all__ == ["bencode", "bdecode"] and korvane.__doc__ == ""


@pytest.mark.parametrize(
    ("function", "signature"),
    [
        (decode_prefix, "(data, decode_utf=False, *, start=0, strings='auto')"),
        (span, "(data, *path)"),
        (info_hashes, "(torrent)"),
    ],
    ids=lambda x: getattr(x, "__name__", ""),
)
def test_function_attributes(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "korvane_torrent"
    assert function.__self__ is korvane_torrent
    assert function.__doc__


def test_info_hashes_type():
    hashes = InfoHashes(bytes(range(20)), None)
    assert InfoHashes._fields == ("v1", "v2")
    assert InfoHashes.__module__ == "korvane_torrent"
    assert isinstance(hashes, tuple) and hashes == (bytes(range(20)), None)
    assert repr(hashes) == "InfoHashes(v1=bytes.fromhex('000102030405060708090a0b0c0d0e0f10111213'), v2=None)"
    assert eval(repr(hashes)) == hashes  # the repr reads back
    assert repr(InfoHashes(1, "x")) == "InfoHashes(v1=1, v2='x')"
    assert "SHA-1" in InfoHashes.__doc__


def test_reimport_returns_the_same_module(run_python):
    process = run_python(
        """
        import sys
        import korvane_torrent
        first = korvane_torrent
        del sys.modules["korvane_torrent"]
        import korvane_torrent
        assert korvane_torrent is first
        assert korvane_torrent.decode_prefix(b"i1e") == (1, 3)
        print("ok")
        """
    )
    assert (process.returncode, process.stdout, process.stderr) == (0, b"ok\n", b"")


def test_sub_interpreters_are_refused(run_python):
    # A legacy sub-interpreter gets the module's own refusal, an isolated one (concurrent.interpreters,
    # where the interpreter has it) CPython's; both say the same, and the main interpreter keeps the
    # module.
    isolated = importlib.util.find_spec("concurrent.interpreters") is not None
    process = run_python(
        f"""
        import _interpreters
        import korvane_torrent

        legacy = _interpreters.create("legacy")
        try:
            failure = _interpreters.exec(legacy, "import korvane_torrent")
            print(failure.type.__qualname__, failure.msg)
        finally:
            _interpreters.destroy(legacy)
        if {isolated}:
            from concurrent import interpreters
            isolated = interpreters.create()
            try:
                isolated.exec("import korvane_torrent")
            except interpreters.ExecutionFailed as failure:
                print(failure.excinfo.type.__qualname__, failure.excinfo.msg)
            finally:
                isolated.close()
        assert korvane_torrent.span(b"li1ee", 0) == (1, 4)
        """
    )
    refused = b"ImportError module korvane_torrent does not support loading in subinterpreters\n"
    assert (process.returncode, process.stdout, process.stderr) == (0, refused * (1 + isolated), b"")


# --- decode_prefix -------------------------------------------------------------------------------

UT_METADATA = b"d8:msg_typei1e5:piecei0e10:total_sizei34256ee" + bytes(range(256)) * 4


@pytest.mark.parametrize(
    ("data", "options", "expected"),
    [
        pytest.param(b"i1ei2e", {}, (1, 3), id="back-to-back"),
        pytest.param(b"i1ei2e", {"start": 3}, (2, 6), id="second-of-two"),
        pytest.param(UT_METADATA, {}, ({b"msg_type": 1, b"piece": 0, b"total_size": 34256}, 45),
                     id="ut_metadata-message"),
        pytest.param(b"xx4:spamyy", {"start": 2}, ("spam", 8), id="from-the-middle"),
        pytest.param(b"d1:a2:\xc3\xa9e", {"decode_utf": True}, ({"a": "é"}, 9), id="decode_utf"),
        pytest.param(b"d1:a2:\xc3\xa9e", {"strings": "bytes"}, ({b"a": b"\xc3\xa9"}, 9), id="bytes"),
        pytest.param(b"d1:a2:id1:ll1:xee", {"decode_utf": True, "strings": "bytes"}, ({"a": b"id", "l": [b"x"]}, 17),
                     id="bytes-with-str-keys"),
        pytest.param(b"d2:\xff\xfe1:te", {"decode_utf": True, "strings": "bytes"}, ({b"\xff\xfe": b"t"}, 9),
                     id="bytes-key-not-utf8"),
        pytest.param(b"d3:abci1ee", {"strings": "auto"}, ({b"abc": 1}, 10), id="auto-explicit"),
        pytest.param(b"l" * 3 + b"e" * 3 + b"garbage", {}, ([[[]]], 6), id="nothing-after-is-read"),
    ],
)
def test_decode_prefix_cases(data, options, expected):
    assert shape(decode_prefix(data, **options)) == shape(expected)


@pytest.mark.parametrize(
    ("data", "start"),
    [
        (b"", 0),
        (b"i1e", 3),
        (b"i01e", 0),
        (b"xi1e", 0),
        (b"d1:ai1e", 0),
        (b"l" * 100 + b"i1x", 0),
        (b"d1:ai1ei1ei2ee", 0),
        (b"3:ab", 0),
        (b"d1:b1:x1:a1:ye", 0),
    ],
)
@pytest.mark.parametrize("decode_utf", [False, True])
def test_decode_prefix_agrees_with_bdecode_on_errors_and_values(data, start, decode_utf, capfd):
    expected = outcome(lambda: korvane.bdecode(data[start:], decode_utf))
    expected_line = capfd.readouterr().out
    assert outcome(lambda: decode_prefix(data, decode_utf, start=start)[0]) == expected
    assert capfd.readouterr().out == expected_line  # the diagnostic line of an unknown type prefix


def test_decode_prefix_agrees_with_bdecode_on_the_corpus():
    for path in corpus_torrent_paths():
        data = path.read_bytes()
        for decode_utf in (False, True):
            expected = outcome(lambda data=data, decode_utf=decode_utf: korvane.bdecode(data, decode_utf))
            got = outcome(lambda data=data, decode_utf=decode_utf: decode_prefix(data, decode_utf)[0])
            assert got == expected, path
            if expected[0] == "value":
                value, end = decode_prefix(bytearray(data), decode_utf, strings="bytes")
                assert shape(value) == shape(values_as_bytes(korvane.bdecode(data, decode_utf))), path
                assert (0, end) == span(data), path


def test_decode_prefix_on_random_streams():
    # Values back to back: each call starts where the last ended, in every kind of buffer.
    rng = random.Random(7)
    values = [rng.choice([rng.randint(-(2**63), 2**63 - 1), rng.randbytes(rng.randint(0, 9)),
                          "ü" * rng.randint(0, 3), [1, [b"\xff"]], {b"k": {"x": 1}}]) for _ in range(300)]
    stream = b"".join(korvane.bencode(v) for v in values)
    for buffer in (stream, bytearray(stream), memoryview(stream)):
        offset, got = 0, []
        while offset < len(stream):
            value, offset = decode_prefix(buffer, start=offset)
            got.append(value)
        assert got == [korvane.bdecode(korvane.bencode(v)) for v in values]


@pytest.mark.parametrize(
    ("call", "kind", "message"),
    [
        (lambda: decode_prefix(b"i1e", start=-1), IndexError, "decode_prefix(): start -1 is outside the data (0 to 3)"),
        (lambda: decode_prefix(b"i1e", start=4), IndexError, "decode_prefix(): start 4 is outside the data (0 to 3)"),
        (lambda: decode_prefix(b"", start=1 << 70), IndexError,
         f"decode_prefix(): start {1 << 70} is outside the data (0 to 0)"),
        (lambda: decode_prefix(b"i1e", start=1.0), TypeError,
         "argument 'start': 'float' object cannot be interpreted as an integer"),
        (lambda: decode_prefix(b"i1e", strings="text"), ValueError,
         "argument 'strings': expected 'auto' or 'bytes', not 'text'"),
        (lambda: decode_prefix(b"i1e", strings=b"bytes"), TypeError,
         "argument 'strings': 'bytes' object cannot be cast as 'str'"),
        (lambda: decode_prefix(b"i1e", decode_utf=1), TypeError,
         "argument 'decode_utf': 'int' object cannot be cast as 'bool'"),
        (lambda: decode_prefix("i1e"), TypeError, "argument 'data': a bytes-like object is required, not 'str'"),
        (lambda: decode_prefix(b"i1e", False, 0), TypeError,
         "decode_prefix() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: decode_prefix(), TypeError, "decode_prefix() missing 1 required positional argument: 'data'"),
        (lambda: decode_prefix(b"", stat=1), TypeError, "decode_prefix() got an unexpected keyword argument 'stat'"),
        (lambda: decode_prefix(b"", data=b""), TypeError, "decode_prefix() got multiple values for argument 'data'"),
        (lambda: span(b"le", 1.5), TypeError, "span(): path item 0 must be str, bytes or int, not 'float'"),
        (lambda: span(b"le", "a", bytearray(b"b")), TypeError,
         "span(): path item 1 must be str, bytes or int, not 'bytearray'"),
        (lambda: span(b"le", -1), IndexError,
         "span(): path item 0 (-1) is a negative index; list indexes count from 0"),
        (lambda: span(b"le", data=b""), TypeError, "span() got multiple values for argument 'data'"),
        (lambda: span(), TypeError, "span() missing 1 required positional argument: 'data'"),
        (lambda: span([1]), TypeError, "argument 'data': a bytes-like object is required, not 'list'"),
        (lambda: info_hashes(b"", 1), TypeError, "info_hashes() takes 1 positional argument but 2 were given"),
        (lambda: info_hashes(None), TypeError,
         "argument 'torrent': a bytes-like object is required, not 'NoneType'"),
    ],
)
def test_argument_errors(call, kind, message):
    with pytest.raises(kind) as raised:
        call()
    assert type(raised.value) is kind and str(raised.value) == message


def test_start_takes_any_index():
    assert decode_prefix(b"i1ei2e", start=Index(3)) == (2, 6)
    assert decode_prefix(b"xi2e", start=True) == (2, 4)


# --- buffers -------------------------------------------------------------------------------------

DATA = b"d4:infod6:lengthi3e4:name3:abc6:pieces20:" + b"\xaa" * 20 + b"e1:xi1ee"


def buffers(tmp_path):
    path = tmp_path / "data"
    path.write_bytes(b"zz" + DATA)
    with open(path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    bytes_subclass = type("Sub", (bytes,), {"__len__": lambda self: 0})
    return {
        "bytes": (DATA, 0),
        "bytes subclass": (bytes_subclass(DATA), 0),
        "bytearray": (bytearray(DATA), 0),
        "memoryview": (memoryview(DATA), 0),
        "memoryview slice": (memoryview(b"zz" + DATA)[2:], 0),
        "memoryview of ints": (memoryview(array.array("i", DATA + bytes(-len(DATA) % 4))), 0),
        "array": (array.array("B", DATA), 0),
        "mmap": (mapped, 2),
    }


def test_every_buffer_is_read_in_place(tmp_path):
    expected_info = info_value_bytes(DATA)
    digest = hashlib.sha1(expected_info).digest()
    for name, (buffer, offset) in buffers(tmp_path).items():
        value, end = decode_prefix(buffer, start=offset)
        assert value == korvane.bdecode(DATA) and end == offset + len(DATA), name
        start, stop = span(buffer, "info") if offset == 0 else (None, None)
        if offset == 0:
            assert (start, stop) == (7, 7 + len(expected_info)), name
            assert info_hashes(buffer) == (digest, None), name
        if isinstance(buffer, mmap.mmap):
            buffer.close()  # the call released its buffer: closing is allowed again


def test_bytes_subclasses_are_read_from_their_own_storage():
    class Misleading(bytes):
        def __buffer__(self, flags):
            return memoryview(b"i666e")

    assert memoryview(Misleading(b"i1e")).tobytes() == b"i666e"
    assert decode_prefix(Misleading(b"i1e")) == (1, 3)
    assert span(Misleading(b"li1ee"), 0) == (1, 4)


def test_buffers_that_are_not_contiguous_are_refused():
    with pytest.raises(BufferError):
        span(memoryview(DATA)[::2])


def test_buffers_cannot_be_resized_during_a_call():
    data = bytearray(b"l" + b"i1e" * 100_000 + b"e")
    tries = []

    def handler(signum, frame):
        try:
            data.extend(b"x")
        except BufferError as error:
            tries.append(str(error))
            raise
        del data[-1]  # the signal came between two calls

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        with pytest.raises(BufferError):
            while True:  # until the timer's signal comes during a call
                decode_prefix(data)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert tries == ["Existing exports of data: object cannot be re-sized"]
    data.extend(b"x")  # released again


@pytest.mark.parametrize("strings", ["auto", "bytes"])
@pytest.mark.parametrize("decode_utf", [False, True])
def test_bytes_that_change_during_a_call_do_not_crash(strings, decode_utf):
    # A handler rewrites the bytearray at every look at signals: strings that were UTF-8 stop
    # being so and the other way round, lengths change. The call must end with some value or a
    # decode error, never read or write out of bounds (make sanitize runs this under ASan).
    rng = random.Random(strings + str(decode_utf))
    unit = "é€😀".encode() * 200_000 + b"\xff"
    data = bytearray(b"l" + b"".join(b"%d:" % len(unit) + unit for _ in range(8)) + b"d3:abc1:x3:\xc3\xa9\xe2i1eee")
    flips = []

    def handler(signum, frame):
        for _ in range(200):
            data[rng.randrange(len(data))] = rng.choice(b"\x80\xc3\xe2\xf0ex1:")
        flips.append(1)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        for _ in range(20):
            try:
                decode_prefix(data, decode_utf, strings=strings)
            except ValueError:
                pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert flips


def test_text_that_changes_between_its_check_and_its_conversion():
    # A long string is checked as UTF-8 and converted in pieces, with looks at signals between
    # them. The handler turns the string's first megabyte from four-byte characters into ASCII
    # and back: a conversion that trusted the check made on the caller's bytes would write up to
    # four times the code points the str has room for. The string is copied first, so the result
    # is one of the contents the bytes had, or a mixture of them. (The handler takes less than the
    # timer's interval, or handlers would nest without end.)
    size, changed = 8 << 20, 1 << 20
    wide, narrow = "😀".encode() * (size // 4), b"a" * changed
    data = bytearray(b"%d:" % size + wide)
    head = memoryview(data)[len(b"%d:" % size) :][:changed]
    turns = []

    def handler(signum, frame):
        head[:] = narrow if head[:1] == wide[:1] else wide[:changed]
        turns.append(1)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        for _ in range(10):
            value, end = decode_prefix(data)
            assert end == len(data) and set(value) <= {"😀", "a"}
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        head.release()
    assert len(turns) > 10


# --- span ----------------------------------------------------------------------------------------

# Hand-made torrents that are not canonical: bdecode accepts them, bencode would write other bytes.
NOT_CANONICAL = {
    "keys-out-of-order": b"d4:infod4:name1:x6:lengthi1e12:piece lengthi16384e6:pieces20:" + b"p" * 20 + b"ee",
    "repeated-key": b"d4:infod4:name1:x4:name1:y6:lengthi1e12:piece lengthi16384e6:pieces20:" + b"p" * 20 + b"ee",
    "zero-padded-length": b"d4:infod6:lengthi1e04:name1:x12:piece lengthi16384e6:pieces20:" + b"p" * 20 + b"ee",
    "bytes-after-the-end": b"d4:infod6:lengthi1e4:name1:x12:piece lengthi16384e6:pieces20:" + b"p" * 20 + b"eetrailing",
    "plus-sign": b"d4:infod6:lengthi+1e4:name1:x12:piece lengthi16384e6:pieces20:" + b"p" * 20 + b"ee",
    "repeated-info": b"d4:infod4:name1:ae4:infod6:lengthi1e4:name1:x12:piece lengthi16384e6:pieces20:" + b"p" * 20
    + b"ee",
}


@pytest.mark.parametrize(
    ("data", "path", "expected"),
    [
        (b"i5e", (), (0, 3)),
        (b"i5etrailing", (), (0, 3)),
        (b"li1e3:abcl0:ee", (1,), (4, 9)),
        (b"li1e3:abcl0:ee", (2, 0), (10, 12)),
        (b"d1:ad1:bi1eee", ("a", "b"), (8, 11)),
        (b"d1:ad1:bi1eee", (b"a", b"b"), (8, 11)),
        (b"d1:ai1e1:ai2ee", ("a",), (10, 13)),  # the last of repeated keys
        (b"d1:ad1:bi1ee1:ad1:ci2eee", ("a", "c"), (19, 22)),
        (b"d2:\xc3\xa9i7ee", ("é",), (5, 8)),
        (b"d01:ai1ee", ("a",), (5, 8)),
    ],
)
def test_span_cases(data, path, expected):
    assert span(data, *path) == expected
    start, end = expected
    assert korvane.bdecode(data[start:end]) is not None


@pytest.mark.parametrize(
    ("data", "path", "kind", "message"),
    [
        (b"d1:ai1ee", ("b",), KeyError, "'b'"),
        (b"d1:ai1ee", (b"b",), KeyError, "b'b'"),
        (b"d1:ad1:bi1ee1:ad1:ci2eee", ("a", "b"), KeyError, "'b'"),  # under the last "a" only
        (b"d1:ai1ee", ("\udc80",), KeyError, "'\\udc80'"),  # no UTF-8 form: matches no key
        (b"li1ee", (1,), IndexError, "span(): path item 0 (1) is out of range for a list of 1 item"),
        (b"lli1ei2eee", (0, 5), IndexError, "span(): path item 1 (5) is out of range for a list of 2 items"),
        (b"le", (1 << 70,), IndexError, f"span(): path item 0 ({1 << 70}) is out of range for a list of 0 items"),
        (b"d1:ai1ee", (0,), TypeError,
         "span(): path item 0 (0) is an index, but the value there is a dictionary, whose keys are str or bytes"),
        (b"li1ee", ("a",), TypeError,
         "span(): path item 0 ('a') is a key, but the value there is a list, whose indexes are int"),
        (b"d1:ai1ee", ("a", "b"), TypeError, "span(): path item 1 ('b') looks into an integer, which has no items"),
        (b"d1:a1:xe", ("a", 0), TypeError, "span(): path item 1 (0) looks into a byte string, which has no items"),
        # The whole value is checked first: a fault anywhere in it beats every path error.
        (b"d1:ai1e1:bi01ee", ("a",), ValueError, "Leading zeros are not allowed"),
        (b"d1:ai1e", ("zz",), ValueError, "Missing 'e' to terminate dictionary"),
    ],
)
def test_span_errors(data, path, kind, message):
    with pytest.raises(kind) as raised:
        span(data, *path)
    assert type(raised.value) is kind and str(raised.value) == message
    if kind is KeyError:  # as a dict's lookup raises it
        assert raised.value.args == (path[-1],)


def test_span_writes_the_diagnostic_line_as_bdecode_does(capfd):
    with pytest.raises(ValueError, match="^Unknown type prefix$"):
        span(b"lxe", 0)
    assert capfd.readouterr().out == "120\n"


def test_span_leaves_str_keys_without_utf8_cache():
    # The non-ASCII key is encoded into a bytes object of the call's own.
    key = "".join(["gr", "üße"])
    assert span(korvane.bencode({key: 1}), key) == (10, 13)
    assert span(korvane.bencode({key: 1}), key) == (10, 13)


@pytest.mark.parametrize("name", NOT_CANONICAL)
def test_span_slices_decode_to_what_bdecode_finds_there_hand_made(name):
    check_every_span(NOT_CANONICAL[name])


def check_every_span(data):
    tree = korvane.bdecode(data)
    for path, value in paths_and_values(tree, 400):
        start, end = span(data, *path)
        assert shape(korvane.bdecode(data[start:end])) == shape(value), path
        assert decode_prefix(data, start=start)[1] == end
        # A str key finds what the bytes of its UTF-8 form find.
        text = tuple(step.decode() if isinstance(step, bytes) and is_utf8(step) else step for step in path)
        assert span(data, *text) == (start, end), path


def is_utf8(raw):
    try:
        raw.decode()
    except UnicodeDecodeError:
        return False
    return True


def test_span_slices_decode_to_what_bdecode_finds_there_on_the_corpus():
    checked = 0
    for path in corpus_torrent_paths():
        data = path.read_bytes()
        try:
            korvane.bdecode(data)
        except ValueError as error:
            with pytest.raises(ValueError, match=f"^{error}$"):
                span(data)
            continue
        check_every_span(data)
        checked += 1
    assert checked > 100


# --- info_hashes ---------------------------------------------------------------------------------


def expected_hashes(data):
    info = info_value_bytes(data)
    tree = korvane.bdecode(info)
    v1 = hashlib.sha1(info).digest() if b"pieces" in tree else None
    v2 = hashlib.sha256(info).digest() if tree.get(b"meta version") == 2 else None
    return v1, v2


@pytest.mark.parametrize("name", NOT_CANONICAL)
def test_info_hashes_of_torrents_that_are_not_canonical(name):
    data = NOT_CANONICAL[name]
    got = info_hashes(data)
    assert type(got) is InfoHashes and got == expected_hashes(data)
    # What bencode writes of the info dict hashes differently, unless only the top level or the
    # bytes after it are not canonical.
    rewritten = hashlib.sha1(korvane.bencode(korvane.bdecode(data)[b"info"])).digest()
    assert (rewritten == got.v1) == (name in {"bytes-after-the-end", "repeated-info"})


@pytest.mark.parametrize(
    ("path", "versions"),
    [
        ("libtorrent-test/base.torrent", (True, False)),
        ("libtorrent-test/v2_only.torrent", (False, True)),
        ("libtorrent-test/v2_hybrid.torrent", (True, True)),
        ("libtorrent-bench/base-v2.torrent", (False, True)),
        ("transmission/unordered-info-dict.torrent", (True, False)),
        ("transmission/alice_in_wonderland_librivox_archive.torrent", (True, False)),
    ],
)
def test_info_hashes_of_corpus_torrents(path, versions):
    data = (CORPUS_PATH / path).read_bytes()
    got = info_hashes(data)
    assert got == expected_hashes(data)
    assert (got.v1 is not None, got.v2 is not None) == versions
    assert len(got.v1 or bytes(20)) == 20 and len(got.v2 or bytes(32)) == 32


def test_info_hashes_of_the_whole_corpus():
    for path in corpus_torrent_paths():
        data = path.read_bytes()
        try:
            tree = korvane.bdecode(data)
            usable = isinstance(tree, dict) and isinstance(tree.get(b"info"), dict)
        except ValueError:
            usable = False
        if usable:
            assert info_hashes(data) == expected_hashes(data), path
        else:
            with pytest.raises(ValueError):
                info_hashes(data)


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"li1ee", "info_hashes(): the torrent is not a dictionary"),
        (b"d4:infxi1ee", "info_hashes(): the torrent has no info dictionary"),
        (b"d4:infoli1eee", "info_hashes(): the torrent's info is not a dictionary"),
        (b"d4:infod1:ai1ee4:infoi1ee", "info_hashes(): the torrent's info is not a dictionary"),
        (b"d4:infod1:ai1ee", "Missing 'e' to terminate dictionary"),
        (b"", "Empty input"),
    ],
)
def test_info_hashes_errors(data, message):
    with pytest.raises(ValueError) as raised:
        info_hashes(data)
    assert type(raised.value) is ValueError and str(raised.value) == message


@pytest.mark.parametrize(
    ("info", "expected"),
    [
        (b"d6:pieces0:e", (True, False)),
        (b"d12:meta versioni2ee", (False, True)),
        (b"d12:meta versioni2e6:piecesi0ee", (True, True)),
        (b"d12:meta versioni1ee", (False, False)),
        (b"d12:meta version1:2e", (False, False)),
        (b"d12:meta versioni2e12:meta versioni3ee", (False, False)),  # the last one counts
        (b"d1:ad6:pieces0:ee", (False, False)),  # pieces deeper down is not the info's own
        (b"de", (False, False)),
    ],
)
def test_info_hashes_versions(info, expected):
    data = b"d4:info" + info + b"e"
    got = info_hashes(data)
    assert (got.v1 is not None, got.v2 is not None) == expected
    assert got.v1 in (None, hashlib.sha1(info).digest())
    assert got.v2 in (None, hashlib.sha256(info).digest())


def test_info_hashes_of_a_long_info_dictionary():
    # Hashed a megabyte at a time, in place.
    info = b"d6:pieces%d:" % (5 << 20) + random.Random(1).randbytes(5 << 20) + b"e"
    data = bytearray(b"d4:info" + info + b"e")
    assert info_hashes(data) == (hashlib.sha1(info).digest(), None)


# --- depth, signals, memory ----------------------------------------------------------------------


def test_deep_nesting_in_a_thread_with_a_small_stack():
    depth = 1_000_000
    deep = b"l" * depth + b"e" * depth
    torrent = b"d4:infod1:x" + deep + b"ee"
    results = []
    kept = []  # the tree is the interpreter's to free, in the test's thread (3.13 cannot in this one)

    def work():
        results.append(span(deep, *[0] * 1000))
        value, end = decode_prefix(b"xx" + deep, start=2)
        results.append(end)
        kept.append(value)
        del value
        results.append(info_hashes(torrent).v1)
        try:
            decode_prefix(b"l" * depth + b"i1x")
        except ValueError as error:
            results.append(str(error))

    run_in_small_stack_thread(work)
    assert results == [(1000, 2 * depth - 1000), 2 + 2 * depth, None, "Missing 'e' for integer"]
    gc.collect()


# Threads call the three functions on a bytearray that another thread rewrites meanwhile (at any
# moment in a free-threaded build, where the import leaves the interpreter lock off). Each call ends
# with a result or a documented error; nothing crashes, and ASan (make sanitize) sees no bad access.
THREADS = """
import random, sys, threading, time
import korvane, korvane_torrent

files = [{"path": ["a" * 40, "ü" * 40], "length": i} for i in range(300)]
original = korvane.bencode({"info": {"files": files, "name": "é" * 5000, "pieces": bytes(200)}})
data = bytearray(original)
stop = threading.Event()
outcomes = set()

def rewrite():
    r = random.Random(1)
    while not stop.is_set():
        data[r.randrange(len(data))] = r.choice(b"de0123456789:il\\xc3\\xa9x")
        if r.random() < 0.01:
            data[:] = original  # the same length: allowed while the buffer is held

def read(kind, view):
    while not stop.is_set():
        try:
            if kind == 0:
                korvane_torrent.decode_prefix(data, True)
            elif kind == 1:
                korvane_torrent.decode_prefix(view, strings="bytes")
            elif kind == 2:
                korvane_torrent.span(data, "info", "files", 3)
            else:
                korvane_torrent.info_hashes(data)
            outcomes.add("value")
        except (ValueError, KeyError, IndexError, TypeError):
            outcomes.add("error")

# Each thread's own memoryview, made before the threads start: CPython 3.13's free-threaded
# bytearray counts its exports without a lock, so only korvane_torrent's own calls (which take one)
# export it while they run.
views = [memoryview(data) for _ in range(4)]
threads = [threading.Thread(target=rewrite)]
threads += [threading.Thread(target=read, args=(k, views[k])) for k in range(4)]
for thread in threads:
    thread.start()
time.sleep(1.5)
stop.set()
for thread in threads:
    thread.join()
for view in views:
    view.release()
data.extend(b"x")  # every export was given back
print("value" in outcomes, getattr(sys, "_is_gil_enabled", lambda: True)() == FREE_THREADED)
"""


def test_threads_on_a_buffer_that_another_thread_rewrites(run_python):
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    process = run_python(THREADS.replace("FREE_THREADED", str(not free_threaded)))
    *diagnostics, last = process.stdout.splitlines()  # bytes at a value's start that start none
    assert (process.returncode, last, process.stderr) == (0, b"True True", b"")
    assert all(line.isdigit() for line in diagnostics)


# The signal comes 20 ms into a call that takes much longer; the handler raises KeyboardInterrupt,
# as Python's own SIGINT handler does, and the call must end soon after.
INTERRUPTED = """
import signal, time
import korvane_torrent

def handler(signum, frame):
    raise KeyboardInterrupt

{setup}
signal.signal(signal.SIGALRM, handler)
start = time.perf_counter()
signal.setitimer(signal.ITIMER_REAL, 0.02)
try:
    {call}
except KeyboardInterrupt:
    took = time.perf_counter() - start
    print("interrupted", "early" if took < 0.2 else took)
else:
    print("not interrupted", time.perf_counter() - start)
print(korvane_torrent.span(b"li1ee", 0))
"""


@pytest.mark.parametrize(
    ("setup", "call"),
    [
        pytest.param("data = b'l' + b'i1e0:' * 30_000_000 + b'e'", "korvane_torrent.span(data, 'x')", id="span"),
        pytest.param("data = bytearray(b'l' + b'1:a' * 20_000_000 + b'e')",
                     "korvane_torrent.decode_prefix(data, strings='bytes')", id="decode_prefix"),
        pytest.param("data = b'd4:infod6:pieces400000000:' + bytes(400_000_000) + b'ee'",
                     "korvane_torrent.info_hashes(data)", id="info_hashes"),
    ],
)
def test_ctrl_c_ends_a_long_call(run_python, setup, call):
    process = run_python(INTERRUPTED.format(setup=setup, call=call))
    assert (process.returncode, process.stdout, process.stderr) == (0, b"interrupted early\n(1, 4)\n", b"")


# Scenario: (setup, call, margin in MiB), run by test_out_of_memory's harness.
SCENARIOS = {
    # Strings of a bytearray, each copied before it becomes a str.
    "decode_prefix-many-strings": ("data = bytearray(b'l' + b'3:abc' * 12_000_000 + b'e')",
                                   "korvane_torrent.decode_prefix(data, True)", 400),
    "decode_prefix-deep-nesting": ("data = b'l' * 30_000_000 + b'e' * 30_000_000",
                                   "korvane_torrent.decode_prefix(data, strings='bytes')", 400),
    # The walk's own frame stack, a byte a level, is all that span takes.
    "span-deep-nesting": ("data = memoryview(b'l' * 30_000_000 + b'e' * 30_000_000)",
                          "korvane_torrent.span(data)", 16),
}


@pytest.mark.address_space_limit
@pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                    reason="the free-threaded allocator reserves address space up front")
@pytest.mark.parametrize("in_thread", [False, True], ids=["main-thread", "new-thread"])
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_exhausted_memory_raises_memory_error(run_python, scenario, in_thread):
    setup, call, margin = SCENARIOS[scenario]
    process = run_python(out_of_memory_program("import korvane_torrent\n" + setup, call, margin, in_thread))
    if process.stdout.startswith(b"cannot limit:"):
        pytest.skip(process.stdout.decode().strip())
    assert (process.returncode, process.stdout, process.stderr) == (0, b"MemoryError\nusable\n", b"")
