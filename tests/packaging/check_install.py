"""Tries korvane as installed into a fresh virtual environment (scripts/package.sh runs it there,
with -I, from a folder that holds no korvane).

    python -I check_install.py EXAMPLES/make_torrent.py ARTEFACT

Both modules, korvane and korvane_torrent, must come from this environment's site-packages (from the
wheel itself, byte for byte, when ARTEFACT is one), each with its type stubs; the example builds a
torrent for a folder, which is read back and checked against the folder's own content, its
info-hash and where its info dictionary lies; errors cross the linked-in C++ runtime as Python
exceptions.
"""

import hashlib
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

import korvane
import korvane_torrent

ANNOUNCE = "http://tracker.invalid/announce"
PIECE_LENGTH = 256 * 1024  # the example's default


def check(condition: bool, message: str) -> None:
    if not condition:
        sys.exit(f"check_install: {message}")


def check_origin(artefact: pathlib.Path) -> list[pathlib.Path]:
    site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
    check(sys.prefix != sys.base_prefix, f"not in a virtual environment: {sys.prefix}")
    modules = []
    for imported in (korvane, korvane_torrent):
        name = imported.__name__
        module = pathlib.Path(imported.__file__).resolve()
        check(module.parent == site, f"{name} comes from {module}, not from {site}")
        for stub in (site / f"{name}.pyi", site / f"{name}-stubs" / "__init__.pyi"):
            check(stub.is_file(), f"no type stub {stub}")
        if artefact.suffix == ".whl":
            with zipfile.ZipFile(artefact) as wheel:
                packed = wheel.read(module.name)
            check(module.read_bytes() == packed, f"{module} differs from {module.name} in {artefact.name}")
        modules.append(module)
    return modules


def make_folder(root: pathlib.Path) -> dict[tuple[str, ...], bytes]:
    """Files of several pieces, one empty, and a non-ASCII name in a subfolder."""
    files = {
        ("a.bin",): bytes(range(256)) * 2000,
        ("empty",): b"",
        ("sub", "grüße.txt"): "grüße\n".encode() * 50_000,
    }
    for parts, content in files.items():
        path = root.joinpath(*parts)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return files


def check_example(example: pathlib.Path, work: pathlib.Path) -> None:
    folder = work / "payload"
    files = make_folder(folder)
    out = work / "payload.torrent"
    run = subprocess.run([sys.executable, "-I", str(example), str(folder), ANNOUNCE, str(out)],
                         capture_output=True, text=True)
    check(run.returncode == 0, f"{example.name} failed:\n{run.stdout}{run.stderr}")
    raw = out.read_bytes()

    torrent = korvane.bdecode(raw, decode_utf=True)
    check(korvane.bencode(torrent, decode_utf=True) == raw, "the torrent does not re-encode to its own bytes")
    check(torrent["announce"] == ANNOUNCE, f"announce is {torrent['announce']!r}")
    info = torrent["info"]
    listed = {tuple(entry["path"]): entry["length"] for entry in info["files"]}
    check(listed == {parts: len(content) for parts, content in files.items()}, f"files listed: {listed}")
    check(info["name"] == "payload" and info["piece length"] == PIECE_LENGTH, f"info: {info.keys()}")
    stream = b"".join(files[parts] for parts in sorted(files))  # the example's order: sorted paths
    expected = b"".join(hashlib.sha1(stream[i:i + PIECE_LENGTH]).digest()
                        for i in range(0, len(stream), PIECE_LENGTH))
    check(info["pieces"] == expected, "the piece hashes do not match the folder's content")
    # The info dictionary is the last entry of the canonical top level: its raw bytes give the
    # info hash that the example printed.
    raw_info = raw[raw.index(b"4:infod") + len(b"4:info"):-1]
    check(hashlib.sha1(raw_info).hexdigest() in run.stdout, f"info hash not in: {run.stdout!r}")
    start, end = korvane_torrent.span(raw, "info")
    check(raw[start:end] == raw_info, f"span(raw, 'info') is {start, end}")
    hashes = korvane_torrent.info_hashes(bytearray(raw))
    check(hashes == (hashlib.sha1(raw_info).digest(), None), f"info_hashes gives {hashes}")
    check(korvane_torrent.decode_prefix(raw + b"tail", True) == (torrent, len(raw)), "decode_prefix differs")


def check_errors() -> None:
    cases = [
        (lambda: korvane.bdecode(b"i01e"), ValueError, "Leading zeros are not allowed"),
        (lambda: korvane.bdecode(b"l" * 100_000), ValueError, "Missing 'e' to terminate list"),
        (lambda: korvane.bencode({"a": 1.5}), TypeError, "Unsupported type: float"),
        (lambda: korvane.bencode(1 << 64), TypeError, "Unsupported type: int"),
        (lambda: korvane_torrent.span(b"d1:ai1ee", "b"), KeyError, "'b'"),
        (lambda: korvane_torrent.decode_prefix(b"i1e", start=4), IndexError,
         "decode_prefix(): start 4 is outside the data (0 to 3)"),
        (lambda: korvane_torrent.info_hashes(memoryview(b"le")), ValueError,
         "info_hashes(): the torrent is not a dictionary"),
    ]
    for call, kind, message in cases:
        try:
            call()
        except kind as error:
            check(str(error) == message, f"{kind.__name__} {error!s}, expected {message!r}")
        else:
            check(False, f"no {kind.__name__} {message!r}")


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    example, artefact = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    modules = check_origin(artefact)
    with tempfile.TemporaryDirectory() as work:
        check_example(example, pathlib.Path(work))
    check_errors()
    print(f"check_install: {' and '.join(map(str, modules))} work: make_torrent.py round trip, "
          "the info dictionary's span and hashes, errors raised")


if __name__ == "__main__":
    main()
