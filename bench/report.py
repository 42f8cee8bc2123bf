"""The README's tables from a results.json that bench/compare.py wrote: times, ratios and targets
per workload, then peak memory, as Markdown.

    python bench/readme_table.py [bench/results/results.json]
"""

import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

OPERATIONS = {
    ("decode", False): "decode",
    ("decode", True): "decode, `decode_utf`",
    ("encode", False): "encode, bytes keys",
    ("encode", True): "encode, str keys",
}


def duration(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def timings(rows):
    lines = [
        "| Workload | Operation | korvane | fastest peer | ratio (target) | `marshal` ratio |",
        "|---|---|---:|---|---:|---:|",
    ]
    for row in rows:
        korvane = next(r for r in row["results"] if r["impl"] == "korvane")
        peer = row.get("fastest_peer") or "-"
        mark = "" if row["peer_ratio"] >= row["peer_target"] else " ✗"
        marshal_mark = "" if row["marshal_ratio"] >= row["marshal_target"] else " ✗"
        lines.append(
            f"| {row['workload']} | {OPERATIONS[(row['op'], row['decode_utf'])]} | {duration(korvane['min'])} "
            f"| {peer} | {row['peer_ratio']:.2f} ({row['peer_target']}){mark} "
            f"| {row['marshal_ratio']:.2f}{marshal_mark} |"
        )
    return lines


def memory(entries):
    lines = ["| Case | korvane | the others |", "|---|---:|---|"]
    cases = {}
    for entry in entries:
        cases.setdefault(entry["label"], []).append(entry)
    for label, found in cases.items():
        mine = next((e for e in found if e["impl"] == "korvane"), None)
        if mine is None:
            continue
        others = []
        for entry in found:
            if entry["impl"] == "korvane":
                continue
            if entry.get("peak"):
                outcome = entry.get("outcome", "ok")
                said = "" if outcome == "ok" or outcome.startswith("ValueError") else f" ({outcome})"
                others.append(f"{entry['impl']} {entry['peak'] / 1e6:.0f} MB{said}")
            else:
                others.append(f"{entry['impl']}: {entry.get('outcome', 'failed')}")
        lines.append(f"| {label} | {mine['peak'] / 1e6:.0f} MB | {'; '.join(others)} |")
    return lines


def main():
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "bench/results/results.json"
    results = json.loads(path.read_text())
    meta = results["meta"]
    met = sum(row["met"] for row in results["timings"])
    print(f"Measured {meta['date']} at commit {meta['commit']} ({meta['machine']['cpu']}, "
          f"{meta['machine']['cores']} cores, CPython {meta['machine']['python']}); "
          f"{met} of {len(results['timings'])} rows meet both targets.\n")
    print("\n".join(timings(results["timings"])))
    print()
    print("\n".join(memory(results["memory"])))


if __name__ == "__main__":
    main()
