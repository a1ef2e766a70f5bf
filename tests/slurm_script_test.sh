#!/bin/sh
# The Slurm batch script run directly, as a task of an array would run it,
# with SLURM_ARRAY_TASK_ID set by hand: which entry of the list each task
# takes, the line it writes and the status it ends with, and a clear refusal
# of every list or index it cannot use. No cluster needed.
#
# usage: slurm_script_test.sh BATCH_SCRIPT BINARY
set -u

script=$(cd "$(dirname "${1:?batch script}")" && pwd)/$(basename "$1")
bin=$(cd "$(dirname "${2:?keysplit binary}")" && pwd)/$(basename "$2")

name=slurm-script
. "$(dirname "$0")/script_lib.sh"
require_tools "bash" bash timeout

mkdir "$work/bin" && ln -s "$bin" "$work/bin/keysplit" || exit 1
# A keysplit that is killed before it writes its line.
mkdir "$work/killed" && printf '#!/bin/sh\nkill -KILL $$\n' >"$work/killed/keysplit" &&
  chmod +x "$work/killed/keysplit" || exit 1

jobs=$work/jobs
mkdir -p "$jobs/good/data" "$jobs/bad" || exit 1
echo 'TXT_DIR=data' >"$jobs/good/.env"
printf 'k;1\n' >"$jobs/good/data/IN.TXT"
echo 'TXT_DIR=missing' >"$jobs/bad/.env"
# Entries: 0 good, 1 bad, 2 a directory that is not there, 3 empty.
printf 'good\0bad\0gone\0\0' >"$jobs/all"
printf 'good\nbad\n' >"$jobs/lines"
: >"$jobs/empty"
mkfifo "$jobs/fifo" || exit 1

# Runs the script in $jobs; TASK "-" leaves SLURM_ARRAY_TASK_ID unset, an
# empty LIST gives no argument. Sets $status, $work/out and $work/err.
run() { # PATH_DIR TASK LIST
  (
    cd "$jobs" || exit 99
    export PATH="$1:$PATH"
    if [ "$2" = - ]; then unset SLURM_ARRAY_TASK_ID; else export SLURM_ARRAY_TASK_ID="$2"; fi
    if [ -n "$3" ]; then set -- "$3"; else set --; fi
    exec timeout 10 bash "$script" "$@"
  ) >"$work/out" 2>"$work/err" </dev/null
  status=$?
}

ts='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
# The line must be the only one, on the named stream, with the other empty.
check() { # WHAT STATUS STREAM LINE (TS for the timestamp)
  other=err
  [ "$3" = err ] && other=out
  got=$(sed -E "s/$ts/TS/" "$work/$3"; echo x)
  [ "$status" = "$2" ] || fail "$1: status $status, not $2"
  [ "$got" = "$4
x" ] || fail "$1: std$3 is '$(cat "$work/$3")', not '$4'"
  [ -s "$work/$other" ] && fail "$1: std$other has '$(cat "$work/$other")'"
}

usage="keysplit-array: usage: sbatch --array=0-<n-1>[%<limit>] keysplit-array.sbatch LIST (LIST: the working directories, each followed by a NUL byte)"
while IFS='|' read -r task list want stream line; do
  run "$work/bin" "$task" "$list"
  check "task '$task' of '$list'" "$want" "$stream" "$line"
done <<CASES
0|all|0|out|good: TS - Archivos procesados correctamente.
1|all|1|out|bad: TS Error - No se encontraron archivos .txt en la carpeta: missing
2|all|2|err|keysplit-array: task 2: cannot enter gone: No such file or directory
3|all|2|err|keysplit-array: entry 3 of all is empty
4|all|2|err|keysplit-array: task 4 is past the end of the list all, whose last entry is for task 3
0|absent|2|err|keysplit-array: the list of directories absent does not exist
0|fifo|2|err|keysplit-array: the list of directories fifo is not a regular file
0|lines|2|err|keysplit-array: the list of directories lines does not end with a NUL byte: write it with find -printf '%h\\0' or -print0
0|empty|2|err|keysplit-array: task 0: the list of directories empty is empty
-|all|2|err|keysplit-array: SLURM_ARRAY_TASK_ID is not set: submit this script as a job array, sbatch --array=0-<n-1> ...
1x|all|2|err|keysplit-array: SLURM_ARRAY_TASK_ID is not a task index: 1x
0||2|err|$usage
CASES
[ "$(cat "$jobs/good/data/TR_k.txt" 2>/dev/null)" = "k;1" ] || fail "task 0 did not split good/data/IN.TXT"

# A CDPATH inherited from the submitting shell must not send a task into
# another directory of the same name.
mkdir -p "$work/decoy/good" || exit 1
export CDPATH="$work/decoy"
run "$work/bin" 0 all
unset CDPATH
check "task 0 with CDPATH set" 0 out "good: TS - Archivos procesados correctamente."

run /nonexistent 0 all
# keysplit may still be found on the machine's own PATH; only its absence counts.
if ! command -v keysplit >/dev/null 2>&1; then
  [ "$status" = 2 ] && grep -q '^keysplit-array: task 0: keysplit not found on PATH (' "$work/err" ||
    fail "without keysplit: status $status, stderr '$(cat "$work/err")'"
fi

run "$work/killed" 0 all
check "a killed keysplit" 137 out "good: (no log line, exit status 137)"

exit_on_failures
echo "slurm script test passed"
