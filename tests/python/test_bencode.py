"""korvane.bencode: which Python objects become which bencode, in which order, and how it fails."""

import array
import collections
import copy
import ctypes
import decimal
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from korvane import bencode
from korvane_testing import (
    ROOT_PATH,
    BigIndex,
    Index,
    RaisingIndex,
    TextIndex,
    run_in_small_stack_thread,
    subclass_with_index,
)
from korvane_testing.reference import CYCLE, DEPTH_LIMIT, KEY_TYPE, KEY_UTF8, TOO_DEEP

SOURCE_PATH = ROOT_PATH / "src" / "python_bindings" / "bencode.cpp"


def raises_exactly(exception, message):
    return pytest.raises(exception, match=f"^{re.escape(message)}$")


class ByteSeq:
    """A sequence that is neither bytes nor a list: only __len__ and __getitem__."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class LyingLength(ByteSeq):
    # Claims far more items than it yields: the length must not be trusted.
    def __len__(self):
        return sys.maxsize


class BrokenIter(ByteSeq):
    def __iter__(self):
        raise RuntimeError("cannot iterate")


class Outer:
    class Foo:
        pass


def released_view():
    view = memoryview(b"abc")
    view.release()
    return view


# --- what each kind of object becomes ------------------------------------------------------------

@pytest.mark.parametrize(
    "obj, expected",
    [
        pytest.param(0, b"i0e", id="zero"),
        pytest.param(-1, b"i-1e", id="negative"),
        pytest.param(2**63 - 1, b"i9223372036854775807e", id="int64-max"),
        pytest.param(-(2**63), b"i-9223372036854775808e", id="int64-min"),
        pytest.param(True, b"i1e", id="true"),
        pytest.param(False, b"i0e", id="false"),
        pytest.param(Index(42), b"i42e", id="index-object"),
        pytest.param(Index(-(2**63)), b"i-9223372036854775808e", id="index-object-int64-min"),
        pytest.param(np.int64(-5), b"i-5e", id="numpy-int64"),
        pytest.param("", b"0:", id="empty-str"),
        pytest.param("spam", b"4:spam", id="ascii-str"),
        pytest.param("é", b"2:\xc3\xa9", id="two-byte-utf8"),
        pytest.param("\U0001f600", b"4:\xf0\x9f\x98\x80", id="four-byte-utf8"),
        pytest.param("a\x00b", b"3:a\x00b", id="str-with-nul"),
        pytest.param(b"", b"0:", id="empty-bytes"),
        pytest.param(b"\x00\xff", b"2:\x00\xff", id="non-utf8-bytes"),
        pytest.param(b"x" * 1000, b"1000:" + b"x" * 1000, id="four-digit-length"),
        pytest.param(bytearray(b"ab"), b"2:ab", id="bytearray"),
        pytest.param(memoryview(b"abc"), b"3:abc", id="memoryview"),
        pytest.param(range(3), b"3:\x00\x01\x02", id="range"),
        pytest.param(range(0), b"0:", id="empty-range"),
        pytest.param(array.array("B", b"\x01\xff"), b"2:\x01\xff", id="array-of-bytes"),
        pytest.param(collections.deque([104, 105]), b"2:hi", id="deque-of-ints"),
        pytest.param(ByteSeq(1, True, Index(255)), b"3:\x01\x01\xff", id="sequence-of-index-objects"),
        pytest.param(LyingLength(1, 2), b"2:\x01\x02", id="sequence-overstating-its-length"),
        pytest.param(np.array([1, 2], dtype=np.uint8), b"2:\x01\x02", id="numpy-uint8-array"),
        pytest.param([], b"le", id="empty-list"),
        pytest.param((), b"le", id="empty-tuple"),
        pytest.param([1, "a", [b"b"]], b"li1e1:al1:bee", id="nested-list"),
        pytest.param((1, (2,)), b"li1eli2eee", id="tuples-are-lists"),
        pytest.param({}, b"de", id="empty-dict"),
        pytest.param({"a": [1, {"b": ()}]}, b"d1:ali1ed1:blee" b"ee", id="nested-dict"),
        pytest.param(collections.OrderedDict(b=1, a=2), b"d1:ai2e1:bi1ee", id="ordered-dict"),
    ],
)
def test_encodes(obj, expected):
    assert bencode(obj) == expected


@pytest.mark.parametrize("trailing", [0, 1, 700, 5_000, 40_000], ids=lambda n: f"{n}-bytes-after")
@pytest.mark.parametrize("size", [3_000, 100_000, 300_000], ids=lambda n: f"{n}-byte-string")
@pytest.mark.parametrize("reordered", [False, True], ids=["sorted", "unsorted"])
def test_large_outputs_are_exact(size, trailing, reordered):
    # A large output is written into room grown ahead of it and keeps the room when little is
    # spare: whatever the sizes, the result holds exactly its bytes and the NUL a bytes object
    # ends with (C code reads some as C strings).
    fields = [("pieces", b"\xab" * size), ("tail", "t" * trailing)]
    obj = dict(reversed(fields) if reordered else fields)
    expected = b"d6:pieces%d:%s4:tail%d:%se" % (size, b"\xab" * size, trailing, b"t" * trailing)
    result = bencode(obj)
    assert result == expected
    start = ctypes.cast(ctypes.c_char_p(result), ctypes.c_void_p).value
    assert ctypes.string_at(start + len(result), 1) == b"\0"


@pytest.mark.parametrize(
    "obj, type_name",
    [
        pytest.param(None, "NoneType", id="none"),
        pytest.param(1.5, "float", id="float"),
        pytest.param(1j, "complex", id="complex"),
        pytest.param({1}, "set", id="set"),
        pytest.param(frozenset(), "frozenset", id="frozenset"),
        pytest.param(object(), "object", id="object"),
        pytest.param(Outer.Foo(), "Foo", id="nested-class-unqualified"),
        pytest.param(type("Föö", (), {})(), "Föö", id="non-ascii-class-name"),
        pytest.param(decimal.Decimal(1), "Decimal", id="decimal"),
        pytest.param(np.float64(1.0), "float64", id="numpy-float64"),
        pytest.param(2**63, "int", id="above-int64"),
        pytest.param(-(2**63) - 1, "int", id="below-int64"),
        pytest.param(np.uint64(2**64 - 1), "uint64", id="numpy-uint64-above-int64"),
        pytest.param(BigIndex(), "BigIndex", id="index-out-of-range"),
        pytest.param(RaisingIndex(), "RaisingIndex", id="index-raises"),
        pytest.param(TextIndex(), "TextIndex", id="index-returns-str"),
        pytest.param("a\ud800", "str", id="lone-surrogate"),
        pytest.param(range(255, 257), "range", id="range-above-255"),
        pytest.param(range(-1, 1), "range", id="range-below-0"),
        pytest.param(ByteSeq(1, "a"), "ByteSeq", id="sequence-with-str-item"),
        pytest.param(ByteSeq(1, 2**80), "ByteSeq", id="sequence-with-huge-item"),
        pytest.param(ByteSeq(RaisingIndex()), "ByteSeq", id="sequence-item-index-raises"),
        pytest.param(BrokenIter(1), "BrokenIter", id="sequence-iteration-raises"),
        pytest.param(released_view(), "memoryview", id="released-memoryview"),
        pytest.param(memoryview(b"abcd").cast("B", (2, 2)), "memoryview", id="two-dimensional-memoryview"),
        pytest.param(array.array("H", [1, 256]), "array", id="array-item-above-255"),
        pytest.param(iter([1]), "list_iterator", id="iterator"),
        pytest.param((i for i in ()), "generator", id="generator"),
        pytest.param({}.keys(), "dict_keys", id="dict-view"),
    ],
)
def test_unsupported_type(obj, type_name):
    with raises_exactly(TypeError, f"Unsupported type: {type_name}") as caught:
        bencode(obj)
    # Whatever failed inside (__index__, iteration) is dropped, not chained.
    assert caught.value.__context__ is None
    assert caught.value.__cause__ is None


@pytest.mark.parametrize("wrap", [lambda x: [x], lambda x: {"k": (x,)}], ids=["in-list", "in-dict-tuple"])
def test_unsupported_type_nested(wrap):
    with raises_exactly(TypeError, "Unsupported type: float"):
        bencode(wrap(0.5))


# An object that fits several kinds is taken as the first of: list, tuple, integer, str, bytes, dict.
@pytest.mark.parametrize(
    "obj, expected",
    [
        pytest.param(subclass_with_index(list, 7)([1]), b"li1ee", id="list-before-integer"),
        pytest.param(subclass_with_index(tuple, 7)((1,)), b"li1ee", id="tuple-before-integer"),
        pytest.param(subclass_with_index(str, 7)("ab"), b"i7e", id="integer-before-str"),
        pytest.param(subclass_with_index(bytes, 7)(b"ab"), b"i7e", id="integer-before-bytes"),
        pytest.param(subclass_with_index(bytearray, 7)(b"ab"), b"i7e", id="integer-before-bytearray"),
        pytest.param(subclass_with_index(dict, 7)({"a": 1}), b"i7e", id="integer-before-dict"),
        pytest.param(subclass_with_index(str, ValueError())("ab"), b"2:ab", id="str-when-index-raises"),
        pytest.param(subclass_with_index(bytes, ValueError())(b"ab"), b"2:ab", id="bytes-when-index-raises"),
        pytest.param(subclass_with_index(dict, ValueError())({"a": 1}), b"d1:ai1ee", id="dict-when-index-raises"),
        pytest.param(subclass_with_index(str, 2**64)("ab"), b"2:ab", id="str-when-index-out-of-range"),
        pytest.param(subclass_with_index(list, ValueError())([1]), b"li1ee", id="list-never-asks-index"),
    ],
)
def test_kind_order(obj, expected):
    assert bencode(obj) == expected


# --- subclasses are read from their own storage ----------------------------------------------------

class MisleadingDict(dict):
    def items(self):
        return [("x", 0)]

    def keys(self):
        return ["x"]

    def values(self):
        return [0]

    def __iter__(self):
        return iter(["x"])

    def __getitem__(self, key):
        return 0

    def __len__(self):
        return 0


class MisleadingList(list):
    def __iter__(self):
        return iter([0])

    def __getitem__(self, i):
        return 0

    def __len__(self):
        return 0


class MisleadingTuple(tuple):
    def __iter__(self):
        return iter([0])

    def __getitem__(self, i):
        return 0


class MisleadingBytes(bytes):
    def __bytes__(self):
        return b"x"

    def __iter__(self):
        return iter([120])

    def __len__(self):
        return 1


class MisleadingStr(str):
    def __str__(self):
        return "x"

    def encode(self, *args, **kwargs):
        return b"x"


class MisleadingInt(int):
    def __index__(self):
        return 0

    def __int__(self):
        return 0


Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "obj, expected",
    [
        pytest.param(MisleadingDict(b=1, a=2), b"d1:ai2e1:bi1ee", id="dict"),
        pytest.param(MisleadingList([1, 2]), b"li1ei2ee", id="list"),
        pytest.param(MisleadingTuple((1, 2)), b"li1ei2ee", id="tuple"),
        pytest.param(Point(1, b"y"), b"li1e1:ye", id="namedtuple"),
        pytest.param(MisleadingBytes(b"ab"), b"2:ab", id="bytes"),
        pytest.param(MisleadingStr("ab"), b"2:ab", id="str"),
        pytest.param(MisleadingInt(5), b"i5e", id="int"),
        pytest.param({MisleadingStr("k"): MisleadingBytes(b"v")}, b"d1:k1:ve", id="as-key-and-value"),
    ],
)
def test_subclass_uses_stored_content(obj, expected):
    assert bencode(obj) == expected


# --- dictionary keys -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "obj, decode_utf, expected",
    [
        pytest.param({"a": 1}, False, b"d1:ai1ee", id="str"),
        pytest.param({b"a": 1}, False, b"d1:ai1ee", id="bytes"),
        pytest.param({"": 1}, False, b"d0:i1ee", id="empty-str"),
        pytest.param({"é": 1}, False, b"d2:\xc3\xa9i1ee", id="non-ascii-str"),
        pytest.param({b"\xff": 1}, False, b"d1:\xffi1ee", id="non-utf8-bytes"),
        pytest.param({MisleadingBytes(b"k"): 1}, False, b"d1:ki1ee", id="bytes-subclass"),
        pytest.param({"é": 1}, True, b"d2:\xc3\xa9i1ee", id="utf-str"),
        pytest.param({b"\xc3\xa9": 1}, True, b"d2:\xc3\xa9i1ee", id="utf-utf8-bytes"),
        pytest.param({(104, 105): 1}, True, b"d2:hii1ee", id="utf-tuple-of-ints"),
        pytest.param({range(97, 99): 1}, True, b"d2:abi1ee", id="utf-range"),
        pytest.param({memoryview(b"ab"): 1}, True, b"d2:abi1ee", id="utf-memoryview"),
    ],
)
def test_key_accepted(obj, decode_utf, expected):
    assert bencode(obj, decode_utf=decode_utf) == expected


@pytest.mark.parametrize(
    "obj, decode_utf, exception, message",
    [
        pytest.param({1: 1}, False, TypeError, KEY_TYPE, id="int"),
        pytest.param({None: 1}, False, TypeError, KEY_TYPE, id="none"),
        pytest.param({(104, 105): 1}, False, TypeError, KEY_TYPE, id="tuple-of-ints"),
        pytest.param({frozenset(): 1}, False, TypeError, KEY_TYPE, id="frozenset"),
        pytest.param({memoryview(b"ab"): 1}, False, TypeError, KEY_TYPE, id="memoryview"),
        pytest.param({"\ud800": 1}, False, TypeError, KEY_TYPE, id="lone-surrogate"),
        pytest.param({1: None}, False, TypeError, KEY_TYPE, id="key-before-value"),
        pytest.param({"a": {2: 1}}, False, TypeError, KEY_TYPE, id="nested"),
        pytest.param({1: 1}, True, TypeError, KEY_TYPE, id="utf-int"),
        pytest.param({"\ud800": 1}, True, TypeError, KEY_TYPE, id="utf-lone-surrogate"),
        pytest.param({(256,): 1}, True, TypeError, KEY_TYPE, id="utf-item-above-255"),
        pytest.param({("a",): 1}, True, TypeError, KEY_TYPE, id="utf-str-item"),
        pytest.param({b"\xff": 1}, True, ValueError, KEY_UTF8, id="utf-invalid-bytes"),
        pytest.param({(255,): 1}, True, ValueError, KEY_UTF8, id="utf-invalid-tuple"),
        pytest.param({b"\xc0\x80": 1}, True, ValueError, KEY_UTF8, id="utf-overlong-nul"),
        pytest.param({b"\xed\xa0\x80": 1}, True, ValueError, KEY_UTF8, id="utf-encoded-surrogate"),
        pytest.param({b"\xe2\x82": 1}, True, ValueError, KEY_UTF8, id="utf-truncated"),
        pytest.param({b"\xff": None}, True, ValueError, KEY_UTF8, id="utf-key-before-value"),
    ],
)
def test_key_refused(obj, decode_utf, exception, message):
    with raises_exactly(exception, message):
        bencode(obj, decode_utf=decode_utf)


@pytest.mark.parametrize(
    "obj, decode_utf, expected",
    [
        pytest.param({"b": 1, "a": 2}, False, b"d1:ai2e1:bi1ee", id="reversed"),
        pytest.param({b"\xff": 1, b"\x7f": 2}, False, b"d1:\x7fi2e1:\xffi1ee", id="unsigned-bytes"),
        pytest.param({"é": 1, "z": 2}, False, b"d1:zi2e2:\xc3\xa9i1ee", id="utf8-after-ascii"),
        # Keys of every code unit width, in UTF-8 byte order, and equal to their bytes twins.
        pytest.param(
            {"\U0001f600": 4, "日": 3, "é": 2, "z": 1, "\u0100": 5},
            False,
            b"d1:zi1e2:\xc3\xa9i2e2:\xc4\x80i5e3:\xe6\x97\xa5i3e4:\xf0\x9f\x98\x80i4ee",
            id="every-width",
        ),
        pytest.param({"日": 1, "日".encode(): 2}, False, b"d3:\xe6\x97\xa5i2ee", id="wide-equal-keys"),
        pytest.param(
            {"b": 0, "ab": 0, "aa": 0, "a\x00": 0, "a": 0, "": 0},
            False,
            b"d0:i0e1:ai0e2:a\x00i0e2:aai0e2:abi0e1:bi0ee",
            id="prefix-first",
        ),
        pytest.param({b"b": 1, "a": 2}, False, b"d1:ai2e1:bi1ee", id="str-and-bytes-mixed"),
        pytest.param({"a": 1, b"a": 2}, False, b"d1:ai2ee", id="equal-keys-bytes-last"),
        pytest.param({b"a": 1, "a": 2}, False, b"d1:ai2ee", id="equal-keys-str-last"),
        pytest.param(
            {"b": 1, b"a": 2, "a": 3, b"b": 4}, False, b"d1:ai3e1:bi4ee", id="equal-keys-interleaved"
        ),
        pytest.param({"a": 1, (97,): 2, b"a": 3}, True, b"d1:ai3ee", id="utf-equal-keys"),
        pytest.param({(97,): 1, "a": 2}, True, b"d1:ai2ee", id="utf-equal-keys-str-last"),
    ],
)
def test_key_order_and_equal_keys(obj, decode_utf, expected):
    assert bencode(obj, decode_utf=decode_utf) == expected


# --- the first failure in walking order decides ----------------------------------------------------

@pytest.mark.parametrize(
    "obj, exception, message",
    [
        pytest.param([None, 1.5], TypeError, "Unsupported type: NoneType", id="list-order"),
        pytest.param([1, [2, {3}], None], TypeError, "Unsupported type: set", id="depth-first"),
        pytest.param({"b": None, "a": 1.5}, TypeError, "Unsupported type: NoneType", id="dict-order-not-key-order"),
        pytest.param({"a": 1, 2: None}, TypeError, KEY_TYPE, id="later-key"),
        pytest.param({"a": None, 2: 1}, TypeError, "Unsupported type: NoneType", id="value-before-later-key"),
        pytest.param(
            {"a": None, b"a": 1}, TypeError, "Unsupported type: NoneType", id="replaced-value-still-converted"
        ),
        pytest.param(([], {"k": object()}), TypeError, "Unsupported type: object", id="inside-tuple"),
        pytest.param([[[[None]]]], TypeError, "Unsupported type: NoneType", id="deep"),
        pytest.param({"x": [1, "\udc80"]}, TypeError, "Unsupported type: str", id="surrogate-in-list"),
    ],
)
def test_first_failure_decides(obj, exception, message):
    with raises_exactly(exception, message):
        bencode(obj)


def test_failure_leaves_input_unchanged():
    shared = [b"s"]
    obj = {"b": [1, (2, shared), bytearray(b"x")], "a": [shared, {"k": 3}], "z": [4, None]}
    before = copy.deepcopy(obj)
    with raises_exactly(TypeError, "Unsupported type: NoneType"):
        bencode(obj)
    assert obj == before
    assert list(obj) == ["b", "a", "z"]
    assert obj["b"][1][1] is shared and obj["a"][0] is shared


# --- exceptions that are not about the object end the call ----------------------------------------

class Stop(BaseException):
    """A BaseException of the user's own, outside the Exception hierarchy."""


