#!/bin/sh
# Builds the Mono receive benchmark (ReceiveBench.cs with the binding's sources, mcs) and runs it on Mono
# against the library and the flood sender of a build tree. Arguments: the build directory, the
# results file, then options for the benchmark (--reps N, --seconds S, --senders N).
set -eu
build=$1
out=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
for tool in mcs mono; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "$tool not found; install it: apt-get install mono-mcs mono-runtime" >&2; exit 1; }
done
for file in "$build/libnodra.so" "$build/bench/nodra-flood"; do
    [ -f "$file" ] || { echo "no $file: build the tree first (make build)" >&2; exit 1; }
done
mkdir -p "$build/bench/dotnet" "$(dirname "$out")"
mcs -nologo -warnaserror -r:System.dll -r:System.Core.dll -out:"$build/bench/dotnet/ReceiveBench.exe" \
    "$here"/../src/*.cs "$here/ReceiveBench.cs"
LD_LIBRARY_PATH=$(cd "$build" && pwd)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
mono "$build/bench/dotnet/ReceiveBench.exe" --flood "$build/bench/nodra-flood" --out "$out" "$@"
echo "table: $out"
