"""The inputs of bench/compare.py: real torrents of the corpus and generated, deterministic data
(a 40,000-file torrent, a tracker reply, DHT messages, integers, non-ASCII text), as bencode bytes.

Generated inputs are encoded here by a small canonical encoder of the benchmark's own, so that they
do not depend on the encoder being measured.
"""

import math
import pathlib
import random

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "tests/data/corpus"


def canonical(obj):
    """Canonical bencode of ints, str/bytes, lists and dicts (keys str or bytes, sorted as bytes)."""
    out = []

    def put(value):
        if isinstance(value, bool) or not isinstance(value, (int, str, bytes, list, dict)):
            raise TypeError(f"cannot encode {type(value).__name__}")
        if isinstance(value, int):
            out.append(b"i%de" % value)
        elif isinstance(value, (str, bytes)):
            raw = value.encode() if isinstance(value, str) else value
            out.append(b"%d:" % len(raw))
            out.append(raw)
        elif isinstance(value, list):
            out.append(b"l")
            for item in value:
                put(item)
            out.append(b"e")
        else:
            entries = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
            out.append(b"d")
            for key, item in entries:
                put(key)
                put(item)
            out.append(b"e")

    put(obj)
    return b"".join(out)


class Workload:
    """One input of the benchmark: `items` is a list of bencode byte strings that one call of the
    workload decodes one by one (a single item, except for the DHT messages)."""

    def __init__(self, name, group, items, note=""):
        self.name, self.group, self.items, self.note = name, group, items, note

    @property
    def size(self):
        return sum(len(item) for item in self.items)


CORPUS_FILES = [
    ("ISO torrent (one pieces string)", "transmission/ubuntu-20.04.4-desktop-amd64.iso.torrent"),
    ("multi-file torrent, 106 files", "transmission/alice_in_wonderland_librivox_archive.torrent"),
    ("torrent with many pad files", "libtorrent-bench/many-pad-files.torrent"),
    ("v2 hybrid torrent", "libtorrent-test/v2_hybrid.torrent"),
]

WORDS = ("alpha bravo cedar delta ember falcon garnet harbor indigo juniper kestrel lumen meadow "
         "nimbus orchid pepper quartz raven sierra tundra umber velvet willow xenon yarrow zephyr "
         "archive backup camera design export figures gallery history images journal kernel "
         "lecture manual notes outline photos project query report sample texture update volume "
         "weekly season episode chapter disc track scans raw final draft").split()
EXTENSIONS = ("flac", "mp3", "jpg", "png", "pdf", "txt", "mkv", "srt", "json", "csv", "tar.gz", "iso")


