#!/usr/bin/env python3
"""Benchmark keysplit against awk, Miller and a plain 4 KiB-write copy.

One command builds keysplit (or takes --keysplit), generates deterministic
record files, checks that every tool writes the same outputs as keysplit,
times them with hyperfine, records peak memory with /usr/bin/time and writes
RESULTS.md and results.png. See bench/README.md.

Exit status: 0 when keysplit ran cleanly and its outputs equal the reference
awk's (mawk, or gawk where mawk is missing) on every data set; 1 otherwise;
2 for bad usage or a missing required tool.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
MIB = 1024 * 1024

DEFAULT_SETS = "256M:16,64M:10000,256M:10000"
FULL_SETS = "1G:10000"
SMOKE_SETS = "2M:16,2M:500"
DEFAULT_TRUNCATE = "256M:16,64M:10000"
# Hostile inputs: .env sizes in variables, and the crafted-collision set.
ENV_VARIABLES = "100000,200000,400000,800000,1500000"
SMOKE_ENV_VARIABLES = "5000,10000"
COLLISION_SET = "110M:19000"
SMOKE_COLLISION_SET = "4M:2000"
HOSTILE_HEADING = "## Hostile inputs"

AWK_PROGRAM = '{ print > ("TR_" $1 ".txt") }'
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - Archivos procesados correctamente\.\n")
INPUT = "IN.TXT"
FLOOR_OUT = "OUT"
# Every run of a tool starts from a directory holding only its input (and
# keysplit's .env); sync keeps the previous run's writeback out of the next.
CLEAN = f"sh -c 'rm -f TR_*.txt {FLOOR_OUT} && sync'"
# Runs over existing outputs: only flush what the last run left dirty.
SETTLE = "sync"


class Tool:
    def __init__(self, name, argv, role, display=None):
        self.name = name
        self.argv = argv
        self.role = role  # "keysplit", "floor" or "peer"
        self.display = display or shlex.join(argv)


def log(msg):
    print(msg, flush=True)


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)(i?B)?", text.strip(), re.IGNORECASE)
    if not m:
        raise argparse.ArgumentTypeError(f"bad size: {text}")
    return int(m.group(1)) * {"": 1, "K": 1024, "M": MIB, "G": 1024 * MIB}[m.group(2).upper()]


def parse_sets(text):
    sets = []
    for item in filter(None, (s.strip() for s in text.split(","))):
        size, _, keys = item.partition(":")
        if not keys.isdigit() or int(keys) < 1:
            raise argparse.ArgumentTypeError(f"bad data set {item!r}: want SIZE:KEYS, e.g. 64M:10000")
        sets.append((parse_size(size), int(keys)))
    return sets


def human_size(n):
    for unit, scale in (("GiB", 1024 * MIB), ("MiB", MIB), ("KiB", 1024)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n} B"


def set_label(size, keys):
    return f"{human_size(size)}, {keys:,} keys"


def set_id(size, keys):
    return f"{human_size(size).replace(' ', '')}-{keys}keys"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def capture(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


# --- setup -----------------------------------------------------------------


def raise_open_file_limit():
    # awk keeps one descriptor per key open; children inherit this limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def build_keysplit(work):
    build = work / "build"
    log(f"building keysplit in {build}")
    # A build directory made by another generator cannot be reused by Ninja.
    cache = build / "CMakeCache.txt"
    if cache.exists() and "CMAKE_GENERATOR:INTERNAL=Ninja\n" not in cache.read_text():
        shutil.rmtree(build)
    # The release flags of the project's presets, so that what is measured is
    # what the tests run.
    run(["cmake", "-G", "Ninja", "-S", str(REPO_DIR), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG", "-DKEYSPLIT_BUILD_TESTS=OFF"],
        stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(build), "-j2", "--target", "keysplit"], stdout=subprocess.DEVNULL)
    return build / "keysplit"


def build_helper(work, name):
    """Compiles bench/NAME.cpp into WORK/NAME unless it is up to date."""
    src = BENCH_DIR / f"{name}.cpp"
    exe = work / name
    # gen crafts its colliding keys with the tool's own key hash.
    headers = [BENCH_DIR.parent / "src" / "key_table.h", BENCH_DIR.parent / "tests" / "support" / "colliding_keys.h"]
    newest = max([src.stat().st_mtime] + [h.stat().st_mtime for h in headers])
    if not exe.exists() or exe.stat().st_mtime < newest:
        cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or "clang++"
        run([cxx, "-O2", "-std=c++20", "-I", str(BENCH_DIR.parent / "src"), "-o", str(exe), str(src)])
    return exe


def build_generator(work):
    return build_helper(work, "gen")


def generate(gen, work, size, keys, seed):
    """The input for one data set, made once and reused while it matches."""
    data = work / "data" / set_id(size, keys)
    data.mkdir(parents=True, exist_ok=True)
    path = data / INPUT
    stamp = data / "stamp"
    want = f"{size} {keys} {seed} {int((BENCH_DIR / 'gen.cpp').stat().st_mtime)}"
    if not (path.exists() and stamp.exists() and stamp.read_text() == want):
        start = time.perf_counter()
        run([str(gen), str(path), str(size), str(keys), str(seed)])
        stamp.write_text(want)
        log(f"  generated {path.stat().st_size:,} bytes in {time.perf_counter() - start:.1f} s")
    # Leave nothing dirty for the first timed run to compete with.
    os.sync()
    return path


def find_tools(keysplit_bin, wanted):
    tools = [Tool("keysplit", [str(keysplit_bin)], "keysplit", "keysplit")]
    missing = []
    candidates = {
        "dd": Tool("dd", ["dd", f"if={INPUT}", f"of={FLOOR_OUT}", "ibs=65536", "obs=4096"], "floor"),
        "mawk": Tool("mawk", ["mawk", "-F;", AWK_PROGRAM, INPUT], "peer",
                     f"mawk -F';' '{AWK_PROGRAM}' {INPUT}"),
        "gawk": Tool("gawk", ["gawk", "-F;", AWK_PROGRAM, INPUT], "peer",
                     f"gawk -F';' '{AWK_PROGRAM}' {INPUT}"),
        "mlr": Tool("mlr", ["mlr", "--inidx", "--ifs", ";", "--onidx", "--ofs", ";", "split", "-g", "1",
                            "--prefix", "TR", "--suffix", "txt", INPUT], "peer",
                    f"mlr --inidx --ifs ';' --onidx --ofs ';' split -g 1 --prefix TR --suffix txt {INPUT}"),
    }
    for name in ("dd", "mawk", "gawk", "mlr"):
        if name not in wanted:
            continue
        if shutil.which(candidates[name].argv[0]):
            tools.append(candidates[name])
        else:
            missing.append(name)
    return tools, missing


# --- checking outputs ------------------------------------------------------


def file_digest(path):
    h = hashlib.blake2b(digest_size=16)
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            h.update(chunk)
    return h.hexdigest()


def manifest(directory, role):
    """{name: digest} of what one run wrote."""
    names = [FLOOR_OUT] if role == "floor" else sorted(p.name for p in directory.glob("TR_*.txt"))
    return {n: file_digest(directory / n) for n in names if (directory / n).exists()}


def compare(got, want):
    """None when equal, else a short reason."""
    if got == want:
        return None
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    differ = sorted(n for n in set(got) & set(want) if got[n] != want[n])
    parts = []
    for what, names in (("missing", missing), ("extra", extra), ("different", differ)):
        if names:
            parts.append(f"{len(names)} {what} (e.g. {names[0]})")
    return "; ".join(parts)


# --- running ---------------------------------------------------------------


def prepare_dir(root, tool, input_path):
    d = root / tool.name
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    os.link(input_path, d / INPUT)
    if tool.role == "keysplit":
        (d / ".env").write_text(f"TXT_DIR={d}\n")
    return d


def clean_outputs(d):
    for p in d.glob("TR_*.txt"):
        p.unlink()
    (d / FLOOR_OUT).unlink(missing_ok=True)
    os.sync()


def check_run(tool, d, timeout):
    """One run from fresh outputs under /usr/bin/time: wall time, peak RSS."""
    clean_outputs(d)
    rss_file = d.parent / f"{tool.name}.rss"
    cmd = ["timeout", "--kill-after=10", str(timeout), "/usr/bin/time", "-f", "%M", "-o", str(rss_file)]
    start = time.perf_counter()
    proc = subprocess.run(cmd + tool.argv, cwd=d, capture_output=True, text=True)
    wall = time.perf_counter() - start
    rss_lines = rss_file.read_text().split() if rss_file.exists() else []
    rss_kib = int(rss_lines[-1]) if rss_lines and rss_lines[-1].isdigit() else None
    result = {"wall": wall, "rss_kib": rss_kib, "rc": proc.returncode, "stdout": proc.stdout}
    if proc.returncode == 124:
        result["error"] = f"did not finish within {timeout} s"
    elif proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or ["no message"])[-1]
        result["error"] = f"exit status {proc.returncode}: {tail[:120]}"
    return result


def hyperfine(d, tool, runs, prepare, json_path, log_path):
    cmd = ["hyperfine", "-N", "--style", "basic", "--runs", str(runs), "--prepare", prepare,
           "--export-json", str(json_path), "--command-name", tool.name, shlex.join(tool.argv)]
    with open(log_path, "a") as logf:
        logf.write(f"\n$ (cd {d}) {shlex.join(cmd)}\n")
        logf.flush()
        subprocess.run(cmd, cwd=d, check=True, stdout=logf, stderr=subprocess.STDOUT)
    return json.loads(json_path.read_text())["results"][0]["times"]


def summarize(times):
    return {
        "times": times,
        "median": statistics.median(times),
        "stddev": statistics.stdev(times) if len(times) > 1 else 0.0,
        "min": min(times),
        "max": max(times),
        "runs": len(times),
    }


def timed(args, d, tool, runs, prepare, json_name, row):
    """The times of `runs` runs, or none when a run failed (noted in `row`)."""
    if "error" in row:
        return []
    try:
        if tool.role == "replay":
            return replay_times(args, d, tool, runs, prepare, json_name)
        return hyperfine(d, tool, runs, prepare, args.work / "raw" / json_name, args.work / "hyperfine.log")
    except subprocess.CalledProcessError:
        row["error"] = f"a timed run failed (see {args.work / 'hyperfine.log'})"
        return []


def user_times(tool, d, runs):
    """User CPU seconds of `runs` runs from fresh outputs, one figure per run
    (from wait4), or None when a run fails. On a shared machine the wall
    clock moves with everyone else's load; a run's own user time moves far
    less."""
    times = []
    for _ in range(runs):
        clean_outputs(d)
        proc = subprocess.Popen(tool.argv, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            return None
        times.append(usage.ru_utime)
    clean_outputs(d)
    return times


def bench_set(args, tools, gen, size, keys):
    label = set_label(size, keys)
    sid = set_id(size, keys)
    log(f"\n== {label}")
    input_path = generate(gen, args.work, size, keys, args.seed)
    root = args.work / "run" / sid
    input_digest = file_digest(input_path)
    out = {"size": size, "keys": keys, "bytes": input_path.stat().st_size, "label": label, "tools": {}}
    rows = out["tools"]
    dirs = {}

    # Check: one run of each tool from fresh outputs, compared with keysplit's.
    reference = None
    for tool in tools:
        d = dirs[tool.name] = prepare_dir(root, tool, input_path)
        row = rows[tool.name] = {"display": tool.display, "role": tool.role}
        limit = args.peer_timeout if tool.role == "peer" and args.peer_timeout else args.timeout
        check = check_run(tool, d, limit)
        row["rss_kib"] = check["rss_kib"]
        row["check_wall"] = check["wall"]
        if "error" not in check and tool.role == "keysplit" and not LOG_LINE.fullmatch(check["stdout"]):
            check["error"] = f"unexpected standard output {check['stdout'][:80]!r}"
        if tool.role == "peer" and check["rc"] == 124:
            # Stopped to keep the run's length in bounds: a lower bound only.
            row["stopped"] = limit
            row["check"] = f"stopped after {limit} s, not compared"
            clean_outputs(d)
            continue
        if "error" in check:
            row["error"] = check["error"]
            log(f"  {tool.name}: {check['error']}")
            if tool.role == "keysplit":
                break
            continue
        got = manifest(d, tool.role)
        if tool.role == "keysplit":
            reference = got
            row["check"] = f"reference ({len(got):,} files)"
        elif tool.role == "floor":
            row["check"] = "copy equals input" if got == {FLOOR_OUT: input_digest} else "copy differs"
            if got != {FLOOR_OUT: input_digest}:
                row["error"] = row["check"]
        else:
            why = compare(got, reference)
            row["check"] = "identical names and bytes" if why is None else f"outputs differ: {why}"
            if why is not None:
                row["error"] = row["check"]
                log(f"  {tool.name}: {why}")
        if tool.role == "peer" and "error" not in row and check["wall"] > args.slow:
            # Too slow to repeat within the run's budget: its one checked run
            # is the sample (the /usr/bin/time wrapper costs milliseconds).
            row["fresh"] = summarize([check["wall"]])
            row["fresh"]["single_check_run"] = True
        # Its outputs are checked: drop them before they are written back, so
        # that the next tool's runs do not compete with that writeback.
        clean_outputs(d)
    if args.check_calls:
        check_replay_calls(args, tools, dirs, rows)
    ok = [t for t in tools if t.name in rows and "error" not in rows[t.name] and "stopped" not in rows[t.name]]

    # Fresh outputs. keysplit and dd take turns in short rounds, so that a
    # burst of load from other users of the machine hits both alike.
    cheap = [t for t in ok if t.role != "peer"]
    samples = {t.name: [] for t in ok}
    rounds = max(1, min(args.rounds, args.runs))
    for r in range(rounds):
        n = args.runs // rounds + (1 if r < args.runs % rounds else 0)
        for tool in cheap:
            samples[tool.name] += timed(args, dirs[tool.name], tool, n, CLEAN, f"{sid}-{tool.name}-fresh-{r}.json",
                                        rows[tool.name])
    for tool in ok:
        if tool.role == "peer" and "fresh" not in rows[tool.name]:
            samples[tool.name] = timed(args, dirs[tool.name], tool, args.peer_runs, CLEAN,
                                       f"{sid}-{tool.name}-fresh.json", rows[tool.name])
    for tool in ok:
        row = rows[tool.name]
        if samples[tool.name] and "error" not in row:
            row["fresh"] = summarize(samples[tool.name])
            # The last timed run's outputs must still be the same work.
            if tool.role != "floor" and manifest(dirs[tool.name], tool.role) != reference:
                row["error"] = "outputs of the timed runs differ from the checked run"

    # keysplit's own user time, run by run.
    ks_row = rows.get(tools[0].name, {})
    if args.user_runs and "fresh" in ks_row and "error" not in ks_row:
        times = user_times(tools[0], dirs[tools[0].name], args.user_runs)
        if times:
            ks_row["user"] = summarize(times)
        else:
            ks_row["error"] = "a run for its user time failed"

    # Existing outputs: the last run's are still in place, as on a rerun.
    # Truncating many files is disk-bound and slow here, so rounds stop once
    # this set has spent its budget (every tool gets at least one run).
    if args.truncate_on == "all" or (size, keys) in args.truncate_on:
        again = [t for t in ok if "error" not in rows[t.name] and not rows[t.name]["fresh"].get("single_check_run")
                 and (t.role != "peer" or rows[t.name]["fresh"]["median"] <= args.truncate_peer_limit)]
        samples = {t.name: [] for t in again}
        rounds = max(1, min(args.rounds, args.truncate_runs))
        started = time.perf_counter()
        for r in range(rounds):
            if r > 0 and time.perf_counter() - started > args.truncate_budget:
                break
            n = args.truncate_runs // rounds + (1 if r < args.truncate_runs % rounds else 0)
            for tool in again:
                if tool.role != "peer" or r == 0:
                    runs = n if tool.role != "peer" else args.truncate_runs
                    samples[tool.name] += timed(args, dirs[tool.name], tool, runs, SETTLE,
                                                f"{sid}-{tool.name}-existing-{r}.json", rows[tool.name])
        for tool in again:
            if samples[tool.name] and "error" not in rows[tool.name]:
                rows[tool.name]["existing"] = summarize(samples[tool.name])

    for tool in tools:
        row = rows.get(tool.name)
        if row and "stopped" in row:
            log(f"  {tool.name}: {row['check']}")
        if not row or "fresh" not in row:
            continue
        f = row["fresh"]
        extra = f", over existing outputs {row['existing']['median']:.3f} s" if "existing" in row else ""
        if "user" in row:
            extra += f", user time {row['user']['median']:.3f} s (median of {row['user']['runs']})"
        rss = f"{row['rss_kib'] / 1024:.1f} MiB" if row["rss_kib"] else "?"
        log(f"  {tool.name}: median {f['median']:.3f} s ({f['runs']} run{'s' if f['runs'] > 1 else ''})"
            f"{extra}, peak RSS {rss}" + (f" — {row['error']}" if "error" in row else ""))
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return out


# --- hostile inputs --------------------------------------------------------


def hostile_dir(args, name):
    d = args.work / "hostile" / name
    shutil.rmtree(d, ignore_errors=True)
    (d / "in").mkdir(parents=True)
    return d


def bench_env_load(args, keysplit_bin, gen):
    """Run time against the number of variables in .env (the input is one line)."""
    log("\n== .env load")
    rows = []
    d = hostile_dir(args, "env")
    (d / "in" / INPUT).write_text("k;1\n")
    tool = Tool("keysplit", [str(keysplit_bin)], "keysplit")
    for n in args.env_variables:
        run([str(gen), "--env", str(d / ".env"), str(n)])
        row = {"variables": n, "bytes": (d / ".env").stat().st_size}
        check = check_run(tool, d, args.timeout)
        row["rss_kib"] = check["rss_kib"]
        if "error" not in check and not LOG_LINE.fullmatch(check["stdout"]):
            check["error"] = f"unexpected standard output {check['stdout'][:80]!r}"
        if "error" in check:
            row["error"] = check["error"]
        else:
            times = timed(args, d, tool, args.hostile_runs, CLEAN, f"env-{n}.json", row)
            if times:
                row["fresh"] = summarize(times)
        rows.append(row)
        if "fresh" in row:
            log(f"  {n:,} variables ({row['bytes'] / MIB:.1f} MiB): median {row['fresh']['median']:.3f} s, "
                f"{row['fresh']['median'] / n * 1e6:.2f} µs per variable, peak RSS {row['rss_kib'] / 1024:.1f} MiB")
        else:
            log(f"  {n:,} variables: {row.get('error', 'not timed')}")
    if not args.keep:
        shutil.rmtree(d, ignore_errors=True)
    return rows


def output_totals(d):
    files = list(d.glob("TR_*.txt"))
    return len(files), sum(f.stat().st_size for f in files)


def bench_collisions(args, keysplit_bin, gen):
    """The same amount of input with ordinary keys and with keys crafted to
    collide in the unseeded key hash."""
    size, keys = args.collision_set
    log(f"\n== keys crafted to collide: {set_label(size, keys)}")
    tool = Tool("keysplit", [str(keysplit_bin)], "keysplit")
    rows = {}
    dirs = {}
    for kind in ("ordinary", "crafted"):
        d = dirs[kind] = hostile_dir(args, kind)
        start = time.perf_counter()
        run([str(gen)] + (["--crafted"] if kind == "crafted" else []) +
            [str(d / "in" / INPUT), str(size), str(keys), str(args.seed)])
        log(f"  generated {kind} keys in {time.perf_counter() - start:.1f} s")
        (d / ".env").write_text(f"TXT_DIR={d / 'in'}\n")
        row = rows[kind] = {"bytes": (d / "in" / INPUT).stat().st_size}
        check = check_run(tool, d, args.timeout)
        row["rss_kib"] = check["rss_kib"]
        # Every line reached an output: as many files as keys, and as many
        # bytes as the input (whose lines all end in a line feed).
        files, total = output_totals(d / "in")
        if "error" not in check and not LOG_LINE.fullmatch(check["stdout"]):
            check["error"] = f"unexpected standard output {check['stdout'][:80]!r}"
        if "error" not in check and (files, total) != (keys, row["bytes"]):
            check["error"] = f"{files} outputs with {total} bytes, want {keys} with {row['bytes']}"
        if "error" in check:
            row["error"] = check["error"]
            log(f"  {kind}: {check['error']}")
        row["times"] = []
    os.sync()
    # Taking turns, so that load from others hits both alike.
    clean = "sh -c 'rm -f in/TR_*.txt && sync'"
    rounds = max(1, min(args.rounds, args.hostile_runs))
    for r in range(rounds):
        n = args.hostile_runs // rounds + (1 if r < args.hostile_runs % rounds else 0)
        for kind in ("ordinary", "crafted"):
            rows[kind]["times"] += timed(args, dirs[kind], tool, n, clean, f"collide-{kind}-{r}.json", rows[kind])
    for kind in ("ordinary", "crafted"):
        row = rows[kind]
        if row["times"] and "error" not in row:
            row["fresh"] = summarize(row.pop("times"))
            log(f"  {kind}: median {row['fresh']['median']:.3f} s, peak RSS {row['rss_kib'] / 1024:.1f} MiB")
        if not args.keep:
            shutil.rmtree(dirs[kind], ignore_errors=True)
    return {"size": size, "keys": keys, "rows": rows}


def hostile_targets(h):
    out = []
    env = {r["variables"]: r for r in h.get("env", []) if "fresh" in r}
    big, small = env.get(1500000), env.get(100000)
    if big:
        out.append((f".env of 1,500,000 variables loads in under 5 s — {big['fresh']['median']:.2f} s",
                    big["fresh"]["median"] < 5))
    else:
        out.append((".env of 1,500,000 variables loads in under 5 s — not run", None))
    if big and small:
        ratio = (big["fresh"]["median"] / 1500000) / (small["fresh"]["median"] / 100000)
        out.append((f".env load linear: time per variable at 1,500,000 within 1.5 × that at 100,000 — "
                    f"{ratio:.2f} ×", ratio <= 1.5))
    else:
        out.append((".env load linear from 100,000 to 1,500,000 variables — not run", None))
    c = h.get("collisions")
    rows = c["rows"] if c else {}
    if all("fresh" in rows.get(k, {}) for k in ("ordinary", "crafted")):
        ratio = rows["crafted"]["fresh"]["median"] / rows["ordinary"]["fresh"]["median"]
        out.append((f"{set_label(c['size'], c['keys'])}: keys crafted to collide within 1.5 × ordinary keys — "
                    f"{ratio:.2f} ×", ratio <= 1.5))
    else:
        out.append(("keys crafted to collide within 1.5 × ordinary keys — not run", None))
    return out


def hostile_lines(args, h):
    L = [HOSTILE_HEADING + "\n"]
    L.append(f"Measured by `{args.command_line}` on {h['started']:%Y-%m-%d %H:%M} UTC "
             f"(load average {' '.join(h['load'])} at start); keysplit {h['keysplit']}; "
             f"median of {args.hostile_runs} hyperfine runs each.\n")
    if h.get("env"):
        L.append("Loading `.env`: a run over a one-line input with a `.env` of that many definitions "
                 "(generated by `gen --env`: mostly `KEY=value`, some `export`, quotes, comments and "
                 "`${...}` references).\n")
        L.append("| variables | .env MiB | median s | ± σ | µs per variable | peak RSS MiB |")
        L.append("|---:|---:|---:|---:|---:|---:|")
        for r in h["env"]:
            rss = f"{r['rss_kib'] / 1024:.1f}" if r.get("rss_kib") else "–"
            if "fresh" in r:
                f = r["fresh"]
                L.append(f"| {r['variables']:,} | {r['bytes'] / MIB:.1f} | {fmt_s(f['median'])} | "
                         f"{f['stddev']:.3f} | {f['median'] / r['variables'] * 1e6:.2f} | {rss} |")
            else:
                L.append(f"| {r['variables']:,} | {r['bytes'] / MIB:.1f} | – | – | – | {r.get('error', '–')} |")
        L.append("")
    c = h.get("collisions")
    if c:
        L.append(f"Keys crafted to collide: {set_label(c['size'], c['keys'])}, the same lines with ordinary "
                 "keys (`K00000`, ...) and with keys that the unseeded key hash puts into one slot of the "
                 "table (`gen --crafted`). Runs of the two take turns.\n")
        L.append("| keys | median s | ± σ | runs | × ordinary | peak RSS MiB |")
        L.append("|---|---:|---:|---:|---:|---:|")
        base = c["rows"].get("ordinary", {}).get("fresh", {}).get("median")
        for kind in ("ordinary", "crafted"):
            r = c["rows"].get(kind, {})
            rss = f"{r['rss_kib'] / 1024:.1f}" if r.get("rss_kib") else "–"
            if "fresh" in r:
                f = r["fresh"]
                ratio = fmt_ratio(f["median"] / base) if base else "–"
                L.append(f"| {kind} | {fmt_s(f['median'])} | {f['stddev']:.3f} | {f['runs']} | {ratio} | {rss} |")
            else:
                L.append(f"| {kind} | – | – | – | – | {r.get('error', '–')} |")
        L.append("")
    for text, met in hostile_targets(h):
        L.append(f"- {'met' if met else 'MISSED' if met is not None else 'n/a'}: {text}")
    L.append("")
    return L


def update_hostile_section(out_md, lines):
    """Replaces the hostile-input section of an existing RESULTS.md, keeping
    the rest; a file without one gets it before its targets."""
    text = out_md.read_text() if out_md.exists() else ""
    section = "\n".join(lines) + "\n"
    m = re.search(rf"^{re.escape(HOSTILE_HEADING)}\n.*?(?=^## |\Z)", text, re.S | re.M)
    if m:
        text = text[:m.start()] + section + text[m.end():]
    elif "\n## Targets" in text:
        i = text.index("\n## Targets") + 1
        text = text[:i] + section + text[i:]
    else:
        text = text + ("\n" if text else "") + section
    out_md.write_text(text)


def run_hostile(args, keysplit_bin, gen, given):
    h = {"started": datetime.datetime.now(datetime.timezone.utc),
         "load": Path("/proc/loadavg").read_text().split()[:3],
         "keysplit": versions(keysplit_bin, given, [])["keysplit"]}
    if args.env_variables:
        h["env"] = bench_env_load(args, keysplit_bin, gen)
    if args.collision_set:
        h["collisions"] = bench_collisions(args, keysplit_bin, gen)
    failures = [f".env with {r['variables']:,} variables: keysplit {r['error']}" for r in h.get("env", [])
                if "error" in r]
    for kind, r in h.get("collisions", {}).get("rows", {}).items():
        if "error" in r:
            failures.append(f"{kind} keys: keysplit {r['error']}")
    if not args.keep:
        shutil.rmtree(args.work / "hostile", ignore_errors=True)
    return h, failures


# --- replay floor ----------------------------------------------------------
# bench/replay.cpp works out every call keysplit makes on its outputs for the
# input directory, holds all bytes to be written in memory, and times only
# replaying the calls into fresh files: nothing splits that input with
# keysplit's 4,096-byte writes faster on this machine. It times itself (after
# removing the outputs and calling sync, as the fresh runs' --prepare does),
# so it runs outside hyperfine; its checked run is compared with keysplit's
# outputs like any tool's, and with --check-calls its calls are compared with
# keysplit's under strace.

REPLAY = "replay"
# The calls that touch an output; both programs' other calls (reading the
# input, the replay's unlink and sync) name no TR_ file or are not traced.
TRACED_CALLS = "openat,open,newfstatat,fstat,fcntl,ftruncate,write,close"


def build_replay(work):
    return build_helper(work, "replay")


def replay_tool(exe):
    # With no directory argument it takes its working directory's absolute
    # path, which is what keysplit's .env names, so both open the same strings.
    return Tool(REPLAY, [str(exe)], "replay", "replay (bench/replay.cpp): plan, then time only the calls")


def replay_times(args, d, tool, runs, prepare, json_name):
    """The replay's own timings of `runs` replays, fresh unless `prepare` is not CLEAN."""
    cmd = tool.argv + ["--runs", str(runs)] + ([] if prepare == CLEAN else ["--over-existing"])
    with open(args.work / "hyperfine.log", "a") as logf:
        logf.write(f"\n$ (cd {d}) {shlex.join(cmd)}\n")
        try:
            proc = subprocess.run(cmd, cwd=d, capture_output=True, text=True, timeout=args.timeout)
            logf.write(proc.stdout + proc.stderr)
            (args.work / "raw" / json_name).write_text(proc.stdout)
            if proc.returncode == 0:
                return json.loads(proc.stdout)["times"]
        except (subprocess.TimeoutExpired, ValueError, KeyError) as e:
            logf.write(f"{e}\n")
    # Reported like a failed hyperfine run.
    raise subprocess.CalledProcessError(1, cmd)


