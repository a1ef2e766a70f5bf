#!/bin/sh
# The README's logrotate snippet, taken from the README itself: the same as
# the file the packages install, accepted by logrotate, and rotating logs
# for real (its paths and user replaced with this test's) with a state file
# of its own: a log with lines is renamed, left uncompressed until the next
# rotation (so that a line written to it late is kept) and compressed then,
# the next run's ">>" starts a new one, an empty log stays, and a missing one
# is no error.
#
# usage: logrotate_test.sh README SNIPPET
set -u

readme=${1:?README.md}
snippet=${2:?dist/logrotate/keysplit}

name=logrotate
. "$(dirname "$0")/script_lib.sh"

marked_block "$readme" logrotate >"$work/block"
if [ ! -s "$work/block" ]; then
  echo "FAIL: no block after <!-- logrotate --> in $readme"
  exit 1
fi
cmp -s "$work/block" "$snippet" || fail "the README's snippet and $snippet differ: $(diff "$snippet" "$work/block")"

PATH=$PATH:/usr/sbin:/sbin
require_tools "Debian's logrotate package" logrotate gzip

# The crontab lines' paths in this test's directories, owned by this user.
mkdir -p "$work/batch" "$work/data" || exit 1
sed "s|/srv/batch/|$work/batch/|; s|/srv/data/|$work/data/|; s|^\\( *su \\).*|\\1$(id -un) $(id -gn)|" \
  "$work/block" >"$work/config"
grep -q "su $(id -un) " "$work/config" || fail "no su line in the snippet"
rotate() { logrotate -f -s "$work/state" "$work/config" >"$work/out" 2>&1 || fail "logrotate: $(cat "$work/out")"; }

out=$(logrotate -d -s "$work/state" "$work/config" 2>&1) || fail "logrotate -d: $out"
printf '%s\n' "$out" | grep -i 'error' && fail "logrotate -d reported an error (above)"

# keysplit.log with a line, keysplit-tree.log missing.
echo "2026-01-01 06:30:00 - Archivos procesados correctamente." >"$work/batch/keysplit.log"
rotate
[ ! -e "$work/batch/keysplit.log" ] || fail "keysplit.log still there after rotating"
[ ! -e "$work/batch/keysplit.log.1.gz" ] || fail "keysplit.log.1 was compressed at once"
[ "$(cat "$work/batch/keysplit.log.1" 2>&1)" = "2026-01-01 06:30:00 - Archivos procesados correctamente." ] ||
  fail "keysplit.log.1 holds: $(cat "$work/batch/keysplit.log.1" 2>&1)"
[ ! -e "$work/data/keysplit-tree.log" ] || fail "a missing keysplit-tree.log was made"

# The next run appends to a new log, as the crontab line does; an empty
# keysplit-tree.log is left alone.
printf '%s\n' "2026-02-01 06:30:00 Error - x" >>"$work/batch/keysplit.log"
: >"$work/data/keysplit-tree.log"
rotate
[ "$(cat "$work/batch/keysplit.log.1" 2>&1)" = "2026-02-01 06:30:00 Error - x" ] ||
  fail "second rotation: keysplit.log.1 holds: $(cat "$work/batch/keysplit.log.1" 2>&1)"
[ "$(gzip -dc "$work/batch/keysplit.log.2.gz" 2>&1)" = "2026-01-01 06:30:00 - Archivos procesados correctamente." ] ||
  fail "second rotation: keysplit.log.2.gz holds: $(gzip -dc "$work/batch/keysplit.log.2.gz" 2>&1)"
[ ! -e "$work/batch/keysplit.log.2" ] || fail "second rotation: keysplit.log.2 left uncompressed"
[ -e "$work/data/keysplit-tree.log" ] && [ ! -e "$work/data/keysplit-tree.log.1" ] ||
  fail "an empty keysplit-tree.log was rotated"

exit_on_failures
echo "logrotate test passed"
