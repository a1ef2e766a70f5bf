#!/bin/sh
# The README's crontab line for keysplit, taken from the README itself, run as
# cron runs it (its "%" handling, /bin/sh -c in the home directory, cron's few
# variables): nothing printed after a success, and after a failure the run's
# own line, also when the directory cannot be entered (the shell's message
# then), when keysplit.log is on a full file system, and when an earlier run
# still works in the directory. The manual page must show the same line.
# With "full-disk" or "earlier-run" as its last argument, only that case
# runs.
#
# usage: cron_test.sh README MAN_PAGE BINARY [full-disk | earlier-run]
set -u

readme=${1:?README.md}
page=${2:?keysplit.1}
bin=${3:?keysplit binary}
only=${4:-}

name=cron
. "$(dirname "$0")/script_lib.sh"

# What a run says when an earlier one still works in its input directory
# (the one place that holds it).
lock_line="TS Error - procesando archivo data/IN.TXT: lock data: another run is working in this directory"

crontab_line=$(marked_block "$readme" crontab-keysplit | grep -v '^[A-Z_]*=')
if [ -z "$crontab_line" ]; then
  echo "FAIL: no crontab block after <!-- crontab-keysplit --> in $readme"
  exit 1
fi
printf 'crontab line: %s\n' "$crontab_line"
page_shows "$page" "$crontab_line"

mkdir "$work/bin" "$work/home" && ln -s "$bin" "$work/bin/keysplit" || exit 1
batch=$work/batch
mkdir -p "$batch/data" && echo 'TXT_DIR=data' >"$batch/.env" && printf 'k;1\n' >"$batch/data/IN.TXT" || exit 1
# What a job must never mail: a line of another log, in cron's home directory.
echo "an old line in the home directory" >"$work/home/keysplit.log"

command=$(cron_command "$crontab_line" | sed "s|/usr/bin/|$work/bin/|g; s|/srv/batch|$batch|g")
printf 'cron runs: %s\n' "$command"

# What the job printed: standard output, then standard error.
check() { # WHAT STATUS STDOUT STDERR (STATUS a pattern, TS for a timestamp, STDERR "any" for any message)
  got=$(masked "$work/cron.out")
  # shellcheck disable=SC2254
  case $status in $2) ;; *) fail "$1: status $status, not $2" ;; esac
  [ "$got" = "$3" ] || fail "$1: printed '$(cat "$work/cron.out")', not '$3'"
  if [ "$4" = any ]; then
    [ -s "$work/cron.err" ] || fail "$1: no message on standard error"
  else
    [ "$(cat "$work/cron.err")" = "$4" ] || fail "$1: standard error '$(cat "$work/cron.err")', not '$4'"
  fi
}
last_logged() { masked "$1/keysplit.log" | tail -n 1; }

# A success, a failure, a directory that cannot be entered.
ordinary_cases() {
  cron_run "$work/home" "$command"
  check "success" 0 "" ""
  [ "$(last_logged "$batch")" = "TS - Archivos procesados correctamente." ] ||
    fail "success: keysplit.log ends with '$(last_logged "$batch")'"

  echo 'TXT_DIR=missing' >"$batch/.env"
  cron_run "$work/home" "$command"
  failed="TS Error - No se encontraron archivos .txt en la carpeta: missing"
  check "failure" 1 "$failed" ""
  [ "$(last_logged "$batch")" = "$failed" ] || fail "failure: keysplit.log ends with '$(last_logged "$batch")'"
  echo 'TXT_DIR=data' >"$batch/.env"

  mv "$batch" "$work/elsewhere" || exit 1
  cron_run "$work/home" "$command"
  check "a directory that cannot be entered" "[1-9]*" "" any
  mv "$work/elsewhere" "$batch" || exit 1
}

# keysplit.log on a file system that the run fills: the run's own line is
# still mailed, and the log's older success line is not. A small tmpfs in a
# mount namespace of the job's own, which the machine may refuse: not root,
# a container without mount namespaces, or a chroot, whose / is no mount
# point that unshare could make private.
full_disk_case() {
  require_tools "util-linux" unshare
  mkdir "$work/probe" || exit 1
  if ! out=$(unshare -m sh -c 'mount -t tmpfs -o size=4k tmpfs "$1"' sh "$work/probe" 2>&1); then
    skip "it mounts a small tmpfs in a mount namespace of its own, which this machine refuses: $(printf '%s\n' "$out" | head -n 1)"
  fi
  cat >"$work/full.sh" <<'EOF'
mount -t tmpfs -o size=128k tmpfs "$1" && cd "$1" || exit 99
# The log ends at a page's end, so that any line more needs a page more.
mkdir data && echo 'TXT_DIR=data' >.env &&
  { head -c 4038 /dev/zero | tr '\0' x && echo &&
    echo '2026-01-01 00:00:00 - Archivos procesados correctamente.'; } >keysplit.log || exit 99
i=0
while [ $i -lt 1000 ]; do echo "k;$i"; i=$((i + 1)); done >data/IN.TXT
dd if=/dev/zero of=filler bs=4096 2>/dev/null
shift
exec "$@"
EOF
  cron_run "$work/home" "$command" unshare -m sh "$work/full.sh" "$batch"
  got=$(masked "$work/cron.out")
  [ "$status" = 1 ] || fail "full log file system: status $status, not 1"
  case $got in
    "TS Error - "*"No space left on device") ;;
    *) fail "full log file system: printed '$(cat "$work/cron.out")', not the run's own line" ;;
  esac
  [ -s "$work/cron.err" ] || fail "full log file system: no message about the log on standard error"
}

# An earlier run still reads its input, a FIFO whose writer has sent a line
# and keeps it open; the job's own run must end at once with its own line.
# Should it wait instead, the writer is closed after 5 seconds.
# Waits up to ten seconds for FILE to exist.
wait_for_file() { # FILE
  i=0
  while [ ! -e "$1" ] && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
}

earlier_run_case() {
  mkdir -p "$work/busy/data" && echo 'TXT_DIR=data' >"$work/busy/.env" && mkfifo "$work/busy/data/IN.TXT" || exit 1
  # The writer holds the FIFO open before the first run starts, or that run
  # could find it without a writer and read it as empty.
  { : >"$work/held" && printf 'k;1\n' && exec sleep 60; } 1<>"$work/busy/data/IN.TXT" &
  writer=$!
  wait_for_file "$work/held"
  (cd "$work/busy" && exec "$bin") >"$work/first.out" 2>&1 </dev/null &
  first=$!
  wait_for_file "$work/busy/data/TR_k.txt"
  [ -e "$work/busy/data/TR_k.txt" ] || fail "the first run did not start its input"
  (sleep 5 && kill "$writer") >/dev/null 2>&1 &
  watchdog=$!
  cron_run "$work/home" "$(printf '%s\n' "$command" | sed "s|$batch|$work/busy|g")"
  kill "$watchdog" "$writer" 2>/dev/null
  wait "$first"
  check "an earlier run still working" 1 "$lock_line" ""
}

case $only in
  earlier-run) earlier_run_case ;;
  full-disk) full_disk_case ;;
  *) ordinary_cases ;;
esac
exit_on_failures
echo "cron test passed"
