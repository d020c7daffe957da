#!/bin/sh
# run_wine.sh EXE [ARG...]: runs a Windows program of the Windows sub-build
# under Wine and exits with its exit code, or with 77 (skipped) after one line
# "wine cannot start (<reason>): Windows tests skipped" when Wine is missing
# or cannot run a trivial program.
#
# Environment:
#   HOOKTRACER_WINE        the Wine loader to use (default: wine64, else wine)
#   HOOKTRACER_WINEPREFIX  the private Wine prefix, made on first use
#                          (default: wineprefix next to EXE)
#   HOOKTRACER_WINE_OK     the trivial program (default: wine_ok.exe next to EXE)
set -u
exe=$1
shift
# A program that was not built is a failure, not a reason to skip.
[ -f "$exe" ] || { echo "no test program at $exe: build the win64 target"; exit 1; }
dir=$(cd "$(dirname "$exe")" && pwd)
ok=${HOOKTRACER_WINE_OK:-$dir/wine_ok.exe}
[ -f "$ok" ] || { echo "no $ok: build the win64 target"; exit 1; }

skip() {
  echo "wine cannot start ($1): Windows tests skipped"
  exit 77
}

wine=${HOOKTRACER_WINE:-}
if [ -z "$wine" ]; then
  wine=$(command -v wine64 || command -v wine || true)
fi
[ -n "$wine" ] || skip "neither wine64 nor wine found on PATH"
wine=$(command -v "$wine") || skip "'${HOOKTRACER_WINE:-wine}' not found"

# Wine's own chatter and first-start dialogs stay out of the test output:
# no debug channels, no display, no offer to install its .NET and HTML
# engines into the new prefix.
export WINEPREFIX="${HOOKTRACER_WINEPREFIX:-$dir/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX" || skip "cannot make the prefix $WINEPREFIX"

# The first start of a new prefix builds it (tens of seconds on a loaded
# machine); bounded all the same.  Wine's own messages go to a log.
log="$WINEPREFIX/run_wine.log"
fresh=0
[ -f "$WINEPREFIX/system.reg" ] || fresh=1
timeout 120 "$wine" "$ok" >"$log" 2>&1
rc=$?
if [ $rc -ne 0 ]; then
  if [ $rc -eq 124 ]; then
    why="$wine did not run $(basename "$ok") within 120 s"
  else
    why="$wine exited with $rc running $(basename "$ok")"
  fi
  said=$(tail -n 1 "$log" 2>/dev/null | tr -d '\r')
  [ -n "$said" ] && why="$why: $said"
  # A prefix whose first start failed half-way would fail again: the next
  # run starts from nothing.
  [ $fresh -eq 1 ] && rm -rf "$WINEPREFIX"
  skip "$why"
fi

# The prefix's Wine server stays a few seconds after the last program ends
# and then goes by itself; it does not hold this script's output open.
exec timeout 120 "$wine" "$exe" "$@"
