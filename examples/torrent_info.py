"""Show what a .torrent file holds, read with korvane.bdecode.

    python examples/torrent_info.py FILE.torrent

Prints the name, the total size, the files, the piece length, the trackers and the info-hashes:
the SHA-1 (v1) and the SHA-256 (v2) of the info dictionary's bytes as they stand in the file, which
korvane_torrent.info_hashes hashes in place, as BitTorrent clients do. A file that is not canonical
bencode (keys out of order or repeated, leading zeros) gets a warning: re-encoding what it holds
with korvane.bencode gives other bytes, and other hashes.

A torrent comes from anywhere, so every field's type is checked before the field is used: bdecode
gives back whatever the file holds, and a malformed file ends with a message, not a traceback.
"""

# Annotations stay text, so that the names imported for type checkers only need not exist at
# run time (CPython 3.13 would evaluate them).
from __future__ import annotations

import dataclasses
import datetime
import pathlib
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING

import korvane
import korvane_torrent

if TYPE_CHECKING:
    # What bdecode(..., decode_utf=True) returns: int, str, bytes, list or dict, nested. The name
    # exists in korvane's type stub only, not in the module, hence the guarded import.
    from korvane import _DecodedUtf as Value

# A byte string from a torrent: str where its bytes are valid UTF-8, bytes where they are not.
type Text = str | bytes
type Dict = dict[Text, Value]


class TorrentError(ValueError):
    """The file is bencode, but not a torrent this reader understands."""


# --- typed access to decoded values --------------------------------------------------------------
# isinstance narrows the union that bdecode returns; a field of the wrong type (or a missing one,
# None from dict.get) raises TorrentError, naming the field.


def as_dict(value: Value | None, what: str) -> Dict:
    if not isinstance(value, dict):
        raise TorrentError(f"{what} is {'missing' if value is None else 'not a dictionary'}")
    return value


def as_list(value: Value | None, what: str) -> list[Value]:
    if not isinstance(value, list):
        raise TorrentError(f"{what} is {'missing' if value is None else 'not a list'}")
    return value


def as_int(value: Value | None, what: str) -> int:
    if not isinstance(value, int):
        raise TorrentError(f"{what} is {'missing' if value is None else 'not an integer'}")
    return value


def as_text(value: Value | None, what: str) -> Text:
    if not isinstance(value, (str, bytes)):
        raise TorrentError(f"{what} is {'missing' if value is None else 'not a string'}")
    return value


def as_bytes(value: Value | None, what: str) -> bytes:
    """A binary field, such as `pieces`. bdecode gives str for any byte string that happens to be
    valid UTF-8, and encoding that str as UTF-8 gives back exactly the bytes of the file."""
    text = as_text(value, what)
    return text.encode() if isinstance(text, str) else text


def show(text: Text) -> str:
    """Text that is not UTF-8 stays bytes; show it escaped."""
    return text if isinstance(text, str) else repr(text)


# --- the torrent ---------------------------------------------------------------------------------


@dataclasses.dataclass
class File:
    path: list[Text]
    length: int


@dataclasses.dataclass
class Torrent:
    name: Text
    piece_length: int
    pieces: int | None  # None for a v2-only torrent, which has no v1 `pieces`
    files: list[File]
    trackers: list[Text]
    comment: Text | None
    created_by: Text | None
    creation_date: int | None
    info_hash_v1: str | None  # None for a v2-only torrent too
    info_hash_v2: str | None  # None for a v1-only torrent
    size: int  # bytes of bencode
    canonical: bool  # whether re-encoding what the file holds gives its own bytes back

    @property
    def total_length(self) -> int:
        return sum(f.length for f in self.files)


def read_files(info: Dict) -> list[File]:
    """The files of a v1 torrent (`files`, or `length` for one file) or of a v2 one (`file tree`).
    Pad files (BEP 47, attribute `p`) are alignment, not content, and are left out; a symbolic
    link (attribute `l`) may come without a length."""
    files = []
    if "files" in info:
        for n, item in enumerate(as_list(info["files"], "info.files")):
            entry = as_dict(item, f"info.files[{n}]")
            attributes = as_text(entry.get("attr", ""), f"info.files[{n}].attr")
            if "p" in attributes:
                continue
            parts = as_list(entry.get("path"), f"info.files[{n}].path")
            path = [as_text(part, f"info.files[{n}].path") for part in parts]
            length = entry.get("length", 0 if "l" in attributes else None)
            files.append(File(path, as_int(length, f"info.files[{n}].length")))
    elif "length" in info:
        name = as_text(info.get("name"), "info.name")
        files.append(File([name], as_int(info["length"], "info.length")))
    elif "file tree" in info:
        # Nested dicts of path components (BEP 52); a file's dict holds its length under the key
        # "". bdecode gives every dict in ascending order of its keys' bytes; the stack keeps it.
        tree = as_dict(info["file tree"], "info.file tree")
        stack: list[tuple[list[Text], Value]] = [([name], node) for name, node in reversed(tree.items())]
        while stack:
            path, node = stack.pop()
            children = as_dict(node, "info.file tree entry")
            if "" in children:
                length = as_dict(children[""], "info.file tree file").get("length")
                files.append(File(path, as_int(length, "info.file tree file length")))
            else:
                stack.extend(([*path, name], child) for name, child in reversed(children.items()))
    else:
        raise TorrentError("info has no files, length or file tree")
    return files


