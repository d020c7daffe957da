#!/usr/bin/env bash
# Builds the module and shows what it binds to in every installed
# interpreter: version, generation, and the structure offsets in use.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
bash "$top/scripts/build.sh" >/dev/null
root=${HOOKTRACER_PYTHON_ROOT:-$(pyenv root 2>/dev/null)/versions}
status=0
for dir in $(ls -d "$root"/*/ 2>/dev/null | sort -V); do
  exe="$dir/bin/python"
  [ -x "$exe" ] || continue
  "$exe" "$top/tools/bind_report.py" --module-dir "$build" || status=1
done
exit $status