def raising_sequence(where, error):
    """A byte sequence of 1, 2, 3 whose `where` raises `error`: __len__, __iter__, __next__ (after
    one item) or the second item's __index__."""

    class Item:
        def __index__(self):
            raise error

    class Iterator:
        def __init__(self, items):
            self.items = list(items)

        def __next__(self):
            if where == "__next__" and len(self.items) < 3:
                raise error
            if not self.items:
                raise StopIteration
            return self.items.pop(0)

    class Sequence(ByteSeq):
        def __len__(self):
            if where == "__len__":
                raise error
            return 3

        def __iter__(self):
            if where == "__iter__":
                raise error
            return Iterator(self.items)

    return Sequence(1, Item(), 3) if where == "item" else Sequence(1, 2, 3)


# Where user code runs during a try, as (object, decode_utf, what the call gives when an ordinary
# error there is dropped).
TRY_SITES = {
    "__index__-of-str": (lambda e: subclass_with_index(str, e)("ab"), False, b"2:ab"),
    "__index__-of-object": (lambda e: subclass_with_index(object, e)(), False, TypeError),
    "__len__": (lambda e: raising_sequence("__len__", e), False, b"3:\x01\x02\x03"),
    "__iter__": (lambda e: raising_sequence("__iter__", e), False, TypeError),
    "__next__": (lambda e: raising_sequence("__next__", e), False, TypeError),
    "item-__index__": (lambda e: raising_sequence("item", e), False, TypeError),
    "nested-value": (lambda e: [1, {"k": subclass_with_index(object, e)()}], False, TypeError),
    "key-__iter__": (lambda e: {raising_sequence("__iter__", e): 1}, True, TypeError),
    "key-__next__": (lambda e: {raising_sequence("__next__", e): 1}, True, TypeError),
}

