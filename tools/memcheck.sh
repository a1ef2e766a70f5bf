#!/usr/bin/env bash
# Runs the end-to-end tests with every keysplit run under Valgrind memcheck.
# Any memcheck error changes the exit status or writes to standard error,
# which the tests check.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build -j2
export KEYSPLIT_TEST_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite"
ctest --test-dir build -R 'EndToEnd|Confinement|RandomInput|FaultTest|DiskFullTest' --output-on-failure -j2
