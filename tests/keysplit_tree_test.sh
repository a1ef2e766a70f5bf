#!/bin/sh
# keysplit-tree over a tree with a failing directory, a subtree that cannot be
# searched, and names with blanks, line feeds and backslashes: the exact
# lines, the status and the lists of failed and succeeded directories; then
# the README's commands that run the failed directories again, and its
# crontab line, run as cron runs it (all lines mailed while anything fails,
# nothing once all succeed), each taken from the README itself. The manual
# page must show the same commands and line.
# Everything runs as an unprivileged user (nobody, when the test is root),
# for whom a directory of mode 000 is a real failure to read.
#
# usage: keysplit_tree_test.sh README MAN_PAGE ENGINE BINARY
set -u

readme=${1:?README.md}
page=${2:?keysplit-tree.1}
engine=${3:?keysplit-tree}
bin=${4:?keysplit binary}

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

# The programs where the user may run them, keysplit beside keysplit-tree as
# the packages install them.
chmod 755 "$work" && mkdir "$work/bin" && cp "$engine" "$bin" "$work/bin/" && chmod 755 "$work/bin"/* || exit 1
tree=$work/data
nl='
'
ok() { # DIRECTORY: a working directory whose run succeeds
  mkdir -p "$1/data" && echo 'TXT_DIR=data' >"$1/.env" && printf 'k;1\n' >"$1/data/IN.TXT"
}
for d in "b two" "c${nl}d" 'e\f' deep/er locked/inner; do
  ok "$tree/$d" || exit 1
done
mkdir -p "$tree/a-broken" && echo 'TXT_DIR=missing' >"$tree/a-broken/.env" || exit 1
[ -z "$as_user" ] || chown -R nobody:nogroup "$tree" || exit 1
chmod 000 "$tree/locked" || exit 1

# Runs keysplit-tree as the user, from the working directory $work.
run() { # ARG...
  (cd "$work" && exec $as_user "$work/bin/keysplit-tree" "$@") >"$work/out" 2>"$work/err" </dev/null
  status=$?
}

success=' TS - Archivos procesados correctamente.'
# The lines, in the order their runs ended, must be these in some order.
check_lines() { # WHAT FILE EXPECTED (sorted, with TS for the timestamp)
  got=$(masked "$2" | LC_ALL=C sort; echo x)
  [ "$got" = "$3${nl}x" ] || fail "$1: lines
$(cat "$2")
not (in any order)
$3"
}

run -j 2 --failed "$tree/failed" --succeeded "$tree/succeeded" data
[ "$status" -eq 1 ] || fail "status $status, not 1"
[ -s "$work/err" ] && fail "standard error: $(cat "$work/err")"
check_lines "a failed directory and a locked subtree" "$work/out" "./data/a-broken: TS Error - No se encontraron archivos .txt en la carpeta: missing
./data/b two:$success
./data/c\\nd:$success
./data/deep/er:$success
./data/e\\\\f:$success
find: './data/locked': Permission denied"
[ "$(tr '\0' '|' <"$tree/failed")" = "./data/a-broken|" ] || fail "failed list: $(cat -v "$tree/failed")"
# In the order the runs ended, which two at a time may be any.
[ "$(LC_ALL=C sort -z "$tree/succeeded" | tr '\0' '|')" = "./data/b two|./data/c${nl}d|./data/deep/er|./data/e\\f|" ] ||
  fail "succeeded list: $(cat -v "$tree/succeeded")"
[ "$(cat "$tree/c${nl}d/data/TR_k.txt" 2>/dev/null)" = "k;1" ] || fail "c\\nd was not split"

# Runs that end at the same instant: b and c are killed by one kill call
# while e runs on, so both have ended when keysplit-tree next waits. Each
# directory still gets its line and its place in a list. A stand-in keysplit
# beside a copy of keysplit-tree does the killing.
twin=$work/twin
mkdir -p "$twin/a" "$twin/b" "$twin/c" "$twin/e" && cp "$engine" "$twin/" || exit 1
cat >"$twin/keysplit" <<'STANDIN' || exit 1
#!/bin/sh
case ${PWD##*/} in
  b | c) echo $$ >"../${PWD##*/}.pid" && exec sleep 30 ;;
  e)
    while [ ! -s ../b.pid ] || [ ! -s ../c.pid ]; do sleep 0.01; done
    kill -KILL "$(cat ../b.pid)" "$(cat ../c.pid)"
    ;;
