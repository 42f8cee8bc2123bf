"""Throughput of korvane.bdecode and korvane.bencode from Python, on real torrents and on
synthetic shapes (tracker-like responses, many small integers, many keys, deep nesting).

    .venv/bin/python bench/bench_module.py [--quick]

Each figure is the best of several timed rounds, as time per call and input bytes per second.
"""

import pathlib
import sys
import time

import korvane

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "tests/data/corpus"


def synthetic():
    peers = {b"interval": 1800, b"complete": 40, b"incomplete": 7,
             b"peers": [{b"ip": f"10.0.{i // 256}.{i % 256}".encode(), b"port": 6881 + i,
                         b"peer id": bytes(range(i % 200, i % 200 + 20))} for i in range(200)]}
    return {
        "tracker response, 200 peers": korvane.bencode(peers),
        "100k integers": korvane.bencode(list(range(-50_000, 50_000))),
        "100k keys": korvane.bencode({f"key{i:06}": i for i in range(100_000)}),
        "10k deep lists": b"l" * 10_000 + b"e" * 10_000,
    }


def inputs():
    files = {
        "ubuntu 20.04 iso": "transmission/ubuntu-20.04.4-desktop-amd64.iso.torrent",
        "audiobook, 106 files": "transmission/alice_in_wonderland_librivox_archive.torrent",
        "many pad files": "libtorrent-bench/many-pad-files.torrent",
        "v2 hybrid": "libtorrent-test/v2_hybrid.torrent",
    }
    found = {name: (CORPUS / path).read_bytes() for name, path in files.items()}
    found.update(synthetic())
    return found


def best(call, rounds, budget):
    """Best time per call over `rounds` rounds of about `budget` seconds each."""
    start = time.perf_counter()
    call()
    once = max(time.perf_counter() - start, 1e-7)
    repeat = max(1, int(budget / once))
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(repeat):
            call()
        times.append((time.perf_counter() - start) / repeat)
    return min(times)


def main():
    quick = "--quick" in sys.argv
    rounds, budget = (3, 0.05) if quick else (7, 0.2)
    print(f"korvane {korvane.__file__}")
    print(f"{'input':<30}{'size':>10}  {'bdecode':>22}  {'bencode':>22}")
    for name, raw in inputs().items():
        obj = korvane.bdecode(raw)
        decode_time = best(lambda: korvane.bdecode(raw), rounds, budget)
        encode_time = best(lambda: korvane.bencode(obj), rounds, budget)
        mb = len(raw) / 1e6
        print(f"{name:<30}{len(raw):>10}  {decode_time * 1e6:>9.1f} us {mb / decode_time:>7.0f} MB/s"
              f"  {encode_time * 1e6:>9.1f} us {mb / encode_time:>7.0f} MB/s")


if __name__ == "__main__":
    main()