def traced_calls(tool, d, trace):
    """The calls `tool` makes on TR_ files, in order, without descriptor numbers or its directory."""
    clean_outputs(d)
    subprocess.run(["strace", "-f", "-qq", "-y", "-s", "0", "-e", f"trace={TRACED_CALLS}", "-o", str(trace)]
                   + tool.argv, cwd=d, check=True, capture_output=True)
    calls = []
    for line in trace.read_text().splitlines():
        # Outputs are named by path in a descriptor's strace annotation, or
        # by name in a call relative to the directory's handle.
        if re.search(r'[/"]TR_', line):
            line = re.sub(r"^\d+ +", "", line).replace(str(d), "DIR")
            line = re.sub(r"\b\d+<", "<", line)
            # Addresses of the status buffers differ between any two programs.
            calls.append(re.sub(r"\b0x[0-9a-f]+\b", "ADDR", line))
    clean_outputs(d)
    return calls


def check_replay_calls(args, tools, dirs, rows):
    """Compares the replay's calls on the outputs with keysplit's, where strace is installed."""
    replay = next((t for t in tools if t.role == "replay"), None)
    keysplit = tools[0]
    if not replay or "error" in rows.get(REPLAY, {}) or "error" in rows.get(keysplit.name, {}):
        return
    if not shutil.which("strace"):
        rows[REPLAY]["check"] += "; calls not compared (no strace)"
        return
    want = traced_calls(keysplit, dirs[keysplit.name], args.work / "keysplit.strace")
    got = traced_calls(replay, dirs[REPLAY], args.work / "replay.strace")
    if got == want:
        rows[REPLAY]["check"] += f"; the same {len(got):,} calls on them as keysplit (strace)"
        return
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    rows[REPLAY]["error"] = (f"calls differ from keysplit's at call {at + 1} of {len(want)}: "
                             f"{(got[at:at + 1] or ['none'])[0][:100]!r}")
    log(f"  {REPLAY}: {rows[REPLAY]['error']}")