esac
echo "TS - Archivos procesados correctamente."
STANDIN
chmod 755 "$twin/keysplit" || exit 1
(cd "$twin" && exec ./keysplit-tree -j 3 --failed failed --dirs b c e a) >"$work/out" 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 1 ] || fail "runs ending together: status $status, not 1"
# Their lines say how they ended; the shell adds no notice of its own.
[ -s "$work/err" ] && fail "runs ending together: standard error: $(cat "$work/err")"
check_lines "runs ending together" "$work/out" "a: TS - Archivos procesados correctamente.
b: (no log line, exit status 137)
c: (no log line, exit status 137)
e: TS - Archivos procesados correctamente."
[ "$(LC_ALL=C sort -z "$twin/failed" | tr '\0' '|')" = "b|c|" ] || fail "runs ending together: failed list: $(cat -v "$twin/failed")"

# A count of runs past what shell arithmetic holds is as many as there are
# directories, never a hang; and a list is written through a new file of its
# own, never through a link planted at a name beside it.
echo victim >"$twin/victim" && ln -s victim "$twin/list.new" || exit 1
for count in 99999999999 9223372036854775808; do
  (cd "$twin" && exec timeout 10 ./keysplit-tree -j "$count" --failed list --dirs a) >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [ "$status" -eq 0 ] && [ ! -s "$work/err" ] || fail "-j $count: status $status, standard error: $(cat "$work/err")"
done
# Lines that cannot be written are a failure, though every run succeeded.
(cd "$twin" && exec ./keysplit-tree --dirs a) >/dev/full 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 1 ] || fail "standard output on a full device: status $status, not 1"
[ "$(cat "$twin/victim")" = victim ] || fail "a list was written through a planted link: $(cat "$twin/victim")"
[ -f "$twin/list" ] && [ ! -s "$twin/list" ] || fail "the failed list is not an empty file: $(ls -l "$twin/list")"

# The README's commands for the failed directories, with this test's tree:
# a-broken fails, is mended, and is the only one run again.
again() { # FILE
  (cd "$tree" && exec $as_user env PATH="$work/bin:$PATH" sh -c "$(sed "s|/srv/data|$tree|g" "$1")") \
    >"$work/out" 2>"$work/err" </dev/null
  status=$?
}
again "$work/again-first"
[ "$(tr '\0' '|' <"$tree/keysplit.failed")" = "$tree/a-broken|" ] ||
  fail "keysplit.failed: $(cat -v "$tree/keysplit.failed")"
mkdir "$tree/a-broken/data" && printf 'k;1\n' >"$tree/a-broken/data/IN.TXT" &&
  echo 'TXT_DIR=data' >"$tree/a-broken/.env" || exit 1
[ -z "$as_user" ] || chown -R nobody:nogroup "$tree/a-broken" || exit 1
again "$work/again-then"
[ "$status" -eq 0 ] || fail "running the failed directories again: status $status"
[ -s "$work/err" ] && fail "running the failed directories again: standard error: $(cat "$work/err")"
check_lines "running the failed directories again" "$work/out" "$tree/a-broken:$success"

# The README's crontab line, with the paths of this test, as cron runs it.
command=$(cron_command "$crontab_line" | sed "s|/usr/bin/|$work/bin/|g; s|/srv/data|$tree|g")
printf 'cron runs: %s\n' "$command"
run_cron() { cron_run "$tree" "$command" $as_user; }

# Only the locked subtree fails now: the job prints every line and fails.
rm "$tree/a-broken/.env"
run_cron
[ "$status" -eq 1 ] || fail "crontab line with a locked subtree: status $status, not 1"
[ -s "$work/cron.err" ] && fail "crontab line: standard error: $(cat "$work/cron.err")"
check_lines "crontab line with a locked subtree" "$work/cron.out" "$tree/b two:$success
$tree/c\\nd:$success
$tree/deep/er:$success
$tree/e\\\\f:$success
find: '$tree/locked': Permission denied"

# Everything succeeds: nothing to mail, and the log holds both runs' lines.
chmod 755 "$tree/locked"
run_cron
[ "$status" -eq 0 ] || fail "crontab line after a success: status $status"
[ -s "$work/cron.out" ] || [ -s "$work/cron.err" ] &&
  fail "crontab line printed after a success: $(cat "$work/cron.out" "$work/cron.err")"
[ "$(grep -c 'correctamente\.$' "$tree/keysplit-tree.log" 2>/dev/null)" = 9 ] ||
  fail "keysplit-tree.log: $(cat "$tree/keysplit-tree.log")"

exit_on_failures
echo "keysplit-tree test passed"
