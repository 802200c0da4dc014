#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/targets.cmake with clang and runs them.
#   scripts/fuzz.sh --ci              every target for a few seconds (CI)
#   scripts/fuzz.sh <target> [secs]   one target for longer (default 300 s)
# Seeds: tests/fuzz/corpus/<target>/ plus signed and packed inputs that fuzz_seeds
# writes into the build tree. A crash input is kept in
# tests/fuzz/regressions/<target>/, where the ctest replay runs it from then on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${STILLWICK_FUZZ_BUILD:-$root/build/fuzz}

case "${1:-}" in
  --ci) seconds=5; wanted=() ;;
  "" | -h | --help)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    exit 2 ;;
  *) seconds=${2:-300}; wanted=("$1") ;;
esac

targets=()
while read -r name; do targets+=("$name"); done < <(sed -n 's/^sw_fuzz_target(\([a-z0-9_]*\) .*/\1/p' "$root/tests/fuzz/targets.cmake")
if [ "${#wanted[@]}" -gt 0 ]; then
  [[ " ${targets[*]} " == *" ${wanted[0]} "* ]] || { echo "fuzz.sh: unknown target ${wanted[0]} (${targets[*]})" >&2; exit 2; }
  targets=("${wanted[@]}")
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTILLWICK_FUZZ=ON -DSTILLWICK_TESTS=OFF >/dev/null
# Build-time generators run instrumented too; their exit-time allocations are not findings.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" -j "$(nproc)" --target fuzz_seeds "${targets[@]/#/fuzz_}"

seeds=$build/seeds
rm -rf "$seeds"
ASAN_OPTIONS=detect_leaks=0 "$build/tests/fuzz/fuzz_seeds" "$seeds"

failed=()
for t in "${targets[@]}"; do
  work=$build/corpus/$t
  kept=$root/tests/fuzz/regressions/$t
  rm -rf "$work"
  mkdir -p "$work" "$kept" "$seeds/$t"
  echo "== fuzz_$t: ${seconds}s"
  if ! "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$kept/" -print_final_stats=1 \
      "$work" "$seeds/$t" "$root/tests/fuzz/corpus/$t" 2>"$build/fuzz_$t.log"; then
    tail -n 40 "$build/fuzz_$t.log" >&2
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz_$t.log" || true
  fi
  rmdir "$kept" 2>/dev/null || true
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]}; inputs kept in tests/fuzz/regressions/" >&2
  exit 1
fi
echo "fuzz.sh: no findings"