NOT_ORDINARY = [
    pytest.param(lambda: KeyboardInterrupt(), id="KeyboardInterrupt"),
    pytest.param(lambda: SystemExit(3), id="SystemExit"),
    pytest.param(lambda: GeneratorExit(), id="GeneratorExit"),
    pytest.param(lambda: MemoryError(), id="MemoryError"),
    pytest.param(lambda: Stop(), id="BaseException-subclass"),
]


@pytest.mark.parametrize("make_error", NOT_ORDINARY)
@pytest.mark.parametrize("site", TRY_SITES)
def test_exception_that_is_no_ordinary_error_ends_the_call(site, make_error):
    build, decode_utf, _ = TRY_SITES[site]
    error = make_error()
    with pytest.raises(BaseException) as raised:
        bencode(build(error), decode_utf)
    assert raised.value is error


@pytest.mark.parametrize("site", TRY_SITES)
def test_ordinary_error_in_a_try_is_dropped(site):
    build, decode_utf, outcome = TRY_SITES[site]
    obj = build(LookupError("dropped"))
    if outcome is TypeError:
        with pytest.raises(TypeError, match="^(Unsupported type: |Dictionary keys must be str or bytes)"):
            bencode(obj, decode_utf)
    else:
        assert bencode(obj, decode_utf) == outcome


