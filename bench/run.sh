#!/usr/bin/env bash
# Runs every benchmark, ours next to its floor, and prints one table (medians; the ratio is ours
# divided by the floor). The benches' own detailed output goes above the table.
#
#   bench/run.sh [build-dir] [runs]      (defaults: build, 3; a Release build gives fairer figures)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
RUNS=${2:-3}
# The test command's build leaves the benchmarks out; switch them on and build what is run.
cmake -S . -B "$BUILD" -DKESTRIMON_BENCH=ON >/dev/null
ninja -C "$BUILD" kestrimon relay_bench bare_window bootstrap_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== relay ($BUILD/bench/relay_bench)"
"$BUILD/bench/relay_bench" 5 >"$out/relay"
echo "== start-up and memory (bench/startup_bench.mjs)"
tests/e2e/in_private_network.sh node bench/startup_bench.mjs "$BUILD/src/shell/kestrimon" "$BUILD/bench/bare_window" \
  "$RUNS" | tee "$out/startup" | grep -v '^ROW|'
echo "== launch to ready ($BUILD/bench/bootstrap_bench)"
"$BUILD/bench/bootstrap_bench" "$RUNS" | tee "$out/bootstrap" | grep -v '^ROW|'

echo
printf '%-40s %12s %12s %7s  %s\n' "figure" "ours" "floor" "ratio" "floor is"
cat "$out/startup" "$out/relay" "$out/bootstrap" | grep '^ROW|' |
  awk -F'|' '{ printf "%-40s %12s %12s %7s  %s\n", $2, $3, $4, $5, $6 }'
