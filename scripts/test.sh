#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: a normal build
# and one with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

run_suite() {
  local dir=$1
  shift
  bash scripts/build.sh "$dir" "$@"
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
}

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DSTILLWICK_SANITIZE=ON
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh --ci
fi
echo "all test suites passed"
