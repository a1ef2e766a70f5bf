#!/bin/sh
# Lists the tests that CTest's last run in a build directory skipped, grouped
# by the reason they gave, each reason once with its count and the tests it
# held back: CTest's own summary says only "(Skipped)", once a test. The test
# workflows run it as their last step. A GoogleTest test gives its reason as
# GoogleTest prints a skip: "FILE:LINE: Skipped", the message, then
# "[  SKIPPED ] NAME". The same lines are what CTest counts as a skip (the
# SKIP_REGULAR_EXPRESSION that gtest_discover_tests in tests/CMakeLists.txt
# sets), and tests/support/test_main.cpp must never print them for a test that did
# not run: where the tests cannot run at all it fails instead. A shell test,
# which exits with 77, gives its reason as its last line ("NAME test skipped:
# REASON", tests/shell/script_lib.sh's skip).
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
  # (Each joined in a variable first: an element assigned to exists before
  # the right-hand side asks whether it does.)
  output && gtest && $0 != "" { text = (test in why) ? why[test] " " $0 : $0; why[test] = text; next }
  output && gtest { next }
  output && $0 != "" { last[test] = $0; next }
  FILENAME == "-" {
    t = $0; sub(/:.*/, "", t)
    name = substr($0, length(t) + 2)
    if (!(t in said) && last[t] ~ / test skipped: /) {
      said[t] = 1; why[t] = last[t]; sub(/^[^ ]* test skipped: /, "", why[t])
    }
    if (!(t in said)) next
    reason = (t in why) ? why[t] : "(no reason given)"
    if (!(reason in count)) order[++reasons] = reason
    count[reason]++
    text = (reason in names) ? names[reason] ", " name : name
    names[reason] = text
  }
  END {
    if (reasons == 0) { print "No test was skipped."; exit }
    print "Skipped here, by reason (the README says what each group needs):"
    for (i = 1; i <= reasons; i++) {
      r = order[i]
      printf "  %d %s: %s\n    %s\n", count[r], count[r] == 1 ? "test" : "tests", r, names[r]
    }
  }
' "$log" - <"$skipped"
