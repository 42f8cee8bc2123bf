"""The examples run as a user runs them: torrent_info on real torrents, make_torrent on a folder,
tracker_reply on compact peers, ut_metadata on torrents cut into metadata messages, and the demo.
Their results are checked against plain models: the info-hashes against the SHA-1 and SHA-256 of
the info dictionary's bytes as they stand in the file, pieces and compact peers against bytes
written out by hand."""

import hashlib
import ipaddress
import subprocess
import sys

import korvane
import pytest
from korvane_testing import CORPUS_PATH, ROOT_PATH, corpus_torrent_paths
from korvane_testing.reference import info_value_bytes

EXAMPLES_PATH = ROOT_PATH / "examples"


def run_example(name, *args, cwd=None):
    return subprocess.run(
        [sys.executable, str(EXAMPLES_PATH / name), *map(str, args)],
        capture_output=True, text=True, cwd=cwd, check=False,
    )


@pytest.fixture
def examples(monkeypatch):
    """The examples' directory on sys.path, to call their functions in this process."""
    monkeypatch.syspath_prepend(str(EXAMPLES_PATH))


def field(output, name):
    """The value printed on the line `  name:   value`."""
    for line in output.splitlines():
        if line.startswith(f"  {name}:"):
            return line.split(":", 1)[1].strip()
    raise AssertionError(f"no {name!r} line in:\n{output}")


# --- torrent_info --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("path", "name", "files"),
    [
        pytest.param("transmission/alice_in_wonderland_librivox_archive.torrent",
                     "alice_in_wonderland_librivox", 106, id="multi-file"),
        pytest.param("transmission/ubuntu-20.04.4-desktop-amd64.iso.torrent",
                     "ubuntu-20.04.4-desktop-amd64.iso", 1, id="single-file"),
        pytest.param("libtorrent-test/v2_hybrid.torrent", "bittorrent-v1-v2-hybrid-test", 9,
                     id="v1-v2-hybrid"),
        pytest.param("transmission/bad-utf8-path.torrent", "bad-utf8-path", 2, id="path-not-utf8"),
        # Not canonical, with a warning, outside the info dictionary and in it.
        pytest.param("transmission/Android-x86-8.1-r6-iso.torrent", "android x86 8.1 r6 ISO", 1,
                     id="not-canonical-outside-info"),
        pytest.param("transmission/unordered-info-dict.torrent", "ThisIsMyTorrent", 3,
                     id="info-keys-out-of-order"),
    ],
)
def test_torrent_info_prints_the_info_hashes_clients_compute(path, name, files):
    raw = (CORPUS_PATH / path).read_bytes()
    result = run_example("torrent_info.py", CORPUS_PATH / path)
    assert result.returncode == 0, result.stderr
    assert field(result.stdout, "name") == name
    assert field(result.stdout, "files") == str(files)
    info = info_value_bytes(raw)
    assert field(result.stdout, "info-hash v1") == hashlib.sha1(info).hexdigest()
    v2 = field(result.stdout, "info-hash v2")
    assert v2 == (hashlib.sha256(info).hexdigest() if b"meta version" in info else "none (a v1-only torrent)")
    canonical = korvane.bencode(korvane.bdecode(raw)) == raw
    assert ("is not canonical bencode" in result.stderr) == (not canonical)


@pytest.mark.parametrize(
    "path", ["transmission/unordered-info-dict.torrent", "libtorrent-test/pad_file.torrent"]
)
def test_torrent_info_warns_when_the_info_dictionary_is_not_canonical(path):
    # Keys of the info dictionary (or of a dictionary in it) are not in order: re-encoding sorts
    # them, which the warning says, but the hash printed is the one clients compute from the file.
    path = CORPUS_PATH / path
    raw = path.read_bytes()
    result = run_example("torrent_info.py", path)
    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith(f"warning: {path} is not canonical bencode")
    printed = field(result.stdout, "info-hash v1")
    info = korvane.bdecode(raw)[b"info"]
    assert printed == hashlib.sha1(info_value_bytes(raw)).hexdigest()
    assert printed != hashlib.sha1(korvane.bencode(info)).hexdigest()


def test_torrent_info_on_a_v2_only_torrent():
    raw = (CORPUS_PATH / "libtorrent-test/v2_only.torrent").read_bytes()
    result = run_example("torrent_info.py", CORPUS_PATH / "libtorrent-test/v2_only.torrent")
    assert result.returncode == 0, result.stderr
    assert field(result.stdout, "info-hash v1").startswith("none")
    assert field(result.stdout, "info-hash v2") == hashlib.sha256(info_value_bytes(raw)).hexdigest()
    assert field(result.stdout, "files") == "1"
    assert field(result.stdout, "total size") == "1.0 MiB (1,048,576 bytes)"


