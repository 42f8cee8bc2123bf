"""bdecode: bencode bytes to Python objects."""

import sys
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from korvane import bdecode
from korvane_testing import (
    CORPUS_PATH,
    corpus_relative_name,
    corpus_torrent_paths,
    run_in_small_stack_thread,
)
from korvane_testing.reference import INT64_MAX, INT64_MIN, Rejected, reference_decode, shape
from korvane_testing.strategies import mutated_bencode

# --- mapping --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("data", "decode_utf", "expected"),
    [
        pytest.param(b"i42e", False, 42, id="int"),
        pytest.param(b"i0e", False, 0, id="zero"),
        pytest.param(b"i-7e", False, -7, id="negative"),
        pytest.param(b"i+5e", False, 5, id="plus-sign"),
        pytest.param(b"i+0e", False, 0, id="plus-zero"),
        pytest.param(b"i-9223372036854775808e", False, INT64_MIN, id="int64-min"),
        pytest.param(b"i9223372036854775807e", False, INT64_MAX, id="int64-max"),
        pytest.param(b"4:spam", False, "spam", id="ascii-str"),
        pytest.param(b"4:spam", True, "spam", id="ascii-str-decode_utf"),
        pytest.param(b"03:abc", False, "abc", id="length-with-leading-zero"),
        pytest.param(b"0:", False, "", id="empty-str"),
        pytest.param(b"3:\xff\xfe\xfd", False, b"\xff\xfe\xfd", id="invalid-bytes"),
        pytest.param(b"3:\xff\xfe\xfd", True, b"\xff\xfe\xfd", id="invalid-bytes-decode_utf"),
        pytest.param(b"3:\xed\xa0\x80", False, b"\xed\xa0\x80", id="encoded-surrogate"),
        pytest.param(b"2:\xc0\x80", False, b"\xc0\x80", id="overlong"),
        pytest.param(b"3:\xe0\x80\x80", False, b"\xe0\x80\x80", id="overlong-3-byte"),
        pytest.param(b"4:\xf4\x90\x80\x80", False, b"\xf4\x90\x80\x80", id="above-U+10FFFF"),
        pytest.param(b"1:\xc3", False, b"\xc3", id="truncated-sequence"),
        pytest.param(b"1:\x80", False, b"\x80", id="lone-continuation"),
        pytest.param(b"2:\xc3\xa9", False, "\u00e9", id="2-byte-utf8"),
        pytest.param(b"3:\xe2\x82\xac", False, "\u20ac", id="3-byte-utf8"),
        pytest.param(b"3:\xef\xbf\xbf", False, "\uffff", id="U+FFFF"),
        pytest.param(b"4:\xf0\x9f\x98\x80", False, "\U0001f600", id="4-byte-utf8"),
        pytest.param(b"4:\xf4\x8f\xbf\xbf", False, "\U0010ffff", id="U+10FFFF"),
        pytest.param(b"3:a\x00b", False, "a\x00b", id="nul-inside"),
        pytest.param(b"10:abcdefgh\xc3\xa9", False, "abcdefgh\u00e9", id="utf8-after-ascii-run"),
        pytest.param(b"11:abcdefgh\xc3\xa9\xff", False, b"abcdefgh\xc3\xa9\xff", id="invalid-after-ascii-run"),
        pytest.param(b"le", False, [], id="empty-list"),
        pytest.param(b"de", False, {}, id="empty-dict"),
        pytest.param(b"l4:spami1el1:aee", False, ["spam", 1, ["a"]], id="nested-list"),
        pytest.param(b"d3:key5:valuee", False, {b"key": "value"}, id="dict"),
        pytest.param(b"d3:key5:valuee", True, {"key": "value"}, id="dict-decode_utf"),
        pytest.param(b"ld1:ai1eee", True, [{"a": 1}], id="decode_utf-reaches-depth"),
        pytest.param(b"d1:ad1:bd1:cleeee", True, {"a": {"b": {"c": []}}}, id="decode_utf-nested-dicts"),
        pytest.param(b"d1:bi1e1:ai2ee", False, {b"a": 2, b"b": 1}, id="keys-sorted"),
        pytest.param(b"d1:\x80i1e1:\x7fi2ee", False, {b"\x7f": 2, b"\x80": 1}, id="keys-sorted-unsigned"),
        pytest.param(b"d2:abi1e1:ai2ee", False, {b"a": 2, b"ab": 1}, id="prefix-key-first"),
        pytest.param(b"d2:a\x00i1e1:ai2ee", False, {b"a": 2, b"a\x00": 1}, id="key-with-nul-is-distinct"),
        pytest.param(b"d1:\xffi1e1:ai2ee", True, {"a": 2, b"\xff": 1}, id="mixed-keys-in-byte-order"),
        pytest.param(
            b"d1:\xffi1e2:\xc3\xa9i2e1:zi3ee", True, {"z": 3, "\u00e9": 2, b"\xff": 1}, id="utf8-key-between"
        ),
        pytest.param(b"d1:ai1e1:ai2ee", False, {b"a": 2}, id="repeated-key-last-wins"),
        pytest.param(b"d1:ai1e1:bi2e1:ai3ee", False, {b"a": 3, b"b": 2}, id="repeated-key-apart"),
        pytest.param(b"d0:i1ee", True, {"": 1}, id="empty-key"),
        pytest.param(b"i1eXYZ", False, 1, id="trailing-bytes-ignored"),
        pytest.param(b"4:spamjunk", False, "spam", id="trailing-after-string"),
        pytest.param(b"lei1e", False, [], id="trailing-after-list"),
    ],
)
def test_decoded_values(data, decode_utf, expected):
    assert shape(bdecode(data, decode_utf=decode_utf)) == shape(expected)


