#!/usr/bin/env bash
# Runs every test of the test command N times (default 10) pinned to two processors, as on a small
# CI machine, and prints each failure with its run number. Builds first (setup, page, Debug build)
# like the test command. Exits non-zero when any run had a failure.
#   scripts/ci-repeat.sh [N]       CPUS=0,1 picks the processors; JOBS=2 the ctest jobs
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${1:-10}
CPUS=${CPUS:-0,1}
JOBS=${JOBS:-2}
LOGS=$ROOT/build/ci-repeat
./scripts/setup.sh
CMAKE_EXTRA_ARGS="-DKESTRIMON_BENCH=OFF ${CMAKE_EXTRA_ARGS:-}" taskset -c "$CPUS" ./scripts/build.sh -j "$JOBS" >/dev/null
mkdir -p "$LOGS"
failed_runs=0
for ((run = 1; run <= RUNS; run++)); do
  log=$LOGS/run-$run.log
  start=$(date +%s)
  if (cd build && taskset -c "$CPUS" ctest --output-on-failure -j "$JOBS" --timeout 900 \
        --resource-spec-file "$ROOT/tests/ctest_resources.json") >"$log" 2>&1; then
    echo "run $run/$RUNS: passed ($(($(date +%s) - start)) s)"
  else
    failed_runs=$((failed_runs + 1))
    echo "run $run/$RUNS: FAILED ($(($(date +%s) - start)) s), log: $log"
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' || tail -5 "$log"
  fi
done
echo "$((RUNS - failed_runs)) passed, $failed_runs failed"
((failed_runs == 0))