# --- decode_utf ----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "flag, accepts",
    [
        pytest.param(True, True, id="true"),
        pytest.param(np.True_, True, id="numpy-true"),
        pytest.param(False, False, id="false"),
        pytest.param(np.False_, False, id="numpy-false"),
        pytest.param(None, False, id="none"),
    ],
)
def test_decode_utf_flag(flag, accepts):
    # A tuple key tells the two modes apart.
    if accepts:
        assert bencode({(104, 105): 1}, flag) == b"d2:hii1ee"
        assert bencode({(104, 105): 1}, decode_utf=flag) == b"d2:hii1ee"
    else:
        with raises_exactly(TypeError, KEY_TYPE):
            bencode({(104, 105): 1}, decode_utf=flag)


@pytest.mark.parametrize("flag, type_name", [(1, "int"), ("yes", "str")], ids=["int", "str"])
def test_decode_utf_rejects_non_bool(flag, type_name):
    with raises_exactly(TypeError, f"argument 'decode_utf': '{type_name}' object cannot be cast as 'bool'"):
        bencode([], decode_utf=flag)


# --- depth and cycles ----------------------------------------------------------------------------

def nested_lists_and_bencode(levels):
    obj = []
    for _ in range(levels - 1):
        obj = [obj]
    return obj, b"l" * levels + b"e" * levels


