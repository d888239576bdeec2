#!/bin/sh
# Runs the asyncio example host (examples/python_asyncio.py) against a device on 127.0.0.2
# played by `nodra device`, which answers the host's online check with a frame of command 0x0101.
# Passes when the host printed that frame with the device's address and port and its counters,
# and the device got the online check intact. NODRA_LIBRARY names the library under test.
#   run_example.sh NODRA
set -u
nodra=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/device.out" "$work/host.out" >&2 2>/dev/null; exit 1; }

. "$root/tests/listening_device.sh"
start_listening_device "$work/device.out" "$nodra" --seconds 30 --reply 0101 0a000102 ||
    fail "the device could not bind a port"

PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 python3 "$root/examples/python_asyncio.py" "$port" 10 1 \
    >"$work/host.out" 2>&1
host_status=$?
stop_listening_device
cat "$work/host.out"
[ "$host_status" -eq 0 ] || fail "python_asyncio exited with $host_status"
grep -qxF "python_asyncio: frame 0x0101 from 127.0.0.2:$port, 4 payload bytes" "$work/host.out" ||
    fail "the host did not show the device's answer with its sender"
grep -qF "python_asyncio: 1 frames taken; counters: 1 datagrams, 1 frames, 0 rejected, 1 sent, 0 send failures" \
    "$work/host.out" || fail "the host's counters are not what was sent"
grep -qF " 127.0.0.2 from 127.0.0.1:$port: Online check (0x0002), length 4, payload 7f 00 00 02," "$work/device.out" ||
    fail "the device did not get the online check intact"
