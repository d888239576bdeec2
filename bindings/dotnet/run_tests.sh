#!/bin/sh
# Builds the binding's NUnit suite (Debian's nunit-console runs it), its helper program and the
# README's two .NET examples (a worker session, a pull session) with the binding's sources (mcs)
# and runs them on Mono against the library named by NODRA_LIBRARY.
# Arguments: a directory for the programs, the README.
set -eu
out=$1
readme=$2
here=$(cd "$(dirname "$0")" && pwd)
for tool in mcs mono nunit-console pkg-config; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "$tool not found; install it: apt-get install mono-mcs mono-runtime nunit-console libnunit-cil-dev pkg-config" >&2; exit 1; }
done
nunit=$(pkg-config --libs nunit 2>/dev/null | tr ' ' '\n' | grep 'nunit\.framework\.dll$' || true)
[ -n "$nunit" ] || { echo "no nunit.framework.dll: apt-get install libnunit-cil-dev" >&2; exit 1; }
[ -f "${NODRA_LIBRARY:-}" ] || { echo "NODRA_LIBRARY does not name the library: '${NODRA_LIBRARY:-}'" >&2; exit 1; }
mkdir -p "$out"

# example N FILE: the Nth csharp block of the README's Reference section.
example() {
    awk -v wanted="$1" '/^## /{section=($0 == "## Reference")} section && /^```csharp$/{inside=1; n++; next}
         inside && /^```$/{inside=0; if (n == wanted) exit} inside && n == wanted' "$readme" >"$2"
    [ -s "$2" ] || { echo "no csharp example $1 in the Reference section of $readme" >&2; exit 1; }
}
example 1 "$out/Example.cs"
example 2 "$out/PullExample.cs"

# build OUTPUT SOURCE... : with the binding's sources.
build() {
    target=$1
    shift
    mcs -nologo -warnaserror -r:System.dll -r:System.Core.dll -out:"$out/$target" "$here"/src/*.cs "$@"
}
build SessionTests.dll -target:library "$nunit" "$here/tests/SessionTests.cs" "$here/tests/AsyncTests.cs" \
    "$here/tests/Loopback.cs"
build SessionHelper.exe "$here/tests/Helper.cs" "$here/tests/Loopback.cs"
build Example.exe "$out/Example.cs"
build PullExample.exe "$out/PullExample.cs"

# Mono finds DllImport("nodra") as libnodra.so on the library path.
LD_LIBRARY_PATH=$(dirname "$NODRA_LIBRARY")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
NODRA_HEADER=$here/../../include/nodra/nodra.h nunit-console -nologo "$out/SessionTests.dll" \
    -xml="$out/SessionTests.xml"

# Garbage collections while the worker delivers, and an exit with a session left open. A worker
# the runtime cannot suspend hangs it; 60 s is far beyond what it needs.
status=0
timeout 60 mono "$out/SessionHelper.exe" --collect || status=$?
[ "$status" -eq 0 ] || { echo "collecting after deliveries failed or hung (exit $status)" >&2; exit 1; }

# run_example PROGRAM: runs it with its device on 127.0.0.2, on a port the system has just handed
# out (in $port), its output in $out/PROGRAM.txt.
run_example() {
    port=$(mono "$out/SessionHelper.exe" --free-port)
    echo "README $1 on port $port:"
    status=0
    mono "$out/$1.exe" "$port" >"$out/$1.txt" || status=$?
    cat "$out/$1.txt"
    [ "$status" -eq 0 ] || { echo "$1 exited with $status" >&2; exit 1; }
}
# expect PROGRAM PATTERN
expect() {
    grep -q "$2" "$out/$1.txt" || { echo "$1 printed no line matching: $2" >&2; exit 1; }
}
run_example Example
expect Example "^frame 0x0101 from 127.0.0.2:$port, 2 payload bytes$"
expect Example "^sent 3 frames$"
expect Example "^refused: .* (code EADDRINUSE)$"
run_example PullExample
[ "$(grep -c "^frame 0x0101 from 127.0.0.2:$port$" "$out/PullExample.txt")" -eq 3 ] ||
    { echo "PullExample did not print its three frames" >&2; exit 1; }
expect PullExample "^3 frames, 3 datagrams$"