def nested_tuples_and_bencode(levels):
    obj = (1,)
    for _ in range(levels - 1):
        obj = (obj,)
    return obj, b"l" * levels + b"i1e" + b"e" * levels


def nested_dicts_and_bencode(levels):
    obj = {}
    for _ in range(levels - 1):
        obj = {"k": obj}
    return obj, b"d1:k" * (levels - 1) + b"de" + b"e" * (levels - 1)


def nested_mixed_and_bencode(levels):
    # list, dict and tuple in turn, innermost first
    obj, prefix, suffix = [], [b"l"], [b"e"]
    for level in range(1, levels):
        kind = level % 3
        if kind == 0:
            obj = [obj]
            prefix.append(b"l")
        elif kind == 1:
            obj = {"k": obj}
            prefix.append(b"d1:k")
        else:
            obj = (obj,)
            prefix.append(b"l")
        suffix.append(b"e")
    return obj, b"".join(reversed(prefix)) + b"".join(suffix)


NESTINGS = [
    pytest.param(nested_lists_and_bencode, id="lists"),
    pytest.param(nested_tuples_and_bencode, id="tuples"),
    pytest.param(nested_dicts_and_bencode, id="dicts"),
    pytest.param(nested_mixed_and_bencode, id="mixed"),
]


@pytest.mark.parametrize("build", NESTINGS)
def test_nesting_at_the_limit(build):
    obj, expected = build(DEPTH_LIMIT)
    assert bencode(obj) == expected