def floor_targets(by):
    """The targets against the floors: a single-threaded copy and the replay."""
    def median(s, tool):
        row = s["tools"].get(tool, {}) if s else {}
        return None if "error" in row else row.get("fresh", {}).get("median")

    out = []
    s16 = by.get((256 * MIB, 16))
    ks, dd = median(s16, "keysplit"), median(s16, "dd")
    out.append((f"256 MiB, 16 keys: keysplit ≤ 1.0 × the dd floor (faster than a single-threaded copy) — "
                + (f"{ks / dd:.2f} ×" if ks and dd else "not run"), ks / dd <= 1.0 if ks and dd else None))
    for keys in (16, 10000):
        s = by.get((256 * MIB, keys))
        ks, rp = median(s, "keysplit"), median(s, REPLAY)
        out.append((f"256 MiB, {keys:,} keys: keysplit ≤ 1.15 × the replay floor — "
                    + (f"{ks / rp:.2f} ×" if ks and rp else "not run"), ks / rp <= 1.15 if ks and rp else None))
    return out


# --- reporting -------------------------------------------------------------


def machine_info(work):
    cpu = ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        kb = int(Path("/proc/meminfo").read_text().split()[1])
        mem = f"{kb / 1024 / 1024:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    fs = " ".join(capture(["findmnt", "-n", "-o", "FSTYPE,OPTIONS", "-T", str(work)]).split()) or "?"
    return {
        "nproc": os.cpu_count(),
        "cpu": cpu or platform.processor(),
        "kernel": platform.release(),
        "memory": mem,
        "filesystem": fs,
        "load": Path("/proc/loadavg").read_text().split()[:3] if Path("/proc/loadavg").exists() else [],
    }