@pytest.mark.parametrize(
    ("path", "message"),
    [
        pytest.param("libtorrent-test/string.torrent", "the file is not a dictionary", id="not-a-dict"),
        pytest.param("transmission/gimp-2.10.32-1-arm64.dmg.torrent", "no info dictionary", id="no-info"),
        pytest.param("libtorrent-test/invalid_piece_len.torrent", "info.piece length is not an integer",
                     id="bad-field"),
        pytest.param("libtorrent-test/v2_overlong_integer.torrent", "Leading zeros are not allowed",
                     id="not-bencode"),
    ],
)
def test_torrent_info_refuses_what_is_not_a_torrent(path, message):
    result = run_example("torrent_info.py", CORPUS_PATH / path)
    assert result.returncode == 1
    assert result.stderr == f"{CORPUS_PATH / path}: not a torrent: {message}\n"
    assert result.stdout == ""


def test_torrent_info_reads_the_whole_corpus_or_says_why_not(examples):
    # Every field's type is checked before use: a malformed torrent raises ValueError, never a
    # TypeError or KeyError from a field of the wrong type.
    import torrent_info

    read = 0
    for path in corpus_torrent_paths():
        try:
            torrent = torrent_info.read_torrent(path.read_bytes())
        except ValueError:
            continue
        assert torrent_info.describe(torrent)
        read += 1
    assert read > 100


# --- make_torrent --------------------------------------------------------------------------------


def test_make_torrent_builds_a_torrent_that_reads_back(tmp_path):
    folder = tmp_path / "photos"
    (folder / "day 1").mkdir(parents=True)
    contents = {
        ("day 1", "a.jpg"): bytes(range(256)) * 1500,  # 384,000 bytes: past a piece boundary
        ("day 1", "b.jpg"): b"\xff" * 262_144,
        ("notes é.txt",): b"sun\n",
    }
    for parts, data in contents.items():
        folder.joinpath(*parts).write_bytes(data)
    out = tmp_path / "photos.torrent"
    result = run_example("make_torrent.py", folder, "http://tracker.example/announce", out)
    assert result.returncode == 0, result.stderr
    raw = out.read_bytes()
    info_hash = hashlib.sha1(info_value_bytes(raw)).hexdigest()
    assert result.stdout == f"{out}: {len(raw)} bytes, info hash {info_hash}\n"

    torrent = korvane.bdecode(raw, decode_utf=True)
    assert korvane.bencode(torrent) == raw
    assert torrent["announce"] == "http://tracker.example/announce"
    info = torrent["info"]
    assert info["name"] == "photos"
    assert info["piece length"] == 262_144
    files = sorted(contents.items())
    assert info["files"] == [{"length": len(data), "path": list(parts)} for parts, data in files]
    stream = b"".join(data for _, data in files)
    pieces = b"".join(
        hashlib.sha1(stream[at : at + 262_144]).digest() for at in range(0, len(stream), 262_144)
    )
    assert info["pieces"] == pieces

    shown = run_example("torrent_info.py", out)
    assert shown.returncode == 0, shown.stderr
    assert shown.stderr == ""
    assert field(shown.stdout, "info-hash v1") == info_hash
    assert field(shown.stdout, "total size") == f"{len(stream) / 1024:.1f} KiB ({len(stream):,} bytes)"


