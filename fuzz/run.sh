#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each of them for a while.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS is the time per target (default 30). Without TARGETs every target
# runs. KEYSPLIT_FUZZ_JOBS=2 runs two targets at a time. Saved regressions are
# replayed first; the run fails when any of them or any new input fails.
set -euo pipefail

seconds=${1:-30}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEYSPLIT_FUZZ_BUILD_DIR:-$root/build-fuzz}
work=$root/fuzz/corpus-work
jobs=${KEYSPLIT_FUZZ_JOBS:-1}

all_targets=(env_file_fuzz path_glob_fuzz file_path_fuzz record_splitter_fuzz)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")

# Longest input per target. The splitter's inputs expand (a run-length escape
# turns four bytes into up to 64 KiB), so its inputs need not be long.
max_len() {
  case $1 in
    env_file_fuzz) echo 4096 ;;
    path_glob_fuzz | file_path_fuzz) echo 1024 ;;
    record_splitter_fuzz) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

(cd "$root" && cmake --preset fuzz -B "$build" >/dev/null)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# Runs one target; its whole log goes to $work/<target>.log.
run_target() {
  local t=$1 bin=$build/fuzz/$1 log=$work/$1.log
  local regressions=$root/fuzz/regressions/$t
  mkdir -p "$work/$t" "$work/artifacts/$t"
  : >"$log"
  if [[ -d $regressions ]] && compgen -G "$regressions/*" >/dev/null; then
    if ! "$bin" "$regressions"/* >>"$log" 2>&1; then
      echo "$t: a saved regression fails again (see $log)"
      return 1
    fi
  fi
  if ! "$bin" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" \
    "$work/$t" "$root/fuzz/corpus/$t" >>"$log" 2>&1; then
    echo "$t: FINDING, input saved in $work/artifacts/$t/ (see $log)"
    grep -m1 -A3 'property violated\|ERROR: \(libFuzzer\|AddressSanitizer\)\|runtime error' "$log" || true
    return 1
  fi
  local last
  last=$(grep -E '^#[0-9]+' "$log" | tail -n1 || true)
  echo "$t: ok after ${seconds}s: ${last}"
}

status=0
running=0
for t in "${targets[@]}"; do
  if [[ $jobs -le 1 ]]; then
    run_target "$t" || status=1
    continue
  fi
  if [[ $running -ge $jobs ]]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [[ $running -gt 0 ]]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
