#!/bin/sh
# The README's example, taken from the README itself and replayed: each
# "$ cat FILE" before the run makes FILE of the lines shown, "$ keysplit"
# runs the binary, and everything shown after it must be what the run gives,
# byte for byte (the timestamp aside; "ls" as one line of names).
#
# usage: readme_example_test.sh README BINARY
set -u

readme=${1:?README.md}
bin=$(cd "$(dirname "${2:?keysplit binary}")" && pwd)/$(basename "$2")

name=readme-example
. "$(dirname "$0")/script_lib.sh"

marked_block "$readme" example-run >"$work/block"
if ! grep -qx '\$ keysplit' "$work/block"; then
  echo "FAIL: no console block with '\$ keysplit' after <!-- example-run --> in $readme"
  exit 1
fi
mkdir "$work/dir" || exit 1

# Splits the block into numbered commands, each with the lines it shows.
awk -v dir="$work" '
  /^\$ / { n++; cmd = substr($0, 3); print cmd >(dir "/cmd." n); printf "" >(dir "/shown." n); next }
  n { print >(dir "/shown." n) }
  END { print n >(dir "/count") }
' "$work/block"

ran=false
i=1
count=$(cat "$work/count")
while [ "$i" -le "$count" ]; do
  cmd=$(cat "$work/cmd.$i")
  shown=$work/shown.$i
  case $cmd in
    keysplit)
      (cd "$work/dir" && env -u TXT_DIR TZ=UTC "$bin") >"$work/got" 2>&1
      status=$?
      [ "$status" = 0 ] || fail "keysplit: status $status"
      masked "$work/got" >"$work/got.masked"
      masked "$shown" | cmp -s - "$work/got.masked" ||
        fail "keysplit printed '$(cat "$work/got")', the README shows '$(cat "$shown")'"
      ran=true
      ;;
    "cat "*)
      file=${cmd#cat }
      if $ran; then
        cmp -s "$shown" "$work/dir/$file" || fail "$file holds '$(cat "$work/dir/$file" 2>&1)', the README shows '$(cat "$shown")'"
      else
        mkdir -p "$(dirname "$work/dir/$file")" && cp "$shown" "$work/dir/$file" || exit 1
      fi
      ;;
    "ls "*)
      got=$(cd "$work/dir" && ls ${cmd#ls } | tr '\n' ' ')
      want=$(tr -s ' \n' '  ' <"$shown")
      [ "$got" = "$want" ] || fail "$cmd: '$got', the README shows '$want'"
      ;;
    *) fail "the README's example has a command this test cannot replay: $cmd" ;;
  esac
  i=$((i + 1))
done
$ran || fail "the README's example does not run keysplit"
exit_on_failures
echo "README example test passed"
