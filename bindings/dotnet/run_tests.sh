#!/bin/sh
# Builds the C# test program and the README's .NET example with Nodra.cs (mcs) and runs both on
# Mono against the library named by NODRA_LIBRARY. Arguments: a directory for the programs, the
# README.
set -eu
out=$1
readme=$2
here=$(cd "$(dirname "$0")" && pwd)
for tool in mcs mono; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "$tool not found; install it: apt-get install mono-mcs mono-runtime" >&2; exit 1; }
done
[ -f "${NODRA_LIBRARY:-}" ] || { echo "NODRA_LIBRARY does not name the library: '${NODRA_LIBRARY:-}'" >&2; exit 1; }
mkdir -p "$out"

# The first csharp block of the README's .NET section.
awk '/^## /{section=($0 == "## .NET")} section && /^```csharp$/{inside=1; next}
     inside && /^```$/{exit} inside' "$readme" >"$out/Example.cs"
[ -s "$out/Example.cs" ] || { echo "no csharp example in the .NET section of $readme" >&2; exit 1; }

build() { mcs -nologo -warnaserror -r:System.dll -r:System.Core.dll -out:"$out/$1" "$here/Nodra.cs" "$2"; }
build SessionTests.exe "$here/tests/SessionTests.cs"
build Example.exe "$out/Example.cs"

# Mono finds DllImport("nodra") as libnodra.so on the library path.
LD_LIBRARY_PATH=$(dirname "$NODRA_LIBRARY")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
NODRA_HEADER=$here/../../include/nodra/nodra.h mono "$out/SessionTests.exe"

# Garbage collections while the worker delivers, and an exit with a session left open. A worker
# the runtime cannot suspend hangs it; 60 s is far beyond what it needs.
status=0
timeout 60 mono "$out/SessionTests.exe" --collect || status=$?
[ "$status" -eq 0 ] || { echo "collecting after deliveries failed or hung (exit $status)" >&2; exit 1; }

# The example plays its device on 127.0.0.2; the port is one the system has just handed out.
port=$(mono "$out/SessionTests.exe" --free-port)
echo "README example on port $port:"
status=0
mono "$out/Example.exe" "$port" >"$out/example.txt" || status=$?
cat "$out/example.txt"
[ "$status" -eq 0 ] || { echo "the example exited with $status" >&2; exit 1; }
expect() {
    grep -q "$1" "$out/example.txt" || { echo "the example printed no line matching: $1" >&2; exit 1; }
}
expect "^frame 0x0101 from 127.0.0.2:$port, 2 payload bytes$"
expect "^sent 3 frames$"
expect "^refused: .* (code EADDRINUSE)$"