def many_files_torrent(count=40_000, seed=40_000):
    """A v1 multi-file torrent of `count` files in nested folders (1 to 4 levels), with realistic
    names and sizes and a `pieces` string for 4 MiB pieces; about 4.5 MB of bencode."""
    rng = random.Random(seed)
    folders = []
    for _ in range(count // 25):
        depth = rng.randint(1, 4)
        folders.append([f"{rng.choice(WORDS).title()} {rng.choice(WORDS)} {rng.randint(1, 99):02}"
                        if level == 0 else f"{rng.choice(WORDS)}_{rng.randint(1990, 2025)}"
                        for level in range(depth)])
    files = []
    for number in range(count):
        folder = folders[rng.randrange(len(folders))]
        name = f"{rng.choice(WORDS)}-{rng.choice(WORDS)}_{number:05}.{rng.choice(EXTENSIONS)}"
        length = int(rng.lognormvariate(13.5, 1.6))
        files.append({"length": length, "path": folder + [name]})
    piece_length = 1 << 22
    total = sum(f["length"] for f in files)
    pieces = rng.randbytes(20 * math.ceil(total / piece_length))
    torrent = {
        "announce": "udp://tracker.example.org:6969/announce",
        "announce-list": [["udp://tracker.example.org:6969/announce"],
                          ["https://tracker.example.net/announce"]],
        "comment": "open data archive, generated for korvane's benchmark",
        "created by": "korvane bench",
        "creation date": 1_700_000_000,
        "info": {"files": files, "name": "open-data-archive", "piece length": piece_length,
                 "pieces": pieces},
    }
    return canonical(torrent)


def tracker_reply(peers=200, seed=6881):
    """An announce reply in the dictionary form: interval, counts, and 200 peers as dictionaries
    with an address, a peer id (an ASCII client prefix and 12 random bytes) and a port."""
    rng = random.Random(seed)
    clients = [b"-qB4650-", b"-TR4060-", b"-DE211s-", b"-lt0D80-", b"-UT360S-"]
    entries = []
    for _ in range(peers):
        if rng.random() < 0.8:
            ip = f"{rng.randint(1, 223)}.{rng.randint(0, 255)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"
        else:
            ip = "2001:db8:" + ":".join(f"{rng.randrange(1 << 16):x}" for _ in range(6))
        entries.append({"ip": ip, "peer id": rng.choice(clients) + rng.randbytes(12),
                        "port": rng.choice([6881, 51413, rng.randint(1024, 65535)])})
    reply = {"complete": 1_847, "incomplete": 93, "interval": 1_800, "min interval": 900,
             "peers": entries, "tracker id": "a1b2c3d4"}
    return canonical(reply)


def dht_messages(count=300, seed=4242):
    """KRPC queries and responses (find_node, get_peers, announce_peer, their replies) of 100 to
    400 bytes each, with random 20-byte ids, compact node and peer entries and client versions."""
    rng = random.Random(seed)
    versions = [b"LT\x01\x02", b"UT\xb5\x5a", b"TR\x00\x30", b"lt\x0d\x80"]

    def node_id():
        return rng.randbytes(20)

    def compact_nodes(n):
        return b"".join(rng.randbytes(26) for _ in range(n))

    def message():
        tid = rng.randbytes(2)
        kind = rng.randrange(6)
        if kind == 0:
            body = {"a": {"id": node_id(), "target": node_id()}, "q": "find_node", "y": "q"}
        elif kind == 1:
            body = {"a": {"id": node_id(), "info_hash": node_id()}, "q": "get_peers", "y": "q"}
        elif kind == 2:
            body = {"a": {"id": node_id(), "implied_port": rng.randint(0, 1), "info_hash": node_id(),
                          "port": rng.randint(1024, 65535), "token": rng.randbytes(8)},
                    "q": "announce_peer", "y": "q"}
        elif kind == 3:
            body = {"r": {"id": node_id(), "nodes": compact_nodes(rng.randint(4, 8))}, "y": "r"}
        elif kind == 4:
            body = {"r": {"id": node_id(), "token": rng.randbytes(8),
                          "values": [rng.randbytes(6) for _ in range(rng.randint(3, 40))]}, "y": "r"}
        else:
            body = {"r": {"id": node_id(), "nodes": compact_nodes(rng.randint(1, 4)),
                          "token": rng.randbytes(8)}, "y": "r"}
        body["t"] = tid
        body["v"] = rng.choice(versions)
        if "r" in body:
            body["ip"] = rng.randbytes(6)
        return canonical(body)

    found = []
    while len(found) < count:
        raw = message()
        if 100 <= len(raw) <= 400:
            found.append(raw)
    return found


def integers(count=200_000, seed=200_000):
    """A list of integers of every size: small counts, 32-bit sizes and times, negatives, and
    values near the 64-bit limits."""
    rng = random.Random(seed)
    values = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.5:
            values.append(rng.randint(0, 1_000))
        elif roll < 0.8:
            values.append(rng.randint(0, 1 << 32))
        elif roll < 0.95:
            values.append(-rng.randint(1, 1 << 40))
        else:
            values.append(rng.randint(-(1 << 63), (1 << 63) - 1))
    return canonical(values)


SCRIPTS = {
    "cyrillic": "музыка концерт запись альбом лекция книга фильм сезон глава архив фото",
    "greek": "μουσική συναυλία ηχογράφηση δίσκος διάλεξη βιβλίο ταινία κεφάλαιο αρχείο",
    "cjk": "音楽 コンサート 録音 アルバム 講義 書籍 映画 第一章 資料 写真 中文 字幕 纪录片",
    "korean": "음악 콘서트 녹음 앨범 강의 책 영화 시즌 장 기록 사진",
    "arabic": "موسيقى حفلة تسجيل ألبوم محاضرة كتاب فيلم فصل أرشيف صور",
    "devanagari": "संगीत संगीत_समारोह रिकॉर्डिंग एल्बम व्याख्यान पुस्तक फ़िल्म अध्याय",
    "latin": "música café naïve Größe Ærø façade élève señor Straße château déjà",
    "emoji": "🎵 🎬 📚 📷 🌍 ✨ 🎧 📝",
}


def text_heavy(count=5_000, seed=5_000):
    """A file list whose folder and file names are non-ASCII text in several scripts."""
    rng = random.Random(seed)
    words = {script: text.split() for script, text in SCRIPTS.items()}
    scripts = list(words)
    files = []
    for number in range(count):
        script = rng.choice(scripts)
        pick = words[script]
        path = [f"{rng.choice(pick)} {rng.choice(pick)}" for _ in range(rng.randint(1, 3))]
        path.append(f"{rng.choice(pick)} {rng.choice(pick)} {number:04}.{rng.choice(EXTENSIONS)}")
        files.append({"length": rng.randint(1_000, 50_000_000), "path": path})
    return canonical({"files": files, "name": "Мировая музыка — 世界の音楽 — موسيقى العالم"})


def all_workloads(quick=False):
    found = []
    for name, path in CORPUS_FILES:
        found.append(Workload(name, "torrent", [(CORPUS / path).read_bytes()], path))
    found.append(Workload("generated torrent, 40,000 files", "torrent", [many_files_torrent()]))
    found.append(Workload("tracker announce reply, 200 peers", "tracker", [tracker_reply()]))
    messages = dht_messages()
    found.append(Workload(f"DHT messages, {len(messages)} one by one", "dht", messages,
                          f"{min(map(len, messages))} to {max(map(len, messages))} bytes each"))
    found.append(Workload("200,000 integers in a list", "integers", [integers()]))
    found.append(Workload("text-heavy file list, non-ASCII", "text", [text_heavy()]))
    return found
