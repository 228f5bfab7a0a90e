#!/usr/bin/env python3
"""Runs every benchmark of bench/ and the side-by-side comparisons, then prints
the comparison table (figure, measured, target).

    python3 bench/run.py [--build-dir build] [--only NAME,...] [--out DIR]

Each benchmark executable of the build's bench/ folder runs once, its console
output shown as it goes and its results kept as JSON in the output folder
(default <build>/bench-results). The reference JSONata runner
(bench/node/jsonata_reference.mjs) runs on the same cases as jsonata_bench;
e2e_bench runs the Node.js pipeline itself. The table is printed last and
written to summary.md in the output folder.
"""
import argparse
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def find(results, exe, pattern):
    for b in results.get(exe, {}).get("benchmarks", []):
        if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred") and re.fullmatch(pattern, b["name"]):
            return b
    return None


def cache_value(build_dir, key):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", default="", help="comma-separated benchmark executables to run")
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    out = os.path.abspath(args.out or os.path.join(build, "bench-results"))
    os.makedirs(out, exist_ok=True)
    only = set(filter(None, args.only.split(",")))

    exes = []
    for dirpath, _, files in os.walk(os.path.join(build, "bench")):
        for f in files:
            p = os.path.join(dirpath, f)
            if f.endswith("_bench") and os.access(p, os.X_OK) and (not only or f in only):
                exes.append(p)
    exes.sort()
    results = {}
    failed = []
    for exe in exes:
        name = os.path.basename(exe)
        path = os.path.join(out, name + ".json")
        print(f"\n=== {name}", flush=True)
        rc = subprocess.call([exe, f"--benchmark_out={path}", "--benchmark_out_format=json"])
        if rc != 0:
            failed.append(name)
        try:
            with open(path) as f:
                results[name] = json.load(f)
        except (OSError, ValueError):
            failed.append(name + " (no results)")

    reference = {}
    if not only or "jsonata_bench" in only:
        suite = cache_value(build, "VK_JSONATA_SUITE_DIR")
        datasets = os.path.join(suite, "datasets") if suite else None
        script = os.path.join(ROOT, "bench", "node", "jsonata_reference.mjs")
        if datasets and os.path.isdir(datasets):
            print("\n=== jsonata_reference.mjs (reference JavaScript implementation)", flush=True)
            try:
                text = subprocess.check_output(
                    ["node", script, os.path.join(ROOT, "bench", "jsonata", "cases.json"), datasets, "1"])
                reference = json.loads(text)
                for k, v in reference.items():
                    print(f"{k:<20} {v:12.0f} ns")
                with open(os.path.join(out, "jsonata_reference.json"), "w") as f:
                    json.dump(reference, f)
            except (subprocess.CalledProcessError, OSError, ValueError) as e:
                failed.append(f"jsonata_reference.mjs ({e})")
        else:
            print(f"\nJSONata datasets not found at {datasets}; the JSONata comparison is left out")

    rows = []

    def row(figure, value, target, ok):
        rows.append((figure, value, target, "yes" if ok else "NO"))

    fa = find(results, "framing_bench", r"BM_ToFramesAndMarshalArrow.*")
    fp = find(results, "framing_bench", r"BM_SimdjsonParseOnly/.*")
    if fa and fp:
        r = ns(fa) / ns(fp)
        row("ToFrames + MarshalArrow of the 20.6 MiB body vs simdjson parse-only (reused parser)",
            f"{r:.2f}x ({ns(fa)/1e6:.1f} ms vs {ns(fp)/1e6:.1f} ms)", "at most 2x", r <= 2)
    q = find(results, "e2e_bench", r"QueryData/framing_body.*")
    n = find(results, "e2e_bench", r"NodePipeline/framing_body.*")
    if q and n:
        r = ns(n) / ns(q)
        row("one QueryData over that body end to end vs the Node.js pipeline",
            f"{r:.1f}x faster ({ns(q)/1e6:.1f} ms vs {ns(n)/1e6:.0f} ms)", "at least 20x faster", r >= 20)
    qs = find(results, "backend_bench", r"QueryData/1KB/.*threads:1")
    ds = find(results, "backend_bench", r"DirectHTTP/1KB/.*threads:1")
    if qs and ds:
        d = qs["p50_ms"] - ds["p50_ms"]
        row("QueryData p50 over the socket minus a direct HTTP fetch of the same 1 KB answer, one caller",
            f"{d:.3f} ms ({qs['p50_ms']:.3f} - {ds['p50_ms']:.3f})", "at most 0.3 ms", d <= 0.3)
    t = find(results, "framing_bench", r"BM_TimestampOverrideNonTimes.*")
    if t:
        us = ns(t) / t["cells"] / 1e3
        row("a timestamp field override over 200,000 cells that are not times", f"{us:.3f} µs a cell",
            "at most 1 µs a cell", us <= 1)
    if reference:
        ratios = {}
        for case, ref_ns in reference.items():
            b = find(results, "jsonata_bench", re.escape("Evaluate/" + case))
            if b:
                ratios[case] = ref_ns / ns(b)
        if ratios:
            lo = min(ratios, key=ratios.get)
            hi = max(ratios, key=ratios.get)
            row("JSONata evaluations vs the reference JavaScript implementation",
                f"{ratios[lo]:.1f}x ({lo}) to {ratios[hi]:.1f}x ({hi})", "at least 10x on every case",
                ratios[lo] >= 10)
            print("\nJSONata, reference time / our time per case:")
            for case, r in ratios.items():
                print(f"  {case:<20} {r:7.1f}x")
    m = find(results, "framing_bench", r"BM_MarshalArrowOnly.*")
    if m:
        r = m["maxrss_MiB"] / m["body_MiB"]
        row("peak resident memory for the 20.6 MiB body, framing and encoding",
            f"{r:.2f}x the body ({m['maxrss_MiB']:.1f} MiB)", "at most 3x", r <= 3)
    s = find(results, "e2e_bench", r"StartToHandshake.*")
    if s:
        row("process start to the handshake line", f"{s['p50_ms']:.1f} ms (p50)", "at most 10 ms",
            s["p50_ms"] <= 10)

    lines = ["| Figure | Measured | Target | Met |", "|---|---|---|---|"]
    lines += [f"| {a} | {b} | {c} | {d} |" for a, b, c, d in rows]
    table = "\n".join(lines)
    print("\n" + table)
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write(table + "\n")
    if failed:
        print("\nfailed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
