#!/usr/bin/env bash
# Installs what building and testing need, when it is missing.
set -euo pipefail

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
command -v ctest >/dev/null 2>&1 || need+=(cmake)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev googletest)
# The Windows build: the cross compiler, GoogleTest's sources to build for
# it, and Wine to run its tests.
command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 || need+=(mingw-w64)
[ -f /usr/src/googletest/googletest/CMakeLists.txt ] || need+=(googletest)
command -v wine64 >/dev/null 2>&1 || command -v wine >/dev/null 2>&1 || need+=(wine64)
# The distribution's own python3 keeps its C API in the executable; the
# layout probe checks its records against its headers.
if [ -x /usr/bin/python3 ]; then
  sys_inc=$(/usr/bin/python3 -E -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  sys_dev=$(/usr/bin/python3 -E -c 'import sys; print("python%d.%d-dev" % sys.version_info[:2])')
  [ -f "$sys_inc/Python.h" ] || need+=("$sys_dev")
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The DAP tests drive the adapter with a DAP client from npm, installed in
# tests/dap/node_modules from its lock file; again whenever the lock file
# is newer than the installed tree.
dap="$(cd "$(dirname "$0")/.." && pwd)/tests/dap"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: node or npm not found: the DAP tests will be reported skipped"
elif [ ! -f "$dap/node_modules/.package-lock.json" ] || \
     [ "$dap/package-lock.json" -nt "$dap/node_modules/.package-lock.json" ]; then
  echo "setup: installing the DAP test client (npm ci in tests/dap)"
  if ! (cd "$dap" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    echo "setup: npm ci failed in tests/dap: the DAP tests will be reported skipped"
  fi
fi
