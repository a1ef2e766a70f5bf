#!/usr/bin/env bash
# Line and branch coverage of src/ by the whole test suite (GCC + gcovr).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v gcovr >/dev/null || { echo "coverage: gcovr is not installed (apt-get install gcovr)"; exit 1; }
find build-coverage -name '*.gcda' -delete 2>/dev/null || true
# The coverage workflow: its configure, build and test presets. Its tests
# leave out those that need the tools as they are built for use (labels
# binary-raw and binary-sweep): an instrumented tool writes its counts as it
# ends, which the interposer logs as its calls, a file size limit cuts
# short, and another user may not write. The writer's failure paths are
# reached by its unit tests.
cmake --workflow --preset coverage

gcovr --root . --filter 'src/' --object-directory build-coverage \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt build-coverage/coverage.txt --print-summary
gcovr --root . --filter 'src/' --object-directory build-coverage \
  --exclude-unreachable-branches --exclude-throw-branches \
  --branches --txt build-coverage/coverage-branches.txt
cat build-coverage/coverage.txt build-coverage/coverage-branches.txt
