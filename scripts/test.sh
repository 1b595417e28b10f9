#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds everything and runs every test: the C++ unit tests,
# the page's tests, and the end-to-end tests (real window under Xvfb, real gateway). Ends with
# ctest's summary; exits non-zero on any failure. KESTRIMON_ASAN=1 adds the unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (a second full build).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

./scripts/setup.sh

echo "== lint"
python3 tools/lint_coawait.py src tests bench
# The folders of src/ stand on floors: nothing includes a folder on its own floor or above.
python3 tools/include_floors.py src --quiet
# spdlog's default logger is replaced only where no other thread can be logging yet: logging calls
# hold it by a raw pointer. Tests add outputs to their one logger instead (tests/support/test_log.hpp).
if grep -rn --include='*.cpp' --include='*.hpp' 'set_default_logger' src tests bench |
  grep -vE '^(src/app/logger\.cpp|tests/support/test_log\.cpp|bench/bootstrap_bench\.cpp):'; then
  echo "replace no default logger here: add an output to the test logger (tests/support/test_log.hpp)"
  exit 1
fi

if [[ ${KESTRIMON_SKIP_FUZZ:-0} != 1 ]]; then
  echo "== fuzzing the readers of outside input (${FUZZ_SECONDS:=10} s each)"
  FUZZ_SECONDS=$FUZZ_SECONDS ./scripts/fuzz.sh
fi

echo "== build"
# The benchmarks are built by bench/run.sh when they are run.
CMAKE_EXTRA_ARGS="-DKESTRIMON_BENCH=OFF ${CMAKE_EXTRA_ARGS:-}" ./scripts/build.sh -j "$JOBS"

status=0
if [[ ${KESTRIMON_ASAN:-0} == 1 ]]; then
  echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  BUILD_DIR=$ROOT/build-asan CMAKE_EXTRA_ARGS="-DKESTRIMON_SANITIZE=ON -DKESTRIMON_BENCH=OFF" \
    ./scripts/build.sh -j "$JOBS"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$JOBS" -LE 'e2e|web') || status=1
fi

echo "== all tests"
cd build
# One suite with a real gateway at a time, whatever the job count.
ctest --output-on-failure -j "$JOBS" --timeout 900 --resource-spec-file "$ROOT/tests/ctest_resources.json" || status=1
exit $status