# The keys of BitTorrent's own messages are shared objects made once; keys that differ from one of
# them in a byte, a length or a case must still decode as themselves.
KNOWN_AND_NEAR = [
    b"id", b"ie", b"ip", b"IP", b"i", b"ipv4", b"ipv5", b"pieces", b"piecez", b"piece", b"pieces root",
    b"piece length", b"piece lengtH", b"info_hash", b"info-hash", b"ut_pex", b"ut_pe", b"ut_pex\x00",
    b"nodes", b"nodes6", b"nodes7", b"announce", b"announce-list", b"x" * 300, b"\xff\xfe", b"",
]


@pytest.mark.parametrize("decode_utf", [False, True])
def test_shared_and_near_keys_decode_as_themselves(decode_utf):
    keys = sorted(set(KNOWN_AND_NEAR))
    data = b"d" + b"".join(b"%d:%si%de" % (len(key), key, n) for n, key in enumerate(keys)) + b"e"

    def expected_key(key):
        return key.decode() if decode_utf and key != b"\xff\xfe" else key

    expected = {expected_key(key): n for n, key in enumerate(keys)}
    for _ in range(2):  # the second decode meets the shared objects the first handed out
        result = bdecode(data, decode_utf=decode_utf)
        assert shape(result) == shape(expected)
    # Out of order, so the dict is sorted, and as values, which are never shared.
    data = b"d" + b"".join(b"%d:%s%d:%s" % (len(key), key, len(key), key) for key in reversed(keys)) + b"e"
    result = bdecode(data, decode_utf=decode_utf)
    assert list(result) == [expected_key(key) for key in keys]


