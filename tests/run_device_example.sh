#!/bin/sh
# Runs an example host that asks several devices whether they are online (examples/
# python_threads.py, csharp_host.cs, cmake_consumer/) against DEVICES devices on 127.0.0.2 and
# up, played by `nodra device`, each answering the online check with a frame of command 0x0101.
# Passes when the host exited 0, showed each device's answer once with its sender, ended with
# counters that say so, and each device got its online check intact. HOST_COMMAND is the host,
# or a command that runs it; the port, DEVICES and a time limit are added to it.
#   run_device_example.sh NODRA NAME DEVICES HOST_COMMAND [ARGUMENT...]
set -u
nodra=$1
name=$2
devices=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $name: $*" >&2; cat "$work/device.out" "$work/host.out" >&2 2>/dev/null; exit 1; }

. "$(dirname "$0")/listening_device.sh"
start_listening_device "$work/device.out" "$nodra" --devices "$devices" --seconds 60 \
    --reply 0101 0a000102 || fail "the devices could not bind a port"
# Every device, not only the first, is listening before the host asks them.
deadline=$(($(date +%s) + 20))
while [ "$(grep -c ' listening on ' "$work/device.out")" -lt "$devices" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "not all $devices devices are listening"
    sleep 0.1
done

"$@" "$port" "$devices" 20 >"$work/host.out" 2>&1
host_status=$?
stop_listening_device
cat "$work/host.out"

[ "$host_status" -eq 0 ] || fail "the host exited with $host_status"
last=$((devices + 1))
for n in $(seq 2 "$last"); do
    [ "$(grep -cxF "$name: frame 0x0101 from 127.0.0.$n:$port, 4 payload bytes" "$work/host.out")" -eq 1 ] ||
        fail "the host did not show the answer of 127.0.0.$n once, with its sender"
    payload=$(printf '7f 00 00 %02x' "$n")
    grep -qF " 127.0.0.$n from 127.0.0.1:$port: Online check (0x0002), length 4, payload $payload," \
        "$work/device.out" || fail "127.0.0.$n did not get its online check intact"
done
[ "$(grep -c "^$name: frame " "$work/host.out")" -eq "$devices" ] ||
    fail "the host showed frames that no device answered with"
grep -qxF "$name: $devices frames from $devices of $devices devices; counters: $devices datagrams, $devices frames, 0 rejected, $devices sent, 0 send failures" \
    "$work/host.out" || fail "the host's counters are not what was sent and answered"
