#!/bin/sh
# The Slurm batch script run directly, as a task of an array would run it,
# with SLURM_ARRAY_TASK_ID set by hand: which entries of the list each task
# takes (K a task), the lines it writes, the directories it records as
# succeeded and the status it ends with, and a clear refusal of every list,
# count or index it cannot use. No cluster needed.
#
# usage: slurm_script_test.sh BATCH_SCRIPT KEYSPLIT_TREE
set -u

script=$(cd "$(dirname "${1:?batch script}")" && pwd)/$(basename "$1")
engine=$(cd "$(dirname "${2:?keysplit-tree}")" && pwd)/$(basename "$2")

name=slurm-script
. "$(dirname "$0")/script_lib.sh"
require_tools "bash" bash timeout

# keysplit-tree alone: each run is its own, forked, with no keysplit beside it.
mkdir "$work/bin" && ln -s "$engine" "$work/bin/keysplit-tree" || exit 1

jobs=$work/jobs
mkdir -p "$jobs/good/data" "$jobs/bad" "$jobs/-/data" "$jobs/-x/data" || exit 1
for d in good - -x; do
  echo 'TXT_DIR=data' >"$jobs/$d/.env"
  printf 'k;%s\n' "$d" >"$jobs/$d/data/IN.TXT"
done
echo 'TXT_DIR=missing' >"$jobs/bad/.env"
# Entries: 0 good, 1 bad, 2 a directory that is not there, 3 empty.
printf 'good\0bad\0gone\0\0' >"$jobs/all"
# Names that a shell's cd would take for its previous directory or for an
# option.
printf -- '-\0-x\0' >"$jobs/dashes"
printf 'good\nbad\n' >"$jobs/lines"
: >"$jobs/empty"
mkfifo "$jobs/fifo" || exit 1

# Runs the script in $jobs as task TASK of job 7; TASK "-" leaves
# SLURM_ARRAY_TASK_ID unset, and the arguments follow. Sets $status,
# $work/out and $work/err.
run() { # PATH_DIR TASK [ARG...]
  (
    cd "$jobs" || exit 99
    # sbatch passes on the submitter's previous directory too.
    export PATH="$1:$PATH" SLURM_ARRAY_JOB_ID=7 OLDPWD="$jobs/bad"
    if [ "$2" = - ]; then unset SLURM_ARRAY_TASK_ID; else export SLURM_ARRAY_TASK_ID="$2"; fi
    shift 2
    exec timeout 10 bash "$script" "$@"
  ) >"$work/out" 2>"$work/err" </dev/null
  status=$?
}

