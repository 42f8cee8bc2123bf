# Type stub of the korvane_torrent extension module, korvane's companion for BitTorrent tools: its
# three functions and the InfoHashes named tuple, as the module behaves at run time.
#
# Installed like korvane's stub: as korvane_torrent.pyi beside the extension module and as the
# stub-only package korvane_torrent-stubs/__init__.pyi (PEP 561). The aliases exist for type
# checkers only: import them under `if typing.TYPE_CHECKING:`.

from collections.abc import Buffer
from typing import Literal, NamedTuple, SupportsIndex, TypeAlias, overload

from korvane import _Decoded, _DecodedUtf

__all__ = ["decode_prefix", "span", "info_hashes", "InfoHashes"]

# What `decode_prefix(..., strings="bytes")` returns: every string value is `bytes`; dictionary
# keys are `bytes`, or with `decode_utf=True` `str` where they are valid UTF-8.
_DecodedBytes: TypeAlias = int | bytes | list[_DecodedBytes] | dict[bytes, _DecodedBytes]
_DecodedBytesUtf: TypeAlias = int | bytes | list[_DecodedBytesUtf] | dict[str | bytes, _DecodedBytesUtf]

# `data` and `torrent` take any object that exports a C-contiguous buffer (bytes, bytearray,
# memoryview, mmap, array), read in place.

@overload
def decode_prefix(
    data: Buffer, decode_utf: Literal[False] | None = False, *, start: SupportsIndex = 0,
    strings: Literal["auto"] = "auto",
) -> tuple[_Decoded, int]:
    """Decode the one bencoded value that starts at `data[start]`; return it and the offset just
    past it. Nothing after the value is read.

    With strings="auto" the value is what korvane.bdecode gives (byte strings are `str` where
    they are valid UTF-8); with strings="bytes" every string value is `bytes`. Dictionary keys
    follow `decode_utf` either way. `start` runs from 0 to len(data); outside that, IndexError.
    Malformed input raises ValueError with bdecode's message.
    """

@overload
def decode_prefix(
    data: Buffer, decode_utf: Literal[True], *, start: SupportsIndex = 0, strings: Literal["auto"] = "auto"
) -> tuple[_DecodedUtf, int]:
    """Decode the value at `data[start]`, with dictionary keys as `str` where UTF-8."""

@overload
def decode_prefix(
    data: Buffer, decode_utf: Literal[False] | None = False, *, start: SupportsIndex = 0,
    strings: Literal["bytes"],
) -> tuple[_DecodedBytes, int]:
    """Decode the value at `data[start]`, with every string value as `bytes`."""

@overload
def decode_prefix(
    data: Buffer, decode_utf: Literal[True], *, start: SupportsIndex = 0, strings: Literal["bytes"]
) -> tuple[_DecodedBytesUtf, int]:
    """Decode the value at `data[start]`: string values `bytes`, keys `str` where UTF-8."""

@overload
def decode_prefix(
    data: Buffer, decode_utf: bool | None = False, *, start: SupportsIndex = 0,
    strings: Literal["auto", "bytes"] = "auto",
) -> tuple[_Decoded | _DecodedUtf | _DecodedBytes | _DecodedBytesUtf, int]:
    """Decode the value at `data[start]`."""

def span(data: Buffer, *path: str | bytes | int) -> tuple[int, int]:
    """Return (start, end), the byte range of the value reached from the top-level value by
    `path`: `str` (its UTF-8 bytes) or `bytes` keys into dictionaries, `int` indexes from 0 into
    lists. Of repeated keys the last counts, as in bdecode.

    The whole top-level value is checked: malformed input raises ValueError. Then a missing key
    raises KeyError, an index out of range IndexError, and a step into a value of the wrong kind
    TypeError. No objects are made.
    """

class InfoHashes(NamedTuple):
    """A torrent's info-hashes: digests of its info dictionary's bytes as they stand in the file."""

    v1: bytes | None
    """The SHA-1 (20 bytes) of a v1 or hybrid torrent; None for a v2-only one."""
    v2: bytes | None
    """The SHA-256 (32 bytes) of a v2 or hybrid torrent; None for a v1-only one."""

def info_hashes(torrent: Buffer) -> InfoHashes:
    """Return InfoHashes(v1, v2) for a torrent's bytes: v1 when its info dictionary has `pieces`,
    v2 when its `meta version` is 2. The bytes are hashed as they are, so the hashes are those that
    BitTorrent clients compute, also for torrents that are not canonical bencode.

    Malformed input raises ValueError with bdecode's message; so does a torrent that is not a
    dictionary or has no info dictionary.
    """
