#!/bin/bash
# What simulated devices cost: the processor time of idle sets (nothing to send; they wait for a
# datagram), and the rate and memory of sets sending as fast as they go into a nodra host, all on
# loopback. Prints a Markdown report.
#   bench/devices.sh BUILD_DIR [SECONDS_IDLE] [SECONDS_SENDING]
set -eu
build=$1
idle_seconds=${2:-3}
send_seconds=${3:-5}
nodra=$build/tools/nodra/nodra
[ -x "$nodra" ] || { echo "no $nodra: build first (make build)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (scripts/ensure-packages.sh bench)" >&2; exit 1; }
ulimit -n 20000 2>/dev/null || true

# A UDP port free on 127.0.0.1 when asked; the devices take the addresses from 127.0.0.2.
free_port() {
    python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The CPU seconds (user + system) and the peak resident set (kB) of a command.
measured() {
    local out
    out=$(mktemp)
    /usr/bin/time -f "%U %S %M" -o "$out" "$@" >/dev/null 2>&1 || true
    awk '{ printf "%.2f %d\n", $1 + $2, $3 }' "$out"
    rm -f "$out"
}

echo "Machine: $(nproc) CPUs, $(uname -sr); load average $(cut -d' ' -f1-3 /proc/loadavg) before."
echo
echo "Idle devices (no --send), ${idle_seconds} s each, processor time of the whole process (opening the sockets included):"
echo
echo "| devices | CPU seconds | peak memory |"
echo "|---:|---:|---:|"
for devices in 1000 10000; do
    read -r cpu rss < <(measured "$nodra" device --port "$(free_port)" --devices "$devices" \
        --duration "${idle_seconds}s")
    echo "| $devices | $cpu | $((rss / 1024)) MB |"
done
echo
echo "Sending as fast as they go (--rate 1000000, which no set reaches) for ${send_seconds} s into a nodra host, output to /dev/null:"
echo
echo "| devices | offered (frames a second) | wall seconds | CPU seconds | peak memory | the host got |"
echo "|---:|---:|---:|---:|---:|---:|"
for devices in 1000 10000; do
    port=$(free_port)
    summary=$(mktemp)
    "$nodra" host --port "$port" --duration "$((send_seconds + 3))s" >/dev/null 2>"$summary" &
    host=$!
    sleep 0.5
    device_err=$(mktemp)
    stats=$(mktemp)
    /usr/bin/time -f "%U %S %M %e" -o "$stats" "$nodra" device --port "$port" --devices "$devices" \
        --send 1234 010203 --rate 1000000 --duration "${send_seconds}s" >/dev/null 2>"$device_err" || true
    read -r cpu rss wall < <(awk '{ printf "%.2f %d %.2f\n", $1 + $2, $3, $4 }' "$stats")
    rm -f "$stats"
    wait "$host"
    sent=$(sed -n 's/.* sent \([0-9]*\), failed.*/\1/p' "$device_err")
    got=$(sed -n 's/^frames: \([0-9]*\).*/\1/p' "$summary")
    echo "| $devices | $((sent / send_seconds)) | $wall | $cpu | $((rss / 1024)) MB | $got of $sent |"
    grep '^rejected:' "$summary" | sed 's/^/    host: /' >&2
    rm -f "$summary" "$device_err"
done
echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)."