def test_make_torrent_for_one_file(tmp_path):
    path = tmp_path / "single.bin"
    path.write_bytes(b"x" * 1000)
    result = run_example("make_torrent.py", path, "udp://tracker.example:6969", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    info = korvane.bdecode((tmp_path / "single.bin.torrent").read_bytes())[b"info"]
    assert info == {
        b"length": 1000, b"name": "single.bin", b"piece length": 262_144,
        b"pieces": hashlib.sha1(b"x" * 1000).digest(),
    }


# --- tracker_reply -------------------------------------------------------------------------------


def test_tracker_reply_builds_compact_peers(examples):
    from tracker_reply import Reply, build_reply

    reply = Reply(interval=900, complete=1, incomplete=2, peers=[
        (ipaddress.IPv4Address("192.0.2.17"), 6881),
        (ipaddress.IPv6Address("2001:db8::1"), 51413),
        (ipaddress.IPv4Address("10.0.0.1"), 65535),
    ])
    assert build_reply(reply) == (
        b"d8:completei1e10:incompletei2e8:intervali900e"
        b"5:peers12:\xc0\x00\x02\x11\x1a\xe1\x0a\x00\x00\x01\xff\xff"
        b"6:peers618:\x20\x01\x0d\xb8" + bytes(11) + b"\x01\xc8\xd5" + b"e"
    )


@pytest.mark.parametrize(
    ("reply", "peers"),
    [
        pytest.param(
            b"d8:intervali60e5:peers12:\xc0\x00\x02\x11\x1a\xe1\x0a\x00\x00\x01\xff\xff"
            b"6:peers618:\x20\x01\x0d\xb8" + bytes(11) + b"\x01\xc8\xd5" + b"e",
            ["192.0.2.17:6881", "10.0.0.1:65535", "[2001:db8::1]:51413"],
            id="compact",
        ),
        # Every byte below 0x80: bdecode gives the peers as str, which must be read as its bytes.
        pytest.param(b"d5:peers12:http::ABCDEFe", ["104.116.116.112:14906", "65.66.67.68:17734"],
                     id="compact-utf8"),
        pytest.param(
            b"d5:peersld2:ip10:192.0.2.174:porti6881eed2:ip11:2001:db8::14:porti1eeee",
            ["192.0.2.17:6881", "[2001:db8::1]:1"],
            id="dictionaries",
        ),
    ],
)
def test_tracker_reply_parses_a_reply_file(tmp_path, reply, peers):
    path = tmp_path / "reply.bencode"
    path.write_bytes(reply)
    result = run_example("tracker_reply.py", path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == f"reply.bencode: {len(peers)} peers"
    assert [line.split()[1] for line in result.stdout.splitlines() if line.startswith("  peer ")] == peers


@pytest.mark.parametrize(
    ("reply", "message"),
    [
        pytest.param(b"d14:failure reason14:not registerede", "the tracker refused: not registered",
                     id="failure"),
        pytest.param(b"d5:peers7:\x01\x02\x03\x04\x05\x06\x07e", "peers is 7 bytes, not a multiple of 6",
                     id="short-peer"),
        pytest.param(b"d6:peers66:\x01\x02\x03\x04\x05\x06e", "peers6 is 6 bytes, not a multiple of 18",
                     id="short-peer6"),
        pytest.param(b"li1ee", "the reply is not a dictionary", id="not-a-dict"),
    ],
)
def test_tracker_reply_refuses_a_bad_reply(tmp_path, reply, message):
    path = tmp_path / "reply.bencode"
    path.write_bytes(reply)
    result = run_example("tracker_reply.py", path)
    assert result.returncode == 1
    assert result.stderr == f"{path}: {message}\n"


def test_tracker_reply_sample_round_trip():
    result = run_example("tracker_reply.py")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Built a reply of 123 bytes with 5 peers:"
    assert [line.split()[1] for line in lines if line.startswith("  peer ")] == [
        "192.0.2.17:6881", "198.51.100.200:51413", "104.116.116.112:14906",
        "[2001:db8::1]:6881", "[2001:db8:85a3::8a2e:370:7334]:51413",
    ]
    assert lines[-1] == "  same as built: True"


# --- ut_metadata ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("path", "versions"),
    [
        pytest.param(None, ("v1", "v2"), id="default-hybrid"),
        pytest.param("transmission/alice_in_wonderland_librivox_archive.torrent", ("v1",), id="v1"),
        pytest.param("libtorrent-test/v2_only.torrent", ("v2",), id="v2-only"),
        pytest.param("transmission/unordered-info-dict.torrent", ("v1",), id="not-canonical"),
    ],
)
def test_ut_metadata_assembles_the_info_dictionary(path, versions):
    raw = (CORPUS_PATH / (path or "libtorrent-test/v2_hybrid.torrent")).read_bytes()
    info = info_value_bytes(raw)
    result = run_example("ut_metadata.py", *([CORPUS_PATH / path] if path else []))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    pieces = -(-len(info) // 16384)
    assert lines[0].endswith(f": an info dictionary of {len(info):,} bytes in {pieces + 1} messages")
    digests = {"v1": hashlib.sha1(info).hexdigest(), "v2": hashlib.sha256(info).hexdigest()}
    assert lines[1:] == [f"  info-hash {version}:  {digests[version]}  matches" for version in versions]


def test_ut_metadata_refuses_messages_that_do_not_fit(examples):
    import ut_metadata

    raw = (CORPUS_PATH / "libtorrent-test/v2_hybrid.torrent").read_bytes()
    messages = ut_metadata.peer_messages(raw)
    data = [m for m in messages if korvane.bdecode(m)[b"msg_type"] == ut_metadata.DATA]
    cases = [
        (data[1:], "pieces are missing"),
        ([data[0] + b"x", *data[1:]], "holds"),
        ([b"i1e" + data[0]], "the message is not a dictionary"),
        ([b"d8:msg_typei1e5:piece1:0e", *data], "piece is not an integer"),
        ([b"d8:msg_typei1e5:piecei99e10:total_sizei36328ee", *data], "does not fit the metadata"),
    ]
    for given, message in cases:
        with pytest.raises(ut_metadata.MetadataError, match=message):
            ut_metadata.assemble(given)
    assert ut_metadata.assemble(list(reversed(messages))) == info_value_bytes(raw)


# --- the demo ------------------------------------------------------------------------------------


def test_demo_runs():
    result = run_example("demo.py")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert lines[0] == "alice_in_wonderland_librivox_archive.torrent (38,005 bytes of bencode)"
    assert [line[-6:] for line in lines if "re-encoding the decoded torrent gives" in line] == [": True"]
    assert "  peer  [2001:db8::1]:6881" in lines