def versions(keysplit_bin, given, tools):
    v = {}
    if given:
        v["keysplit"] = f"binary {keysplit_bin}"
    else:
        v["keysplit"] = "built from " + (capture(["git", "-C", str(REPO_DIR), "rev-parse", "--short", "HEAD"]) or "?")
        if capture(["git", "-C", str(REPO_DIR), "status", "--porcelain", "--", "src", "CMakeLists.txt"]):
            v["keysplit"] += " with uncommitted changes to src/"
    v["hyperfine"] = capture(["hyperfine", "--version"])
    for t in tools:
        if t.name == "mawk":
            v["mawk"] = (capture(["mawk", "-W", "version"]).splitlines() or [""])[0]
        elif t.name == "gawk":
            v["gawk"] = capture(["gawk", "--version"]).splitlines()[0]
        elif t.name == "mlr":
            v["mlr"] = capture(["mlr", "--version"])
        elif t.name == "dd":
            v["dd"] = capture(["dd", "--version"]).splitlines()[0]
    return v


def fmt_s(x):
    return f"{x:.3f}" if x < 10 else f"{x:.1f}"


def fmt_ratio(x):
    return f"{x:.2f}" if x < 10 else f"{x:.0f}" if x >= 100 else f"{x:.1f}"


def targets(sets):
    """(text, met or None) for each of the project's performance targets."""
    by = {(s["size"], s["keys"]): s for s in sets}

    def median(s, tool, kind="fresh"):
        row = s["tools"].get(tool, {}) if s else {}
        if "error" in row:
            return None
        # A peer stopped at its time limit took at least that long.
        return row.get("stopped") or row.get(kind, {}).get("median")

    def bound(s, tool):
        return "more than " if "stopped" in s["tools"].get(tool, {}) else ""

    out = []
    s = by.get((256 * MIB, 16))
    ks, dd, mawk = median(s, "keysplit"), median(s, "dd"), median(s, "mawk")
    if ks and dd:
        out.append((f"256 MiB, 16 keys: keysplit ≤ 1.25 × the dd floor — {ks / dd:.2f} ×", ks / dd <= 1.25))
    else:
        out.append(("256 MiB, 16 keys: keysplit ≤ 1.25 × the dd floor — not run", None))
    if ks and mawk:
        out.append((f"256 MiB, 16 keys: keysplit ≥ 3 × faster than mawk — {bound(s, 'mawk')}{mawk / ks:.2f} ×",
                    mawk / ks >= 3))
    else:
        out.append(("256 MiB, 16 keys: keysplit ≥ 3 × faster than mawk — not run", None))
    s64 = by.get((64 * MIB, 10000))
    ks64, mawk64 = median(s64, "keysplit"), median(s64, "mawk")
    if ks64 and mawk64:
        out.append((f"64 MiB, 10,000 keys: keysplit ≥ 30 × faster than mawk — "
                    f"{bound(s64, 'mawk')}{mawk64 / ks64:.1f} ×",
                    mawk64 / ks64 >= 30))
    else:
        out.append(("64 MiB, 10,000 keys: keysplit ≥ 30 × faster than mawk — not run", None))
    s256 = by.get((256 * MIB, 10000))
    ks256 = median(s256, "keysplit")
    if ks256 and ks:
        out.append((f"256 MiB: keysplit with 10,000 keys ≤ 4 × its time with 16 keys — {ks256 / ks:.2f} ×",
                    ks256 / ks <= 4))
    else:
        out.append(("256 MiB: keysplit with 10,000 keys ≤ 4 × its time with 16 keys — not run", None))
    user = s256["tools"].get("keysplit", {}).get("user", {}).get("median") if s256 else None
    out.append(("256 MiB, 10,000 keys: keysplit's user time ≤ 0.18 s (median of its user-time runs) — "
                + (f"{user:.3f} s" if user is not None else "not run"), user <= 0.18 if user is not None else None))
    for s in sets:
        row = s["tools"].get("keysplit", {})
        if row.get("rss_kib") and "error" not in row:
            limit = 6 * 1024 + 4.5 * s["keys"]
            out.append((f"{s['label']}: peak RSS {row['rss_kib'] / 1024:.1f} MiB ≤ 6 MiB + 4.5 KiB × keys "
                        f"= {limit / 1024:.1f} MiB", row["rss_kib"] <= limit))
            # The output buffers of a run with few keys stay in small pages:
            # a huge page would cost such a run 2 MiB for nothing.
            if s["keys"] <= 64:
                out.append((f"{s['label']}: peak RSS {row['rss_kib'] / 1024:.1f} MiB ≤ 4 MiB, no huge page "
                            f"for the buffers of few keys", row["rss_kib"] <= 4 * 1024))
    big = by.get((1024 * MIB, 10000))
    ks1g = median(big, "keysplit")
    if ks1g and ks64:
        per1g = ks1g / (big["bytes"] / MIB)
        per64 = ks64 / (s64["bytes"] / MIB)
        out.append((f"time per MiB at 1 GiB within 15 % of that at 64 MiB (10,000 keys) — "
                    f"{per1g * 1000:.2f} vs {per64 * 1000:.2f} ms/MiB, {per1g / per64:.2f} ×", per1g / per64 <= 1.15))
    else:
        out.append(("time per MiB at 1 GiB within 15 % of that at 64 MiB — not run (use --full)", None))
    out.extend(floor_targets(by))
    return out


