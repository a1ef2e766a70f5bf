#!/bin/sh
# Runs keysplit ($1) in the example directory ($2) and shows what it wrote.
set -u
cd "$2" || exit 1
"$1"
status=$?
echo "exit status: $status"
for f in data/TR_*.txt; do
  [ -e "$f" ] || continue
  echo "--- $f"
  cat "$f"
done
exit "$status"
