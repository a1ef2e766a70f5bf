#!/usr/bin/env python3
"""Benchmark keysplit-tree against the ways of running keysplit in many
small working directories without it, and against the floor of calling
keysplit's run in one process.

Makes N small working directories (three short lines each) for each N of
--counts (1,000 and 10,000 by default) and times, side by side in rounds:

  keysplit-tree -j J DIR
  keysplit-tree -j J --process-per-directory DIR, when the binary has the
      option (its --help names it); left out with a note otherwise
  find DIR -name .env -printf '%h\\0' | xargs -0 -P J, one sh per directory
      that enters it and runs keysplit
  spawn_loop KEYSPLIT J LIST: bench/spawn_loop.cpp, which starts keysplit in
      each directory of the list J at a time with posix_spawn and nothing else
  run_in_process --pipe LIST: bench/run_in_process.cpp, keysplit's run called
      in one process for one directory after another, the floor

with the peak memory of each (/usr/bin/time -f %M: the largest process) and
the machine's load at the start of each run, and appends a section to
bench/RESULTS.md (or --out). Every run must exit 0 and leave each
directory's outputs right.

Targets: keysplit-tree -j J at least 10 times as fast as the bare spawn loop
at every count, and within 2 times of the floor divided by J.

--memory instead runs keysplit-tree (each of its ways) over 10,000 small
directories, and again over 10,000 of which --big-dirs hold an input of
10,000 keys, and reports keysplit-tree's own peak memory and each of its
processes' (VmHWM and VmRSS from /proc, read every few milliseconds while it
runs), with the floor's peak beside them.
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
MEMORY_HEADING = "## Many small directories: peak memory (bench/tree.py --memory)"
PER_PROCESS_OPTION = "--process-per-directory"


def log(msg):
    print(msg, flush=True)


def load():
    return os.getloadavg()[0]


def make_dirs(root, n, big=0, big_keys=10000):
    """N working directories below ROOT, unless they are there already; BIG
    of them, spread evenly, hold an input of BIG_KEYS distinct keys."""
    marker = root / f".made-{n}-{big}"
    if marker.exists():
        return
    shutil.rmtree(root, ignore_errors=True)
    big_input = "".join(f"K{k:05d};{k}\n" for k in range(big_keys))
    bigs = big_dirs(n, big)
    for i in range(n):
        d = root / f"d{i:05d}"
        (d / "data").mkdir(parents=True)
        (d / ".env").write_text("TXT_DIR=data\n")
        (d / "data" / "IN.TXT").write_text(big_input if i in bigs else "a;1\nb;2\na;3\n")
    marker.write_text("")


def big_dirs(n, big):
    return {(k + 1) * n // (big + 1) for k in range(big)}


def check_outputs(root, n, big=0, big_keys=10000):
    bigs = big_dirs(n, big)
    for i in range(n):
        data = root / f"d{i:05d}" / "data"
        if i in bigs:
            if (len(list(data.glob("TR_*.txt"))) != big_keys
                    or (data / f"TR_K{big_keys - 1:05d}.txt").read_text() != f"K{big_keys - 1:05d};{big_keys - 1}\n"):
                sys.exit(f"wrong outputs in {data}")
        elif (data / "TR_a.txt").read_text() != "a;1\na;3\n" or (data / "TR_b.txt").read_text() != "b;2\n":
            sys.exit(f"wrong outputs in {data}")


def timed(argv):
    """Seconds, peak RSS (KiB) and standard output of one run of ARGV, which
    must exit 0."""
    rss_file = BENCH_DIR / "work" / "rss"
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(rss_file)] + argv,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{argv[0]} exited {done.returncode}: {done.stderr.decode(errors='replace')[-500:]}")
    return seconds, int(rss_file.read_text().split()[-1]), done.stdout.decode(errors="replace")


def has_per_process_option(tree):
    done = subprocess.run([tree, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return PER_PROCESS_OPTION in done.stdout.decode(errors="replace")


def write_listing(root, listing):
    found = subprocess.run(["find", str(root), "-name", ".env", "-printf", "%h\\0"],
                           check=True, stdout=subprocess.PIPE).stdout
    listing.write_bytes(b"".join(sorted(e + b"\0" for e in found.split(b"\0") if e)))


def proc_status(pid):
    """VmHWM and VmRSS of PID in KiB, or None once it is gone."""
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    values = {}
    for line in text.splitlines():
        if line.startswith(("VmHWM:", "VmRSS:")):
            values[line[:5]] = int(line.split()[1])
    return (values["VmHWM"], values["VmRSS"]) if len(values) == 2 else None


def descendants(pid):
    """The processes below PID, children first."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            kids = Path(f"/proc/{p}/task/{p}/children").read_text().split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        found += [int(k) for k in kids]
        todo += [int(k) for k in kids]
    return found