def write_chart(sets, tool_names, out_png, work):
    if not shutil.which("gnuplot"):
        return "gnuplot not installed: no chart"
    dat = work / "results.dat"
    lines = ["# data set, then MiB/s of " + " ".join(tool_names)]
    for s in sets:
        vals = []
        for n in tool_names:
            row = s["tools"].get(n, {})
            med = row.get("fresh", {}).get("median") if "error" not in row else None
            med = row.get("stopped", med)
            vals.append(f"{s['bytes'] / MIB / med:.3f}" if med else "NaN")
        lines.append(f'"{s["label"]}" ' + " ".join(vals))
    dat.write_text("\n".join(lines) + "\n")
    cols = " , ".join(
        f"'{dat}' using {i + 2}:xtic(1) title '{n}'" for i, n in enumerate(tool_names))
    script = f"""
set terminal pngcairo size 1000,560 font ',10'
set output '{out_png}'
set title 'Throughput per tool and data set (fresh outputs, median; higher is better)'
set ylabel 'MiB/s (log scale)'
set logscale y
set grid ytics
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top right
set yrange [0.5:*]
plot {cols}
"""
    (work / "results.gp").write_text(script)
    subprocess.run(["gnuplot", str(work / "results.gp")], check=True, stderr=subprocess.DEVNULL)
    return None


