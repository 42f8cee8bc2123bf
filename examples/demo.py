"""korvane's demo: read a .torrent file and show what it holds, then build a torrent for a
folder of files and read it back.

    python examples/demo.py [FILE.torrent]

Without an argument it reads a real torrent that the project ships (a LibriVox audiobook).
"""

import datetime
import pathlib
import sys
import tempfile

import korvane
from make_torrent import info_hash, make_torrent

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "tests/data/corpus/transmission/alice_in_wonderland_librivox_archive.torrent"


def human(size: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{size:.1f} {unit}" if unit != "B" else f"{size} B"
        size /= 1024
    raise AssertionError


def text(value) -> str:
    """Byte strings that are not UTF-8 stay bytes; show them escaped."""
    return value if isinstance(value, str) else repr(value)


def show_torrent(path: pathlib.Path) -> None:
    raw = path.read_bytes()
    # decode_utf=True: dictionary keys come back as str where they are UTF-8.
    torrent = korvane.bdecode(raw, decode_utf=True)
    info = torrent["info"]
    print(f"{path.name} ({human(len(raw))} of bencode)")
    print(f"  name:          {text(info['name'])}")
    for key in ("comment", "created by"):
        if key in torrent:
            first_line = text(torrent[key]).splitlines()[0]
            print(f"  {key + ':':<14} {first_line}")
    if "creation date" in torrent:
        when = datetime.datetime.fromtimestamp(torrent["creation date"], datetime.UTC)
        print(f"  created:       {when:%Y-%m-%d %H:%M} UTC")
    trackers = [url for tier in torrent.get("announce-list", []) for url in tier]
    if not trackers and "announce" in torrent:
        trackers = [torrent["announce"]]
    for url in trackers[:3]:
        print(f"  tracker:       {text(url)}")
    if len(trackers) > 3:
        print(f"                 ... and {len(trackers) - 3} more")
    pieces = info.get("pieces", b"")
    print(f"  pieces:        {len(pieces) // 20} of {human(info['piece length'])}")
    files = info.get("files") or [{"length": info["length"], "path": [info["name"]]}]
    total = sum(f["length"] for f in files)
    print(f"  files:         {len(files)}, {human(total)} in all")
    for f in files[:5]:
        print(f"    {human(f['length']):>10}  {'/'.join(text(p) for p in f['path'])}")
    if len(files) > 5:
        print(f"    ... and {len(files) - 5} more")
    print(f"  info hash:     {info_hash(raw)}")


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


def main() -> None:
    show_torrent(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else SAMPLE)
    build_and_read_back()


if __name__ == "__main__":
    main()