def watched(argv, interval):
    """Runs ARGV, which must exit 0, reading its own VmHWM and that of every
    process below it every INTERVAL seconds. Returns the seconds, its own last
    VmHWM seen, and per process below it the largest VmHWM, the largest VmRSS
    and the last VmRSS seen. (wait4's peak would not do for its own: it counts
    this Python process's pages, which the child held until its exec.)"""
    start = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    own, kids = 0, {}
    while True:
        waited, status = os.waitpid(pid, os.WNOHANG)
        if waited:
            break
        seen = proc_status(pid)
        if seen:
            own = max(own, seen[0])
        for kid in descendants(pid):
            seen = proc_status(kid)
            if seen:
                hwm, rss, _ = kids.get(kid, (0, 0, 0))
                kids[kid] = (max(hwm, seen[0]), max(rss, seen[1]), seen[1])
        time.sleep(interval)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} exited {os.waitstatus_to_exitcode(status)}")
    return seconds, own, kids


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def build_harness(args, work):
    """The spawn loop, compiled here, and the in-process floor, which needs
    keysplit's core and is built by CMake."""
    spawn_loop = work / "spawn_loop"
    cxx = os.environ.get("CXX") or shutil.which("c++") or "g++"
    subprocess.run([cxx, "-O2", "-std=c++20", "-o", str(spawn_loop), str(BENCH_DIR / "spawn_loop.cpp")], check=True)
    if args.run_in_process:
        floor = Path(args.run_in_process)
    else:
        build = Path(args.build_dir)
        subprocess.run(["cmake", "--build", str(build), "--target", "run_in_process"], check=True,
                       stdout=subprocess.DEVNULL)
        floor = build / "run_in_process"
    return str(spawn_loop), str(floor.resolve())


def tree_ways(tree, j, root, per_process):
    ways = {f"keysplit-tree -j {j}": [tree, "-j", j, str(root)]}
    if per_process:
        ways[f"keysplit-tree -j {j} {PER_PROCESS_OPTION}"] = [tree, "-j", j, PER_PROCESS_OPTION, str(root)]
    return ways


