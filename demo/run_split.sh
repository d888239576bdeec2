#!/bin/sh
# Runs the demo's exchange as two processes: the host from HOST_COMMAND, then the device from
# DEVICE_DEMO once the host says it is ready. Under Wine the host runs there and the device
# natively, since inside Wine a device on 127.0.0.2 cannot share the host's port.
#   run_split.sh DEVICE_DEMO HOST_COMMAND [ARGUMENT...]
# Exits 0 when both sides passed.
set -u
device_demo=$1
shift

host_output=$(mktemp)
trap 'rm -f "$host_output"' EXIT
"$@" --role host >"$host_output" 2>&1 &
host_pid=$!

# Up to 60 s for the host to open (a Wine prefix may be in the making).
port=
tries=0
while [ -z "$port" ] && [ "$tries" -lt 600 ] && kill -0 "$host_pid" 2>/dev/null; do
    sleep 0.1
    tries=$((tries + 1))
    port=$(sed -n 's/^host ready on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$host_output")
done
if [ -z "$port" ]; then
    kill "$host_pid" 2>/dev/null
    wait "$host_pid"
    cat "$host_output"
    echo "run_split.sh: the host never reported ready" >&2
    exit 1
fi

"$device_demo" --role device --port "$port"
device_status=$?
wait "$host_pid"
host_status=$?
echo
cat "$host_output"
[ "$device_status" -eq 0 ] && [ "$host_status" -eq 0 ]
