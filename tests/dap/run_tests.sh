#!/bin/sh
# Runs the DAP tests (node's test runner) for the interpreter named by
# HOOKDAP_PYTHON.  Without node or the DAP client package the run is
# reported skipped (exit 77), never passed.
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "dap tests: node not found: skipped"
  exit 77
fi
if [ ! -d "$here/node_modules/@vscode/debugadapter-testsupport" ]; then
  echo "dap tests: tests/dap/node_modules missing (scripts/setup.sh installs it): skipped"
  exit 77
fi
cd "$here" && exec node --test
