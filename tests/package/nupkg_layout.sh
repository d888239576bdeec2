#!/bin/sh
# Checks what a NuGet package of nodra must hold: the managed assembly with Mono's map, and the
# native library of each runtime under runtimes/<rid>/native/, each of its platform's kind.
# Names every folder or file that is missing or wrong.
#   nupkg_layout.sh NUPKG
set -eu
nupkg=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$nupkg" -d "$work" || { echo "FAIL: $nupkg is not a zip" >&2; exit 1; }
problems=""
for entry in "lib/net45/Nodra.Net.dll|Mono/.Net assembly" "lib/net45/Nodra.Net.dll.config|text" \
        "runtimes/linux-x64/native/libnodra.so|ELF 64-bit LSB shared object, x86-64" \
        "runtimes/win-x86/native/nodra.dll|PE32 executable (DLL) (console) Intel 80386" \
        "runtimes/win-x64/native/nodra.dll|PE32+ executable (DLL) (console) x86-64"; do
    path=${entry%%|*}
    kind=${entry#*|}
    folder=$(dirname "$path")
    if [ ! -d "$work/$folder" ]; then
        problems="$problems\n  no folder $folder/ (for $(basename "$path"))"
    elif [ ! -f "$work/$path" ]; then
        problems="$problems\n  no $path"
    elif ! file -b "$work/$path" | grep -qF "$kind"; then
        problems="$problems\n  $path is not a $kind: $(file -b "$work/$path")"
    fi
done
grep -q 'dll="nodra" os="linux" cpu="x86-64" target="runtimes/linux-x64/native/libnodra.so"' \
    "$work/lib/net45/Nodra.Net.dll.config" 2>/dev/null ||
    problems="$problems\n  lib/net45/Nodra.Net.dll.config does not map nodra to runtimes/linux-x64/native/libnodra.so"
if [ -n "$problems" ]; then
    printf "FAIL: $(basename "$nupkg"):$problems\n" >&2
    exit 1
fi
echo "$(basename "$nupkg"): lib/net45 with Mono's map; runtimes linux-x64, win-x86, win-x64"
