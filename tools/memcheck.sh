#!/usr/bin/env bash
# Runs the tests of the real binaries (labels binary and binary-slurm) with
# every run that the GoogleTest programs make under Valgrind memcheck (the
# shell tests run them as they are), but not those that need the tools as
# they are built for use (binary-raw) or hold them to the interposer's log of
# their every call (binary-sweep), where valgrind's own calls would show.
# Any memcheck error changes the exit status or writes to standard error,
# which the tests check.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build -j2
export KEYSPLIT_TEST_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite"
ctest --test-dir build -L '^binary' -LE '^binary-(raw|sweep)$' --output-on-failure -j2