@pytest.mark.parametrize(
    "piece",
    [
        pytest.param(b"\xc3\xa9", id="2-byte"),
        pytest.param(b"\xe2\x82\xac", id="3-byte"),
        pytest.param(b"\xf0\x9f\x98\x80", id="4-byte"),
        pytest.param(b"\xff", id="invalid-lead"),
        pytest.param(b"\x80", id="continuation"),
        pytest.param(b"\xed\xb0\x80", id="surrogate"),
        pytest.param(b"\xf0\x8f\xbf\xbf", id="overlong-4-byte"),
        pytest.param(b"\xf0\x9f\x98", id="truncated-4-byte"),
    ],
)
def test_utf8_check_at_every_offset(piece):
    # Long ASCII runs are skipped a word at a time: a non-ASCII piece must be seen wherever it is.
    for offset in range(20):
        raw = b"a" * offset + piece + b"b" * (19 - offset)
        try:
            expected = raw.decode("utf-8")
        except UnicodeDecodeError:
            expected = raw
        assert shape(bdecode(b"%d:%s" % (len(raw), raw))) == shape(expected), offset
        # The same bytes cut just after the piece: the check must not read past the end.
        cut = raw[: offset + len(piece)]
        try:
            expected = cut.decode("utf-8")
        except UnicodeDecodeError:
            expected = cut
        assert shape(bdecode(b"%d:%s" % (len(cut), cut))) == shape(expected), offset


@pytest.mark.parametrize(
    ("data", "message"),
    [
        pytest.param(b"", "Empty input", id="empty"),
        pytest.param(b"x", "Unknown type prefix", id="unknown-prefix"),
        pytest.param(b"3abc", "Missing ':'", id="no-colon"),
        pytest.param(b"3a:xyz", "Invalid digit in length", id="letter-in-length"),
        pytest.param(b"-3:abc", "Unknown type prefix", id="negative-length"),
        pytest.param(b"3:ab", "Not enough bytes for string", id="short-string"),
        pytest.param(b"99999999999999999999:x", "Not enough bytes for string", id="huge-length"),
        pytest.param(b"%d:x" % (2**64 + 1), "Not enough bytes for string", id="length-past-2**64"),
        pytest.param(b"i12", "Missing 'e' for integer", id="unterminated-int"),
        pytest.param(b"ie", "Empty integer", id="empty-int"),
        pytest.param(b"i-0e", "Negative leading zeros are not allowed", id="negative-zero"),
        pytest.param(b"i01e", "Leading zeros are not allowed", id="leading-zero"),
        pytest.param(b"i1\xffe", "Invalid UTF-8", id="int-not-utf8"),
        # The first two bytes decide before the rest of the body is read.
        pytest.param(b"i-0xe", "Negative leading zeros are not allowed", id="negative-zero-then-junk"),
        pytest.param(b"i-0\xffe", "Negative leading zeros are not allowed", id="negative-zero-then-non-utf8"),
        pytest.param(b"i0xe", "Leading zeros are not allowed", id="zero-then-junk"),
        pytest.param(b"i0\xffe", "Leading zeros are not allowed", id="zero-then-non-utf8"),
        pytest.param(b"i+0xe", "Invalid integer", id="plus-zero-then-junk"),
        pytest.param(b"i-\xffe", "Invalid UTF-8", id="sign-then-non-utf8"),
        pytest.param(b"i--5e", "Invalid integer", id="double-sign"),
        pytest.param(b"i-e", "Invalid integer", id="sign-only"),
        pytest.param(b"i1.5e", "Invalid integer", id="decimal-point"),
        pytest.param(b"i 1e", "Invalid integer", id="space"),
        pytest.param(b"i\xc3\xa9e", "Invalid integer", id="int-utf8-non-digit"),
        pytest.param(b"i9223372036854775808e", "Invalid integer", id="above-int64"),
        pytest.param(b"i-9223372036854775809e", "Invalid integer", id="below-int64"),
        pytest.param(b"i99999999999999999999999e", "Invalid integer", id="far-above-int64"),
        pytest.param(b"i%de" % (2**64 + 1), "Invalid integer", id="past-2**64"),
        pytest.param(b"i-%de" % (2**64 + 1), "Invalid integer", id="below-minus-2**64"),
        pytest.param(b"l", "Missing 'e' to terminate list", id="open-list"),
        pytest.param(b"li1e", "Missing 'e' to terminate list", id="unterminated-list"),
        pytest.param(b"d", "Missing 'e' to terminate dictionary", id="open-dict"),
        pytest.param(b"d1:ai1e", "Missing 'e' to terminate dictionary", id="unterminated-dict"),
        pytest.param(b"d1:a", "Empty input", id="key-without-value"),
        pytest.param(b"d1:ae", "Unknown type prefix", id="key-then-end"),
        pytest.param(b"di1ei2ee", "Dictionary key must be a string", id="int-key"),
        pytest.param(b"dlei2ee", "Dictionary key must be a string", id="list-key"),
        pytest.param(b"dli1e", "Missing 'e' to terminate list", id="bad-list-key-own-error-first"),
        pytest.param(b"l3:ab", "Not enough bytes for string", id="nested-error"),
    ],
)
def test_decode_errors(data, message):
    snapshot = bytes(bytearray(data))
    with pytest.raises(ValueError) as excinfo:
        bdecode(data)
    assert type(excinfo.value) is ValueError
    assert excinfo.value.args == (message,)
    assert data == snapshot


