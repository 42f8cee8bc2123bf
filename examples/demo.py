"""korvane's demo: read a .torrent file and show what it holds, build a torrent for a folder of
files and read it back, then build a tracker's reply and parse it.

    python examples/demo.py [FILE.torrent]

Without an argument it reads a real torrent that the project ships (a LibriVox audiobook).
"""

# Annotations stay text, so that the names imported for type checkers only need not exist at
# run time (CPython 3.13 would evaluate them).
from __future__ import annotations

import pathlib
import sys
import tempfile

import korvane
from make_torrent import make_torrent
from torrent_info import describe, read_torrent
from tracker_reply import SAMPLE as SAMPLE_REPLY
from tracker_reply import build_reply, parse_reply, show_reply

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "tests/data/corpus/transmission/alice_in_wonderland_librivox_archive.torrent"


def show_torrent(path: pathlib.Path) -> None:
    # examples/torrent_info.py reads the file with bdecode, checking each field's type.
    torrent = read_torrent(path.read_bytes())
    print(f"{path.name} ({torrent.size:,} bytes of bencode)")
    print("\n".join(describe(torrent, max_files=5, max_trackers=3)))
    if not torrent.canonical:
        print("  (not canonical bencode: re-encoding it gives other bytes; the info-hashes are of these)")


def build_and_read_back() -> None:
    """The other direction: Python objects to bencode, and back again."""
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / "holiday photos"
        (folder / "day 1").mkdir(parents=True)
        for i in range(3):
            (folder / "day 1" / f"beach {i}.jpg").write_bytes(bytes([i]) * (300_000 + i))
        (folder / "notes.txt").write_text("Sun, sand, and bencode.\n")
        torrent = make_torrent(folder, "http://tracker.example/announce")
        path = pathlib.Path(tmp) / "holiday photos.torrent"
        path.write_bytes(torrent)
        print()
        print(f"Built a torrent for a folder of {sum(1 for p in folder.rglob('*') if p.is_file())} files:")
        show_torrent(path)
        decoded = korvane.bdecode(torrent)
        same = korvane.bencode(decoded) == torrent
        print(f"  re-encoding the decoded torrent gives the same {len(torrent)} bytes: {same}")


def tracker_reply() -> None:
    """A tracker's announce reply, its peers packed 6 bytes (IPv4) or 18 bytes (IPv6) each."""
    data = build_reply(SAMPLE_REPLY)
    print()
    print(f"A tracker's reply with {len(SAMPLE_REPLY.peers)} compact peers ({len(data)} bytes), parsed back:")
    show_reply(parse_reply(data))


def main() -> None:
    show_torrent(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else SAMPLE)
    build_and_read_back()
    tracker_reply()


if __name__ == "__main__":
    main()
