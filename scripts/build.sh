#!/usr/bin/env bash
# Builds the page and the program into build/ (Debug unless BUILD_TYPE says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
BUILD_TYPE=${BUILD_TYPE:-Debug}
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=true

if [[ -f web/package.json ]]; then
  (cd web && npm run --silent build >/dev/null)
fi
# A unity build (sources of a target compiled together in batches) builds from scratch in about
# a third of the time; UNITY=OFF suits a long edit-and-rebuild session.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DCMAKE_UNITY_BUILD="${UNITY:-ON}" \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 ${CMAKE_EXTRA_ARGS:-} >/dev/null
ninja -C "$BUILD_DIR" "$@"
