#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with ASan and UBSan, in build-fuzz/) and runs each for
# a bounded time from its seed corpus. A crash stops the run and leaves its input in
# build-fuzz/artifacts/; copy it into the normal tests as a fixture.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${FUZZ_SECONDS:-15}
BUILD=$ROOT/build-fuzz
CXX_FUZZ=${CXX_FUZZ:-clang++-16}
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=true

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S tests/fuzz -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" "${launcher[@]}" >/dev/null
ninja -C "$BUILD" >"$BUILD/build.log" 2>&1 || { tail -30 "$BUILD/build.log"; exit 1; }

mkdir -p "$BUILD/artifacts"
status=0
for target in frames json minisign asset_path bridge_message; do
  work=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "$work"/ 2>/dev/null || true
  if "$BUILD/fuzz_$target" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$BUILD/artifacts/$target-" -print_final_stats=0 "$work" >"$BUILD/fuzz_$target.log" 2>&1; then
    runs=$(grep -Eo '^#[0-9]+' "$BUILD/fuzz_$target.log" | tail -1 | tr -d '#')
    echo "fuzz_$target: ${runs:-0} runs in ${SECONDS_EACH}s, no crash"
  else
    echo "fuzz_$target: FAILED (see $BUILD/fuzz_$target.log and $BUILD/artifacts/)"
    tail -30 "$BUILD/fuzz_$target.log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
