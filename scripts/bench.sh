#!/usr/bin/env bash
# Builds optimised and runs every benchmark under bench/ (or those whose name
# matches the first argument). Results go to standard output.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build-bench}"

"$root/scripts/install-deps.sh"
QV_BUILD_DIR="$build" "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=ON
filter="${1:-}"
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  if [ -n "$filter" ] && [[ "$(basename "$exe")" != *"$filter"* ]]; then continue; fi
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true
done
