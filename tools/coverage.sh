#!/usr/bin/env bash
# Line and branch coverage of src/ by the whole test suite (GCC + gcovr).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v gcovr >/dev/null || { echo "coverage: gcovr is not installed (apt-get install gcovr)"; exit 1; }
find build-coverage -name '*.gcda' -delete 2>/dev/null || true
cmake --preset coverage >/dev/null
cmake --build --preset coverage
# Runs of the tool under a file size limit are left out: gcov would write
# its own data under that limit too and leave it cut short. The writer's
# failure paths are reached by its unit tests.
ctest --preset coverage -E 'EndToEndTest.WriteFailure'

gcovr --root . --filter 'src/' --object-directory build-coverage \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt build-coverage/coverage.txt --print-summary
gcovr --root . --filter 'src/' --object-directory build-coverage \
  --exclude-unreachable-branches --exclude-throw-branches \
  --branches --txt build-coverage/coverage-branches.txt
cat build-coverage/coverage.txt build-coverage/coverage-branches.txt
