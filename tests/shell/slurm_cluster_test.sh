#!/bin/sh
# Runs the Slurm commands of keysplit-tree(1), taken from the page itself, on a
# one-node cluster that this test starts and stops (tools/slurm_cluster.sh),
# whose MaxArraySize is 5. The list holds 23 working directories, among them
# "-", one whose name holds the success message and a line feed, and one that
# fails: the commands must make one job that fits the limit and processes
# them all, return once it has ended, each task's lines must be in the
# output file the page names, and the listing must name only the failed
# directory. Submitting the same list one directory a task must be refused,
# so the limit is real. The README's one command, which points to the page,
# must name what the page's commands submit; with stand-ins for scontrol and
# sbatch each check must stop the commands with nothing after it run; both
# are checked first, also where the rest is skipped.
#
# usage: slurm_cluster_test.sh README MAN_PAGE BATCH_SCRIPT KEYSPLIT_TREE
# Exits 77 (skipped), with the reason, where Slurm or munge is missing, where
# it does not run as a root that can become other users, or where slurmd
# finds no cgroup hierarchy it can use.
set -u

readme=${1:?README.md}
page=${2:?keysplit-tree.1}
# Absolute: the tasks run elsewhere.
script=$(cd "$(dirname "${3:?batch script}")" && pwd)/$(basename "$3")
engine=$(cd "$(dirname "${4:?keysplit-tree}")" && pwd)/$(basename "$4")

name=slurm
. "$(dirname "$0")/script_lib.sh"
. "$(dirname "$0")/../../tools/slurm_cluster.sh"

# --- the commands, from the manual page --------------------------------------
# The example block between the page's markers, run whole as an operator who
# pastes it into a shell would: no -e, so each step must itself keep what
# follows from running. The installed script's path is replaced by the one
# under test.
installed=/usr/share/doc/keysplit/examples/slurm/keysplit-array.sbatch
page_block "$page" slurm-commands >"$work/block"
if [ ! -s "$work/block" ]; then
  echo "FAIL: no block between the slurm-commands markers in $page"
  exit 1
fi
grep -qF "$installed" "$work/block" || fail "the commands do not name $installed"
# The README keeps one command, the submission, and points here for the rest.
marked_block "$readme" slurm-command >"$work/readme-command"
grep -q "^sbatch .*$installed keysplit.dirs " "$work/readme-command" ||
  fail "the README's Slurm command does not submit $installed with keysplit.dirs: $(cat "$work/readme-command")"
sed "s|$installed|\"\$KEYSPLIT_ARRAY_SCRIPT\"|" "$work/block" >"$work/commands"
echo "commands:" && sed 's/^/  /' "$work/commands"

