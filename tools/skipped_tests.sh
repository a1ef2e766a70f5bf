#!/bin/sh
# Lists the tests that CTest's last run in a build directory skipped, each
# with the reason it gave: CTest's own summary says only "(Skipped)". The
# test workflows run it as their last step. A GoogleTest test gives its
# reason as the message after "Skipped"; a shell test, which exits with 77,
# as its last line ("NAME test skipped: REASON").
#
# usage: tools/skipped_tests.sh BUILD_DIR
set -u
dir=${1:?build directory}/Testing/Temporary
skipped=$dir/LastTestsDisabled.log
log=$dir/LastTest.log

if [ ! -f "$log" ]; then
  echo "skipped tests: no test run in $1 to list them from"
  exit 0
fi
[ -f "$skipped" ] || skipped=/dev/null

# The log holds each test's output between "NUMBER/TOTAL Testing: NAME",
# "Output:", a line of dashes, and "<end of output>"; the list holds
# NUMBER:NAME for the tests skipped, but CTest leaves it as it was after a
# run that skipped none. So a test counts as skipped in the last run only
# when the list names it and its output there says so too.
awk '
  FILENAME != "-" && /^[0-9]+\/[0-9]+ Testing: / {
    split($0, a, "/"); test = a[1]; output = 0; gtest = 0; next
  }
  FILENAME != "-" && test != "" && /^Output:$/ { output = 1; dashes = 1; next }
  output && dashes { dashes = 0; next }
  output && /^<end of output>$/ { output = 0; next }
  output && / Skipped$/ { gtest = 1; next }
  output && gtest && /^\[  SKIPPED \]/ { gtest = 0; said[test] = 1; next }
  output && gtest { text = (test in why) ? why[test] " " $0 : $0; why[test] = text; next }
  output && $0 != "" { last[test] = $0; next }
  FILENAME == "-" {
    t = $0; sub(/:.*/, "", t)
    name = substr($0, length(t) + 2)
    if (!(t in said) && last[t] ~ / skipped: /) { said[t] = 1; why[t] = last[t] }
    if (t in said) list = list sprintf("  %s: %s\n", name, (t in why) ? why[t] : "(no reason given)")
  }
  END {
    if (list == "") print "No test was skipped."
    else printf "Skipped here, each with its reason (the README says what each needs):\n%s", list
  }
' "$log" - <"$skipped"
