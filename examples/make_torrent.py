"""Build a BitTorrent v1 .torrent for a file or a folder with korvane.bencode.

    python examples/make_torrent.py PATH ANNOUNCE_URL [OUT.torrent]

The info dictionary holds the name, the piece length, the SHA-1 of every piece of the files'
concatenated content and, for a folder, the list of files with their lengths and paths.
"""

import hashlib
import pathlib
import sys
import time
from typing import TYPE_CHECKING

import korvane

if TYPE_CHECKING:
    # What bencode accepts: int, str, bytes and other byte sequences, lists, tuples and dicts of
    # them. The name exists in korvane's type stub only, not in the module, hence the guarded import.
    from korvane import _Encodable


def piece_hashes(files: list[pathlib.Path], piece_length: int) -> bytes:
    """SHA-1 of each piece of the files' content, read in order as one stream."""
    hashes = bytearray()
    piece = hashlib.sha1()
    filled = 0
    for path in files:
        with path.open("rb") as f:
            while chunk := f.read(piece_length - filled):
                piece.update(chunk)
                filled += len(chunk)
                if filled == piece_length:
                    hashes += piece.digest()
                    piece, filled = hashlib.sha1(), 0
    if filled:
        hashes += piece.digest()
    return bytes(hashes)


def make_torrent(root: pathlib.Path, announce: str, piece_length: int = 256 * 1024) -> bytes:
    # Annotated: a type checker would otherwise take the value type from the first dict below
    # (str or a list) and refuse the integer and bytes stored into it after.
    info: dict[str, _Encodable]
    if root.is_dir():
        files = sorted(p for p in root.rglob("*") if p.is_file())
        info = {
            "name": root.name,
            "files": [{"length": p.stat().st_size, "path": list(p.relative_to(root).parts)} for p in files],
        }
    else:
        files = [root]
        info = {"name": root.name, "length": root.stat().st_size}
    info["piece length"] = piece_length
    info["pieces"] = piece_hashes(files, piece_length)
    # bencode writes the keys in the order the format requires, whatever the dict's order.
    return korvane.bencode({
        "announce": announce,
        "created by": "korvane example",
        "creation date": int(time.time()),
        "info": info,
    })


def info_hash(torrent: bytes) -> str:
    """The torrent's identity: SHA-1 of its info dictionary, re-encoded canonically."""
    decoded = korvane.bdecode(torrent)
    # bdecode returns whatever the bytes hold; isinstance narrows it to the dict a torrent is.
    if not isinstance(decoded, dict) or b"info" not in decoded:
        raise ValueError("not a torrent: no info dictionary")
    return hashlib.sha1(korvane.bencode(decoded[b"info"])).hexdigest()


def main() -> None:
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    torrent = make_torrent(pathlib.Path(sys.argv[1]), sys.argv[2])
    out = pathlib.Path(sys.argv[3] if len(sys.argv) == 4 else pathlib.Path(sys.argv[1]).name + ".torrent")
    out.write_bytes(torrent)
    print(f"{out}: {len(torrent)} bytes, info hash {info_hash(torrent)}")


if __name__ == "__main__":
    main()
