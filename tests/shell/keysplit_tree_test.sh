#!/bin/sh
# The README's commands for keysplit-tree, taken from the README itself, as
# an unprivileged user (nobody, when the test is root) for whom a directory
# of mode 000 is a real failure to read: the commands that run the failed
# directories again, a subtree that could not be searched among them, and
# the crontab line, run as cron runs it, after a failure, after a success
# and with its log on a full device. The manual page must show the same
# commands and line.
#
# usage: keysplit_tree_test.sh README MAN_PAGE KEYSPLIT_TREE
set -u

readme=${1:?README.md}
page=${2:?keysplit-tree.1}
engine=${3:?keysplit-tree}

name=keysplit-tree
. "$(dirname "$0")/script_lib.sh"
as_user=
if [ "$(id -u)" -eq 0 ]; then
  require_other_user "it runs as nobody, since root may read a directory of mode 000"
  as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
fi

crontab_line=$(marked_block "$readme" crontab-keysplit-tree | grep -v '^[A-Z_]*=')
if [ -z "$crontab_line" ]; then
  echo "FAIL: no crontab block after <!-- crontab-keysplit-tree --> in $readme"
  exit 1
fi
printf 'crontab line: %s\n' "$crontab_line"
page_shows "$page" "$crontab_line"
# The commands that run the failed directories again: those before the
# comment, then those after it.
marked_block "$readme" keysplit-tree-again >"$work/again"
sed '/^#/,$d' "$work/again" >"$work/again-first"
sed '1,/^#/d' "$work/again" >"$work/again-then"
if [ ! -s "$work/again-first" ] || [ ! -s "$work/again-then" ]; then
  echo "FAIL: no sh block with a comment between two runs after <!-- keysplit-tree-again --> in $readme"
  exit 1
fi
grep -v '^#' "$work/again" >"$work/again-commands"
while IFS= read -r line; do page_shows "$page" "$line"; done <"$work/again-commands"

# The program where the user may run it, alone: it needs no keysplit beside it.
chmod 755 "$work" && mkdir "$work/bin" && cp "$engine" "$work/bin/" && chmod 755 "$work/bin"/* || exit 1
tree=$work/data
nl='
'
ok() { # DIRECTORY: a working directory whose run succeeds
  mkdir -p "$1/data" && echo 'TXT_DIR=data' >"$1/.env" && printf 'k;1\n' >"$1/data/IN.TXT"
}
for d in "b two" "c${nl}d" 'e\f' locked/inner; do
  ok "$tree/$d" || exit 1
done
mkdir -p "$tree/a-broken" && echo 'TXT_DIR=missing' >"$tree/a-broken/.env" || exit 1
[ -z "$as_user" ] || chown -R nobody:nogroup "$tree" || exit 1
chmod 000 "$tree/locked" || exit 1

success=' TS - Archivos procesados correctamente.'
# The lines, in the order their runs ended, must be these in some order.
check_lines() { # WHAT FILE EXPECTED (sorted, with TS for the timestamp)
  got=$(masked "$2" | LC_ALL=C sort; echo x)
  [ "$got" = "$3${nl}x" ] || fail "$1: lines
$(cat "$2")
not (in any order)
$3"
}

# The README's commands for the failed directories, with this test's tree:
# a-broken fails and locked cannot be searched; both are mended, and the
# rerun runs a-broken and searches locked.
again() { # FILE
  (cd "$tree" && exec $as_user env PATH="$work/bin:$PATH" sh -c "$(sed "s|/srv/data|$tree|g" "$1")") \
    >"$work/out" 2>"$work/err" </dev/null
  status=$?
}
again "$work/again-first"
[ "$status" -eq 1 ] || fail "the first run: status $status, not 1"
[ -s "$work/err" ] && fail "the first run: standard error: $(cat "$work/err")"
check_lines "the first run" "$work/out" "$tree/a-broken: TS Error - No se encontraron archivos .txt en la carpeta: missing
$tree/b two:$success
$tree/c\\nd:$success
$tree/e\\\\f:$success
$tree/locked: (cannot search: Permission denied)"
[ "$(LC_ALL=C sort -z "$tree/keysplit.failed" | tr '\0' '|')" = "$tree/a-broken|$tree/locked/|" ] ||
  fail "keysplit.failed: $(cat -v "$tree/keysplit.failed")"
mkdir "$tree/a-broken/data" && printf 'k;1\n' >"$tree/a-broken/data/IN.TXT" &&
  echo 'TXT_DIR=data' >"$tree/a-broken/.env" || exit 1
[ -z "$as_user" ] || chown -R nobody:nogroup "$tree/a-broken" || exit 1
chmod 755 "$tree/locked" || exit 1
again "$work/again-then"
[ "$status" -eq 0 ] || fail "running the failed directories again: status $status"
[ -s "$work/err" ] && fail "running the failed directories again: standard error: $(cat "$work/err")"
check_lines "running the failed directories again" "$work/out" "$tree/a-broken:$success
$tree/locked/inner:$success"

# The README's crontab line, with the paths of this test, as cron runs it.
command=$(cron_command "$crontab_line" | sed "s|/usr/bin/|$work/bin/|g; s|/srv/data|$tree|g")
printf 'cron runs: %s\n' "$command"
run_cron() { cron_run "$tree" "$1" $as_user; }
log=$tree/keysplit-tree.log
logged() { grep -c 'correctamente\.$' "$log" 2>/dev/null; }

# The locked subtree fails: the mail holds its line and the count, and the
# log every line.
chmod 000 "$tree/locked" || exit 1
run_cron "$command"
[ "$status" -eq 1 ] || fail "crontab line with a locked subtree: status $status, not 1"
[ -s "$work/cron.err" ] && fail "crontab line: standard error: $(cat "$work/cron.err")"
check_lines "crontab line with a locked subtree" "$work/cron.out" "$tree/locked: (cannot search: Permission denied)
keysplit-tree: 1 of 5 directories failed"
[ "$(logged)" = 4 ] || fail "keysplit-tree.log after a failure: $(cat "$log")"

# Everything succeeds: nothing to mail, and the log holds both runs' lines.
chmod 755 "$tree/locked"
run_cron "$command"
[ "$status" -eq 0 ] || fail "crontab line after a success: status $status"
[ -s "$work/cron.out" ] || [ -s "$work/cron.err" ] &&
  fail "crontab line printed after a success: $(cat "$work/cron.out" "$work/cron.err")"
[ "$(logged)" = 9 ] || fail "keysplit-tree.log after a success: $(cat "$log")"

# A log on a full device: every line is mailed instead, with the reason.
run_cron "$(printf '%s\n' "$command" | sed "s|$log|/dev/full|")"
[ "$status" -eq 2 ] || fail "crontab line with a full log: status $status, not 2"
[ "$(cat "$work/cron.err")" = "keysplit-tree: cannot write the log /dev/full: No space left on device" ] ||
  fail "crontab line with a full log: standard error: $(cat "$work/cron.err")"
check_lines "crontab line with a full log" "$work/cron.out" "$tree/a-broken:$success
$tree/b two:$success
$tree/c\\nd:$success
$tree/e\\\\f:$success
$tree/locked/inner:$success"

exit_on_failures
echo "keysplit-tree test passed"
