#!/usr/bin/env bash
# Installs what is missing, builds, and runs what the system has so far.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQV_BUILD_BENCHMARKS=OFF

echo "run.sh: the server executable is not built yet; this build holds the foundation libraries."
echo "run.sh: running their checks instead (scripts/test.sh runs every test)."
cd "$build"
ctest --output-on-failure -R 'OsUtils|Logger' -j "$(nproc)"