@pytest.mark.parametrize("build", NESTINGS)
def test_nesting_beyond_the_limit(build):
    obj, _ = build(DEPTH_LIMIT + 1)
    with raises_exactly(RecursionError, TOO_DEEP):
        bencode(obj)


def test_nesting_limit_counts_containers_not_scalars():
    # 100,000 lists with a scalar at the bottom: the scalar is no extra level.
    obj = 5
    for _ in range(DEPTH_LIMIT):
        obj = [obj]
    assert bencode(obj) == b"l" * DEPTH_LIMIT + b"i5e" + b"e" * DEPTH_LIMIT


def test_deep_nesting_on_a_small_thread_stack():
    deepest, expected = nested_lists_and_bencode(DEPTH_LIMIT)
    too_deep, _ = nested_lists_and_bencode(DEPTH_LIMIT + 1)
    outcome = {}

    def work():
        outcome["encoded"] = bencode(deepest)
        try:
            bencode(too_deep)
        except RecursionError as error:
            outcome["error"] = str(error)

    run_in_small_stack_thread(work)
    assert outcome == {"encoded": expected, "error": TOO_DEEP}


def self_list():
    a = []
    a.append(a)
    return a


def self_dict():
    d = {}
    d["self"] = d
    return d


def list_dict_cycle():
    a = []
    a.append({"b": a})
    return a