@pytest.mark.parametrize(
    ("data", "line"),
    [
        pytest.param(b"x", "120", id="x"),
        pytest.param(b"+3:abc", "43", id="plus"),
        pytest.param(b"\x00", "0", id="nul"),
        pytest.param(b"\t", "9", id="tab"),
        pytest.param(b"li1e\xff", "255", id="nested-0xff"),
        pytest.param(b"d1:ae", "101", id="e-as-dict-value"),
        pytest.param(b"e", "101", id="e-first"),
    ],
)
def test_unknown_prefix_writes_its_byte(capfd, data, line):
    with pytest.raises(ValueError, match="^Unknown type prefix$"):
        bdecode(data)
    assert capfd.readouterr() == (f"{line}\n", "")


# --- deep and large inputs ------------------------------------------------------------------------

DEPTH = 1_000_000


def encoded_nested_lists(depth):
    return b"l" * depth + b"e" * depth


def encoded_nested_dicts(depth):
    return b"d1:a" * depth + b"i0e" + b"e" * depth


def list_depth(value):
    depth = 0
    while type(value) is list:
        depth += 1
        if not value:
            return depth
        assert len(value) == 1
        (value,) = value
    raise AssertionError(f"innermost value {value!r}")


def dict_depth(value, key):
    depth = 0
    while type(value) is dict:
        assert list(value) == [key]
        depth += 1
        value = value[key]
    assert value == 0
    return depth


# The checks return what they decoded, for whoever runs them to free: CPython 3.13 itself cannot
# free a container nested this deep in a thread with a small stack (it recurses ten thousand levels
# before it defers), so there the results are freed by the main thread.
def check_nested_lists():
    decoded = bdecode(encoded_nested_lists(DEPTH))
    assert list_depth(decoded) == DEPTH
    return [decoded]


def check_nested_dicts():
    decoded = [bdecode(encoded_nested_dicts(DEPTH)), bdecode(encoded_nested_dicts(DEPTH), decode_utf=True)]
    assert dict_depth(decoded[0], b"a") == DEPTH
    assert dict_depth(decoded[1], "a") == DEPTH
    return decoded


def check_deep_failures():
    # The partly built tree is thrown away at every depth.
    for data, message in [
        (b"l" * DEPTH, "Missing 'e' to terminate list"),
        (b"l" * DEPTH + b"i1e" * 3, "Missing 'e' to terminate list"),
        (b"d1:a" * DEPTH, "Empty input"),
        (b"d1:a" * DEPTH + b"i0e" + b"e" * (DEPTH - 1), "Missing 'e' to terminate dictionary"),
    ]:
        with pytest.raises(ValueError) as excinfo:
            bdecode(data)
        assert excinfo.value.args == (message,)


