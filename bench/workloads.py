"""The inputs of bench/compare.py: real torrents of the corpus and generated, deterministic data
(file lists, a tracker reply, DHT messages, integers, text of each width of CPython's strings), as
bencode bytes, each in a group with the speed korvane aims for on it (TARGETS).

Every generated input comes from a random generator with a fixed seed, so that every run measures
the same bytes. They are encoded here by a small canonical encoder of the benchmark's own, so that
they do not depend on the encoder being measured.
"""

import functools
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


# Ratios (another's time / korvane's time, best sample against best sample) that korvane aims for:
# against the fastest peer, per operation and group, and against marshal on every workload. The
# text targets are below 1 for decoding because the peers return bytes where korvane makes str.
TARGETS = {
    "decode": {"torrent": 1.2, "tracker": 1.2, "integers": 1.5, "dht": 1.0, "text": 0.75},
    "encode": {"torrent": 1.5, "tracker": 1.5, "integers": 1.3, "dht": 1.5, "text": 1.2},
}
MARSHAL_TARGET = 1.0


class Workload:
    """One input of the benchmark: `items` is a list of bencode byte strings that one call of the
    workload decodes one by one (a single item, except for the DHT messages). `items` is either
    that list or a function that makes it, called once when the items are first needed, so that the
    names of the workloads are known without generating them."""

    def __init__(self, name, group, items, note=""):
        self.name, self.group, self.note = name, group, note
        self._items = items

    @functools.cached_property
    def items(self):
        return self._items() if callable(self._items) else self._items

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


def wide_integers(count=200_000, seed=1 << 63):
    """A list of integers spread over the whole signed 64-bit range: the bit length of each
    magnitude uniform from 1 to 63 (so magnitudes log-uniform from 1 to 2**63, every digit count
    from 1 to 19 well represented), half of them negative, and both limits of the range."""
    rng = random.Random(seed)
    values = [-(1 << 63), (1 << 63) - 1]
    while len(values) < count:
        bits = rng.randint(1, 63)
        magnitude = rng.getrandbits(bits) | (1 << (bits - 1))
        values.append(-magnitude if rng.random() < 0.5 else magnitude)
    rng.shuffle(values)
    return canonical(values)


