"""Interoperability with real BitTorrent software from Debian's packages, both ways."""

# Torrents made by transmission-create, mktorrent and libtorrent decode with korvane, re-encode byte
# for byte and hash to what each reader (transmission-show, aria2c, libtorrent) prints; torrents made
# by examples/make_torrent.py are read by each reader with the name, file count, total size and
# info-hash that korvane gives them. The content is a folder with non-ASCII names, an empty file
# and a file of several pieces. korvane_torrent.info_hashes gives libtorrent's info-hashes for all
# of these, for the corpus's v1, v2 and hybrid torrents, and for torrents written again in ways
# that are not canonical; every span of them decodes to what bdecode finds at its path.
#
# A missing tool skips its tests with the reason, unless KORVANE_REQUIRE_INTEROP=1 (set by
# `make test`, which installs the tools first), where it fails them. libtorrent's bindings are
# built for the system's own Python, so they run in a subprocess of /usr/bin/python3.

import functools
import hashlib
import importlib.util
import json
import os
import random
import re
import shutil
import subprocess
from dataclasses import dataclass

import korvane
import korvane_torrent
import pytest
from korvane_testing import CORPUS_PATH, ROOT_PATH

SYSTEM_PYTHON = "/usr/bin/python3"
REQUIRE_TOOLS = os.environ.get("KORVANE_REQUIRE_INTEROP") == "1"

ANNOUNCE = "http://tracker.example/announce"
# mktorrent's smallest piece is 2**15 bytes; every other tool takes it as well.
PIECE_LENGTH = 32 * 1024
FOLDER = "Ñandú"
CONTENT = {
    ("big.bin",): random.Random(9).randbytes(3 * PIECE_LENGTH + 1_000),
    ("vacío",): b"",
    ("日本語", "файл.txt"): "Привет, 世界\n".encode(),
}
EMPTY_FILE = ("vacío",)

# Which Debian package brings each tool; `make interop-deps` installs them.
PACKAGES = {
    "transmission-create": "transmission-cli",
    "transmission-show": "transmission-cli",
    "mktorrent": "mktorrent",
    "aria2c": "aria2",
    "libtorrent": "python3-libtorrent",
}