def write_results(args, sets, tools, missing, info, vers, started, elapsed, out_md, chart_note, failures,
                  hostile):
    L = []
    L.append("# keysplit benchmark results\n")
    L.append(f"Generated by `{args.command_line}` on {started:%Y-%m-%d %H:%M} UTC "
             f"in {elapsed / 60:.1f} minutes.\n")
    L.append(f"- Machine: {info['nproc']} cores, {info['cpu']}, {info['memory']} RAM, "
             f"Linux {info['kernel']}, work files on {info['filesystem'].replace(' ', ' (', 1)})")
    L.append(f"- Load average at start / end: {' '.join(args.load_start)} / {' '.join(info['load'])} "
             "(a shared, noisy machine where others build and test at the same time: read the ratios "
             "within this run, not absolute times)")
    L.append("- Versions: " + "; ".join(f"{k} {v}" if k == "keysplit" else v for k, v in vers.items() if v))
    if missing:
        L.append(f"- Not installed, so not run: {', '.join(missing)}")
    L.append(f"- Runs: {args.runs} of keysplit, of the replay floor and of dd, taking turns in {min(args.rounds, args.runs)} rounds of "
             f"hyperfine runs; {args.peer_runs} of each peer; "
             f"a peer whose checked run took longer than {args.slow:g} s is reported from that one run "
             "(marked ¹). Every fresh run starts with `rm -f TR_*.txt OUT && sync` as hyperfine's "
             "`--prepare`; input files are in the page cache.")
    L.append("")
    L.append("## Fresh outputs (median of each tool's runs)\n")
    L.append("Input: ~100-byte lines of `;`-separated fields, each line's key drawn uniformly at random "
             "(so consecutive lines rarely share a key), LF line ends, no blanks or empty fields.\n")
    L.append("| data set | tool | median s | ± σ | runs | MiB/s | × dd floor | × replay floor | keysplit faster by "
             "| peak RSS MiB | outputs |")
    L.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for s in sets:
        ks = s["tools"].get("keysplit", {}).get("fresh", {}).get("median")
        dd = s["tools"].get("dd", {}).get("fresh", {}).get("median")
        rp = s["tools"].get(REPLAY, {}).get("fresh", {}).get("median") if "error" not in s["tools"].get(REPLAY, {}) \
            else None
        for t in tools:
            row = s["tools"].get(t.name)
            if row is None:
                continue
            rss = f"{row['rss_kib'] / 1024:.1f}" if row.get("rss_kib") else "–"
            if "stopped" in row:
                bound = row["stopped"]
                vs_dd = f"> {fmt_ratio(bound / dd)}" if dd else "–"
                vs_rp = f"> {fmt_ratio(bound / rp)}" if rp else "–"
                faster = f"> {fmt_ratio(bound / ks)} ×" if ks else "–"
                L.append(f"| {s['label']} | {t.name} | > {bound} ² | – | 1 | < {s['bytes'] / MIB / bound:.1f} | "
                         f"{vs_dd} | {vs_rp} | {faster} | – | {row['check']} |")
                continue
            if "fresh" not in row or "error" in row:
                L.append(f"| {s['label']} | {t.name} | – | – | – | – | – | – | – | {rss} | "
                         f"{row.get('error', 'not timed')} |")
                continue
            f = row["fresh"]
            med = f["median"]
            mark = " ¹" if f.get("single_check_run") else ""
            vs_dd = fmt_ratio(med / dd) if dd else "–"
            vs_rp = fmt_ratio(med / rp) if rp else "–"
            faster = "–" if t.role != "peer" or not ks else f"{fmt_ratio(med / ks)} ×"
            L.append(f"| {s['label']} | {t.name} | {fmt_s(med)}{mark} | {f['stddev']:.3f} | {f['runs']} | "
                     f"{s['bytes'] / MIB / med:.1f} | {vs_dd} | {vs_rp} | {faster} | {rss} | {row.get('check', '')} |")
    L.append("")
    users = [(s["label"], s["tools"]["keysplit"]["user"]) for s in sets if "user" in s["tools"].get("keysplit", {})]
    if users:
        L.append(f"keysplit's user time (CPU seconds in user space, median of {users[0][1]['runs']} further runs "
                 "from fresh outputs; it moves far less with other users' load than the wall clock): "
                 + "; ".join(f"{label} {u['median']:.3f} s (± {u['stddev']:.3f})" for label, u in users) + ".")
        L.append("")
    rows = [r for s in sets for r in s["tools"].values()]
    if any(r.get("fresh", {}).get("single_check_run") for r in rows):
        L.append("¹ one run only: the checked run under `/usr/bin/time`, whose overhead (~15 ms) is far below "
                 "the noise of a run this long.")
    if any("stopped" in r for r in rows):
        L.append(f"² stopped after {args.peer_timeout} s to keep the whole run near a quarter of an hour; the "
                 "ratios are lower bounds and the chart's bar an upper bound. `--peer-timeout 0` lets it finish.")
    L.append("")
    if any("existing" in r for s in sets for r in s["tools"].values()):
        L.append("## Over existing outputs (the truncate path)\n")
        L.append("Each run finds the previous run's outputs in place (written back to disk by `sync` as "
                 "`--prepare`) and truncates them on open. Freeing the old blocks makes this disk-bound and "
                 "very noisy with many keys; rounds stop once a data set has spent "
                 f"{args.truncate_budget:g} s here, and peers run here only when a fresh run takes under "
                 f"{args.truncate_peer_limit:g} s.")
        if re.search(r"(^|[ ,])discard(,|$)", info["filesystem"]):
            L.append("\nThe work file system is mounted with `discard`: every block freed by truncating (or "
                     "deleting) an output is discarded on the device, which is what makes this path slow with "
                     "many keys, for every tool that truncates.")
        L.append("")
        L.append("| data set | tool | median s | ± σ | runs | × same tool, fresh | × dd, existing |")
        L.append("|---|---|---:|---:|---:|---:|---:|")
        for s in sets:
            dd = s["tools"].get("dd", {}).get("existing", {}).get("median")
            for t in tools:
                row = s["tools"].get(t.name, {})
                if "existing" not in row:
                    continue
                e = row["existing"]
                vs_dd = fmt_ratio(e["median"] / dd) if dd else "–"
                L.append(f"| {s['label']} | {t.name} | {fmt_s(e['median'])} | {e['stddev']:.3f} | {e['runs']} | "
                         f"{fmt_ratio(e['median'] / row['fresh']['median'])} | {vs_dd} |")
        L.append("")
    if hostile:
        L.extend(hostile_lines(args, hostile))
    L.append("## Targets\n")
    for text, met in targets(sets):
        L.append(f"- {'met' if met else 'MISSED' if met is not None else 'n/a'}: {text}")
    L.append("")
    # The record of optimisations is kept by hand beside this script.
    history = Path(__file__).with_name("optimisations.md")
    if history.exists():
        L.append(history.read_text().rstrip() + "\n")
    L.append("## Notes\n")
    L.append("- Commands, each run inside a directory holding the input as `IN.TXT` "
             "(keysplit's `.env` there sets `TXT_DIR` to it):")
    for t in tools:
        L.append(f"  - {t.name}: `{t.display}`")
    L.append("- Before a tool is timed, one checked run of it from fresh outputs is compared file by file "
             "with keysplit's outputs (dd's copy with the input); a tool whose outputs differ gets no time. "
             "The outputs of the last timed run are compared again.")
    mlr_checks = {s["tools"]["mlr"].get("check") for s in sets if "mlr" in s["tools"]}
    if mlr_checks == {"identical names and bytes"}:
        L.append("- Miller's `split --prefix TR --suffix txt` names its files `TR_<key>.txt` like keysplit and, "
                 "on this input, writes the same bytes, so no name mapping is needed. (Its NIDX reader merges "
                 "repeated separators, so inputs with empty fields would not round-trip; the generator makes "
                 "none.)")
    L.append(f"- The open-file limit for all tools was raised to {args.nofile}; mawk and gawk keep one "
             "descriptor per key.")
    L.append("- Peak RSS comes from the checked run (`/usr/bin/time -f %M`).")
    if any(t.role == "replay" for t in tools):
        L.append("- The replay floor (`bench/replay.cpp`) first works out every call keysplit makes on its outputs "
                 "for the input (opens with the same flags and checks, every write with its size and bytes as "
                 "the 4,096-byte buffers hand them over, the closes, most recent first) and holds all bytes in "
                 "memory; its time is that of replaying the calls only, after the same `rm` and `sync` as every "
                 "fresh run. It reads no input and parses nothing, so no program that writes these outputs with "
                 "these calls can be faster. Its peak RSS holds the whole output. Its outputs are checked against "
                 "keysplit's like any tool's" + (", and its calls on the outputs, traced with strace, with "
                 "keysplit's (`--check-calls`)." if args.check_calls else "; `--check-calls` (on in `--smoke`) "
                 "also compares its calls on the outputs with keysplit's under strace."))
    if chart_note:
        L.append(f"- {chart_note}")
    else:
        L.append(f"\n![throughput]({args.png_name})")
    if failures:
        L.append("\n## Failures\n")
        L.extend(f"- {f}" for f in failures)
    out_md.write_text("\n".join(L) + "\n")


