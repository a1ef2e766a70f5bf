#!/bin/sh
# The README's logrotate snippet, taken from the README itself (its paths and
# user replaced with this test's), rotating keysplit-tree's log while
# keysplit-tree writes it: a run of twelve working directories, one at a
# time, each of whose input is a FIFO that a helper holds open and writes
# one line to only when the test releases it. Between releases the log is
# rotated three times; after each rotation the next directory's line must
# start a new log under the old name (keysplit-tree reopened it, with no
# signal), and at the end every directory's line is in exactly one log,
# the one that was current when its run ended: renamed, compressed one
# rotation later, or still the live one.
#
# usage: logrotate_live_test.sh README KEYSPLIT_TREE
set -u

readme=${1:?README.md}
engine=$(cd "$(dirname "${2:?keysplit-tree}")" && pwd)/$(basename "$2")

name=logrotate-live
. "$(dirname "$0")/script_lib.sh"

PATH=$PATH:/usr/sbin:/sbin
require_tools "Debian's logrotate package" logrotate gzip
require_tools "coreutils" mkfifo timeout

marked_block "$readme" logrotate >"$work/block"
if [ ! -s "$work/block" ]; then
  echo "FAIL: no block after <!-- logrotate --> in $readme"
  exit 1
fi
data=$work/data
log=$data/keysplit-tree.log
mkdir -p "$work/batch" "$data" || exit 1
sed "s|/srv/batch/|$work/batch/|; s|/srv/data/|$data/|; s|^\\( *su \\).*|\\1$(id -un) $(id -gn)|" \
  "$work/block" >"$work/config"
grep -qF "$log" "$work/config" || fail "the snippet does not rotate /srv/data/keysplit-tree.log"
exit_on_failures

# Twelve working directories, d00 to d11, run in that order with -j 1. Each
# input is a FIFO held open, read and write, by a helper of its own: the run
# waits on it, since a writer is there, until the helper is released through
# a second FIFO, writes its line and ends.
dirs="00 01 02 03 04 05 06 07 08 09 10 11"
helpers=
tree_pid=
trap 'kill $helpers $tree_pid 2>/dev/null; rm -rf "$work"' EXIT
for i in $dirs; do
  mkdir -p "$data/d$i/in" && echo 'TXT_DIR=in' >"$data/d$i/.env" &&
    mkfifo "$data/d$i/in/IN.TXT" "$work/go.$i" || exit 1
  sh -c 'exec 3<>"$1" && : >"$2" && read -r _ <"$3" && printf "k;%s\n" "$4" >&3' sh \
    "$data/d$i/in/IN.TXT" "$work/held.$i" "$work/go.$i" "$i" &
  helpers="$helpers $!"
done

# Polls until the command succeeds, for at most SECONDS; fails with WHAT
# otherwise.
wait_for() { # SECONDS WHAT COMMAND...
  seconds=$1 what=$2
  shift 2
  tries=$((seconds * 20))
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { fail "$what: not after $seconds s"; return 1; }
    sleep 0.05
  done
}
all_held() {
  for i in $dirs; do [ -e "$work/held.$i" ] || return 1; done
}
# Every log there is, the compressed ones unpacked, one after the other.
all_logs() {
  for f in "$log" "$log".*; do
    case $f in
      *.gz) gzip -dc "$f" ;;
      *) [ ! -e "$f" ] || cat "$f" ;;
    esac
  done
}
has_line() { # DIR
  all_logs | grep -q "^$data/d$1: "
}

wait_for 10 "the helpers holding the FIFOs open" all_held || exit_on_failures
"$engine" -j 1 --log "$log" "$data" >"$work/out" 2>"$work/err" </dev/null &
tree_pid=$!

# Lets directory I's run end, and waits for its line in any of the logs;
# once one line was lost, the later ones get a second each, so that the
# test ends well within its time with every loss reported.
patience=10
release() { # I
  timeout 10 sh -c 'echo >"$1"' sh "$work/go.$1" || fail "d$1's helper did not take its release"
  wait_for "$patience" "d$1's line in a log" has_line "$1" || patience=1
}
rotate() {
  logrotate -f -s "$work/state" "$work/config" >"$work/rotate.out" 2>&1 ||
    fail "logrotate: $(cat "$work/rotate.out")"
}

# Three rotations: after d02, d06 and d09. After each, the next line must
# make a new log under the old name.
for i in $dirs; do
  release "$i"
  case $i in
    03 | 07 | 10)
      [ -s "$log" ] && grep -q "^$data/d$i: " "$log" ||
        fail "after a rotation, d$i's line is not in a new $(basename "$log"): keysplit-tree did not reopen it"
      ;;
  esac
  case $i in
    02 | 06 | 09)
      rotate
      [ ! -e "$log" ] || fail "after d$i, logrotate left $(basename "$log") in place"
      ;;
  esac
done

# Every run has ended; keysplit-tree gets 20 s to finish, then is killed.
# (An ended child is a zombie until waited for, which kill -0 still finds:
# its state tells.)
ended() { # PID
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -z "$state" ] || [ "$state" = Z ]
}
wait_for 20 "keysplit-tree's end" ended "$tree_pid" || kill "$tree_pid"
wait "$tree_pid"
status=$?
tree_pid=
[ "$status" = 0 ] || fail "keysplit-tree: status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
[ ! -s "$work/out" ] || fail "keysplit-tree wrote to standard output: $(cat "$work/out")"

# Each directory's line in exactly one log, the one that was current when
# it was written; no other line anywhere.
for placed in "keysplit-tree.log:10 11" "keysplit-tree.log.1:07 08 09" \
  "keysplit-tree.log.2.gz:03 04 05 06" "keysplit-tree.log.3.gz:00 01 02"; do
  file=$data/${placed%%:*}
  case $file in
    *.gz) gzip -dc "$file" >"$work/got" 2>&1 ;;
    *) cat "$file" >"$work/got" 2>&1 ;;
  esac
  : >"$work/want"
  for i in ${placed#*:}; do
    printf '%s/d%s: TS - Archivos procesados correctamente.\n' "$data" "$i" >>"$work/want"
  done
  masked "$work/got" | diff "$work/want" - >"$work/diff" ||
    fail "$(basename "$file") holds other lines than d${placed#*:}: $(cat "$work/diff")"
done
for i in $dirs; do
  n=$(all_logs | grep -c "^$data/d$i: ")
  [ "$n" = 1 ] || fail "d$i's line is in the logs $n times"
done
for f in "$log".*; do
  case ${f#"$log".} in
    1 | 2.gz | 3.gz) ;;
    *) fail "a log that three rotations do not make: $f" ;;
  esac
done

exit_on_failures
echo "logrotate live test passed"
