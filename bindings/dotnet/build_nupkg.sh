#!/bin/sh
# Makes the NuGet package Nodra.VERSION.nupkg with Debian's nuget (on Mono), offline:
#   lib/net45/Nodra.Net.dll, .xml   the managed assembly (.NET Framework 4.x, any CPU)
#   lib/net45/Nodra.Net.dll.config  Mono's map of DllImport("nodra") to the package's Linux library
#   runtimes/linux-x64/native/libnodra.so, runtimes/win-x86/native/nodra.dll,
#   runtimes/win-x64/native/nodra.dll   the native library of each platform
#   build_nupkg.sh VERSION ASSEMBLY LINUX_LIBRARY WIN32_DLL WIN64_DLL OUTDIR
# ASSEMBLY is Nodra.Net.dll with Nodra.Net.xml beside it.
set -eu
version=$1
assembly=$2
linux=$3
win32=$4
win64=$5
out=$6
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "build_nupkg.sh: $*" >&2; exit 1; }
command -v nuget >/dev/null 2>&1 || fail "nuget not found: apt-get install nuget"
for file in "$assembly" "${assembly%.dll}.xml" "$linux" "$win32" "$win64"; do
    [ -f "$file" ] || fail "no such file: $file"
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/lib/net45" "$stage/runtimes/linux-x64/native" "$stage/runtimes/win-x86/native" \
    "$stage/runtimes/win-x64/native"
cp "$assembly" "${assembly%.dll}.xml" "$stage/lib/net45/"
cp "$linux" "$stage/runtimes/linux-x64/native/libnodra.so"
cp "$win32" "$stage/runtimes/win-x86/native/nodra.dll"
cp "$win64" "$stage/runtimes/win-x64/native/nodra.dll"
cp "$here/../../LICENSE" "$stage/LICENSE.txt"
# .NET finds runtimes/<rid>/native/ itself; Mono reads this map beside the assembly and looks for
# the target relative to the assembly's folder, where a program copies the runtimes/ folder too.
cat >"$stage/lib/net45/Nodra.Net.dll.config" <<'CONFIG'
<configuration>
  <dllmap dll="nodra" os="linux" cpu="x86-64" target="runtimes/linux-x64/native/libnodra.so"/>
</configuration>
CONFIG
sed "s/@VERSION@/$version/" "$here/Nodra.package.xml.in" >"$stage/Nodra.nuspec"

mkdir -p "$out"
rm -f "$out/Nodra.$version.nupkg"
# nuget keeps its settings under HOME; a scratch one leaves the user's alone.
HOME=$stage/home nuget pack "$stage/Nodra.nuspec" -BasePath "$stage" -OutputDirectory "$out" \
    -NoPackageAnalysis -NonInteractive >"$stage/pack.log" 2>&1 ||
    { cat "$stage/pack.log" >&2; fail "nuget pack failed"; }
[ -f "$out/Nodra.$version.nupkg" ] || fail "nuget pack made no Nodra.$version.nupkg"
echo "$out/Nodra.$version.nupkg"
