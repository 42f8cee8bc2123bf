"""Hypothesis strategies shared by the property tests."""

from hypothesis import strategies as st

# The bytes that change how the format reads what follows (digits, signs, the length's colon, the
# type and end letters), and now and then any byte at all.
EDIT_BYTES = st.sampled_from(b"0123456789+-:ilde") | st.integers(0, 255)


@st.composite
def mutated_bencode(draw, valid):
    """Bytes drawn from `valid`, a strategy of bencode, with one to three edits: a byte inserted,
    deleted or replaced, or everything from a point on cut off. Often still decodable."""
    data = bytearray(draw(valid))
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(data)))
        edit = draw(st.sampled_from(["insert", "delete", "replace", "truncate"]))
        if edit == "insert":
            data.insert(at, draw(EDIT_BYTES))
        elif edit == "truncate":
            del data[at:]
        elif at < len(data):
            if edit == "delete":
                del data[at]
            else:
                data[at] = draw(EDIT_BYTES)
    return bytes(data)
