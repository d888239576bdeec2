#!/bin/sh
# The installed package on Windows, used from outside: installs BUILD_DIR under a fresh prefix,
# checks the layout, builds the consumer's host program (consumer/windows_host.cpp) against it
# with the same toolchain file, and runs it under Wine, finding nodra.dll in the prefix, against
# a simulated device (`nodra device` of the nodra program built for this machine) on 127.0.0.2.
# The device checks the host's two messages byte for byte and answers the online check; the host
# checks the answer.
#   install_and_consume_windows.sh TOOLCHAIN_FILE BUILD_DIR WINE_LOADER OBJDUMP NODRA
set -eu
toolchain=$(realpath "$1")
build=$(realpath "$2")
loader=$3
objdump=$4
nodra=$5
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../cmake/wine-run.sh
work=$build/package-check
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -x "$nodra" ] || fail "no nodra program at $nodra (build the native tree first: make build)"
rm -rf "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/nodra.dll lib/libnodra.dll.a include/nodra/nodra_interface.h \
            lib/cmake/nodra/nodraConfig.cmake; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done

cmake -S "$here/consumer" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_FIND_ROOT_PATH="$prefix" >"$work/configure.log" || fail "configure: $(cat "$work/configure.log")"
grep -qx "nodra_DIR:PATH=$prefix/lib/cmake/nodra" "$work/build/CMakeCache.txt" ||
    fail "the host found nodra elsewhere than in $prefix"
cmake --build "$work/build" >"$work/build.log" || fail "build: $(cat "$work/build.log")"
host=$work/build/package-host.exe
"$objdump" -p "$host" | grep -q 'DLL Name: nodra.dll' || fail "package-host.exe does not import nodra.dll"

. "$here/../listening_device.sh"
. "$here/host_messages.sh"
start_listening_device "$work/device.out" "$nodra" --seconds 60 --reply 0101 0a000102 ||
    fail "the device could not bind a port: $(cat "$work/device.out")"

host_status=0
WINEPATH="$prefix/bin" sh "$wine_run" "$loader" "$build/wineprefix" "$host" "$port" || host_status=$?
stop_listening_device
cat "$work/device.out"
[ "$host_status" -eq 0 ] || fail "package-host exited with $host_status"
check_host_messages "$work/device.out"
rm -rf "$work"
echo "windows host check ok: installed nodra.dll exchanged frames with a device on 127.0.0.2"
