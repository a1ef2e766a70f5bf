#!/bin/bash
# keysplit over many working directories as a Slurm job array: task N takes
# the K entries of a list that start at entry N*K (counting from 0) and runs
# keysplit-tree on them, one keysplit run per directory, as many side by side
# as the task has CPUs (--cpus-per-task). From the directory that holds the
# working directories, on a file system every node shares:
#
#   find . -name .env -printf '%h\0' | LC_ALL=C sort -z >keysplit.dirs
#   sbatch --array=0-<tasks-1> keysplit-array.sbatch keysplit.dirs K [OPTION...]
#
# (The commands under ACROSS MACHINES WITH SLURM in keysplit-tree(1) choose
# K and the tasks from the list's size and the cluster's MaxArraySize, and
# list afterwards what did not succeed.) The list holds
# each directory followed by a NUL byte, as find -printf '%h\0' or -print0
# writes it, so any name works, line feeds included. Relative names are taken
# from the directory sbatch ran in, where Slurm starts each task; K is 1 when
# left out. The OPTIONs after K go to keysplit-tree as they are, before the
# script's own -j, --succeeded and --dirs, which win: --timeout 600, say,
# so that one stuck directory cannot hold up the rest of its task. Every
# task gets the same options, so a file that one names (--log, --failed,
# --metrics) is shared by all the tasks.
#
# Each task writes one line per directory to its output file
# keysplit-<job>_<task>.out (the directory, ": ", then keysplit's log line,
# with backslashes and line feeds escaped; see keysplit-tree(1)), and the
# directories that succeeded, each followed by a NUL byte, to
# keysplit-<job>_<task>.ok; what a list holds that no .ok file holds did not
# succeed. It exits with 0 when every directory succeeded, 1 when any failed,
# or 2 when this script could not start them, with one line on standard error
# (which Slurm puts into the same output file), one of these:
#
#   keysplit-array: the list of directories LIST does not exist
#   keysplit-array: the list of directories LIST is not a regular file
#   keysplit-array: the list of directories LIST cannot be read
#       The list named on the command line cannot be used.
#   keysplit-array: the list of directories LIST does not end with a NUL byte: ...
#       It was written one name per line (find -print, say).
#   keysplit-array: task N is past the end of the list LIST, whose last entry is for task M
#   keysplit-array: task N: the list of directories LIST is empty
#       The array has more tasks than the list needs at K entries each.
#   keysplit-array: entry N of LIST is empty
#       Two NUL bytes in a row.
#   keysplit-array: task N: keysplit-tree not found on PATH (PATH)
#   keysplit-array: SLURM_ARRAY_TASK_ID is not set: ...
#   keysplit-array: SLURM_ARRAY_TASK_ID is not a task index: VALUE
#   keysplit-array: SLURM_ARRAY_JOB_ID is not a job number: VALUE
#   keysplit-array: K is not a count of entries: VALUE
#   keysplit-array: usage: ...
#       The node lacks the programs, or the script was not submitted as a
#       job array with a list.
#
# keysplit-tree's own refusals end the task with status 2 as well, such as
# "keysplit-tree: cannot write the list --succeeded FILE: REASON", or its
# usage line for an OPTION it does not take. A directory
# that is missing or may not be entered on the node is no refusal: its line
# says "(cannot enter: REASON)" and the task fails. keysplit-tree does the
# work itself; the nodes need no keysplit beside it.
#
# A job with more tasks than should run at once, for a shared file server's
# sake, takes a throttle: --array=0-<tasks-1>%<limit>. The commands in
# keysplit-tree(1) make no more tasks than their limit and need none. Each run takes one core
# and a few MiB, plus a little over 4 KiB per distinct key of an input.
#
# The defaults below (one task on one CPU, no time limit of its own) give way
# to sbatch's options, given before the script's path: --cpus-per-task=C runs
# C directories at once, --time limits a task with its K directories.
#SBATCH --job-name=keysplit
#SBATCH --output=keysplit-%A_%a.out
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1

set -u

die() {
  printf 'keysplit-array: %s\n' "$1" >&2
  exit 2
}

# Prints the decimal number $1, which may have leading zeros; fails when it
# is not one or has more than nine digits. Bash's arithmetic wraps past 2^63
# without a word: K or a task index of twenty digits could come out as 1,
# and task*K must not wrap either.
number() {
  case $1 in
    '' | *[!0-9]*) return 1 ;;
  esac
  local digits=${1#"${1%%[!0]*}"}
  [ ${#digits} -le 9 ] || return 1
  echo $((10#${digits:-0}))
}

usage="usage: sbatch --array=0-<tasks-1>[%<limit>] keysplit-array.sbatch LIST [K [OPTION...]] (LIST: the working directories, each followed by a NUL byte; K: entries per task, 1 by default; OPTION: passed on to keysplit-tree)"
[ $# -ge 1 ] || die "$usage"
list=$1
per=$(number "${2:-1}") && [ "$per" -ge 1 ] || die "K is not a count of entries: $2"
shift $(($# < 2 ? $# : 2))

[ -n "${SLURM_ARRAY_TASK_ID:-}" ] || die "SLURM_ARRAY_TASK_ID is not set: submit this script as a job array, sbatch --array=0-<tasks-1> ..."
task=$(number "$SLURM_ARRAY_TASK_ID") || die "SLURM_ARRAY_TASK_ID is not a task index: $SLURM_ARRAY_TASK_ID"
job=${SLURM_ARRAY_JOB_ID:-}
case $job in
  '' | *[!0-9]*) die "SLURM_ARRAY_JOB_ID is not a job number: '$job'" ;;
esac

if [ ! -e "$list" ]; then
  die "the list of directories $list does not exist"
elif [ ! -f "$list" ]; then
  # Opening a FIFO would wait for a writer that may never come.
  die "the list of directories $list is not a regular file"
fi
{ exec 3<"$list"; } 2>/dev/null || die "the list of directories $list cannot be read"

# A list written one name per line (find -print) has no NUL at its end; read
# as NUL-separated it would be one long name, so refuse it outright.
if [ -s "$list" ] && [ "$(tail -c 1 "$list" | tr '\0' 0)" != 0 ]; then
  die "the list of directories $list does not end with a NUL byte: write it with find -printf '%h\\0' or -print0"
fi

first=$((task * per))
slice=()
mapfile -d '' -t -s "$first" -n "$per" slice <&3
exec 3<&-
if [ ${#slice[@]} -eq 0 ]; then
  count=$(tr -cd '\0' <"$list" | wc -c)
  [ "$count" -gt 0 ] || die "task $task: the list of directories $list is empty"
  die "task $task is past the end of the list $list, whose last entry is for task $(((count - 1) / per))"
fi
for i in "${!slice[@]}"; do
  [ -n "${slice[i]}" ] || die "entry $((first + i)) of $list is empty"
done

command -v keysplit-tree >/dev/null || die "task $task: keysplit-tree not found on PATH ($PATH)"
# The script's own options last: keysplit-tree takes the last of an option
# given twice, so the task's CPUs and its .ok file cannot be overridden.
exec keysplit-tree "$@" -j "${SLURM_CPUS_PER_TASK:-1}" --succeeded "keysplit-${job}_$task.ok" --dirs -- "${slice[@]}"