def timing(args, work, keysplit, tree, spawn_loop, floor, per_process):
    j = str(args.jobs)
    tree_name = f"keysplit-tree -j {j}"
    spawn_name = f"spawn loop, {j} at a time"
    floor_name = "floor: run_in_process, one process"
    rows, floor_lines = [], []
    load_before = load()
    for n in (int(c) for c in args.counts.split(",")):
        root = work / f"tree-{n}"
        log(f"making {n} directories in {root}")
        make_dirs(root, n)
        listing = work / f"tree-{n}.list"
        write_listing(root, listing)
        tools = tree_ways(tree, j, root, per_process)
        tools.update({
            f"find \\| xargs -0 -P {j} keysplit": [
                "sh", "-c",
                f"find '{root}' -name .env -printf '%h\\0' | "
                f"xargs -0 -P {j} -I{{}} sh -c 'cd \"$1\" && exec \"$2\"' sh {{}} '{keysplit}'"],
            spawn_name: [spawn_loop, keysplit, j, str(listing)],
            floor_name: [floor, "--pipe", str(listing)],
        })
        names = list(tools)
        times = {name: [] for name in names}
        loads = {name: [] for name in names}
        rss = {name: 0 for name in names}
        for r in range(args.rounds):
            # Each round starts with another tool, so that a burst of others'
            # load does not always fall on the same one.
            for name in names[r % len(names):] + names[:r % len(names)]:
                loads[name].append(load())
                seconds, kib, out = timed(tools[name])
                check_outputs(root, n)
                times[name].append(seconds)
                rss[name] = max(rss[name], kib)
                log(f"  {n} dirs, round {r + 1}: {name}: {seconds:.2f} s, {kib} KiB, load {loads[name][-1]:.2f}")
                if name == floor_name:
                    floor_lines.append(f"{n:,} directories, round {r + 1}, load {loads[name][-1]:.2f}: {out.strip()}")
        base = statistics.median(times[spawn_name])
        floor_per_job = statistics.median(times[floor_name]) / args.jobs
        for name in names:
            med = statistics.median(times[name])
            rows.append((n, name, med, min(times[name]), max(times[name]), base / med, med / floor_per_job,
                         rss[name], min(loads[name]), max(loads[name])))
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
            listing.unlink()
    load_after = load()

    lines = ["", HEADING, "",
             f"{datetime.date.today()}, {platform.node()}, {os.cpu_count()} CPUs, "
             f"load average {load_before:.2f} before and {load_after:.2f} after; "
             f"{args.rounds} rounds, the tools side by side in each; three short lines per "
             "directory. Speed-up: the spawn loop's median over the tool's; against the floor: "
             f"the tool's median over the floor's divided by J = {j}; load: the 1-minute load "
             "average at the start of the tool's runs.", "",
             "| directories | tool | median | range | speed-up | against the floor / J | peak RSS | load |",
             "|---:|---|---:|---:|---:|---:|---:|---:|"]
    for n, name, med, lo, hi, ratio, to_floor, kib, load_lo, load_hi in rows:
        lines.append(f"| {n:,} | {name} | {med:.2f} s | {lo:.2f}–{hi:.2f} s | {ratio:.2f} × | "
                     f"{to_floor:.2f} × | {mib(kib)} | {load_lo:.1f}–{load_hi:.1f} |")
    if not per_process:
        lines += ["", f"This keysplit-tree has no `{PER_PROCESS_OPTION}`: its row is its only way, "
                  "a fork per directory, and the option's row is left out."]
    lines += ["", "The floor's own report (its time leaves out starting the process):", ""]
    lines += [f"- {line}" for line in floor_lines]
    tree_rows = [row for row in rows if row[1] == tree_name]
    fast = all(row[5] >= 10 for row in tree_rows)
    near = all(row[6] <= 2 for row in tree_rows)
    lines += ["", f"Targets, `{tree_name}` at every count: at least 10 × the spawn loop, "
              f"{'met' if fast else 'missed'}; within 2 × the floor divided by J, "
              f"{'met' if near else 'missed'}.", ""]
    return lines


