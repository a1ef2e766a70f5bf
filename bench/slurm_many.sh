#!/bin/sh
# Times N small working directories (1,000 by default) two ways on the same
# machine: keysplit-tree over them, one run per core, and keysplit-tree(1)'s Slurm
# commands on the one-node test cluster (tools/slurm_cluster.sh, four CPUs,
# MaxArraySize as Slurm's default), from submitting until the commands,
# whose sbatch --wait returns once the last task has ended, have listed what
# did not succeed. Prints the directories, tasks and times, and the ratio.
# Over the first set again, when it can: keysplit-tree
# --process-per-directory (where the binary has it), and the floor,
# keysplit's run called in one process for one directory after another
# (bench/run_in_process.cpp; RUN_IN_PROCESS names a built one, else it is
# built in build/), divided by the cores.
#
# usage: bench/slurm_many.sh [N [KEYSPLIT_TREE]]    (as root; KEYSPLIT_TREE: build/keysplit-tree)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-1000}
bin=$(cd "$(dirname "${2:-$root/build/keysplit-tree}")" && pwd)/$(basename "${2:-keysplit-tree}")
[ -x "$bin" ] || { echo "no keysplit-tree at $bin: build it first"; exit 1; }
floor=${RUN_IN_PROCESS:-$root/build/run_in_process}
if [ -z "${RUN_IN_PROCESS:-}" ] && [ -d "$root/build" ]; then
  cmake --build "$root/build" --target run_in_process >/dev/null 2>&1
fi
[ "$(id -u)" -eq 0 ] || { echo "the cluster needs root"; exit 1; }

# The tests' shell library gives the scratch directory $work and
# page_block, which reads keysplit-tree(1)'s commands as the tests do.
name=slurm-many
. "$root/tests/shell/script_lib.sh"
. "$root/tools/slurm_cluster.sh"
trap 'cluster_stop; rm -rf "$work"' EXIT

mkdir "$work/bin" && ln -s "$bin" "$work/bin/keysplit-tree" || exit 1
export PATH="$work/bin:$PATH"
# N directories of three short lines each below DIR.
make_dirs() { # DIR
  i=0
  while [ $i -lt "$n" ]; do
    mkdir -p "$1/d$i/data" && echo 'TXT_DIR=data' >"$1/d$i/.env" && printf 'a;1\nb;2\na;3\n' >"$1/d$i/data/IN.TXT" || exit 1
    i=$((i + 1))
  done
}
make_dirs "$work/local"
make_dirs "$work/slurm"
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# keysplit-tree(1)'s commands, which submit, wait and list what did not
# succeed.
page_block "$root/man/keysplit-tree.1" slurm-commands |
  sed "s|/usr/share/doc/keysplit/examples/slurm/keysplit-array.sbatch|$root/dist/slurm/keysplit-array.sbatch|" >"$work/commands"

cluster_start "$work/cluster"

start=$(now)
keysplit-tree "$work/local" >"$work/local.out"
local_status=$?
local_time=$(seconds "$start" "$(now)")

# The same directories again: their outputs are rewritten, the same work.
per_process=
if "$bin" --help 2>&1 | grep -q -- --process-per-directory; then
  start=$(now)
  keysplit-tree --process-per-directory "$work/local" >/dev/null
  per_process_status=$?
  per_process=$(seconds "$start" "$(now)")
fi
floor_time=
if [ -x "$floor" ]; then
  (cd "$work/local" && find . -name .env -printf '%h\0') >"$work/local.list"
  start=$(now)
  (cd "$work/local" && "$floor" "$work/local.list" >/dev/null)
  floor_status=$?
  floor_time=$(seconds "$start" "$(now)")
fi

cd "$work/slurm" || exit 1
start=$(now)
sh -c '. "$1"; printf "%s\n" "$job" >"$2"' sh "$work/commands" "$work/job" >"$work/listed"
slurm_time=$(seconds "$start" "$(now)")
job=$(cat "$work/job")
[ -n "$job" ] || give_up "submitting"
tasks=$(find . -maxdepth 1 -name "keysplit-${job}_*.out" | wc -l)
failed=$(wc -l <"$work/listed")

echo "directories: $n; keysplit-tree -j $(nproc): $local_time s (status $local_status)"
if [ -n "$per_process" ]; then
  echo "keysplit-tree -j $(nproc) --process-per-directory: $per_process s (status $per_process_status)"
else
  echo "keysplit-tree has no --process-per-directory"
fi
if [ -n "$floor_time" ]; then
  echo "floor, one process: $floor_time s (status $floor_status)"
  awk -v a="$local_time" -v f="$floor_time" -v j="$(nproc)" \
    'BEGIN { printf "keysplit-tree against the floor / %d: %.2f\n", j, a / (f / j) }'
else
  echo "no floor: build the run_in_process target or set RUN_IN_PROCESS"
fi
echo "Slurm: $tasks tasks: $slurm_time s from submitting to the listing after the last task's end; $failed not succeeded"
awk -v a="$local_time" -v b="$slurm_time" 'BEGIN { printf "ratio: %.2f\n", b / a }'
