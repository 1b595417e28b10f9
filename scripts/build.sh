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
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" ${CMAKE_EXTRA_ARGS:-} >/dev/null
ninja -C "$BUILD_DIR" "$@"
