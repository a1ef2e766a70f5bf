#!/bin/sh
# The static build's keysplit needs no shared library: file and ldd say it is
# statically linked, and its dynamic section (a static PIE has one, for its
# own relocations) names no library.
#
# usage: static_binary_test.sh BINARY
set -u
bin=${1:?binary}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

info=$(file -b "$bin") || fail "file $bin"
echo "file: $info"
printf '%s\n' "$info" | grep -Eq 'statically linked|static-pie linked' || fail "file does not call it static"

# ldd exits 1 for a binary that is not dynamic at all, 0 for a static PIE.
out=$(ldd "$bin" 2>&1)
echo "ldd: $out"
printf '%s\n' "$out" | grep -Eqx '[[:space:]]*(not a dynamic executable|statically linked)' ||
  fail "ldd lists libraries"

if command -v readelf >/dev/null 2>&1; then
  needed=$(readelf -d "$bin" | grep '(NEEDED)')
  [ -z "$needed" ] || fail "shared libraries needed: $needed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "static binary test passed"
