#!/bin/sh
# The Python wheels and the NuGet package of `make package`, made from the libraries that the
# Debian package and the Windows zips ship (stripped, as packaged), so that every package of one
# release carries the same library:
#   package-bindings.sh VERSION DEB_DIR WIN32_ZIP_DIR WIN64_ZIP_DIR OUTDIR [ACCELERATOR]
# ACCELERATOR, the Python package's _speedups.abi3.so of the Linux build, goes into the Linux wheel.
# The managed assembly Nodra.Net.dll comes from the win64 zip (it is the same in both).
set -eu
version=$1
deb_dir=$2
win32_dir=$3
win64_dir=$4
out=$5
accelerator=${6:-}
here=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "package-bindings.sh: $*" >&2; exit 1; }

one_file() {
    set -- $1
    [ $# -eq 1 ] && [ -f "$1" ] || fail "expected one file, found: $*"
    echo "$1"
}
deb=$(one_file "$deb_dir/libnodra1_${version}_*.deb")
zip32=$(one_file "$win32_dir/nodra-$version-win32.zip")
zip64=$(one_file "$win64_dir/nodra-$version-win64.zip")

libraries=$out/libraries
mkdir -p "$libraries/linux" "$libraries/win32" "$libraries/win64"
dpkg-deb -x "$deb" "$libraries/linux/root"
linux=$(one_file "$libraries/linux/root/usr/lib/*/libnodra.so.$version")
unzip -q -o -j "$zip32" "nodra-$version-win32/bin/nodra.dll" -d "$libraries/win32"
unzip -q -o -j "$zip64" "nodra-$version-win64/bin/nodra.dll" "nodra-$version-win64/bin/Nodra.Net.dll" \
    "nodra-$version-win64/bin/Nodra.Net.xml" -d "$libraries/win64"

sh "$here/bindings/python/build_wheel.sh" "$version" "$linux" linux_x86_64 "$out" $accelerator
sh "$here/bindings/python/build_wheel.sh" "$version" "$libraries/win32/nodra.dll" win32 "$out"
sh "$here/bindings/python/build_wheel.sh" "$version" "$libraries/win64/nodra.dll" win_amd64 "$out"
sh "$here/bindings/dotnet/build_nupkg.sh" "$version" "$libraries/win64/Nodra.Net.dll" "$linux" \
    "$libraries/win32/nodra.dll" "$libraries/win64/nodra.dll" "$out"
