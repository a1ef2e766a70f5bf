#!/usr/bin/env bash
# Runs the tests of the real binary (label binary) with every keysplit run
# that the GoogleTest programs make under Valgrind memcheck (the shell tests
# with the label run it as it is), but those that need the tool as it is
# (label uninstrumented: valgrind's own calls would show in the
# interposer's log).
# Any memcheck error changes the exit status or writes to standard error,
# which the tests check.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build -j2
export KEYSPLIT_TEST_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite"
ctest --test-dir build -L '^binary' -LE '^binary-(raw|sweep)$' --output-on-failure -j2
