#!/bin/sh
# Runs the README's command for many working directories, taken from the
# README itself so that the two cannot drift apart, over three directories of
# which one fails: the others must still be split, every directory must get
# its line, and the overall status must say that something failed.
#
# usage: many_directories_test.sh README BINARY
set -u

readme=${1:?README.md}
bin=${2:?keysplit binary}

name=many
. "$(dirname "$0")/script_lib.sh"

# The command is the sh block right after the marker comment.
awk '
  /<!-- many-directories-command -->/ { marked = 1; next }
  marked && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }
' "$readme" >"$work/command"
if [ ! -s "$work/command" ]; then
  echo "FAIL: no sh block after <!-- many-directories-command --> in $readme"
  exit 1
fi
echo "command:"
sed 's/^/  /' "$work/command"

# keysplit as installed: found on PATH.
mkdir "$work/bin" && ln -s "$bin" "$work/bin/keysplit" || exit 1

# Three working directories; the first in name order fails (its TXT_DIR does
# not exist), so on a machine with fewer than three cores the last one starts
# only after that failure. One name holds a blank, to catch lost quoting.
jobs=$work/jobs
for d in a-broken "b two" c; do
  mkdir -p "$jobs/$d/data" || exit 1
  echo 'TXT_DIR=data' >"$jobs/$d/.env"
done
echo 'TXT_DIR=missing' >"$jobs/a-broken/.env"
printf '1;%s\n2;%s\n1;again\n' b b >"$jobs/b two/data/IN.TXT"
printf 'k;%s\n' c >"$jobs/c/data/IN.TXT"

(cd "$jobs" && PATH=$work/bin:$PATH sh "$work/command") >"$work/out" 2>"$work/err" </dev/null
status=$?
echo "status $status; output:"
sed 's/^/  /' "$work/out"

[ "$status" -eq 123 ] || fail "status $status, not xargs' 123 for a failed run"
[ -s "$work/err" ] && fail "standard error: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" -eq 3 ] || fail "not one line per directory"
ts='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
grep -Eqx "\./a-broken: $ts Error - No se encontraron archivos \.txt en la carpeta: missing" "$work/out" ||
  fail "no failure line for ./a-broken"
for d in "b two" c; do
  grep -Eqx "\./$d: $ts - Archivos procesados correctamente\." "$work/out" || fail "no success line for ./$d"
done
[ "$(cat "$jobs/b two/data/TR_1.txt" 2>/dev/null)" = "$(printf '1;b\n1;again')" ] || fail "b two/data/TR_1.txt"
[ "$(cat "$jobs/b two/data/TR_2.txt" 2>/dev/null)" = "2;b" ] || fail "b two/data/TR_2.txt"
[ "$(cat "$jobs/c/data/TR_k.txt" 2>/dev/null)" = "k;c" ] || fail "c/data/TR_k.txt"

exit_on_failures
echo "many directories test passed"
