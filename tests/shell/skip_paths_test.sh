#!/bin/sh
# The shell tests that need what a machine may lack, run where it is lacking:
# each must end as skipped (status 77) with its reason, never fail and never
# pass. One case a run:
#
#   cron-chroot       cron_test.sh's full-disk case where unshare fails as it
#                     does in a chroot, whose / is no mount point
#   slurm-no-munged   slurm_cluster_test.sh without munged
#   slurm-no-cgroups  slurm_cluster_test.sh without a cgroup hierarchy (an
#                     empty tmpfs at /sys/fs/cgroup, which slurmd fails on),
#                     and without anything mounted there (a ramfs)
#   tree-no-user      keysplit_tree_test.sh as a root that cannot become
#                     another user (a user namespace that maps root alone)
#
# A case whose lack this machine cannot make is itself skipped.
#
# usage: skip_paths_test.sh CASE SOURCE_DIR KEYSPLIT KEYSPLIT_TREE
set -u

case=${1:?case}
src=$(cd "${2:?source directory}" && pwd)
bin=$(cd "$(dirname "${3:?keysplit binary}")" && pwd)/$(basename "$3")
engine=$(cd "$(dirname "${4:?keysplit-tree}")" && pwd)/$(basename "$4")

name=skip-paths
. "$src/tests/shell/script_lib.sh"

# Runs a test script and expects it skipped with a line that holds REASON.
# usage: expect_skip REASON COMMAND...
expect_skip() {
  reason=$1
  shift
  "$@" >"$work/out" 2>&1 </dev/null
  status=$?
  last=$(tail -n 1 "$work/out")
  printf 'status %s, last line: %s\n' "$status" "$last"
  if [ "$status" -ne 77 ]; then
    fail "$case: status $status, not 77 (skipped); it printed:"
    sed 's/^/  /' "$work/out"
  fi
  case $last in
    *" test skipped: "*"$reason"*) ;;
    *) fail "$case: its last line does not give the reason '$reason'" ;;
  esac
}

readme=$src/README.md
case $case in
  cron-chroot)
    # What unshare says in a chroot.
    mkdir "$work/stand-ins" || exit 1
    cat >"$work/stand-ins/unshare" <<'EOF'
#!/bin/sh
echo "unshare: cannot change root filesystem propagation: Invalid argument" >&2
exit 1
EOF
    chmod +x "$work/stand-ins/unshare" || exit 1
    expect_skip "unshare: cannot change root filesystem propagation" \
      env PATH="$work/stand-ins:$PATH" sh "$src/tests/shell/cron_test.sh" "$readme" "$src/man/keysplit.1" "$bin" full-disk
    ;;
  slurm-no-munged)
    # Every daemon but munged: the cluster's library looks in sbin only when
    # slurmctld is not on the PATH, so a stand-in keeps it from the real one.
    mkdir "$work/stand-ins" || exit 1
    for tool in slurmctld slurmd sbatch squeue scontrol sinfo scancel; do
      printf '#!/bin/sh\nexit 1\n' >"$work/stand-ins/$tool" && chmod +x "$work/stand-ins/$tool" || exit 1
    done
    expect_skip "munged not found" env PATH="$work/stand-ins:/usr/bin:/bin" \
      sh "$src/tests/shell/slurm_cluster_test.sh" "$readme" "$src/man/keysplit-tree.1" \
      "$src/dist/slurm/keysplit-array.sbatch" "$engine"
    ;;
  slurm-no-cgroups)
    PATH=$PATH:/usr/sbin:/sbin
    require_tools "Debian's slurmctld, slurmd, slurm-client and munge packages: tools/deps.sh --slurm" \
      munged slurmctld slurmd sbatch unshare
    [ "$(id -u)" -eq 0 ] || skip "the cluster needs root"
    require_other_user "the cluster needs a root that sets groups"
    unshare -m true 2>/dev/null || skip "no mount namespace here, to hide the cgroup hierarchy in"
    for fs in "tmpfs:slurmd cannot use this machine's cgroup hierarchy: " \
      "ramfs:slurmd needs a cgroup hierarchy, and none is mounted at /sys/fs/cgroup"; do
      expect_skip "${fs#*:}" unshare -m sh -c \
        'mount --make-rprivate / && mount -t "$1" none /sys/fs/cgroup || exit 99; shift; exec "$@"' \
        sh "${fs%%:*}" sh "$src/tests/shell/slurm_cluster_test.sh" "$readme" "$src/man/keysplit-tree.1" \
        "$src/dist/slurm/keysplit-array.sbatch" "$engine"
    done
    ;;
  tree-no-user)
    require_tools "util-linux" unshare
    unshare -U -r true 2>/dev/null || skip "no user namespace here, to be a root without other users in"
    expect_skip "root cannot become the user nobody here" unshare -U -r \
      sh "$src/tests/shell/keysplit_tree_test.sh" "$readme" "$src/man/keysplit-tree.1" "$engine"
    ;;
  *)
    echo "unknown case: $case"
    exit 1
    ;;
esac
exit_on_failures
echo "skip paths test passed: $case"
