#!/bin/sh
# check_pyd.sh OBJDUMP PYD: the Windows module exports exactly its two init
# entries and imports only DLLs of the system: no mingw runtime DLL (C++,
# gcc, threads) and no interpreter DLL, which is found at run time instead.
set -u
objdump=$1
pyd=$2
[ -f "$pyd" ] || { echo "no module at $pyd"; exit 1; }
dump=$("$objdump" -p "$pyd") || { echo "$objdump -p failed on $pyd"; exit 1; }

# The names follow "[Ordinal/Name Pointer] Table", one "[   0] Name" a line,
# up to a blank line.
exports=$(printf '%s\n' "$dump" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^[[:space:]]*$/ { on = 0 }
  on { print $NF }' | sort | tr '\n' ' ')
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)

status=0
if [ "$exports" != "PyInit_hooktracer_x64 inithooktracer_x64 " ]; then
  echo "exports: expected PyInit_hooktracer_x64 and inithooktracer_x64, found: $exports"
  status=1
fi
for dll in $imports; do
  case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll|advapi32.dll|shell32.dll|user32.dll|msvcrt.dll|api-ms-win-crt-*.dll) ;;
    *) echo "imports a DLL that is not the system's: $dll"; status=1 ;;
  esac
done
[ $status -eq 0 ] && echo "exports: $exports; imports:" $imports
exit $status
