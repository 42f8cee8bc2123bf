"""bencode and bdecode together: canonical bytes survive a round trip, objects come back as the
decoding rules say, loose input comes back canonical, and so do the real torrents."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from korvane import bdecode, bencode
from korvane_testing import corpus_relative_name, corpus_torrent_paths
from korvane_testing.reference import canonical, raw_key, reference_text, same_tree
from korvane_testing.strategies import mutated_bencode

TORRENT_PATHS = corpus_torrent_paths()

roundtrip_settings = settings(deadline=None)


def has_key(tree, test):
    stack = [tree]
    while stack:
        item = stack.pop()
        if isinstance(item, (list, tuple)):
            stack.extend(item)
        elif isinstance(item, dict):
            if any(test(key) for key in item):
                return True
            stack.extend(item.values())
    return False


def non_utf8_key(key):
    return isinstance(key, bytes) and isinstance(reference_text(key), bytes)


# --- canonical bencode survives decoding and encoding -----------------------------------------------

int64 = st.integers(-(2**63), 2**63 - 1)
utf8_text = st.text(alphabet=st.characters(codec="utf-8"), max_size=8)
byte_strings = st.binary(max_size=12) | utf8_text.map(str.encode)
byte_keys = st.binary(max_size=4) | st.sampled_from(["", "a", "ab", "é", "\x00"]).map(str.encode)

# Value trees as the format has them: integers, byte strings, lists, dicts with bytes keys.
format_trees = st.recursive(
    int64 | byte_strings,
    lambda children: st.lists(children, max_size=4) | st.dictionaries(byte_keys, children, max_size=4),
    max_leaves=25,
)


@roundtrip_settings
@given(format_trees)
def test_canonical_bytes_survive(tree):
    encoded = canonical(tree)
    for decode_utf in (False, True):
        decoded = bdecode(encoded, decode_utf)
        assert bencode(decoded) == encoded
        # Encoding with decode_utf too: the same bytes, unless a key is not UTF-8.
        if has_key(tree, non_utf8_key):
            with pytest.raises(ValueError, match="^Dictionary key bytes are not valid UTF-8$"):
                bencode(decoded, decode_utf=True)
        else:
            assert bencode(decoded, decode_utf=True) == encoded


# --- Python objects come back as the decoding rules say ---------------------------------------------

python_keys = (
    st.sampled_from(["", "a", "ab", "é", "\x00"]).flatmap(lambda s: st.sampled_from([s, s.encode()]))
    | utf8_text
    | st.binary(max_size=4)
)
python_leaves = (
    int64
    | st.booleans()
    | utf8_text
    | st.binary(max_size=12)
    | st.binary(max_size=12).map(bytearray)
)
python_trees = st.recursive(
    python_leaves,
    lambda children: (
        st.lists(children, max_size=4)
        | st.lists(children, max_size=4).map(tuple)
        | st.dictionaries(python_keys, children, max_size=5)
    ),
    max_leaves=25,
)


def expected(obj, decode_utf):
    """What bdecode(bencode(obj), decode_utf) must give."""
    if isinstance(obj, int):
        return int(obj)
    if isinstance(obj, str):
        return obj
    if isinstance(obj, (bytes, bytearray)):
        return reference_text(bytes(obj))
    if isinstance(obj, (list, tuple)):
        return [expected(item, decode_utf) for item in obj]
    merged = {}
    for key, value in obj.items():
        merged[raw_key(key)] = value
    return {
        (reference_text(key) if decode_utf else key): expected(merged[key], decode_utf)
        for key in sorted(merged)
    }


@roundtrip_settings
@given(python_trees, st.booleans())
def test_objects_come_back_as_decoded(obj, decode_utf):
    encoded = bencode(obj)
    assert encoded == canonical(obj)
    decoded = bdecode(encoded, decode_utf)
    want = expected(obj, decode_utf)
    assert decoded == want
    assert same_tree(decoded, want)


@roundtrip_settings
@given(python_trees)
def test_decode_utf_only_narrows_the_keys(obj):
    # With decode_utf, every key here is still accepted unless its bytes are not UTF-8, and the
    # output never changes.
    if has_key(obj, non_utf8_key):
        with pytest.raises(ValueError, match="^Dictionary key bytes are not valid UTF-8$"):
            bencode(obj, decode_utf=True)
    else:
        assert bencode(obj, decode_utf=True) == bencode(obj)


# --- loose input comes back canonical ----------------------------------------------------------------

@pytest.mark.parametrize(
    "loose, canonical_form",
    [
        pytest.param(b"i+05e", b"i5e", id="plus-and-leading-zero"),
        pytest.param(b"i+0e", b"i0e", id="plus-zero"),
        pytest.param(b"03:abc", b"3:abc", id="length-leading-zero"),
        pytest.param(b"00:", b"0:", id="empty-length-leading-zero"),
        pytest.param(b"d1:bi1e1:ai2ee", b"d1:ai2e1:bi1ee", id="unsorted-keys"),
        pytest.param(b"d1:ai1e1:bi2e1:ai3ee", b"d1:ai3e1:bi2ee", id="repeated-key-last-wins"),
        pytest.param(b"d1:\xffi1e1:\x7fi2ee", b"d1:\x7fi2e1:\xffi1ee", id="unsigned-key-order"),
        pytest.param(b"i1exyz", b"i1e", id="trailing-bytes"),
        pytest.param(b"li1eei2e", b"li1ee", id="trailing-value"),
        pytest.param(b"ld02:bai+1e1:ai0eee", b"ld1:ai0e2:bai1eee", id="nested"),
    ],
)
@pytest.mark.parametrize("decode_utf", [False, True], ids=["bytes-keys", "str-keys"])
def test_loose_input_comes_back_canonical(loose, canonical_form, decode_utf):
    assert bencode(bdecode(loose, decode_utf)) == canonical_form


@st.composite
def loose_encoding(draw, tree):
    """Some encoding of `tree` that the decoder accepts: '+' and leading zeros in integers,
    leading zeros in lengths, dict entries in any order, with earlier entries for the same key."""
    if isinstance(tree, int):
        if tree >= 0 and draw(st.booleans()):
            return b"i+" + b"0" * draw(st.integers(0, 2)) + b"%d" % tree + b"e"
        return b"i%de" % tree
    if isinstance(tree, bytes):
        return b"0" * draw(st.integers(0, 2)) + b"%d:" % len(tree) + tree
    if isinstance(tree, list):
        return b"l" + b"".join(draw(loose_encoding(item)) for item in tree) + b"e"
    parts = []
    for key, value in draw(st.permutations(list(tree.items()))):
        if draw(st.booleans()):
            decoy = draw(st.integers(-5, 5) | st.binary(max_size=3))
            parts.append(draw(loose_encoding(key)) + draw(loose_encoding(decoy)))
        parts.append(draw(loose_encoding(key)) + draw(loose_encoding(value)))
    return b"d" + b"".join(parts) + b"e"


@roundtrip_settings
@given(st.data())
def test_loose_encodings_come_back_canonical(data):
    tree = data.draw(format_trees, label="tree")
    loose = data.draw(loose_encoding(tree), label="loose") + data.draw(st.binary(max_size=4), label="trailing")
    for decode_utf in (False, True):
        assert bencode(bdecode(loose, decode_utf)) == canonical(tree)


@roundtrip_settings
@given(mutated_bencode(format_trees.map(canonical)))
def test_whatever_decodes_encodes_canonically(raw):
    # Inputs with an unknown type byte also put the decoder's diagnostic line on fd 1 (captured).
    try:
        decoded = bdecode(raw)
    except ValueError:
        return
    encoded = bencode(decoded)
    assert encoded == canonical(decoded)
    again = bdecode(encoded)
    assert same_tree(again, decoded)
    assert bencode(again) == encoded


# --- real torrents -------------------------------------------------------------------------------

def test_corpus_is_present():
    assert len(TORRENT_PATHS) > 100


@pytest.mark.parametrize("path", TORRENT_PATHS, ids=corpus_relative_name)
def test_corpus_round_trip(path):
    raw = path.read_bytes()
    try:
        decoded = bdecode(raw)
    except ValueError as error:
        pytest.skip(f"does not decode: {error}")
    encoded = bencode(decoded)
    assert same_tree(bdecode(encoded), decoded)
    canonical_form = canonical(decoded)
    assert encoded == canonical_form
    if canonical_form == raw:
        # Valid UTF-8 came back as str, which is written as the same bytes: nothing changes.
        assert encoded == raw
    # With str keys (and bytes keys where they are not UTF-8) the output is the same.
    assert bencode(bdecode(raw, True)) == encoded
