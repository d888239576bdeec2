#!/bin/sh
# Ends a pull-session example with Ctrl-C (SIGINT, which Wine hands a Windows program as the
# console's Ctrl-C) once it has said both sessions are open, with no device to answer it. Passes
# when the example says it was interrupted, closes both sessions with their counters (no frame,
# every check sent) and exits 1, as a run with unanswered checks does. HOST_COMMAND is the example,
# or a command that execs it; a port and a time limit of two minutes are added to it.
#   run_ctrl_c_example.sh NAME HOST_COMMAND [ARGUMENT...]
set -u
name=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $name: $*" >&2; cat "$work/host.raw" >&2; exit 1; }

. "$(dirname "$0")/listening_device.sh"

# wait_for CONDITION: true once the shell command CONDITION holds, false after 60 s of trying.
wait_for() {
    _deadline=$(($(date +%s) + 60))
    while [ "$(date +%s)" -lt "$_deadline" ]; do
        eval "$1" && return 0
        sleep 0.1
    done
    eval "$1"
}

port=$(candidate_port 0)
"$@" "$port" 120 >"$work/host.raw" 2>&1 &
host_pid=$!
wait_for "grep -q 'session 2 on' '$work/host.raw' || ! kill -0 $host_pid 2>/dev/null" ||
    { kill -KILL "$host_pid"; fail "the sessions did not open within a minute"; }
kill -INT "$host_pid" 2>/dev/null || fail "the example ended before Ctrl-C"
if ! wait_for "! kill -0 $host_pid 2>/dev/null"; then
    kill -KILL "$host_pid"
    fail "Ctrl-C did not end the example within a minute"
fi
wait "$host_pid"
host_status=$?
tr -d '\r' <"$work/host.raw" >"$work/host.out"
cat "$work/host.out"

[ "$host_status" -eq 1 ] || fail "the example exited with $host_status, not 1"
grep -qxF "$name: Ctrl-C: closing the sessions" "$work/host.out" || fail "Ctrl-C was not seen"
for session in 1 2; do
    grep -qxF "$name: session $session: 0 frames taken in 0 wakes; counters: 0 datagrams, 0 frames, 0 rejected, 3 sent, 0 send failures" \
        "$work/host.out" || fail "session $session was not closed with its counters"
done
