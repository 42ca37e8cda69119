#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with CTest.
# Extra arguments go to ctest (for example -L gl, -LE gl, -R logging).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "${QV_TEST_JOBS:-$(nproc)}" "$@"
