#!/bin/sh
# Runs a pull-session example (examples/two_sessions.h: poll_two_sessions, libuv_host, qt_host,
# windows_wait) against its two devices, played by `nodra device`: 127.0.0.2 on port P answers
# each online check with a frame of command 0x0101, 127.0.0.3 on P+1 with 0x0102. Passes when the
# example exited 0, session 1 (on P) took exactly the three answers of 127.0.0.2 and session 2 (on
# P+1) those of 127.0.0.3, the counters of both say so, neither loop woke more than twice a frame,
# and each device got its three checks intact. HOST_COMMAND is the example, or a command that runs
# it (under Wine, for the Windows build); the port and a time limit are added to it.
#   run_pull_example.sh NODRA NAME HOST_COMMAND [ARGUMENT...]
set -u
nodra=$1
name=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $name: $*" >&2
    cat "$work/device1.out" "$work/device2.out" "$work/host.out" >&2 2>/dev/null
    exit 1
}

. "$(dirname "$0")/listening_device.sh"

# Both devices, on a port P and P+1 that are both free.
start_devices() {
    for attempt in 0 1 2 3 4; do
        port=$(candidate_port "$attempt")
        if start_device_on "$work/device1.out" "$nodra" "$port" --local 127.0.0.2 \
            --seconds 60 --reply 0101 0a000102; then
            first_pid=$device_pid
            start_device_on "$work/device2.out" "$nodra" $((port + 1)) --local 127.0.0.3 \
                --seconds 60 --reply 0102 0a000103 && return 0
            device_pid=$first_pid
            stop_listening_device
        fi
    done
    return 1
}
stop_devices() {
    stop_listening_device
    device_pid=$first_pid
    stop_listening_device
}

start_devices || fail "the devices could not bind two ports"
"$@" "$port" 10 >"$work/host.raw" 2>&1
host_status=$?
tr -d '\r' <"$work/host.raw" >"$work/host.out"  # a Windows host ends its lines with CR LF
stop_devices
cat "$work/host.out"

# count_lines TEXT FILE: how many lines of FILE are TEXT.
count_lines() { grep -cxF "$1" "$2"; }

[ "$host_status" -eq 0 ] || fail "the example exited with $host_status"
for session in 1 2; do
    session_port=$((port + session - 1))
    device=127.0.0.$((session + 1))
    frame="$name: session $session: frame 0x010$session from $device:$session_port, 4 payload bytes"
    [ "$(count_lines "$frame" "$work/host.out")" -eq 3 ] ||
        fail "session $session did not show the three answers of $device with their sender"
    summary=$(grep -x "$name: session $session: 3 frames taken in [0-9]* wakes; counters: 3 datagrams, 3 frames, 0 rejected, 3 sent, 0 send failures" \
        "$work/host.out") || fail "the counters of session $session are not what was sent"
    # A loop whose wait handle stayed set after the queue was drained would spin: wakes by the
    # thousand instead of at most one a frame (two, for a wake-up the system gives for nothing).
    wakes=$(echo "$summary" | sed 's/.* taken in \([0-9]*\) wakes.*/\1/')
    [ "$wakes" -ge 1 ] && [ "$wakes" -le 6 ] ||
        fail "session $session woke $wakes times for 3 frames: its loop does not sleep while nothing waits"
    [ "$(grep -cF " $device from 127.0.0.1:$session_port: Online check (0x0002), length 4, payload 7f 00 00 0$((session + 1))," \
        "$work/device$session.out")" -eq 3 ] || fail "$device did not get its three online checks intact"
done
[ "$(grep -c "^$name: session [12]: frame " "$work/host.out")" -eq 6 ] ||
    fail "the example showed frames that no device answered with"