def on_small_stack(check):
    """Runs `check` in a thread with a 256 KiB stack and re-raises what it raised. What it returns
    is freed in that thread, except on CPython 3.13 (see check_nested_lists)."""
    results = []

    def run():
        result = check()
        if sys.version_info < (3, 14):
            results.append(result)

    run_in_small_stack_thread(run)


@pytest.mark.parametrize(
    "check",
    [
        pytest.param(check_nested_lists, id="lists"),
        pytest.param(check_nested_dicts, id="dicts"),
        pytest.param(check_deep_failures, id="failures"),
    ],
)
@pytest.mark.parametrize("small_stack", [False, True], ids=["main-thread", "small-stack-thread"])
def test_deep_nesting(check, small_stack):
    if small_stack:
        on_small_stack(check)
    else:
        check()


# A failing decode frees the deep tree it had built within the stack that its thread really has
# left, however little: each call below starts nearer the end of its thread's stack.
NEAR_STACK_END = """
import sys, threading, korvane
bad = b"l" * 1_000_001 + b"e" * 1_000_000 + b"x"

def nested(n, last):  # C frames of the interpreter's own, one per level
    return last() if n == 0 else list(map(nested, [n - 1], [last]))[0]

def decode():
    try:
        korvane.bdecode(bad)
    except ValueError:
        return True

def deepest():
    n = 100
    try:
        while True:
            nested(n, lambda: None)
            n += 10
    except RecursionError:
        return n - 10

def run():
    top = deepest()
    for n in range(max(top - 60, 0), top + 1, 3):
        try:
            assert nested(n, decode)
        except RecursionError:
            pass
    print("ok", flush=True)

{start}
"""


@pytest.mark.parametrize(
    "start",
    [
        pytest.param("sys.setrecursionlimit(100_000)\nrun()", id="main-thread"),
        pytest.param(
            "threading.stack_size(256 * 1024)\nthread = threading.Thread(target=run)\nthread.start()\nthread.join()",
            id="small-stack-thread",
            # CPython 3.13 bounds C recursion by a count of levels that a small stack cannot hold,
            # so it cannot come near the stack's end without crashing by itself.
            marks=pytest.mark.skipif(sys.version_info < (3, 14), reason="CPython 3.13 overflows a small stack itself"),
        ),
    ],
)
def test_failed_deep_decode_near_the_end_of_the_stack(run_python, start):
    process = run_python(NEAR_STACK_END.format(start=start))
    assert (process.returncode, process.stdout.decode().splitlines()[-1:]) == (0, ["ok"]), process.stderr[-2000:]


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(b"d" + b"1:ai0e" * 80_000 + b"e", id="one-key-repeated"),
        pytest.param(b"d" + b"1:bi0e1:ai0e" * 40_000 + b"e", id="two-keys-repeated"),
    ],
)
def test_dict_of_repeated_keys_is_sized_for_the_keys_it_keeps(data):
    decoded = bdecode(data)
    assert sys.getsizeof(decoded) == sys.getsizeof(dict.fromkeys(decoded, 0))


def test_large_list_and_dict():
    count = 1_000_000
    assert bdecode(b"l" + b"i7e" * count + b"e") == [7] * count

    keys = 100_000
    # Given in descending order, with every key repeated; the second value of each wins.
    data = b"d" + b"".join(b"6:k%05di0e6:k%05di%de" % (n, n, n) for n in reversed(range(keys))) + b"e"
    result = bdecode(data)
    assert list(result) == [b"k%05d" % n for n in range(keys)]
    assert list(result.values()) == list(range(keys))

    big = bytes(range(256)) * 40_000
    assert bdecode(b"%d:" % len(big) + big) == big


