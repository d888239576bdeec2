# Sourced by the scripts that run a host against a simulated device (`nodra device`).
# start_listening_device OUTPUT NODRA [OPTION...] starts `NODRA device --port P OPTION...` in the
# background on a port it could bind, with its output in OUTPUT, and waits until it says it is
# listening. Sets port and device_pid; returns 1 when no port could be bound. The device ends
# with a summary on SIGINT (stop_listening_device).
start_listening_device() {
    _output=$1
    _nodra=$2
    shift 2
    _attempt=0
    while [ "$_attempt" -lt 5 ]; do
        port=$(candidate_port "$_attempt")
        start_device_on "$_output" "$_nodra" "$port" "$@" && return 0
        _attempt=$((_attempt + 1))
    done
    return 1
}

# candidate_port N: a UDP port free on 127.0.0.1 when this returns, picked by the OS (python3
# binds port 0), so that parallel runs do not meet on one. N, the attempt, is taken but not
# needed: each call asks anew.
candidate_port() {
    python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# start_device_on OUTPUT NODRA PORT [OPTION...]: as above on PORT alone. Sets device_pid; returns
# 1 when the device could not bind it.
start_device_on() {
    _on_output=$1
    _on_nodra=$2
    _on_port=$3
    shift 3
    "$_on_nodra" device --port "$_on_port" "$@" >"$_on_output" 2>&1 &
    device_pid=$!
    # Up to 10 s for a device that is still running (date: dash has no $SECONDS).
    _deadline=$(($(date +%s) + 10))
    while kill -0 "$device_pid" 2>/dev/null && [ "$(date +%s)" -lt "$_deadline" ]; do
        grep -q ' listening on ' "$_on_output" && return 0
        sleep 0.1
    done
    grep -q ' listening on ' "$_on_output" && return 0
    kill "$device_pid" 2>/dev/null
    wait "$device_pid" 2>/dev/null
    return 1
}

stop_listening_device() {
    kill -INT "$device_pid" 2>/dev/null || true
    wait "$device_pid" || true
}
