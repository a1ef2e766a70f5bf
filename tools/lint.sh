#!/usr/bin/env bash
# Formatting and static analysis over every C++ file in the tree: clang-format
# must leave each tracked file as it is, and clang-tidy (with the project's
# .clang-tidy, warnings as errors) must find nothing. The program and the
# tests (these without the static analyzer) are checked with the compile
# commands of the lint preset (the default build without its precompiled
# header, the tests in the batches they are built in), the fuzz targets
# with those of the fuzz preset (the build fuzz/run.sh uses), the
# benchmark's helpers alone.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

cmake --preset lint >/dev/null
log=$(mktemp)
trap 'rm -f "$log" "$log.fuzz" "$log.bench"' EXIT
# tidy DIR... -- ARGS: runs run-clang-tidy over the files below each DIR
# with the extra arguments.
tidy() {
  local dirs=() dir
  while [ "$1" != -- ]; do
    dirs+=("$PWD/$1/")
    shift
  done
  shift
  # run-clang-tidy passes over a directory of which it has no file.
  for dir in "${dirs[@]}"; do
    grep -q "\"file\": \"$dir" build-lint/compile_commands.json || {
      echo "lint: no compile command for a file below ${dir#"$PWD/"}" >&2
      exit 1
    }
  done
  if ! run-clang-tidy -p build-lint -j "$(nproc)" -quiet "$@" "${dirs[@]}" >"$log" 2>&1; then
    grep -E "(error|warning):" "$log" | sort -u
    exit 1
  fi
}
echo "== clang-tidy: program"
tidy src --
# The static analyzer's path-by-path walk costs three times the other checks
# on the tests' assertion macros, and took most of CI's time there; the tests
# get every other check. They are checked in the batches the build compiles
# them in, whose sources include the test files: the checks' walk over the
# test framework's and the standard library's headers, most of each file's
# time, is then made once a batch instead of once a file (38 s against
# 161 s, with the same findings on planted faults). The one check that such
# a batch trips, a source that includes .cpp files, is left out: no test
# file includes one. Every test file is in a batch: one kept out of them
# would be compiled, and must be checked, from tests/ itself.
echo "== clang-tidy: tests (without the static analyzer)"
tidy build-lint/tests -- '-checks=-clang-analyzer-*,-bugprone-suspicious-include'

# The last two are one process each: side by side, they take the time of
# the longer.
echo "== clang-tidy: fuzz targets and benchmark helpers"
cmake --preset fuzz >/dev/null
clang-tidy -p build-fuzz --quiet fuzz/*.cpp >"$log.fuzz" 2>&1 &
fuzz=$!
bench=0
clang-tidy --quiet bench/*.cpp -- -std=c++20 -Isrc >"$log.bench" 2>&1 || bench=$?
wait "$fuzz" || { cat "$log.fuzz"; exit 1; }
[ "$bench" -eq 0 ] || { cat "$log.bench"; exit 1; }
echo "lint: clean"
