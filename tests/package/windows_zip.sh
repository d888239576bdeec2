#!/bin/sh
# The Windows zip as an integrator gets it: unpacks ZIP, checks its layout, README.txt's CRLF
# line ends, the .NET assembly, and that nodra.dll and nodra.exe need no compiler runtime DLL, that the DLL exports every function nodra.def lists,
# then builds the C host msvc/msvc_host.c the MSVC way without MSVC (clang for the MSVC target,
# no C runtime, lld-link against the zip's nodra.lib and a kernel32.lib made by llvm-dlltool)
# and runs it under Wine with the zip's DLL against the simulated device on 127.0.0.2.
#   windows_zip.sh ZIP WINE_LOADER WINE_PREFIX OBJDUMP NODRA
# NODRA is the nodra program built for this machine, whose `nodra device` plays the device.
set -eu
zip=$(realpath "$1")
loader=$2
wine_prefix=$3
objdump=$4
nodra=$5
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../cmake/wine-run.sh
name=$(basename "$zip" .zip)
work=$(dirname "$wine_prefix")/zip-check
top=$work/$name
fail() { echo "FAIL ($name): $*" >&2; exit 1; }

case "$name" in
    *-win64) target=x86_64-pc-windows-msvc machine=i386:x86-64 pe='PE32+ executable' ;;
    *-win32) target=i686-pc-windows-msvc machine=i386 pe='PE32 executable' ;;
    *) fail "not a nodra-VERSION-win32 or -win64 zip" ;;
esac
for tool in unzip clang llvm-dlltool file; do
    command -v "$tool" >/dev/null || fail "$tool not found (scripts/ensure-packages.sh package)"
done
lld_link=$(command -v lld-link-14 || command -v lld-link) || fail "lld-link not found (apt-get install lld-14)"
[ -x "$nodra" ] || fail "no nodra program at $nodra (make package-deb builds it)"

rm -rf "$work"
mkdir -p "$work"
unzip -q "$zip" -d "$work"
[ "$(ls "$work")" = "$name" ] || fail "the zip's one top folder is not $name: $(ls "$work")"
expected="bin/nodra.dll include/nodra/nodra.h include/nodra/nodra_interface.h lib/libnodra.dll.a
          lib/nodra.lib lib/nodra.def share/nodra/wireshark/nodra.lua README.txt bin/nodra.exe
          bin/Nodra.Net.dll bin/Nodra.Net.xml LICENSE.txt examples/README.md examples/windows_wait.c
          examples/csharp_host.cs examples/cmake_consumer/CMakeLists.txt"
for file in $expected; do
    [ -f "$top/$file" ] || fail "not in the zip: $file"
done
[ ! -e "$top/examples/CMakeLists.txt" ] || fail "the suite's own CMakeLists.txt of the examples is in the zip"
# Notepad shows README.txt as lines only when every line ends in CR LF.
bare_lines=$(tr -d '\r' <"$top/README.txt" | wc -l)
crlf_lines=$(grep -c "$(printf '\r')\$" "$top/README.txt" || true)
[ "$bare_lines" -gt 0 ] && [ "$crlf_lines" -eq "$bare_lines" ] ||
    fail "README.txt: $crlf_lines of $bare_lines lines end in CR LF"
file "$top/bin/Nodra.Net.dll" | grep -q 'Mono/.Net assembly' ||
    fail "bin/Nodra.Net.dll is not a .NET assembly: $(file "$top/bin/Nodra.Net.dll")"

# Static runtime: nothing but Windows' own DLLs, and nodra.dll for the program.
for binary in "$top"/bin/*.dll "$top"/bin/*.exe; do
    [ -f "$binary" ] || continue
    # The .NET assembly imports only mscoree.dll and is any CPU.
    [ "$(basename "$binary")" = Nodra.Net.dll ] && continue
    file "$binary" | grep -q "$pe" || fail "$(basename "$binary") is not a $pe: $(file "$binary")"
    imports=$("$objdump" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
    for dll in $imports; do
        case "$dll" in
            kernel32.dll | ws2_32.dll | msvcrt.dll | advapi32.dll | user32.dll | api-ms-win-*.dll | nodra.dll) ;;
            *) fail "$(basename "$binary") needs $dll: its runtime is not linked in" ;;
        esac
    done
done

said=$(sh "$wine_run" "$loader" "$wine_prefix" "$top/bin/nodra.exe" --version) ||
    fail "nodra.exe --version failed under Wine"
echo "$said" | grep -q "$(echo "$name" | sed 's/^nodra-\([0-9.]*\)-.*/\1/')" ||
    fail "nodra.exe --version does not give the zip's version: $said"
echo "nodra.exe --version: $said"

# nodra.def lists the C interface, and the DLL exports each of its names undecorated.
exports=$("$objdump" -p "$top/bin/nodra.dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p')
listed=$(sed -n 's/^[[:space:]]\{1,\}\(nodra_[a-z0-9_]*\)$/\1/p' "$top/lib/nodra.def")
[ -n "$listed" ] || fail "nodra.def lists no function"
for function in $listed; do
    echo "$exports" | grep -q "\] $function\$" || fail "nodra.dll does not export $function"
done

# The MSVC-target host: no C runtime, its own entry point, kernel32 and nodra only.
build=$work/msvc-host
mkdir -p "$build"
# 32-bit x86 names carry the stdcall argument bytes (-k drops them from the imported names).
case "$machine" in
    i386) cp "$here/msvc/kernel32.def" "$build/kernel32.def" ;;
    *) sed 's/@[0-9]*$//' "$here/msvc/kernel32.def" >"$build/kernel32.def" ;;
esac
llvm-dlltool -k -m "$machine" -d "$build/kernel32.def" -l "$build/kernel32.lib"
clang --target="$target" -std=c11 -O2 -Wall -Wextra -Werror -ffreestanding -fno-builtin \
    -fno-stack-protector -I "$top/include" -c "$here/msvc/msvc_host.c" -o "$build/msvc_host.obj"
"$lld_link" /nologo /nodefaultlib /entry:host_main /subsystem:console /out:"$build/msvc-host.exe" \
    "$build/msvc_host.obj" "$top/lib/nodra.lib" "$build/kernel32.lib"
host_imports=$("$objdump" -p "$build/msvc-host.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
[ "$host_imports" = "kernel32.dll nodra.dll " ] || fail "msvc-host.exe imports $host_imports"

. "$here/../listening_device.sh"
. "$here/host_messages.sh"
# The device answers the online check with command 0x0101 and payload 0a 00 01 02.
start_listening_device "$work/device.out" "$nodra" --seconds 60 --reply 0101 0a000102 ||
    fail "the device could not bind a port: $(cat "$work/device.out")"
host_status=0
WINEPATH="$top/bin" sh "$wine_run" "$loader" "$wine_prefix" "$build/msvc-host.exe" "$port" ||
    host_status=$?
stop_listening_device
cat "$work/device.out"
[ "$host_status" -eq 0 ] || fail "msvc-host exited with $host_status"
check_host_messages "$work/device.out"
rm -rf "$work"
echo "$name ok: layout, README.txt in CRLF, the .NET assembly, static runtime, exports; the MSVC-target C host exchanged frames with a device on 127.0.0.2"
