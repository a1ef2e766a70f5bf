#!/bin/sh
# Runs the README's Slurm commands, taken from the README itself, on a
# one-node cluster that this test starts and stops: munged, slurmctld and
# slurmd on the loopback address with a fresh key, free ports and all their
# state in the scratch directory. The array goes over three directories of
# which one fails: the others must be split exactly, the failing one must be
# a FAILED task with exit code 1, and every task's line must be in the output
# file the README names, with the last command listing only the failed one.
#
# usage: slurm_cluster_test.sh README BATCH_SCRIPT BINARY
# Exits 77 (skipped) where Slurm or munge is missing or not running as root.
set -u

readme=${1:?README.md}
# Absolute: the tasks run elsewhere.
script=$(cd "$(dirname "${2:?batch script}")" && pwd)/$(basename "$2")
bin=$(cd "$(dirname "${3:?keysplit binary}")" && pwd)/$(basename "$3")

# The daemons live in sbin, which a non-login PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
name=slurm
. "$(dirname "$0")/script_lib.sh"
require_tools "Debian's slurmctld, slurmd, slurm-client and munge packages" \
  munged slurmctld slurmd sbatch squeue scontrol sinfo scancel
if [ "$(id -u)" -ne 0 ]; then
  # slurmd starts each task as the user who submitted it, which takes root.
  echo "slurm test skipped: not running as root (slurmd must be root)"
  exit 77
fi

# --- stopping what was started, also when a check or the shell fails ---------
pids=
stop_daemons() {
  # Jobs first, so that no task outlives the daemon that would clean up after it.
  if [ -n "${job:-}" ] && [ -n "$pids" ]; then
    timeout 10 scancel "$job" 2>/dev/null
  fi
  # Newest first: slurmd, slurmctld, then munged, which both still talk to.
  for pid in $pids; do
    kill -TERM "$pid" 2>/dev/null
    i=0
    while [ $i -lt 100 ] && alive "$pid"; do
      sleep 0.1
      i=$((i + 1))
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=
}
# A daemon that exited stays a zombie until waited for, which kill -0 still
# finds: look at its state instead.
alive() {
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}
trap 'stop_daemons; rm -rf "$work"' EXIT

