#!/usr/bin/env bash
# Line and branch coverage of src/ by the whole test suite (GCC + gcovr).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v gcovr >/dev/null || { echo "coverage: gcovr is not installed (apt-get install gcovr)"; exit 1; }
find build-coverage -name '*.gcda' -delete 2>/dev/null || true
cmake --workflow --preset coverage
gcovr --root . --filter 'src/' --object-directory build-coverage \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt build-coverage/coverage.txt --print-summary
gcovr --root . --filter 'src/' --object-directory build-coverage \
  --exclude-unreachable-branches --exclude-throw-branches \
  --branches --txt build-coverage/coverage-branches.txt
cat build-coverage/coverage.txt build-coverage/coverage-branches.txt
