#!/bin/sh
# nodra.dll exports CNodraInterface's members, all of them and nothing else, and it and the given
# programs import only from Windows' own DLLs: no compiler runtime DLL has to travel with them.
#   check_exports_win32.sh OBJDUMP nodra.dll [PROGRAM.exe...]
set -eu
objdump=$1
dll=$2
shift 2
fail() { echo "FAIL: $*" >&2; exit 1; }

# The names of the export table: the lines after "[Ordinal/Name Pointer] Table".
"$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | c++filt |
    sh "$(dirname "$0")/check_exported_members.sh"

for binary in "$dll" "$@"; do
    imports=$("$objdump" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
    echo "$(basename "$binary") imports:" $imports
    foreign=$(echo "$imports" | grep -viE '^(kernel32|ws2_32|msvcrt|user32|advapi32|ntdll)\.dll$|^api-ms-win-' || true)
    [ -z "$foreign" ] || fail "$(basename "$binary") imports from a DLL that is not Windows' own: $foreign"
done
echo "exports and imports ok"