# Logs of the daemons, shown when the cluster does not do its part.
show_logs() {
  for log in "$work"/log/*; do
    echo "--- $log (last lines):"
    tail -n 20 "$log"
  done
}
give_up() {
  echo "FAIL: $*"
  show_logs
  exit 1
}

# Polls until the command succeeds, for at most SECONDS, and gives up at once
# when a daemon has ended. Each Slurm command in a condition has a timeout
# of its own, so that a controller that stopped answering cannot hang it.
wait_for() { # SECONDS WHAT COMMAND...
  seconds=$1 what=$2
  shift 2
  limit=$(($(date +%s) + seconds))
  until "$@"; do
    for pid in $pids; do
      alive "$pid" || give_up "$what: a daemon (process $pid) has ended"
    done
    [ "$(date +%s)" -lt "$limit" ] || give_up "$what: not after $seconds s"
    sleep 0.1
  done
}

# --- the commands, from the README -------------------------------------------
# The sh block right after the marker: the commands up to the comment submit
# the array, the one after it looks at the results. The installed script's
# path is replaced by the one under test.
installed=/usr/share/doc/keysplit/examples/slurm/keysplit-array.sbatch
awk -v submit="$work/submit" -v check="$work/check" '
  /<!-- slurm-commands -->/ { marked = 1; next }
  marked && /^```sh$/ { inside = 1; out = submit; next }
  inside && /^```$/ { exit }
  inside && /^#/ { out = check; next }
  inside { print > out }
' "$readme"
if [ ! -s "$work/submit" ] || [ ! -s "$work/check" ]; then
  echo "FAIL: no sh block with a comment between submitting and checking after <!-- slurm-commands --> in $readme"
  exit 1
fi
grep -qF "$installed" "$work/submit" || fail "the submitting commands do not name $installed"
sed -i "s|$installed|\"\$KEYSPLIT_ARRAY_SCRIPT\"|" "$work/submit"
echo "submit:" && sed 's/^/  /' "$work/submit"
echo "check:" && sed 's/^/  /' "$work/check"
exit_on_failures

# --- the cluster -------------------------------------------------------------
# Two ports below the usual ephemeral range that nothing listens on or
# connects from now.
in_use=$(awk 'NR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 10000))
next_free_port() {
  port=$((port + 1))
  while printf '%s\n' "$in_use" | grep -qx "$(printf '%04X' "$port")"; do
    port=$((port + 1))
  done
}
next_free_port
ctld_port=$port
next_free_port
slurmd_port=$port
host=$(hostname -s)
mkdir -p "$work/munge" "$work/state" "$work/spool" "$work/log" || exit 1

# A fresh key: nothing here may authenticate against another cluster's.
(umask 077 && dd if=/dev/urandom of="$work/munge/key" bs=1024 count=1 2>/dev/null) || exit 1
# --force: munged refuses a socket in a directory that not everyone may
# enter, as this private scratch directory is.
munged --foreground --force --key-file="$work/munge/key" --socket="$work/munge/socket" \
  --pid-file="$work/munge/pid" --log-file="$work/log/munged" --seed-file="$work/munge/seed" \
  >"$work/log/munged.out" 2>&1 &
pids="$! $pids"

export SLURM_CONF="$work/slurm.conf"
cat >"$SLURM_CONF" <<CONF
ClusterName=keysplit-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
# No cgroups, no accounting: nothing that this machine would have to provide.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# Four CPUs whatever the machine has, so that all three tasks run at once.
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF

munge_ready() { [ -S "$work/munge/socket" ]; }
wait_for 10 "munged's socket" munge_ready
slurmctld -D -f "$SLURM_CONF" >"$work/log/slurmctld" 2>&1 &
pids="$! $pids"
slurmd -D -f "$SLURM_CONF" >"$work/log/slurmd" 2>&1 &
pids="$! $pids"
node_idle() { [ "$(timeout 10 sinfo -h -n "$host" -o %T 2>/dev/null)" = idle ]; }
wait_for 30 "the node idle" node_idle
echo "cluster up: $host, ports $ctld_port and $slurmd_port"

# --- the array ---------------------------------------------------------------
# Three working directories; the first in name order fails (its TXT_DIR does
# not exist). One name holds a blank and one a line feed, which a list of
# lines would break.
mkdir "$work/bin" && ln -s "$bin" "$work/bin/keysplit" || exit 1
jobs=$work/jobs
nl='
'
for d in a-broken "b two" "c${nl}d"; do
  mkdir -p "$jobs/$d/data" || exit 1
  echo 'TXT_DIR=data' >"$jobs/$d/.env"
done
echo 'TXT_DIR=missing' >"$jobs/a-broken/.env"
printf '1;%s\n2;%s\n1;again\n' b b >"$jobs/b two/data/IN.TXT"
printf 'k;%s\n' c >"$jobs/c${nl}d/data/IN.TXT"

# keysplit on the PATH, which sbatch passes on to the tasks; sort in byte
# order, so that task 0 is a-broken.
export KEYSPLIT_ARRAY_SCRIPT="$script" PATH="$work/bin:$PATH" LC_ALL=C
(cd "$jobs" && timeout 30 sh -ec '. "$1"; printf "%s\n" "$job" >"$2"' sh "$work/submit" "$work/job") \
  >"$work/submit.out" 2>&1 </dev/null
status=$?
cat "$work/submit.out"
job=$(cat "$work/job" 2>/dev/null)
case $job in
  '' | *[!0-9]*) give_up "submitting: status $status, job id '$job'" ;;
esac
echo "job $job submitted"

# squeue lists a job's tasks until they have all ended.
job_done() { out=$(timeout 10 squeue -h -j "$job" 2>/dev/null) && [ -z "$out" ]; }
wait_for 30 "job $job done" job_done

# Each task's state and exit code, while the controller still holds them.
timeout 10 scontrol -o show job "$job" >"$work/tasks" 2>&1
task_field() { # TASK FIELD
  grep " ArrayTaskId=$1 " "$work/tasks" | tr ' ' '\n' | sed -n "s/^$2=//p"
}
for expect in 0:FAILED:1:0 1:COMPLETED:0:0 2:COMPLETED:0:0; do
  t=${expect%%:*}
  got=$(task_field "$t" JobState):$(task_field "$t" ExitCode)
  [ "$t:$got" = "$expect" ] || fail "task $t: JobState:ExitCode $got, not ${expect#*:}"
done

# Every task's line in its own output file, and nothing else there.
ts='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
check_out() { # TASK EXPECTED (with TS for the timestamp)
  out=$jobs/keysplit-${job}_$1.out
  if [ ! -f "$out" ]; then
    fail "no output file $(basename "$out")"
    return
  fi
  got=$(sed -E "s/$ts/TS/" "$out"; echo x)
  [ "$got" = "$2${nl}x" ] || fail "$(basename "$out") holds: $(cat "$out")"
}
check_out 0 "./a-broken: TS Error - No se encontraron archivos .txt en la carpeta: missing"
check_out 1 "./b two: TS - Archivos procesados correctamente."
check_out 2 "./c${nl}d: TS - Archivos procesados correctamente."
[ "$(find "$jobs" -maxdepth 1 -name 'keysplit-*.out' | wc -l)" -eq 3 ] || fail "not three output files"

[ "$(cat "$jobs/b two/data/TR_1.txt" 2>/dev/null)" = "$(printf '1;b\n1;again')" ] || fail "b two/data/TR_1.txt"
[ "$(cat "$jobs/b two/data/TR_2.txt" 2>/dev/null)" = "2;b" ] || fail "b two/data/TR_2.txt"
[ "$(cat "$jobs/c${nl}d/data/TR_k.txt" 2>/dev/null)" = "k;c" ] || fail "c\\nd/data/TR_k.txt"
[ "$(find "$jobs/a-broken" | wc -l)" -eq 3 ] || fail "a-broken gained files: $(find "$jobs/a-broken")"

# The README's last command finds the failed task, and only that one.
got=$(cd "$jobs" && job=$job sh "$work/check" 2>&1)
[ "$got" = "keysplit-${job}_0.out" ] || fail "the check command printed: $got"

[ "$failures" -eq 0 ] || show_logs
exit_on_failures
echo "slurm cluster test passed"
