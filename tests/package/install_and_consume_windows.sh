#!/bin/sh
# The installed package on Windows, used from outside: installs BUILD_DIR under a fresh prefix,
# checks the layout, builds the consumer's host program (consumer/windows_host.cpp) against it
# with the same toolchain file, and runs it under Wine, finding nodra.dll in the prefix, against
# the simulated device (nodra-device, built for this machine) on 127.0.0.2. The device checks the
# host's two messages byte for byte, the host checks the device's two answers.
#   install_and_consume_windows.sh TOOLCHAIN_FILE BUILD_DIR WINE_LOADER OBJDUMP NODRA_DEVICE
set -eu
toolchain=$(realpath "$1")
build=$(realpath "$2")
loader=$3
objdump=$4
device=$5
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../cmake/wine-run.sh
work=$build/package-check
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -x "$device" ] || fail "no simulated device at $device (build the native tree first: make build)"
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

# A device on a port it could bind; it prints "listening on ..." once bound.
attempt=0
while :; do
    port=$((20000 + ($$ * 7 + attempt * 7919) % 40000))
    "$device" --port "$port" --count 2 --seconds 60 --answer 0101 --answer-payload 0a000102 \
        listen >"$work/device.out" 2>&1 &
    device_pid=$!
    for try in $(seq 50); do
        grep -q '^listening on' "$work/device.out" && break
        kill -0 "$device_pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q '^listening on' "$work/device.out" && break
    wait "$device_pid" || true
    attempt=$((attempt + 1))
    [ "$attempt" -lt 5 ] || fail "the device could not bind a port: $(cat "$work/device.out")"
done

host_status=0
WINEPATH="$prefix/bin" sh "$wine_run" "$loader" "$build/wineprefix" "$host" "$port" || host_status=$?
if [ "$host_status" -ne 0 ]; then
    kill "$device_pid" 2>/dev/null || true
fi
wait "$device_pid" || true
cat "$work/device.out"
[ "$host_status" -eq 0 ] || fail "package-host exited with $host_status"
grep -qxF 'from 127.0.0.1: Online check (0x0002), length 4, payload 7f 00 00 02, device 127.0.0.2, checksum ok (0xab)' \
    "$work/device.out" || fail "the device did not get the online check intact"
grep -qxF 'from 127.0.0.1: Registration acknowledgement (0x0080), length 9, payload 7f 00 00 02 01 11 22 33 44, device 127.0.0.2, code 0x01, value 0x11223344, checksum ok (0x7d)' \
    "$work/device.out" || fail "the device did not get the registration acknowledgement intact"
rm -rf "$work"
echo "windows host check ok: installed nodra.dll exchanged frames with a device on 127.0.0.2"
