#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds, and starts Kestrimon (its real gateway beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh kestrimon
exec ./build/src/shell/kestrimon "$@"
