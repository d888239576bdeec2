#!/bin/sh
# Builds examples/csharp_host.cs with the .NET binding's sources (mcs) and runs it on Mono against
# three simulated devices (run_device_example.sh); Mono finds DllImport("nodra") as libnodra.so on
# the library path, which the caller sets.
#   run_csharp_example.sh NODRA BINDING_SOURCES_DIR OUT_DIR
set -u
nodra=$1
binding=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
for tool in mcs mono; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "$tool not found; install it: apt-get install mono-mcs mono-runtime" >&2; exit 1; }
done
mkdir -p "$out"
mcs -nologo -warnaserror -r:System.dll -r:System.Core.dll -out:"$out/csharp_host.exe" \
    "$binding"/*.cs "$here/../examples/csharp_host.cs" || { echo "FAIL: csharp_host did not build" >&2; exit 1; }
exec sh "$here/run_device_example.sh" "$nodra" csharp_host 3 mono "$out/csharp_host.exe"
