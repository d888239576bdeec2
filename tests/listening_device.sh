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

# The port to try on attempt N, apart for each process of a parallel run.
candidate_port() {
    echo $((20000 + ($$ * 7 + $1 * 7919) % 40000))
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
    for _try in $(seq 50); do
        grep -q ' listening on ' "$_on_output" && return 0
        kill -0 "$device_pid" 2>/dev/null || break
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
