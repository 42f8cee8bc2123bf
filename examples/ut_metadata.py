"""Fetch a torrent's info dictionary from a peer's metadata messages (BEP 9), with decode_prefix.

    python examples/ut_metadata.py [FILE.torrent]

A client that joins a swarm from a magnet link knows only the info-hash. It asks a peer for the
info dictionary, which comes in pieces of 16 KiB, each in an extension message whose payload is a
bencoded dictionary followed directly by the piece's raw bytes. korvane_torrent.decode_prefix
decodes the dictionary at the front of a payload and says where it ended, so the piece is what
follows. Once every piece is there, the pieces together must hash to the info-hash.

This example plays both sides: the peer cuts the info dictionary of FILE into messages, in an
order of its own and with a rejection among them; the client reads them, puts the pieces together
and checks them against the torrent's info-hashes. Without an argument it uses a hybrid v1+v2
torrent that the project ships.
"""

import pathlib
import random
import sys
from collections.abc import Mapping

import korvane
import korvane_torrent

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "tests/data/corpus/libtorrent-test/v2_hybrid.torrent"
PIECE = 16 * 1024  # the piece size of the metadata exchange
REQUEST, DATA, REJECT = 0, 1, 2  # msg_type values


class MetadataError(ValueError):
    """A message that does not follow the metadata exchange."""


def peer_messages(torrent: bytes, seed: int = 1) -> list[bytes]:
    """What a peer that has the torrent sends: one data message per piece of the info dictionary,
    in a shuffled order, and a rejection of a request for a piece past the end."""
    start, end = korvane_torrent.span(torrent, "info")  # the info dictionary's bytes, as they stand
    info = torrent[start:end]
    count = -(-len(info) // PIECE)
    messages = [
        korvane.bencode({"msg_type": DATA, "piece": n, "total_size": len(info)}) + info[n * PIECE : (n + 1) * PIECE]
        for n in range(count)
    ]
    messages.append(korvane.bencode({"msg_type": REJECT, "piece": count}))
    random.Random(seed).shuffle(messages)
    return messages


def as_int(message: Mapping[str, object], key: str) -> int:
    value = message.get(key)
    if not isinstance(value, int):
        raise MetadataError(f"{key} is {'missing' if value is None else 'not an integer'}")
    return value


def assemble(messages: list[bytes]) -> bytes:
    """The info dictionary's bytes, put together from the data messages among `messages`."""
    pieces: dict[int, bytes] = {}
    total = None
    for payload in messages:
        # The dictionary at the front; its keys as str. The piece's bytes follow where it ends.
        header, end = korvane_torrent.decode_prefix(payload, decode_utf=True)
        if not isinstance(header, dict):
            raise MetadataError("the message is not a dictionary")
        fields = {key: value for key, value in header.items() if isinstance(key, str)}
        kind, index = as_int(fields, "msg_type"), as_int(fields, "piece")
        if kind != DATA:
            continue  # a request, a rejection, or a kind of message from a later extension
        size = as_int(fields, "total_size")
        if total is None:
            total = size
        if size != total or not 0 <= index * PIECE < total:
            raise MetadataError(f"piece {index} of {size} bytes does not fit the metadata")
        piece = payload[end:]
        if len(piece) != min(PIECE, total - index * PIECE):
            raise MetadataError(f"piece {index} holds {len(piece)} bytes")
        pieces[index] = piece
    if total is None or len(pieces) * PIECE < total:
        raise MetadataError("pieces are missing")
    return b"".join(pieces[n] for n in range(len(pieces)))


def main() -> None:
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else SAMPLE
    torrent = path.read_bytes()
    try:
        expected = korvane_torrent.info_hashes(torrent)
        messages = peer_messages(torrent)
        info = assemble(messages)
    except ValueError as error:
        sys.exit(f"{path}: {error}")
    print(f"{path.name}: an info dictionary of {len(info):,} bytes in {len(messages)} messages")
    # The assembled dictionary, put in a torrent of its own, hashes as the file's does.
    got = korvane_torrent.info_hashes(b"d4:info" + info + b"e")
    for version, want, have in (("v1", expected.v1, got.v1), ("v2", expected.v2, got.v2)):
        if want is not None:
            print(f"  info-hash {version}:  {have.hex() if have else None}  {'matches' if have == want else 'DIFFERS'}")
    if got != expected:
        sys.exit(1)


if __name__ == "__main__":
    main()
