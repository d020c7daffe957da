#!/usr/bin/env bash
# Builds the module, shows what it binds to in every installed interpreter,
# then runs the console debugger on the example program with a scripted
# command list.  HOOKTRACER_PYTHON picks the interpreter for the session
# (default: the newest installed one the tracer serves).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
bash "$top/scripts/build.sh" >/dev/null
root=${HOOKTRACER_PYTHON_ROOT:-$(pyenv root 2>/dev/null)/versions}

python=${HOOKTRACER_PYTHON:-}
for dir in $(ls -d "$root"/*/ 2>/dev/null | sort -V); do
  exe="${dir%/}/bin/python"
  [ -x "$exe" ] || continue
  "$exe" "$top/tools/bind_report.py" --module-dir "$build"
  if [ -z "${HOOKTRACER_PYTHON:-}" ] &&
     "$exe" -c 'import sys; sys.exit(not ((2, 7) <= sys.version_info[:2] < (3, 14)))'; then
    python=$exe
  fi
done
# The distribution's own interpreter keeps its C API in the executable.
if [ -x /usr/bin/python3 ]; then
  /usr/bin/python3 "$top/tools/bind_report.py" --module-dir "$build"
fi
if [ -z "$python" ]; then
  echo "no interpreter the tracer serves (2.7, 3.6 to 3.13) under $root" >&2
  exit 1
fi

echo
echo "== hookdb session: $python tools/hookdb.py examples/demo.py < examples/demo.cmds"
cd "$top"
status=0
PYTHONDONTWRITEBYTECODE=1 "$python" tools/hookdb.py --module-dir "$build" examples/demo.py \
  < examples/demo.cmds || status=$?
echo "== hookdb exited with status $status"
exit $status
