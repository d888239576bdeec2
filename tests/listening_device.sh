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
        port=$((20000 + ($$ * 7 + _attempt * 7919) % 40000))
        "$_nodra" device --port "$port" "$@" >"$_output" 2>&1 &
        device_pid=$!
        for _try in $(seq 50); do
            grep -q ' listening on ' "$_output" && return 0
            kill -0 "$device_pid" 2>/dev/null || break
            sleep 0.1
        done
        grep -q ' listening on ' "$_output" && return 0
        kill "$device_pid" 2>/dev/null
        wait "$device_pid" 2>/dev/null
        _attempt=$((_attempt + 1))
    done
    return 1
}

stop_listening_device() {
    kill -INT "$device_pid" 2>/dev/null || true
    wait "$device_pid" || true
}