# The lines must be all there is on the named stream, with the other empty.
check() { # WHAT STATUS STREAM LINES (TS for the timestamp)
  other=err
  [ "$3" = err ] && other=out
  got=$(masked "$work/$3"; echo x)
  [ "$status" = "$2" ] || fail "$1: status $status, not $2"
  [ "$got" = "$4
x" ] || fail "$1: std$3 is '$(cat "$work/$3")', not '$4'"
  [ -s "$work/$other" ] && fail "$1: std$other has '$(cat "$work/$other")'"
}

usage="keysplit-array: usage: sbatch --array=0-<tasks-1>[%<limit>] keysplit-array.sbatch LIST [K [OPTION...]] (LIST: the working directories, each followed by a NUL byte; K: entries per task, 1 by default; OPTION: passed on to keysplit-tree)"
while IFS='|' read -r task list per want stream line; do
  if [ -n "$per" ]; then set -- "$list" "$per"; elif [ -n "$list" ]; then set -- "$list"; else set --; fi
  run "$work/bin" "$task" "$@"
  check "task '$task' of '$list' by '$per'" "$want" "$stream" "$line"
done <<CASES
0|all||0|out|good: TS - Archivos procesados correctamente.
1|all||1|out|bad: TS Error - No se encontraron archivos .txt en la carpeta: missing
2|all||1|out|gone: (cannot enter: No such file or directory)
3|all||2|err|keysplit-array: entry 3 of all is empty
4|all||2|err|keysplit-array: task 4 is past the end of the list all, whose last entry is for task 3
1|all|3|2|err|keysplit-array: entry 3 of all is empty
2|all|2|2|err|keysplit-array: task 2 is past the end of the list all, whose last entry is for task 1
0|all|0|2|err|keysplit-array: K is not a count of entries: 0
0|all|2x|2|err|keysplit-array: K is not a count of entries: 2x
2|all|0000000000002|2|err|keysplit-array: task 2 is past the end of the list all, whose last entry is for task 1
0|all|1000000000|2|err|keysplit-array: K is not a count of entries: 1000000000
0|all|18446744073709551617|2|err|keysplit-array: K is not a count of entries: 18446744073709551617
0|absent||2|err|keysplit-array: the list of directories absent does not exist
0|fifo||2|err|keysplit-array: the list of directories fifo is not a regular file
0|lines||2|err|keysplit-array: the list of directories lines does not end with a NUL byte: write it with find -printf '%h\\0' or -print0
0|empty||2|err|keysplit-array: task 0: the list of directories empty is empty
-|all||2|err|keysplit-array: SLURM_ARRAY_TASK_ID is not set: submit this script as a job array, sbatch --array=0-<tasks-1> ...
1x|all||2|err|keysplit-array: SLURM_ARRAY_TASK_ID is not a task index: 1x
18446744073709551616|all||2|err|keysplit-array: SLURM_ARRAY_TASK_ID is not a task index: 18446744073709551616
0|||2|err|$usage
CASES
[ "$(cat "$jobs/good/data/TR_k.txt" 2>/dev/null)" = "k;good" ] || fail "task 0 did not split good/data/IN.TXT"
# What follows K is keysplit-tree's to judge: a word that is no option is
# its usage error, not the script's.
run "$work/bin" 0 all 1 extra
[ "$status" = 2 ] && grep -q '^keysplit-tree: usage: ' "$work/err" && [ ! -s "$work/out" ] ||
  fail "an argument after K that is no option: status $status, stderr '$(cat "$work/err")'"

# K entries a task: task 0 of two takes good and bad, one run after the other
# on its one CPU, and records the one that succeeded.
run "$work/bin" 0 all 2
check "task 0 of all by 2" 1 out "good: TS - Archivos procesados correctamente.
bad: TS Error - No se encontraron archivos .txt en la carpeta: missing"
[ "$(tr '\0' '|' <"$jobs/keysplit-7_0.ok")" = "good|" ] || fail "keysplit-7_0.ok holds '$(cat -v "$jobs/keysplit-7_0.ok")'"

# Options after K reach keysplit-tree, and the script's own come after them
# and win: a --succeeded of the submitter's does not take the task's .ok
# file. With --timeout 1, a directory whose input is a FIFO that this shell
# holds open but never writes to is stopped, and the task goes on to its
# next directory, well within the 10 s that run() allows. (A FIFO that no
# one holds open for writing would read as empty at once.)
mkdir -p "$jobs/stuck/data" && echo 'TXT_DIR=data' >"$jobs/stuck/.env" &&
  mkfifo "$jobs/stuck/data/IN.TXT" || exit 1
exec 4<>"$jobs/stuck/data/IN.TXT"
printf 'stuck\0good\0' >"$jobs/slow"
rm -f "$jobs/keysplit-7_0.ok"
start=$(date +%s)
run "$work/bin" 0 slow 2 --timeout 1 --succeeded mine.ok
took=$(($(date +%s) - start))
exec 4>&-
check "task 0 of slow by 2 with --timeout 1" 1 out "stuck: (stopped after the 1 s limit)
good: TS - Archivos procesados correctamente."
[ "$took" -le 8 ] || fail "the task with --timeout 1 took $took s"
[ "$(tr '\0' '|' <"$jobs/keysplit-7_0.ok")" = "good|" ] || fail "with --timeout: keysplit-7_0.ok holds '$(cat -v "$jobs/keysplit-7_0.ok")'"
[ ! -e "$jobs/mine.ok" ] || fail "the submitter's --succeeded won over the script's"

# "-" is the directory of that name, not the submitter's previous directory
# (which sbatch passes on as OLDPWD), and "-x" is no option.
run "$work/bin" 0 dashes 2
check "names starting with -" 0 out "-: TS - Archivos procesados correctamente.
-x: TS - Archivos procesados correctamente."
[ "$(cat "$jobs/-/data/TR_k.txt" 2>/dev/null)" = "k;-" ] || fail "- was not split"

# A CDPATH inherited from the submitting shell must not send a task into
# another directory of the same name.
mkdir -p "$work/decoy/good" || exit 1
export CDPATH="$work/decoy"
run "$work/bin" 0 all
unset CDPATH
check "task 0 with CDPATH set" 0 out "good: TS - Archivos procesados correctamente."

(unset SLURM_ARRAY_JOB_ID; SLURM_ARRAY_TASK_ID=0 bash "$script" all) >"$work/out" 2>"$work/err"
status=$?
check "no job number" 2 err "keysplit-array: SLURM_ARRAY_JOB_ID is not a job number: ''"

run /nonexistent 0 all
# keysplit-tree may still be found on the machine's own PATH; only its absence counts.
if ! command -v keysplit-tree >/dev/null 2>&1; then
  [ "$status" = 2 ] && grep -q '^keysplit-array: task 0: keysplit-tree not found on PATH (' "$work/err" ||
    fail "without keysplit-tree: status $status, stderr '$(cat "$work/err")'"
fi

exit_on_failures
echo "slurm script test passed"
