# A one-node Slurm cluster for the tests and the measurements: munged,
# slurmctld and slurmd on the loopback address with a fresh key, free ports
# and all their state below a scratch directory. Sourced, not run:
#
#   . tools/slurm_cluster.sh
#   cluster_start DIR [CONFIG_LINE...]   # sets SLURM_CONF; exits 1 on failure
#   ...sbatch, squeue, wait_for...
#   cluster_stop                         # also cancels $job, when set
#
# Needs root (slurmd starts each task as the user who submitted it),
# Debian's slurmctld, slurmd, slurm-client and munge packages
# (tools/deps.sh --slurm) and a cgroup hierarchy, which slurmd sets up even
# when nothing is confined in it. Where there is none, cluster_start skips
# the caller (script_lib.sh's skip) with the reason. The node has four CPUs
# whatever the machine has.

# The daemons live in sbin, which a non-login PATH may lack.
command -v slurmctld >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin
cluster_pids=

# A daemon that exited stays a zombie until waited for, which kill -0 still
# finds: look at its state instead.
alive() {
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

cluster_stop() {
  # Jobs first, so that no task outlives the daemon that would clean up after it.
  if [ -n "${job:-}" ] && [ -n "$cluster_pids" ]; then
    timeout 10 scancel "$job" 2>/dev/null
  fi
  # Newest first: slurmd, slurmctld, then munged, which both still talk to.
  for pid in $cluster_pids; do
    kill -TERM "$pid" 2>/dev/null
    i=0
    while [ $i -lt 100 ] && alive "$pid"; do
      sleep 0.1
      i=$((i + 1))
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  cluster_pids=
}

# The daemons' logs, shown when the cluster does not do its part.
show_logs() {
  for log in "$cluster_dir"/log/*; do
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
# when a daemon has ended. Each Slurm command in a condition needs a timeout
# of its own, so that a controller that stopped answering cannot hang it.
wait_for() { # SECONDS WHAT COMMAND...
  seconds=$1 what=$2
  shift 2
  limit=$(($(date +%s) + seconds))
  until "$@"; do
    for pid in $cluster_pids; do
      alive "$pid" || daemon_ended "$what: a daemon (process $pid) has ended"
    done
    [ "$(date +%s)" -lt "$limit" ] || give_up "$what: not after $seconds s"
    sleep 0.1
  done
}

# A daemon that ended because the machine has no cgroup hierarchy that
# slurmd can use is the machine's lack, and skips; any other end is a fault.
daemon_ended() { # MESSAGE
  if grep -q 'Unable to initialize cgroup plugin' "$cluster_dir/log/slurmd" 2>/dev/null; then
    reason=$(grep -m 1 'error:' "$cluster_dir/log/slurmd")
    cluster_stop
    skip "slurmd cannot use this machine's cgroup hierarchy: ${reason#*error: }"
  fi
  give_up "$1"
}

cluster_start() { # DIR [CONFIG_LINE...]
  cluster_dir=$1
  shift
  # slurmd ends at once without a cgroup hierarchy (a chroot, where /sys may
  # not even be mounted): found out before anything starts.
  case $(stat -f -c %T /sys/fs/cgroup 2>/dev/null) in
    cgroup2fs | tmpfs) ;;
    *) skip "slurmd needs a cgroup hierarchy, and none is mounted at /sys/fs/cgroup" ;;
  esac
  # Two ports below the usual ephemeral range that nothing listens on or
  # connects from now.
  in_use=$(awk 'NR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 10000))
  next_free_port
  ctld_port=$port
  next_free_port
  slurmd_port=$port
  host=$(hostname -s)
  mkdir -p "$cluster_dir/munge" "$cluster_dir/state" "$cluster_dir/spool" "$cluster_dir/log" || exit 1

  # A fresh key: nothing here may authenticate against another cluster's.
  (umask 077 && dd if=/dev/urandom of="$cluster_dir/munge/key" bs=1024 count=1 2>/dev/null) || exit 1
  # --force: munged refuses a socket in a directory that not everyone may
  # enter, as a private scratch directory is.
  munged --foreground --force --key-file="$cluster_dir/munge/key" --socket="$cluster_dir/munge/socket" \
    --pid-file="$cluster_dir/munge/pid" --log-file="$cluster_dir/log/munged" \
    --seed-file="$cluster_dir/munge/seed" >"$cluster_dir/log/munged.out" 2>&1 &
  cluster_pids="$! $cluster_pids"

  export SLURM_CONF="$cluster_dir/slurm.conf"
  cat >"$SLURM_CONF" <<CONF
ClusterName=keysplit-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$cluster_dir/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$cluster_dir/state
SlurmdSpoolDir=$cluster_dir/spool
SlurmctldPidFile=$cluster_dir/slurmctld.pid
SlurmdPidFile=$cluster_dir/slurmd.pid
# No cgroups, no accounting: nothing that this machine would have to provide.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# Four CPUs whatever the machine has.
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
  for line in "$@"; do
    printf '%s\n' "$line" >>"$SLURM_CONF"
  done

  wait_for 10 "munged's socket" munge_ready
  slurmctld -D -f "$SLURM_CONF" >"$cluster_dir/log/slurmctld" 2>&1 &
  cluster_pids="$! $cluster_pids"
  slurmd -D -f "$SLURM_CONF" >"$cluster_dir/log/slurmd" 2>&1 &
  cluster_pids="$! $cluster_pids"
  wait_for 30 "the node idle" node_idle
  echo "cluster up: $host, ports $ctld_port and $slurmd_port"
}

next_free_port() {
  port=$((port + 1))
  while printf '%s\n' "$in_use" | grep -qx "$(printf '%04X' "$port")"; do
    port=$((port + 1))
  done
}
munge_ready() { [ -S "$cluster_dir/munge/socket" ]; }
node_idle() { [ "$(timeout 10 sinfo -h -n "$host" -o %T 2>/dev/null)" = idle ]; }

# squeue lists a job's tasks until they have all ended.
job_done() { # JOB
  out=$(timeout 10 squeue -h -j "$1" 2>/dev/null) && [ -z "$out" ]
}