def test_concurrent_decoding(capfd):
    threads_count = 16
    rounds = 200
    barrier = threading.Barrier(threads_count)
    errors = []

    def work(number):
        name = b"thread-%d" % number
        data = b"d4:name%d:%s5:itemsli%dei-%dee2:\xff\xfei%dee" % (len(name), name, number, number + 1, number)
        expected = {"items": [number, -number - 1], "name": name.decode(), b"\xff\xfe": number}
        try:
            barrier.wait()
            for _ in range(rounds):
                assert shape(bdecode(data, decode_utf=True)) == shape(expected)
                with pytest.raises(ValueError, match="^Unknown type prefix$"):
                    bdecode(b"lx")
                with pytest.raises(ValueError, match="^Missing 'e' to terminate list$"):
                    bdecode(b"li%de" % number)
        except BaseException as error:  # handed to the test thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    # Every failing call wrote its line whole: nothing lost, split or interleaved.
    assert capfd.readouterr().out == "120\n" * (threads_count * rounds)


# --- real torrents --------------------------------------------------------------------------------

TORRENT_PATHS = corpus_torrent_paths()


@pytest.mark.parametrize("path", TORRENT_PATHS, ids=corpus_relative_name)
def test_corpus_file_decodes_or_raises_value_error(path):
    data = path.read_bytes()
    for decode_utf in (False, True):
        try:
            bdecode(data, decode_utf=decode_utf)
        except ValueError:
            pass


def test_corpus_mostly_decodes():
    assert len(TORRENT_PATHS) >= 100
    decoded = 0
    for path in TORRENT_PATHS:
        try:
            bdecode(path.read_bytes())
        except ValueError:
            continue
        decoded += 1
    # A handful are deliberately broken; nearly all are real torrents.
    assert decoded >= 0.9 * len(TORRENT_PATHS)


def decoded_corpus_file(name, decode_utf=False):
    """bdecode's value of the corpus file `name` (a path relative to the corpus folder)."""
    return bdecode((CORPUS_PATH / name).read_bytes(), decode_utf=decode_utf)


def test_corpus_multi_file_torrent():
    torrent = decoded_corpus_file("transmission/alice_in_wonderland_librivox_archive.torrent")
    info = torrent[b"info"]
    assert len(info[b"files"]) == 106
    assert info[b"name"] == "alice_in_wonderland_librivox"
    assert info[b"piece length"] == 524288
    assert torrent[b"announce"] == "http://bt1.archive.org:6969/announce"
    assert all(type(entry[b"length"]) is int for entry in info[b"files"])


def test_corpus_single_file_torrent():
    torrent = decoded_corpus_file("transmission/ubuntu-20.04.4-desktop-amd64.iso.torrent", decode_utf=True)
    info = torrent["info"]
    assert info["name"] == "ubuntu-20.04.4-desktop-amd64.iso"
    assert info["length"] == 3379068928
    assert type(info["pieces"]) is bytes and len(info["pieces"]) == 257820
    assert torrent["announce-list"] == [
        ["https://torrent.ubuntu.com/announce"],
        ["https://ipv6.torrent.ubuntu.com/announce"],
    ]


def test_corpus_bad_utf8_path():
    files = decoded_corpus_file("transmission/bad-utf8-path.torrent", decode_utf=True)["info"]["files"]
    assert [entry["path"] for entry in files] == [
        ["\u03c0file.\U0001f600\U0001f600\U0001f600"],
        [b"file\x80.foo"],
    ]


def test_corpus_duplicate_and_unordered_keys():
    info = decoded_corpus_file("transmission/dup-pieces-key.torrent")[b"info"]
    assert info[b"pieces"] == "12345678901234567890"  # the later of the two
    info = decoded_corpus_file("transmission/unordered-info-dict.torrent")[b"info"]
    assert list(info) == sorted(info)


def test_corpus_overlong_integer():
    with pytest.raises(ValueError) as excinfo:
        decoded_corpus_file("libtorrent-test/v2_overlong_integer.torrent")
    assert excinfo.value.args == ("Leading zeros are not allowed",)


# --- differential test against the reference decoder ---------------------------------------------