def large_files(count=10_000, seed=1 << 32):
    """A multi-file torrent's dict of `count` files of more than 4 GiB each (lengths log-uniform
    from 2**32 to 2**42), each with the modification time that libtorrent's creator can record
    ("mtime"), and a creation date: integers beyond 32 bits and Unix times among the file names.
    The piece hashes are left out: for that much data they would be hundreds of megabytes."""
    rng = random.Random(seed)
    folders = [[f"{rng.choice(WORDS).title()} {rng.randint(1990, 2025)}"]
               + [rng.choice(WORDS) for _ in range(rng.randint(0, 2))] for _ in range(count // 50)]
    files = []
    for number in range(count):
        name = f"{rng.choice(WORDS)}-{rng.choice(WORDS)}_{number:05}.{rng.choice(('iso', 'img', 'mkv', 'tar'))}"
        files.append({"length": int(2 ** rng.uniform(32, 42)),
                      "mtime": rng.randint(1_262_304_000, 1_767_225_600),
                      "path": folders[rng.randrange(len(folders))] + [name]})
    torrent = {
        "announce": "udp://tracker.example.org:6969/announce",
        "comment": "disk images and raw footage, generated for korvane's benchmark",
        "created by": "korvane bench",
        "creation date": rng.randint(1_600_000_000, 1_767_225_600),
        "info": {"files": files, "name": "archive-of-large-files", "piece length": 1 << 24},
    }
    return canonical(torrent)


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


# The words of the comments of `comments`, by the width of the str that CPython makes of them: code
# points below 256 take one byte each, below 65,536 two, beyond that (emoji) four.
ACCENTED = ("café naïve Größe Ærø façade élève señor Straße château déjà über años São Málaga "
            "jalapeño crème brûlée smörgåsbord Øresund piñata résumé Zürich Señora fête garçon "
            "müde schön Ålesund Þórsmörk Reykjavík ação coração Bogotá Düsseldorf").split()
PLAIN = ("the a of and to in great thanks for this upload quality sound seeding please more "
         "version track disc works fine").split()
WIDE = {
    "greek": SCRIPTS["greek"].split() + "ευχαριστώ πολύ καλή ποιότητα ήχου".split(),
    "cyrillic": SCRIPTS["cyrillic"].split() + "спасибо отличное качество звука раздача".split(),
    "cjk": SCRIPTS["cjk"].split() + "ありがとう 高音質 谢谢 分享 感谢 画质".split(),
}
EMOJI = "🎵 🎬 📚 📷 🌍 🎉 🎧 📝 👍 🔥 😀 🚀 💾 🙏 🥇 😂".split()


def comments(width, count=20_000, seed=20_000):
    """A list of `count` comments of 3 to 14 words, each of which CPython stores `width` bytes a
    character: 1, Latin-1 (accented words among ASCII ones); 2, Greek, Cyrillic or CJK (one script a
    comment); 4, words of any of those with emoji among them."""
    rng = random.Random(seed + width)
    found = []
    for _ in range(count):
        words = rng.randint(3, 14)
        if width == 1:
            pick = [rng.choice(ACCENTED if rng.random() < 0.4 else PLAIN) for _ in range(words)]
            pick[rng.randrange(words)] = rng.choice(ACCENTED)
        elif width == 2:
            script = WIDE[rng.choice(list(WIDE))]
            pick = [rng.choice(script) for _ in range(words)]
        else:
            pool = ACCENTED + [word for script in WIDE.values() for word in script]
            pick = [rng.choice(EMOJI if rng.random() < 0.25 else pool) for _ in range(words)]
            pick[rng.randrange(words)] = rng.choice(EMOJI)
        text = " ".join(pick)
        found.append(text + (f" {rng.randint(1, 999)}" if rng.random() < 0.3 else ""))
        low, high = {1: (0x80, 0x100), 2: (0x100, 0x10000), 4: (0x10000, 0x110000)}[width]
        assert low <= max(map(ord, found[-1])) < high, found[-1]
    return canonical(found)


def corpus_file(path):
    return lambda: [(CORPUS / path).read_bytes()]


DHT_COUNT = 300


def all_workloads():
    """Every workload, in the order of the tables; the items of each are made when first used."""
    found = [Workload(name, "torrent", corpus_file(path), path) for name, path in CORPUS_FILES]
    found += [
        Workload("generated torrent, 40,000 files", "torrent", lambda: [many_files_torrent()]),
        Workload("10,000 files over 4 GiB, with times", "torrent", lambda: [large_files()],
                 "lengths 2^32 to 2^42, mtime of each file, creation date; no piece hashes"),
        Workload("tracker announce reply, 200 peers", "tracker", lambda: [tracker_reply()]),
        Workload(f"DHT messages, {DHT_COUNT} one by one", "dht", lambda: dht_messages(DHT_COUNT),
                 "100 to 400 bytes each"),
        Workload("200,000 integers in a list", "integers", lambda: [integers()],
                 "half below 1,000, then 32-bit, negative and 64-bit values"),
        Workload("200,000 integers, whole 64-bit range", "integers", lambda: [wide_integers()],
                 "magnitudes log-uniform from 1 to 2^63, both signs"),
        Workload("text-heavy file list, non-ASCII", "text", lambda: [text_heavy()],
                 "names in eight scripts"),
        Workload("20,000 comments, Latin-1", "text", lambda: [comments(1)],
                 "accented words among ASCII ones: 1 byte a character in a str"),
        Workload("20,000 comments, Greek, Cyrillic, CJK", "text", lambda: [comments(2)],
                 "2 bytes a character in a str"),
        Workload("20,000 comments with emoji", "text", lambda: [comments(4)],
                 "4 bytes a character in a str"),
    ]
    return found
