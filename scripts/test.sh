#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, the layout truth probes
# and the end-to-end tests in each installed interpreter.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
bash "$top/scripts/build.sh" "$@"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