# Byte strings from pieces that matter: ASCII, the format's own bytes, valid multi-byte UTF-8,
# and the invalid forms (stray continuation, surrogate, overlong, truncated, above U+10FFFF).
STRING_PIECES = [
    b"a", b"z", b"e", b":", b"0", b"7", b"-", b"i", b"\x00", b"\x7f",
    b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xf4\x8f\xbf\xbf",
    b"\x80", b"\xff", b"\xed\xa0\x80", b"\xc0\x80", b"\xc3", b"\xf4\x90\x80\x80",
]
raw_strings = st.lists(st.sampled_from(STRING_PIECES), max_size=6).map(b"".join)
raw_integers = st.one_of(
    st.integers(INT64_MIN, INT64_MAX),
    st.sampled_from([0, -1, 1, INT64_MIN, INT64_MAX, INT64_MIN + 1, INT64_MAX - 1]),
)


def encoded_string(raw):
    return b"%d:%s" % (len(raw), raw)


def encoded_list(items):
    return b"l" + b"".join(items) + b"e"


def encoded_dict(entries):
    # Entries in the order drawn: unsorted and repeated keys are part of the format's input.
    return b"d" + b"".join(encoded_string(key) + value for key, value in entries) + b"e"


valid_bencode = st.recursive(
    st.one_of(raw_strings.map(encoded_string), raw_integers.map(lambda n: b"i%de" % n)),
    lambda children: st.one_of(
        st.lists(children, max_size=4).map(encoded_list),
        st.lists(st.tuples(st.sampled_from([b"", b"a", b"b", b"ab", b"\xff", b"\xc3\xa9"]) | raw_strings, children),
                 max_size=4).map(encoded_dict),
    ),
    max_leaves=12,
)

small_alphabet_bytes = st.lists(st.sampled_from(b"ilde:0123456789-+ax\xff\xc3\xa9"), max_size=24).map(bytes)

# Short pieces of the format run together: reaches the integer and dictionary errors far more
# often than single random bytes do.
TOKENS = [
    b"i", b"i-", b"i+", b"i0", b"e", b"l", b"d", b"0", b"1", b"9", b"-", b"+", b":", b"\xff", b"\xc3\xa9",
    b"1:a", b"2:ab", b"1:\xff", b"0:", b"i0e", b"i-1e", b"i12e", b"le", b"de",
]
token_soup = st.builds(
    bytes.__add__,
    st.sampled_from([b"", b"l", b"d", b"d1:a"]),
    st.lists(st.sampled_from(TOKENS), max_size=12).map(b"".join),
)

bencode_like_inputs = st.one_of(valid_bencode, mutated_bencode(valid_bencode), small_alphabet_bytes, token_soup)


@settings(
    max_examples=2000,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(data=bencode_like_inputs)
def test_matches_reference_decoder(capfd, data):
    snapshot = bytes(bytearray(data))
    for decode_utf in (False, True):
        capfd.readouterr()
        try:
            expected = ("value", shape(reference_decode(data, decode_utf)))
            expected_line = ""
        except Rejected as rejected:
            expected = ("error", rejected.message)
            expected_line = "" if rejected.prefix is None else f"{rejected.prefix}\n"
        try:
            actual = ("value", shape(bdecode(data, decode_utf=decode_utf)))
        except ValueError as error:
            assert type(error) is ValueError and len(error.args) == 1
            actual = ("error", error.args[0])
        assert actual == expected
        assert capfd.readouterr() == (expected_line, "")
    assert data == snapshot


@pytest.mark.parametrize("enabled", [True, False], ids=["gc-enabled", "gc-disabled"])
@pytest.mark.parametrize("data", [b"ld1:ai1eee", b"ld1:ai1e", b"x"], ids=["decodes", "fails", "stray-byte"])
def test_garbage_collector_state_is_left_as_it_was(enabled, data, capfd):
    import gc

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            bdecode(data)
        except ValueError:
            pass
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    capfd.readouterr()