# The tools run in the environment of a user's shell: UTF-8 text, no sanitizer runtimes preloaded
# (make sanitize preloads them into this interpreter) and none of this interpreter's Python settings.
TOOL_ENV = {
    name: value
    for name, value in os.environ.items()
    if name not in {"LD_PRELOAD", "PYTHONPATH", "PYTHONHOME", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS"}
} | {"LC_ALL": "C.UTF-8"}

# Runs in /usr/bin/python3: `create ROOT OUT PIECE_LENGTH ANNOUNCE v1|hybrid` writes a torrent of
# the folder ROOT; `read TORRENT` prints what libtorrent makes of a torrent, as JSON.
LIBTORRENT_SCRIPT = """
import json, os, sys
import libtorrent as lt

command, *args = sys.argv[1:]
if command == "create":
    root, out, piece_length, announce, kind = args
    files = lt.file_storage()
    lt.add_files(files, root)
    flags = lt.create_torrent.v1_only if kind == "v1" else 0
    torrent = lt.create_torrent(files, int(piece_length), flags=flags)
    torrent.add_tracker(announce)
    lt.set_piece_hashes(torrent, os.path.dirname(root))
    with open(out, "wb") as f:
        f.write(lt.bencode(torrent.generate()))
else:
    info = lt.torrent_info(args[0])
    hashes = info.info_hashes()
    print(json.dumps({
        "name": info.name(),
        "files": info.num_files(),
        "total": info.total_size(),
        "v1": str(hashes.v1) if hashes.has_v1() else None,
        "v2": str(hashes.v2) if hashes.has_v2() else None,
    }))
"""


def run_tool(args):
    """Runs a tool to completion and returns its standard output as text; a failure is an assertion."""
    result = subprocess.run([str(a) for a in args], capture_output=True, env=TOOL_ENV, check=False, timeout=300)
    output = result.stdout.decode("utf-8", "replace")
    assert result.returncode == 0, (
        f"{args[0]} exited with {result.returncode}:\n{output}\n{result.stderr.decode('utf-8', 'replace')}"
    )
    return output


def run_libtorrent(*args):
    # -I: the system interpreter sees neither this test run's PYTHONPATH nor a user's site-packages.
    return run_tool([SYSTEM_PYTHON, "-I", "-c", LIBTORRENT_SCRIPT, *args])


@functools.cache
def missing(tool):
    """Why a tool cannot run here, or None when it can."""
    if tool == "libtorrent":
        if not os.access(SYSTEM_PYTHON, os.X_OK):
            return f"{SYSTEM_PYTHON} is missing (Debian package python3)"
        probe = subprocess.run([SYSTEM_PYTHON, "-I", "-c", "import libtorrent"], capture_output=True, env=TOOL_ENV)
        if probe.returncode != 0:
            return f"{SYSTEM_PYTHON} cannot import libtorrent (Debian package python3-libtorrent)"
        return None
    if shutil.which(tool) is None:
        return f"{tool} is not on PATH (Debian package {PACKAGES[tool]})"
    return None


def require(tool):
    if reason := missing(tool):
        if REQUIRE_TOOLS:
            pytest.fail(f"KORVANE_REQUIRE_INTEROP=1 but {reason}; `make interop-deps` installs it")
        pytest.skip(reason)


@functools.cache
def version(tool):
    """The tool's version as a tuple of integers, (0,) when it prints none that can be read."""
    result = subprocess.run([tool, "--version"], capture_output=True, env=TOOL_ENV, check=False)
    found = re.search(rb"(\d+)\.(\d+)", result.stdout + result.stderr)
    return tuple(int(part) for part in found.groups()) if found else (0,)


def load_make_torrent():
    spec = importlib.util.spec_from_file_location("make_torrent", ROOT_PATH / "examples" / "make_torrent.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Sources of torrents: each takes the folder and the path to write, and names the tool it needs.
SOURCES = {
    "transmission-create": (
        "transmission-create",
        lambda root, out: run_tool(
            ["transmission-create", "-o", out, "-t", ANNOUNCE, "-s", PIECE_LENGTH // 1024, root]
        ),
    ),
    "mktorrent": (
        "mktorrent",
        lambda root, out: run_tool(
            ["mktorrent", "-a", ANNOUNCE, "-o", out, "-l", PIECE_LENGTH.bit_length() - 1, root]
        ),
    ),
    "libtorrent v1": (
        "libtorrent",
        lambda root, out: run_libtorrent("create", root, out, PIECE_LENGTH, ANNOUNCE, "v1"),
    ),
    # libtorrent's default: a hybrid v1+v2 torrent, whose info dictionary carries the v2 file tree
    # (keyed by empty strings at its leaves) and whose top level carries binary-keyed piece layers.
    "libtorrent hybrid": (
        "libtorrent",
        lambda root, out: run_libtorrent("create", root, out, PIECE_LENGTH, ANNOUNCE, "hybrid"),
    ),
    "make_torrent.py": (
        None,
        lambda root, out: out.write_bytes(load_make_torrent().make_torrent(root, ANNOUNCE, PIECE_LENGTH)),
    ),
}
TOOL_SOURCES = [name for name, (tool, _) in SOURCES.items() if tool is not None]

# transmission-create (3.00 at least) leaves empty files out of the torrents it makes.
MAY_OMIT_EMPTY_FILES = {"transmission-create"}


@pytest.fixture(scope="session")
def content_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("content") / FOLDER
    for parts, data in CONTENT.items():
        path = root.joinpath(*parts)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


@pytest.fixture(scope="session")
def torrent_of(content_root, tmp_path_factory):
    """Returns the bytes of the torrent that a source makes of the content, made once per session."""

    @functools.cache
    def make(source):
        out = tmp_path_factory.mktemp("torrents") / f"{source.replace(' ', '-')}.torrent"
        SOURCES[source][1](content_root, out)
        return out

    def torrent_of(source):
        tool = SOURCES[source][0]
        if tool is not None:
            require(tool)
        return make(source)

    return torrent_of


@dataclass
class Report:
    """What a reader says of a torrent. Sizes come as a range where the reader rounds them."""

    name: str
    file_count: int
    total_size: range
    info_hash: str
    info_hash_v2: str | None = None


SIZE_UNITS = {"B": 1, "bytes": 1, "kB": 1000, "KB": 1000, "MB": 1000**2, "GB": 1000**3,
              "KiB": 1024, "MiB": 1024**2, "GiB": 1024**3}


def rounded_size(text):
    """The range of byte counts that a size printed as "50.01 kB" may stand for."""
    number, unit = text.split()
    decimals = number.partition(".")[2]
    step = SIZE_UNITS[unit] / 10 ** len(decimals)
    value = float(number.replace(",", "")) * SIZE_UNITS[unit]
    # Half a step either way for rounding, a whole one below for truncation.
    return range(int(value - step), int(value + step / 2) + 2)


def read_transmission_show(path):
    output = run_tool(["transmission-show", path])
    fields = dict(re.findall(r"^ {2}(Name|Hash|Hash v1|Hash v2|Total Size): (.*)$", output, re.MULTILINE))
    # 3.00 prints "Hash:", 4.x "Hash v1:" and, for v2 metadata, "Hash v2:"; the file list is the
    # last section, one "  path (size)" line per file.
    files = output.split("\nFILES\n", 1)[1].strip("\n").splitlines()
    return Report(
        name=fields["Name"],
        file_count=len([line for line in files if line.strip()]),
        total_size=rounded_size(fields["Total Size"]),
        info_hash=fields.get("Hash v1", fields.get("Hash")),
        info_hash_v2=fields.get("Hash v2"),
    )


def read_aria2c(path):
    output = run_tool(["aria2c", "--no-conf=true", "-S", path])
    fields = dict(re.findall(r"^(Name|Info Hash|Total Length): (.*)$", output, re.MULTILINE))
    total = int(re.search(r"\(([\d,]+)\)", fields["Total Length"]).group(1).replace(",", ""))
    # The file list: "  1|./path" lines, each followed by a "   |size" line.
    files = re.findall(r"^\s*\d+\|", output, re.MULTILINE)
    return Report(
        name=fields["Name"],
        file_count=len(files),
        total_size=range(total, total + 1),
        info_hash=fields["Info Hash"],
    )


def read_libtorrent(path):
    facts = json.loads(run_libtorrent("read", path))
    return Report(
        name=facts["name"],
        file_count=facts["files"],
        total_size=range(facts["total"], facts["total"] + 1),
        info_hash=facts["v1"],
        info_hash_v2=facts["v2"],
    )


READERS = {"transmission-show": read_transmission_show, "aria2c": read_aria2c, "libtorrent": read_libtorrent}


def known_limitation(reader, source):
    """Why a reader of the installed version cannot read a source's torrent, or None."""
    if source != "libtorrent hybrid":
        return None
    if reader == "transmission-show" and version(reader) < (4,):
        return "transmission-show before 4.0 refuses torrents with v2 metadata"
    if reader == "aria2c" and version(reader) < (1, 37):
        # The hash changes as if every dictionary entry with an empty key were left out.
        return "aria2 before 1.37 drops empty dictionary keys (the v2 file tree's) when it hashes the info dictionary"
    return None


def is_pad(entry):
    return "p" in entry.get(b"attr", "")


def piece_hashes(info, root):
    """SHA-1 of each piece of the content in the order of the torrent's files; pad files are zeros."""
    stream = b"".join(
        bytes(entry[b"length"]) if is_pad(entry) else root.joinpath(*entry[b"path"]).read_bytes()
        for entry in info[b"files"]
    )
    step = info[b"piece length"]
    return b"".join(hashlib.sha1(stream[i : i + step]).digest() for i in range(0, len(stream), step))


@pytest.mark.parametrize("source", TOOL_SOURCES)
def test_tool_made_torrent_round_trips_byte_for_byte(source, torrent_of, content_root):
    data = torrent_of(source).read_bytes()
    # Text keys too: bencode takes str and bytes keys alike, and the hybrid torrent's piece layers
    # keep binary keys as bytes (which bencode with decode_utf=True would refuse).
    for decode_utf in (False, True):
        assert korvane.bencode(korvane.bdecode(data, decode_utf=decode_utf)) == data

    info = korvane.bdecode(data)[b"info"]
    assert info[b"name"] == FOLDER
    files = {tuple(entry[b"path"]): entry[b"length"] for entry in info[b"files"] if not is_pad(entry)}
    expected = {parts: len(content) for parts, content in CONTENT.items()}
    if source in MAY_OMIT_EMPTY_FILES and EMPTY_FILE not in files:
        del expected[EMPTY_FILE]
    assert files == expected
    assert info[b"piece length"] == PIECE_LENGTH
    assert info[b"pieces"] == piece_hashes(info, content_root)


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("source", SOURCES)
def test_reader_sees_what_korvane_sees(source, reader, torrent_of, request):
    require(reader)
    path = torrent_of(source)
    if reason := known_limitation(reader, source):
        request.applymarker(pytest.mark.xfail(reason=reason, strict=True))
    report = READERS[reader](path)

    info = korvane.bdecode(path.read_bytes())[b"info"]
    encoded = korvane.bencode(info)
    assert report.info_hash == hashlib.sha1(encoded).hexdigest()
    if report.info_hash_v2 is not None:
        assert report.info_hash_v2 == hashlib.sha256(encoded).hexdigest()
    assert report.name == info[b"name"]
    # A reader may list the pad files that align files to pieces, or leave them out.
    every = info[b"files"]
    real = [entry for entry in every if not is_pad(entry)]
    views = {(len(files), sum(entry[b"length"] for entry in files)) for files in (every, real)}
    assert any(report.file_count == count and total in report.total_size for count, total in views), (
        report,
        views,
    )


# --- korvane_torrent ------------------------------------------------------------------------------

# The corpus's v1, v2 and hybrid torrents, some of them not canonical.
CORPUS_TORRENTS = [
    "libtorrent-test/base.torrent",
    "libtorrent-bench/base-v1.torrent",
    "libtorrent-test/v2_only.torrent",
    "libtorrent-bench/base-v2.torrent",
    "libtorrent-test/v2_hybrid.torrent",
    "libtorrent-test/v2.torrent",
    "transmission/unordered-info-dict.torrent",
    "libtorrent-test/unordered.torrent",
    "libtorrent-test/pad_file.torrent",
    "transmission/dup-pieces-key.torrent",
]


def written_again(value, *, reverse_keys=False, pad_lengths=False):
    """Bencode as a careless encoder writes it: dictionary keys in reverse order, string lengths
    with a leading zero. Values are what bdecode gives (bytes keys; str or bytes strings)."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, (str, bytes)):
        raw = value.encode() if isinstance(value, str) else value
        return (b"0%d:" if pad_lengths else b"%d:") % len(raw) + raw
    if isinstance(value, list):
        return b"l" + b"".join(written_again(v, reverse_keys=reverse_keys, pad_lengths=pad_lengths)
                               for v in value) + b"e"
    keys = sorted(value, reverse=reverse_keys)
    return b"d" + b"".join(written_again(k, pad_lengths=pad_lengths)
                           + written_again(value[k], reverse_keys=reverse_keys, pad_lengths=pad_lengths)
                           for k in keys) + b"e"


def not_canonical(data, how):
    """`data`, a torrent, with its info dictionary (and so its info-hashes) written in a way that
    is not canonical."""
    torrent = korvane.bdecode(data)
    start, end = korvane_torrent.span(data, "info")
    if how == "keys-out-of-order":
        info = written_again(torrent[b"info"], reverse_keys=True)
    elif how == "zero-padded-lengths":
        info = written_again(torrent[b"info"], pad_lengths=True)
    elif how == "repeated-key":  # a name before the real one: bdecode keeps the last, libtorrent the first
        info = b"d4:name5:other" + data[start + 1 : end]
    else:
        return data + b"bytes after the end"
    return data[:start] + info + data[end:]


WAYS = ["keys-out-of-order", "repeated-key", "zero-padded-lengths", "bytes-after-the-end"]


def check_against_libtorrent(path):
    data = path.read_bytes()
    facts = json.loads(run_libtorrent("read", path))
    hashes = korvane_torrent.info_hashes(data)
    assert (None if hashes.v1 is None else hashes.v1.hex()) == facts["v1"]
    assert (None if hashes.v2 is None else hashes.v2.hex()) == facts["v2"]
    return hashes


@pytest.mark.parametrize("name", CORPUS_TORRENTS)
def test_info_hashes_agree_with_libtorrent_on_the_corpus(name):
    require("libtorrent")
    hashes = check_against_libtorrent(CORPUS_PATH / name)
    assert hashes.v1 is not None or hashes.v2 is not None


@pytest.mark.parametrize(
    ("source", "how"),
    [(source, how) for source in ("make_torrent.py", "mktorrent") for how in (None, *WAYS)]
    # libtorrent refuses a v2 info dictionary that is not canonical ("invalid bencoding").
    + [("libtorrent hybrid", None), ("libtorrent hybrid", "bytes-after-the-end")],
)
def test_info_hashes_agree_with_libtorrent_on_made_torrents(source, how, torrent_of, tmp_path):
    require("libtorrent")
    data = torrent_of(source).read_bytes()
    if how is not None:
        data = not_canonical(data, how)
        assert korvane.bencode(korvane.bdecode(data)) != data
    path = tmp_path / "written.torrent"
    path.write_bytes(data)
    hashes = check_against_libtorrent(path)
    assert (hashes.v2 is not None) == (source == "libtorrent hybrid")


def every_span_decodes_to_what_bdecode_finds(data):
    queue = [((), korvane.bdecode(data))]
    while queue:
        path, value = queue.pop()
        start, end = korvane_torrent.span(data, *path)
        assert korvane.bdecode(data[start:end]) == value, path
        if isinstance(value, dict):
            queue.extend(((*path, key), child) for key, child in value.items())
        elif isinstance(value, list):
            queue.extend(((*path, i), child) for i, child in enumerate(value))


@pytest.mark.parametrize("how", [None, *WAYS])
@pytest.mark.parametrize("source", SOURCES)
def test_spans_of_made_torrents_decode_to_what_bdecode_finds(source, how, torrent_of):
    data = torrent_of(source).read_bytes()
    every_span_decodes_to_what_bdecode_finds(data if how is None else not_canonical(data, how))


@pytest.mark.parametrize("name", CORPUS_TORRENTS)
def test_spans_of_corpus_torrents_decode_to_what_bdecode_finds(name):
    every_span_decodes_to_what_bdecode_finds((CORPUS_PATH / name).read_bytes())