# --- main ------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sets", type=parse_sets, default=None,
                   help=f"data sets as SIZE:KEYS,... (default {DEFAULT_SETS})")
    p.add_argument("--full", action="store_true", help=f"also run {FULL_SETS}")
    p.add_argument("--smoke", action="store_true",
                   help=f"tiny sets ({SMOKE_SETS}), few runs, results under the work directory")
    p.add_argument("--tools", default="replay,dd,mawk,gawk,mlr",
                   help="floors and peers to run (keysplit always runs)")
    p.add_argument("--check-calls", action="store_true",
                   help="compare the replay floor's calls on the outputs with keysplit's under strace "
                   "(on with --smoke)")
    p.add_argument("--keysplit", type=Path, help="keysplit binary to use (default: build it from this repo)")
    p.add_argument("--runs", type=int, default=9, help="timed runs of keysplit and dd (default 9)")
    p.add_argument("--peer-runs", type=int, default=3, help="timed runs of each peer (default 3)")
    p.add_argument("--slow", type=float, default=15,
                   help="a peer whose checked run takes longer is not repeated (default 15 s)")
    p.add_argument("--rounds", type=int, default=3,
                   help="keysplit's and dd's runs alternate in this many rounds (default 3)")
    p.add_argument("--truncate-runs", type=int, default=3, help="runs over existing outputs (default 3)")
    p.add_argument("--truncate-peer-limit", type=float, default=5,
                   help="time peers over existing outputs only when faster than this (default 5 s)")
    p.add_argument("--truncate-budget", type=float, default=45,
                   help="no further rounds over existing outputs once a set has spent this (default 45 s)")
    p.add_argument("--truncate-on", type=lambda t: t if t == "all" else parse_sets(t), default=DEFAULT_TRUNCATE,
                   help=f"data sets timed over existing outputs too, or 'all' (default {DEFAULT_TRUNCATE})")
    p.add_argument("--timeout", type=int, default=900,
                   help="give up on a run of keysplit or dd after this (default 900 s)")
    p.add_argument("--peer-timeout", type=int, default=100,
                   help="stop a peer's run after this and report a lower bound; 0 for --timeout (default 100 s)")
    p.add_argument("--seed", type=int, default=20240601, help="generator seed")
    p.add_argument("--work", type=Path, default=BENCH_DIR / "work", help="work directory (default bench/work)")
    p.add_argument("--out", type=Path, help="where RESULTS.md and results.png go (default bench/; "
                   "with --smoke, WORK/smoke)")
    p.add_argument("--keep", action="store_true", help="keep inputs and outputs in the work directory")
    p.add_argument("--hostile-only", action="store_true",
                   help="run only the hostile inputs and replace their section of an existing RESULTS.md")
    p.add_argument("--no-hostile", action="store_true", help="leave out the hostile inputs")
    p.add_argument("--env-variables", type=lambda t: [int(x) for x in t.split(",") if x.strip()], default=None,
                   help=f".env sizes in variables (default {ENV_VARIABLES}); empty for none")
    p.add_argument("--collision-set", type=lambda t: parse_sets(t)[0] if t else None, default=None,
                   help=f"SIZE:KEYS of the crafted-collision case (default {COLLISION_SET}); empty for none")
    p.add_argument("--hostile-runs", type=int, default=5, help="timed runs per hostile case (default 5)")
    p.add_argument("--user-runs", type=int, default=5,
                   help="further runs of keysplit per data set for its user time (default 5; 0 for none)")
    args = p.parse_args()

    args.command_line = "bench/run.py" + ("" if len(sys.argv) == 1 else " " + shlex.join(sys.argv[1:]))
    if args.env_variables is None:
        args.env_variables = [int(x) for x in (SMOKE_ENV_VARIABLES if args.smoke else ENV_VARIABLES).split(",")]
    if args.collision_set is None:
        args.collision_set = parse_sets(SMOKE_COLLISION_SET if args.smoke else COLLISION_SET)[0]
    if args.smoke:
        args.hostile_runs = min(args.hostile_runs, 2)
        args.user_runs = min(args.user_runs, 2)
    if args.smoke:
        args.sets = args.sets or parse_sets(SMOKE_SETS)
        args.runs = min(args.runs, 2)
        args.peer_runs = min(args.peer_runs, 1)
        args.truncate_runs = min(args.truncate_runs, 1)
        args.truncate_on = args.sets[:1]
        args.check_calls = True
    sets_wanted = args.sets or parse_sets(DEFAULT_SETS)
    if args.full:
        sets_wanted += parse_sets(FULL_SETS)
    args.work = args.work.resolve()
    out_dir = (args.out or (args.work / "smoke" if args.smoke else BENCH_DIR)).resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    args.png_name = "results.png"

    for need in ("hyperfine", "/usr/bin/time", "timeout", "sync"):
        if not shutil.which(need):
            print(f"run.py: {need} is required (Debian: hyperfine, time, coreutils)", file=sys.stderr)
            return 2
    args.nofile = raise_open_file_limit()
    args.work.mkdir(parents=True, exist_ok=True)
    args.load_start = Path("/proc/loadavg").read_text().split()[:3]
    started = datetime.datetime.now(datetime.timezone.utc)
    t0 = time.perf_counter()

    keysplit_bin = args.keysplit.resolve() if args.keysplit else build_keysplit(args.work)
    if not os.access(keysplit_bin, os.X_OK):
        print(f"run.py: no keysplit binary at {keysplit_bin}", file=sys.stderr)
        return 2
    gen = build_generator(args.work)
    raw_dir = args.work / "raw"
    raw_dir.mkdir(exist_ok=True)
    (args.work / "hyperfine.log").write_text("")
    if args.hostile_only:
        hostile, failures = run_hostile(args, keysplit_bin, gen, args.keysplit is not None)
        update_hostile_section(out_dir / "RESULTS.md", hostile_lines(args, hostile))
        log(f"\nupdated the hostile inputs in {out_dir / 'RESULTS.md'} in "
            f"{(time.perf_counter() - t0) / 60:.1f} minutes")
        for text, met in hostile_targets(hostile):
            if met is not None:
                log(f"  {'met' if met else 'MISSED'}: {text}")
        for f in failures:
            log(f"FAILED: {f}")
        return 1 if failures else 0
    wanted = {t.strip() for t in args.tools.split(",") if t.strip()}
    tools, missing = find_tools(keysplit_bin, wanted)
    if REPLAY in wanted:
        tools.insert(1, replay_tool(build_replay(args.work)))
    ref_awk = next((n for n in ("mawk", "gawk") if any(t.name == n for t in tools)), None)
    if ref_awk is None:
        print("run.py: neither mawk nor gawk is available to check keysplit's outputs", file=sys.stderr)
        return 2

    sets = []
    failures = []
    for size, keys in sets_wanted:
        s = bench_set(args, tools, gen, size, keys)
        sets.append(s)
        ks = s["tools"].get("keysplit", {})
        if "error" in ks:
            failures.append(f"{s['label']}: keysplit {ks['error']}")
        ref = s["tools"].get(ref_awk, {})
        if "error" in ref and ref["error"].startswith("outputs differ"):
            failures.append(f"{s['label']}: keysplit's outputs differ from {ref_awk}'s: {ref['error']}")
        if "error" in s["tools"].get(REPLAY, {}):
            failures.append(f"{s['label']}: replay floor {s['tools'][REPLAY]['error']}")
        if not args.keep:
            shutil.rmtree(args.work / "data" / set_id(size, keys), ignore_errors=True)
    hostile = None
    if not args.no_hostile:
        hostile, hostile_failures = run_hostile(args, keysplit_bin, gen, args.keysplit is not None)
        failures += hostile_failures

    info = machine_info(args.work)
    vers = versions(keysplit_bin, args.keysplit is not None, tools)
    (raw_dir / "summary.json").write_text(json.dumps({"sets": sets, "machine": info, "versions": vers}, indent=1))
    tool_names = [t.name for t in tools]
    chart_note = None
    try:
        chart_note = write_chart(sets, tool_names, out_dir / args.png_name, args.work)
    except subprocess.CalledProcessError:
        chart_note = "gnuplot failed: no chart"
    write_results(args, sets, tools, missing, info, vers, started, time.perf_counter() - t0,
                  out_dir / "RESULTS.md", chart_note, failures, hostile)
    log(f"\nwrote {out_dir / 'RESULTS.md'} in {(time.perf_counter() - t0) / 60:.1f} minutes")
    for text, met in targets(sets) + (hostile_targets(hostile) if hostile else []):
        if met is not None:
            log(f"  {'met' if met else 'MISSED'}: {text}")
    for f in failures:
        log(f"FAILED: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