def tuple_cycle():
    holder = []
    t = (1, holder)
    holder.append(t)
    return t


def cycle_below_siblings():
    return [1, {"x": b"y"}, [2, self_list()]]


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(self_list, id="list-in-itself"),
        pytest.param(self_dict, id="dict-in-itself"),
        pytest.param(list_dict_cycle, id="list-dict-list"),
        pytest.param(tuple_cycle, id="through-a-tuple"),
        pytest.param(cycle_below_siblings, id="below-other-values"),
    ],
)
def test_cycle(build):
    with raises_exactly(RecursionError, CYCLE):
        bencode(build())


def test_shared_containers_are_not_cycles():
    leaf = [b"x"]
    mid = {"a": leaf, "b": leaf}
    assert bencode([leaf, mid, (mid, leaf)]) == (
        b"l" b"l1:xe" b"d1:al1:xe1:bl1:xee" b"l" b"d1:al1:xe1:bl1:xee" b"l1:xe" b"e" b"e"
    )


# --- Python code run during the walk changes the containers -----------------------------------------

class Hook:
    """An integer whose __index__ first runs `action`."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __index__(self):
        self.action()
        return self.value


def test_append_during_walk_is_not_encoded():
    lst = []
    lst.extend([Hook(1, lambda: lst.append(99)), 2])
    assert bencode(lst) == b"li1ei2ee"
    assert lst[1:] == [2, 99]


def test_clear_during_walk_ends_list():
    lst = []
    # The list holds the only reference to the element whose __index__ clears it.
    lst.extend([Hook(1, lst.clear), 2, 3])
    assert bencode(lst) == b"li1ee"
    assert lst == []


def test_shrink_during_walk_ends_list():
    lst = []
    lst.extend([1, Hook(2, lambda: lst.__delitem__(slice(2, None))), 3, 4])
    assert bencode(lst) == b"li1ei2ee"


def test_container_dropped_by_its_parent_during_walk():
    # Clearing `outer` drops the last outside reference to the inner list still being walked.
    outer = []
    outer.extend([[Hook(1, outer.clear), [2, b"x"]], 3])
    assert bencode(outer) == b"lli1eli2e1:xeee"
    assert outer == []


def test_dict_swapping_a_later_key_is_no_error():
    # The walk yields 'a' and then the new 'c' in the slot order: two entries, as many as the dict
    # had, so no guard trips and the output is what the walk saw.
    d = {}
    d.update(a=Hook(7, lambda: (d.pop("b"), d.__setitem__("c", 3))), b=1)
    assert bencode(d) == b"d1:ai7e1:ci3ee"


GUARD_SCRIPT = textwrap.dedent(
    """
    import threading
    from korvane import bencode

    class Hook:
        def __init__(self, action):
            self.action = action

        def __index__(self):
            self.action()
            return 1

    def grow():
        d = {}
        d.update(a=Hook(lambda: d.__setitem__("c", 3)), b=1)
        return d

    def shrink():
        d = {}
        d.update(a=Hook(lambda: d.pop("b")), b=1)
        return d

    def swap():
        # Deleting 'a' leaves a dead slot before 'b'; 'c' goes into a new slot after it. The size is
        # 2 at every check, but the walk yields a, b and c: one entry more than the dict had.
        d = {}
        d.update(a=Hook(lambda: (d.pop("a"), d.__setitem__("c", 3))), b=1)
        return d

    print(threading.get_native_id())
    for build in (grow, shrink, swap):
        try:
            bencode(build())
        except RuntimeError as error:
            print(build.__name__, error)
        print(bencode({"still": ["working", 1]}))
    """
)


def fault_report(tid, message, first):
    report = (
        rf"\nthread '<unnamed>' \({tid}\) panicked at src/python_bindings/bencode\.cpp:(\d+):\d+:\n"
        + re.escape(message)
        + r"\n"
    )
    if first:
        report += re.escape("note: run with `KORVANE_BACKTRACE=1` environment variable to display a backtrace\n")
    return report


def test_dict_guards():
    env = dict(os.environ)
    env.pop("KORVANE_BACKTRACE", None)
    done = subprocess.run(
        [sys.executable, "-c", GUARD_SCRIPT], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    tid, *lines = done.stdout.splitlines()
    working = "b'd5:stilll7:workingi1eee'"
    size_changed = "dictionary changed size during iteration"
    keys_changed = "dictionary keys changed during iteration"
    assert lines == [
        f"grow {size_changed}", working,
        f"shrink {size_changed}", working,
        f"swap {keys_changed}", working,
    ]

    pattern = (
        fault_report(tid, size_changed, first=True)
        + fault_report(tid, size_changed, first=False)
        + fault_report(tid, keys_changed, first=False)
    )
    reported = re.fullmatch(pattern, done.stderr)
    assert reported, done.stderr
    # Each report names the line that raises its message.
    source = SOURCE_PATH.read_text().splitlines()
    for line, message in zip(reported.groups(), [size_changed, size_changed, keys_changed], strict=True):
        assert message in source[int(line) - 1]


# --- the caller's strings are left as they were ---------------------------------------------------


class Text(str):
    pass


# Where a str can stand (of its own type or a subclass), and what bencode then writes for it.
STRING_PLACES = {
    "top level": (str, lambda s: s, lambda b: b),
    "list item": (str, lambda s: [s], lambda b: b"l" + b + b"e"),
    "dict key": (str, lambda s: {s: 1}, lambda b: b"d" + b + b"i1ee"),
    "dict value": (str, lambda s: {"k": s}, lambda b: b"d1:k" + b + b"e"),
    "subclass value": (Text, lambda s: [s], lambda b: b"l" + b + b"e"),
    "subclass key": (Text, lambda s: {s: 1}, lambda b: b"d" + b + b"i1ee"),
}


@pytest.mark.parametrize("place", STRING_PLACES)
@pytest.mark.parametrize("text", ["é" * 50, "Ж" * 50, "😀" * 50], ids=["1-byte", "2-byte", "4-byte"])
def test_no_utf8_copy_is_left_in_the_callers_strings(place, text):
    kind, wrap, expected = STRING_PLACES[place]
    string = kind("".join(list(text)))  # made here, so that no earlier use has cached anything in it
    size = sys.getsizeof(string)
    encoded = text.encode()
    assert bencode(wrap(string)) == expected(b"%d:%s" % (len(encoded), encoded))
    assert sys.getsizeof(string) == size


# --- a type's name that runs code when it is rendered ---------------------------------------------


class RaisingName(str):
    """A type's __name__ may be a str subclass; its __str__ runs when the name is rendered."""

    raises = ValueError

    def __str__(self):
        raise self.raises("from __str__")


@pytest.mark.parametrize(
    ("raised", "expected"),
    [
        # An ordinary error: the name cannot be rendered, and the message says so.
        (ValueError, TypeError),
        # Anything else (a signal handler's KeyboardInterrupt, say) ends the call unchanged.
        (KeyboardInterrupt, KeyboardInterrupt),
        (SystemExit, SystemExit),
    ],
)
def test_exception_while_rendering_a_type_name(raised, expected):
    name = RaisingName("Odd")
    name.raises = raised
    odd = type("Odd", (), {})
    odd.__name__ = name
    unraisable = []
    previous, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        with pytest.raises(expected) as excinfo:
            bencode([odd()])
    finally:
        sys.unraisablehook = previous
    if expected is TypeError:
        assert str(excinfo.value) == "Unsupported type: <unprintable RaisingName object>"
        assert [type(u.exc_value) for u in unraisable] == [ValueError]
    else:
        assert unraisable == []
