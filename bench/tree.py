#!/usr/bin/env python3
"""Benchmark keysplit-tree against the ways of running keysplit in many
small working directories without it.

Makes N small working directories (three short lines each) for each N of
--counts (1,000 and 10,000 by default) and times, side by side in rounds:

  keysplit-tree -j J DIR
  find DIR -name .env -printf '%h\\0' | xargs -0 -P J, one sh per directory
      that enters it and runs keysplit
  spawn_loop KEYSPLIT J LIST: bench/spawn_loop.cpp, which starts keysplit in
      each directory of the list J at a time with posix_spawn and nothing else

with the peak memory of each (/usr/bin/time -f %M: the largest process) and
the machine's load, and appends a section to bench/RESULTS.md (or --out).
Every run must exit 0 and leave each directory's outputs right.

Target: keysplit-tree at least 3 times as fast as the bare spawn loop at
every count, its peak memory flat.
"""

import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
HEADING = "## Many small directories (bench/tree.py)"


def log(msg):
    print(msg, flush=True)


def load():
    return os.getloadavg()


def make_dirs(root, n):
    """N working directories below ROOT, unless they are there already."""
    marker = root / f".made-{n}"
    if marker.exists():
        return
    shutil.rmtree(root, ignore_errors=True)
    for i in range(n):
        d = root / f"d{i:05d}"
        (d / "data").mkdir(parents=True)
        (d / ".env").write_text("TXT_DIR=data\n")
        (d / "data" / "IN.TXT").write_text("a;1\nb;2\na;3\n")
    marker.write_text("")


def check_outputs(root, n):
    for i in range(n):
        data = root / f"d{i:05d}" / "data"
        if (data / "TR_a.txt").read_text() != "a;1\na;3\n" or (data / "TR_b.txt").read_text() != "b;2\n":
            sys.exit(f"wrong outputs in {data}")


def timed(argv, **kwargs):
    """Seconds and peak RSS (KiB) of one run of ARGV, which must exit 0."""
    rss_file = BENCH_DIR / "work" / "rss"
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(rss_file)] + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{argv[0]} exited {done.returncode}: {done.stderr.decode(errors='replace')[-500:]}")
    return seconds, int(rss_file.read_text().split()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--counts", default="1000,10000", help="directory counts (default 1000,10000)")
    ap.add_argument("--jobs", type=int, default=2, help="runs at once, J (default 2)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the three side by side (default 3)")
    ap.add_argument("--keysplit", default=str(REPO_DIR / "build" / "keysplit"))
    ap.add_argument("--keysplit-tree", default=str(REPO_DIR / "build" / "keysplit-tree"))
    ap.add_argument("--out", default=str(BENCH_DIR / "RESULTS.md"), help="file the section is appended to")
    ap.add_argument("--keep", action="store_true", help="keep the directories under bench/work")
    args = ap.parse_args()

    for tool in ("/usr/bin/time", args.keysplit, args.keysplit_tree):
        if not Path(tool).exists():
            sys.exit(f"missing: {tool} (build with cmake --workflow --preset test first)")
    work = BENCH_DIR / "work"
    work.mkdir(exist_ok=True)
    spawn_loop = work / "spawn_loop"
    cxx = os.environ.get("CXX") or shutil.which("c++") or "g++"
    subprocess.run([cxx, "-O2", "-std=c++20", "-o", str(spawn_loop), str(BENCH_DIR / "spawn_loop.cpp")], check=True)

    keysplit = str(Path(args.keysplit).resolve())
    tree = str(Path(args.keysplit_tree).resolve())
    j = str(args.jobs)
    rows = []
    load_before = load()
    for n in (int(c) for c in args.counts.split(",")):
        root = work / f"tree-{n}"
        log(f"making {n} directories in {root}")
        make_dirs(root, n)
        listing = work / f"tree-{n}.list"
        found = subprocess.run(["find", str(root), "-name", ".env", "-printf", "%h\\0"],
                               check=True, stdout=subprocess.PIPE).stdout
        listing.write_bytes(b"".join(sorted(e + b"\0" for e in found.split(b"\0") if e)))
        tools = {
            f"keysplit-tree -j {j}": [tree, "-j", j, str(root)],
            f"find \\| xargs -0 -P {j} keysplit": [
                "sh", "-c",
                f"find '{root}' -name .env -printf '%h\\0' | "
                f"xargs -0 -P {j} -I{{}} sh -c 'cd \"$1\" && exec \"$2\"' sh {{}} '{keysplit}'"],
            f"spawn loop, {j} at a time": [str(spawn_loop), keysplit, j, str(listing)],
        }
        times = {name: [] for name in tools}
        rss = {name: 0 for name in tools}
        for r in range(args.rounds):
            for name, argv in tools.items():
                seconds, kib = timed(argv)
                check_outputs(root, n)
                times[name].append(seconds)
                rss[name] = max(rss[name], kib)
                log(f"  {n} dirs, round {r + 1}: {name}: {seconds:.2f} s, {kib} KiB")
        base = statistics.median(times[f"spawn loop, {j} at a time"])
        for name in tools:
            med = statistics.median(times[name])
            rows.append((n, name, med, min(times[name]), max(times[name]), base / med, rss[name]))
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
            listing.unlink()
    load_after = load()

    lines = ["", HEADING, "",
             f"{datetime.date.today()}, {platform.node()}, {os.cpu_count()} CPUs, "
             f"load average {load_before[0]:.2f} before and {load_after[0]:.2f} after; "
             f"{args.rounds} rounds, the three side by side in each; three short lines per "
             "directory. Speed-up: the spawn loop's median over the tool's.", "",
             "| directories | tool | median | range | speed-up | peak RSS |",
             "|---:|---|---:|---:|---:|---:|"]
    for n, name, med, lo, hi, ratio, kib in rows:
        lines.append(f"| {n:,} | {name} | {med:.2f} s | {lo:.2f}–{hi:.2f} s | {ratio:.2f} × | "
                     f"{kib / 1024:.1f} MiB |")
    target = all(ratio >= 3 for n, name, med, lo, hi, ratio, kib in rows if name.startswith("keysplit-tree"))
    lines += ["", f"Target, keysplit-tree at least 3 × the spawn loop at every count: "
              f"{'met' if target else 'missed'}.", ""]
    with open(args.out, "a") as out:
        out.write("\n".join(lines))
    log("\n".join(lines))


if __name__ == "__main__":
    main()