def read_trackers(torrent: Dict) -> list[Text]:
    """Every tracker of `announce-list` (BEP 12), tier by tier, or else the one `announce`. A
    tier that is a bare URL instead of a list of them is taken as it is."""
    trackers: list[Text] = []
    for tier in as_list(torrent.get("announce-list", []), "announce-list"):
        urls = tier if isinstance(tier, list) else [tier]
        trackers.extend(as_text(url, "announce-list URL") for url in urls)
    if not trackers and "announce" in torrent:
        trackers.append(as_text(torrent["announce"], "announce"))
    return trackers


def optional[T](d: Dict, key: str, read: Callable[[Value, str], T]) -> T | None:
    return read(d[key], key) if key in d else None


def read_torrent(raw: bytes) -> Torrent:
    """Reads a torrent file's bytes; raises ValueError (TorrentError included) if it is malformed."""
    # decode_utf=True: keys come back as str where they are UTF-8, which every key of the
    # metainfo format is, so `torrent["info"]` finds the key b"info". Values are str or bytes as
    # their bytes are or are not UTF-8: names are text; `pieces`, 20-byte SHA-1 hashes end to end,
    # is almost never valid UTF-8 and comes back as bytes.
    decoded = korvane.bdecode(raw, decode_utf=True)
    torrent = as_dict(decoded, "the file")
    if "info" not in torrent:
        raise TorrentError("no info dictionary")
    info = as_dict(torrent["info"], "info")
    pieces = as_bytes(info["pieces"], "info.pieces") if "pieces" in info else None
    # The info-hashes identify the torrent to trackers and peers: digests of the info dictionary's
    # bytes as they are in the file, v1 where it has `pieces`, v2 where its meta version is 2.
    hashes = korvane_torrent.info_hashes(raw)
    return Torrent(
        name=as_text(info.get("name"), "info.name"),
        piece_length=as_int(info.get("piece length"), "info.piece length"),
        pieces=None if pieces is None else len(pieces) // 20,
        files=read_files(info),
        trackers=read_trackers(torrent),
        comment=optional(torrent, "comment", as_text),
        created_by=optional(torrent, "created by", as_text),
        creation_date=optional(torrent, "creation date", as_int),
        info_hash_v1=None if hashes.v1 is None else hashes.v1.hex(),
        info_hash_v2=None if hashes.v2 is None else hashes.v2.hex(),
        size=len(raw),
        canonical=korvane.bencode(decoded) == raw,
    )


def human(size: int) -> str:
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(value) < 1024 or unit == "TiB":
            break
        value /= 1024
    return f"{size} B" if unit == "B" else f"{value:.1f} {unit}"


def describe(
    torrent: Torrent, *, max_files: int | None = None, max_trackers: int | None = None
) -> list[str]:
    """What the torrent holds, as lines of text; lists longer than the limits are cut short."""
    lines = [f"  name:          {show(torrent.name)}"]
    if torrent.comment is not None:
        lines.append(f"  comment:       {(show(torrent.comment).splitlines() or [''])[0]}")
    if torrent.created_by is not None:
        lines.append(f"  created by:    {show(torrent.created_by)}")
    if torrent.creation_date is not None:
        when = datetime.datetime.fromtimestamp(torrent.creation_date, datetime.UTC)
        lines.append(f"  created:       {when:%Y-%m-%d %H:%M} UTC")
    total = torrent.total_length
    lines.append(f"  total size:    {human(total)} ({total:,} bytes)")
    pieces = "" if torrent.pieces is None else f", {torrent.pieces:,} pieces"
    lines.append(f"  piece length:  {human(torrent.piece_length)}{pieces}")
    lines.append(f"  files:         {len(torrent.files)}")
    for f in torrent.files[:max_files]:
        lines.append(f"    {human(f.length):>10}  {'/'.join(show(part) for part in f.path)}")
    if max_files is not None and len(torrent.files) > max_files:
        lines.append(f"    ... and {len(torrent.files) - max_files} more")
    for url in torrent.trackers[:max_trackers]:
        lines.append(f"  tracker:       {show(url)}")
    if max_trackers is not None and len(torrent.trackers) > max_trackers:
        lines.append(f"                 ... and {len(torrent.trackers) - max_trackers} more")
    lines.append(f"  info-hash v1:  {torrent.info_hash_v1 or 'none (a v2-only torrent)'}")
    lines.append(f"  info-hash v2:  {torrent.info_hash_v2 or 'none (a v1-only torrent)'}")
    return lines


NOT_CANONICAL = """\
warning: {path} is not canonical bencode: re-encoding what it holds gives other bytes.
  The info-hashes below are those of the file's own bytes, which BitTorrent clients use."""


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = pathlib.Path(sys.argv[1])
    try:
        torrent = read_torrent(path.read_bytes())
    except ValueError as error:
        sys.exit(f"{path}: not a torrent: {error}")
    if not torrent.canonical:
        print(NOT_CANONICAL.format(path=path), file=sys.stderr)
    print(f"{path.name} ({human(torrent.size)} of bencode)")
    print("\n".join(describe(torrent)))


if __name__ == "__main__":
    main()
