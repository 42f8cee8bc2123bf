# Type stub of the korvane extension module: its two functions, as the module behaves at run time.
#
# It is installed twice from this one file: as korvane.pyi beside the extension module (read by
# type checkers that take a stub next to a compiled module, such as pyright) and as the stub-only
# package korvane-stubs/__init__.pyi (PEP 561; mypy finds stubs for a single-file module only
# there). The aliases below exist for type checkers only: the module itself has just `bdecode` and
# `bencode`, so import them under `if typing.TYPE_CHECKING:`.

from collections.abc import Mapping, Sequence
from typing import Literal, SupportsIndex, TypeAlias, overload

__all__ = ["bencode", "bdecode"]

# What `bdecode` returns. A byte string is `str` when it is valid UTF-8 and `bytes` otherwise, so
# every string position may hold either. Dictionary keys are always `bytes` without `decode_utf`;
# with it they are `str`, or `bytes` where they are not UTF-8.
_Decoded: TypeAlias = int | str | bytes | list[_Decoded] | dict[bytes, _Decoded]
_DecodedUtf: TypeAlias = int | str | bytes | list[_DecodedUtf] | dict[str | bytes, _DecodedUtf]

# What `bencode` accepts, in the order the module tries an object:
# - list and tuple (and their subclasses): a bencode list;
# - an integer: `int`, `bool` and any object with `__index__` (within the signed 64-bit range,
#   which no type can say);
# - `str`: its UTF-8 bytes;
# - a byte sequence: `bytes`, `bytearray`, `memoryview`, `range`, or any other sequence of
#   integers from 0 to 255;
# - `dict` and its subclasses: a bencode dictionary, whose keys are `str` or `bytes`. With
#   `decode_utf=True` the module also takes other hashable byte sequences whose bytes are UTF-8 as
#   keys (a tuple of small integers, a `range`), which this alias leaves out.
# Lists and dicts are spelled `Sequence` and `Mapping` here, because `list` and `dict` are
# invariant in their item types: `list[_Encodable]` would refuse a `list[str]`, and a
# `dict[str, int]`, or the trees that `bdecode` returns. The covariant types take them all, at the
# price of two corners where the alias is wider than the module: a sequence that is neither a list
# nor a tuple is taken only as a byte sequence (items 0..255), and a mapping only if it is a dict.
_Key: TypeAlias = str | bytes
_Encodable: TypeAlias = (
    SupportsIndex
    | str
    | bytes
    | bytearray
    | memoryview
    | range
    | Sequence[_Encodable]
    | Mapping[str, _Encodable]
    | Mapping[bytes, _Encodable]
    | Mapping[_Key, _Encodable]
)

# `decode_utf` is typed `bool | None`. The module also accepts numpy booleans (without importing
# numpy), which a stub cannot name without depending on numpy; pass `bool(flag)` for those. Other
# objects, `int` included, are refused at run time, so no wider protocol would be true.

@overload
def bdecode(string: bytes, decode_utf: Literal[False] | None = False) -> _Decoded:
    """Decode the first bencoded value in `string` (a bytes object; bytes after it are ignored).

    Integers become `int`, byte strings `str` where they are valid UTF-8 and `bytes` otherwise,
    lists `list` and dictionaries `dict`, whose keys are `bytes`, or with `decode_utf=True` `str`
    where they are valid UTF-8. `decode_utf` takes True, False, None (as False) and numpy booleans.
    Malformed input raises ValueError.
    """

@overload
def bdecode(string: bytes, decode_utf: Literal[True]) -> _DecodedUtf:
    """Decode the first bencoded value in `string`, with dictionary keys as `str` where UTF-8."""

@overload
def bdecode(string: bytes, decode_utf: bool | None = False) -> _Decoded | _DecodedUtf:
    """Decode the first bencoded value in `string`."""

def bencode(obj: _Encodable, decode_utf: bool | None = False) -> bytes:
    """Return the canonical bencoding of `obj`: dictionary keys sorted by their bytes.

    Takes lists and tuples, integers (and objects with `__index__`) in the signed 64-bit range,
    `str` (written as UTF-8), byte sequences (bytes, bytearray, memoryview, range, any sequence
    of integers 0..255) and dicts with `str` or `bytes` keys; with `decode_utf=True` a key may be
    any byte sequence whose bytes are valid UTF-8. Anything else raises TypeError.
    """