def memory(args, work, tree, floor, per_process):
    j = str(args.jobs)
    n = args.memory_count
    lines = ["", MEMORY_HEADING, "",
             f"{datetime.date.today()}, {platform.node()}, {os.cpu_count()} CPUs; {n:,} directories, "
             f"read every {args.interval * 1000:.0f} ms. keysplit-tree: its own VmHWM (the floor's: "
             "/usr/bin/time's peak); per process below it: the "
             "largest VmHWM and VmRSS seen, the median of their VmHWM, and the largest VmRSS "
             "last seen before each went (what a worker kept after its last directory).", "",
             "| directories | way | time | load | keysplit-tree | processes below "
             "| their largest VmHWM | median VmHWM | largest VmRSS | largest last VmRSS |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for big in (0, args.big_dirs):
        root = work / f"mem-{n}-{big}"
        what = f"{n:,} small" if big == 0 else f"{n:,}, {big} of them with 10,000 keys"
        log(f"making {what} directories in {root}")
        make_dirs(root, n, big)
        listing = work / f"mem-{n}-{big}.list"
        write_listing(root, listing)
        for name, argv in tree_ways(tree, j, root, per_process).items():
            at = load()
            seconds, own, kids = watched(argv, args.interval)
            check_outputs(root, n, big)
            hwms = [hwm for hwm, _, _ in kids.values()] or [0]
            lines.append(f"| {what} | `{name}` | {seconds:.2f} s | {at:.1f} | {mib(own)} | "
                         f"{len(kids):,} | {mib(max(hwms))} | {mib(statistics.median(hwms))} | "
                         f"{mib(max([rss for _, rss, _ in kids.values()] or [0]))} | "
                         f"{mib(max([last for _, _, last in kids.values()] or [0]))} |")
            log(lines[-1])
        at = load()
        seconds, kib, out = timed([floor, "--pipe", str(listing)])
        check_outputs(root, n, big)
        lines.append(f"| {what} | floor, one process | {seconds:.2f} s | {at:.1f} | {mib(kib)} "
                     "| | | | | |")
        log(lines[-1])
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
            listing.unlink()
    if not per_process:
        lines += ["", f"This keysplit-tree has no `{PER_PROCESS_OPTION}`: it forks a process per "
                  "directory, and those are the processes below it."]
    return lines + [""]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--counts", default="1000,10000", help="directory counts (default 1000,10000)")
    ap.add_argument("--jobs", type=int, default=2, help="runs at once, J (default 2)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the tools side by side (default 3)")
    ap.add_argument("--keysplit", default=str(REPO_DIR / "build" / "keysplit"))
    ap.add_argument("--keysplit-tree", default=str(REPO_DIR / "build" / "keysplit-tree"))
    ap.add_argument("--build-dir", default=str(REPO_DIR / "build"),
                    help="CMake build directory the floor is built in (default build)")
    ap.add_argument("--run-in-process", help="a floor program built already, instead of building it")
    ap.add_argument("--memory", action="store_true", help="peak memory instead of times")
    ap.add_argument("--memory-count", type=int, default=10000, help="directories for --memory (default 10000)")
    ap.add_argument("--big-dirs", type=int, default=5,
                    help="directories with an input of 10,000 keys in --memory's second set (default 5)")
    ap.add_argument("--interval", type=float, default=0.003, help="seconds between reads of /proc (default 0.003)")
    ap.add_argument("--out", default=str(BENCH_DIR / "RESULTS.md"), help="file the section is appended to")
    ap.add_argument("--keep", action="store_true", help="keep the directories under bench/work")
    args = ap.parse_args()

    for tool in ("/usr/bin/time", args.keysplit, args.keysplit_tree):
        if not Path(tool).exists():
            sys.exit(f"missing: {tool} (build with cmake --workflow --preset test first)")
    work = BENCH_DIR / "work"
    work.mkdir(exist_ok=True)
    spawn_loop, floor = build_harness(args, work)
    keysplit = str(Path(args.keysplit).resolve())
    tree = str(Path(args.keysplit_tree).resolve())
    per_process = has_per_process_option(tree)
    if not per_process:
        log(f"{tree} has no {PER_PROCESS_OPTION}: timing its one way only")

    if args.memory:
        lines = memory(args, work, tree, floor, per_process)
    else:
        lines = timing(args, work, keysplit, tree, spawn_loop, floor, per_process)
    with open(args.out, "a") as out:
        out.write("\n".join(lines))
    log("\n".join(lines))


if __name__ == "__main__":
    main()
