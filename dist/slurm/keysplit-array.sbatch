#!/bin/bash
# One keysplit run per task of a Slurm job array: task N runs keysplit in the
# working directory at index N (counting from 0) of a list, so that a
# directory that fails shows in Slurm as a failed task. From the directory
# that holds the working directories, on a file system every node shares:
#
#   find . -name .env -printf '%h\0' | sort -z >keysplit.dirs
#   job=$(sbatch --parsable --array=0-$(($(tr -cd '\0' <keysplit.dirs | wc -c) - 1))%20 \
#     /usr/share/doc/keysplit/examples/slurm/keysplit-array.sbatch keysplit.dirs)
#   grep -L ' - Archivos procesados correctamente\.$' "keysplit-$job"_*.out
#
# The list holds each directory followed by a NUL byte, as find -printf '%h\0'
# or -print0 writes it, so any name works, line feeds included. Relative names
# are taken from the directory sbatch ran in, where Slurm starts each task.
#
# Each task writes one line to its output file keysplit-<job>_<task>.out: the
# directory, ": ", then keysplit's log line. It exits with keysplit's status
# (1: the run failed), or with 2 when this script could not start keysplit,
# with one line on standard error (which Slurm puts into the same file).
#
# %20 is the throttle: at most 20 tasks run at once, however many nodes are
# free, so that a shared file server is not flooded. keysplit runs on one
# core in a few MiB, plus a little over 4 KiB per distinct key of an input.
#SBATCH --job-name=keysplit
#SBATCH --output=keysplit-%A_%a.out
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1

set -u
# A relative name must be taken from here, never from a CDPATH directory.
unset CDPATH

die() {
  printf 'keysplit-array: %s\n' "$1" >&2
  exit 2
}

[ $# -eq 1 ] || die "usage: sbatch --array=0-<n-1>[%<limit>] keysplit-array.sbatch LIST (LIST: the working directories, each followed by a NUL byte)"
list=$1

task=${SLURM_ARRAY_TASK_ID:-}
case $task in
  '') die "SLURM_ARRAY_TASK_ID is not set: submit this script as a job array, sbatch --array=0-<n-1> ..." ;;
  *[!0-9]*) die "SLURM_ARRAY_TASK_ID is not a task index: $task" ;;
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

entry=()
mapfile -d '' -t -s "$task" -n 1 entry <&3
exec 3<&-
if [ ${#entry[@]} -eq 0 ]; then
  count=$(tr -cd '\0' <"$list" | wc -c)
  [ "$count" -gt 0 ] || die "task $task: the list of directories $list is empty"
  die "task $task is past the end of the list $list, whose last entry is for task $((count - 1))"
fi
dir=${entry[0]}
[ -n "$dir" ] || die "entry $task of $list is empty"

# The shell's message for a failed cd, less its "bash: line N: cd: <dir>: ".
reason=$(cd -- "$dir" 2>&1) || die "task $task: cannot enter $dir: ${reason##*: }"
cd -- "$dir" || die "task $task: cannot enter $dir"
command -v keysplit >/dev/null || die "task $task: keysplit not found on PATH ($PATH)"

line=$(keysplit)
status=$?
# A run killed by a signal writes no line.
printf '%s: %s\n' "$dir" "${line:-(no log line, exit status $status)}"
exit "$status"