# --- what stops them before anything is submitted ------------------------------
# With stand-ins for scontrol (its MaxArraySize line, or its failure when no
# controller answers) and sbatch: an empty list, no controller, and a cluster
# without job arrays each stop the commands with their own line and a failed
# status, never the shell's division by zero, with sbatch not called; an
# sbatch that submits nothing stops them too. Nothing after the stop runs:
# no keysplit.failed listing every directory of a job that never was. The
# shell that ran them goes on (an exit would close an operator's terminal).
mkdir -p "$work/stand-ins" "$work/one/a" && touch "$work/one/a/.env" || exit 1
cat >"$work/stand-ins/scontrol" <<'EOF'
#!/bin/sh
[ -n "$MAX" ] || { echo "slurm_load_ctl_conf error: Unable to contact slurm controller (connect failure)" >&2; exit 1; }
echo "MaxArraySize            = $MAX"
EOF
cat >"$work/stand-ins/sbatch" <<EOF
#!/bin/sh
echo called >"$work/sbatch-called"
echo "sbatch: error: Batch job submission failed: Invalid partition name specified" >&2
exit 1
EOF
chmod +x "$work/stand-ins/scontrol" "$work/stand-ins/sbatch" || exit 1
for stop in "empty list:5:$work/stand-ins:keysplit.dirs is empty: no directory below" \
  "no controller::$work/one:scontrol gives no MaxArraySize above 0 (''): no controller reached" \
  "no job arrays:0:$work/one:scontrol gives no MaxArraySize above 0 ('0')" \
  "sbatch refuses:5:$work/one:nothing was submitted (sbatch said why)"; do
  what=${stop%%:*} rest=${stop#*:}
  max=${rest%%:*} rest=${rest#*:}
  dir=${rest%%:*} said=${rest#*:}
  (cd "$dir" && MAX=$max PATH="$work/stand-ins:$PATH" KEYSPLIT_ARRAY_SCRIPT=/nonexistent \
    timeout 30 sh -c '. "$1"; echo "went on after status $?"' sh "$work/commands") \
    >"$work/stop.out" 2>"$work/stop.err" </dev/null
  [ "$(cat "$work/stop.out")" = "went on after status 1" ] ||
    fail "$what: the shell printed '$(cat "$work/stop.out")', not 'went on after status 1'"
  grep -qF "$said" "$work/stop.err" || fail "$what: they said '$(cat "$work/stop.err")', not '$said...'"
  if [ "$what" = "sbatch refuses" ]; then
    [ -e "$work/sbatch-called" ] || fail "$what: sbatch was not called"
  else
    [ ! -e "$work/sbatch-called" ] || fail "$what: sbatch was called"
  fi
  [ ! -e "$dir/keysplit.failed" ] || fail "$what: keysplit.failed was written: $(cat -v "$dir/keysplit.failed")"
  rm -f "$work/sbatch-called" "$dir/keysplit.dirs" "$dir/keysplit.failed"
done
exit_on_failures

# --- the cluster -----------------------------------------------------------------
require_tools "Debian's slurmctld, slurmd, slurm-client and munge packages: tools/deps.sh --slurm" \
  munged slurmctld slurmd sbatch squeue scontrol sinfo scancel
# slurmd starts each task as the user who submitted it, which takes root,
# and slurmctld and slurmd set their groups: a container's root may not.
[ "$(id -u)" -eq 0 ] || skip "not running as root (slurmd must be root)"
require_other_user "slurmctld and slurmd set their groups and slurmd starts tasks as their users"
trap 'cluster_stop; rm -rf "$work"' EXIT

cluster_start "$work/cluster" MaxArraySize=5

# --- the array ---------------------------------------------------------------
# 23 working directories: "-", 20 plain ones, one whose name holds the success
# message and a line feed, and "zz-broken", whose TXT_DIR does not exist.
mkdir "$work/bin" && ln -s "$engine" "$work/bin/keysplit-tree" || exit 1
jobs=$work/jobs
nl='
'
tricky="x - Archivos procesados correctamente.${nl}y"
set -- - "$tricky" zz-broken
i=0
while [ $i -lt 20 ]; do
  set -- "$@" "d $i"
  i=$((i + 1))
done
for d in "$@"; do
  mkdir -p "$jobs/$d/data" && echo 'TXT_DIR=data' >"$jobs/$d/.env" && printf 'k;1\n' >"$jobs/$d/data/IN.TXT" || exit 1
done
echo 'TXT_DIR=missing' >"$jobs/zz-broken/.env"

# keysplit-tree on the PATH, which sbatch passes on to the tasks. The
# commands return once the job has ended (sbatch --wait), having printed the
# directories that did not succeed.
export KEYSPLIT_ARRAY_SCRIPT="$script" PATH="$work/bin:$PATH"
(cd "$jobs" && timeout 90 sh -c '. "$1"; printf "%s\n" "$job" >"$2"' sh "$work/commands" "$work/job") \
  >"$work/listed" 2>"$work/commands.err" </dev/null
status=$?
cat "$work/commands.err"
job=$(cat "$work/job" 2>/dev/null)
case $job in
  '' | *[!0-9]*) give_up "the commands: status $status, job id '$job'" ;;
esac
echo "job $job submitted and ended"
job_done "$job" || fail "squeue still lists job $job after the commands returned"

# Five tasks, the limit; the one that holds zz-broken, the last, failed.
timeout 10 scontrol -o show job "$job" >"$work/tasks" 2>&1
task_field() { # TASK FIELD
  grep " ArrayTaskId=$1 " "$work/tasks" | tr ' ' '\n' | sed -n "s/^$2=//p"
}
for expect in 0:COMPLETED:0:0 1:COMPLETED:0:0 2:COMPLETED:0:0 3:COMPLETED:0:0 4:FAILED:1:0; do
  t=${expect%%:*}
  got=$(task_field "$t" JobState):$(task_field "$t" ExitCode)
  [ "$t:$got" = "$expect" ] || fail "task $t: JobState:ExitCode $got, not ${expect#*:}"
done
[ "$(find "$jobs" -maxdepth 1 -name 'keysplit-*.out' | wc -l)" -eq 5 ] || fail "not five output files"

# One line per directory over all output files, each a line of its own.
cat "$jobs"/keysplit-"$job"_*.out | masked | LC_ALL=C sort >"$work/lines"
{
  for d in "$@"; do
    [ "$d" = zz-broken ] || [ "$d" = "$tricky" ] || printf './%s: TS - Archivos procesados correctamente.\n' "$d"
  done
  printf '%s\n' './x - Archivos procesados correctamente.\ny: TS - Archivos procesados correctamente.'
  echo './zz-broken: TS Error - No se encontraron archivos .txt en la carpeta: missing'
} >"$work/expected.unsorted"
LC_ALL=C sort "$work/expected.unsorted" >"$work/expected"
cmp -s "$work/lines" "$work/expected" || fail "the output files' lines: $(diff "$work/expected" "$work/lines")"
for d in "$@"; do
  [ "$d" = zz-broken ] && continue
  [ "$(cat "$jobs/$d/data/TR_k.txt" 2>/dev/null)" = "k;1" ] || fail "$d was not split"
done

# The README's listing names the failed directory, and only that one.
[ "$(cat "$work/listed")" = "./zz-broken" ] || fail "the listing printed: $(cat "$work/listed")"
[ "$(tr '\0' '|' <"$jobs/keysplit.failed")" = "./zz-broken|" ] ||
  fail "keysplit.failed holds: $(cat -v "$jobs/keysplit.failed")"

# The limit is real: one directory a task is refused.
(cd "$jobs" && timeout 30 sbatch --parsable --array=0-22 "$script" keysplit.dirs) >"$work/refused" 2>&1 &&
  fail "sbatch took 23 tasks with MaxArraySize=5: $(cat "$work/refused")"
grep -q 'Invalid job array' "$work/refused" || fail "sbatch said: $(cat "$work/refused")"

[ "$failures" -eq 0 ] || show_logs
exit_on_failures
echo "slurm cluster test passed"
