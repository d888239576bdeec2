#!/bin/sh
# The NuGet package as a .NET user on Linux gets it:
#   nupkg_install.sh VERSION NUPKG WORK NODRA
# Checks its layout (nupkg_layout.sh), and that the check names a rid folder taken out of a copy;
# installs it with `nuget install Nodra -Source` into a scratch folder, builds dotnet/Consumer.cs
# with mcs against the installed assembly, lays out the program as a build does (the assembly,
# its map and the runtimes/ folder beside it) and runs it on Mono with no LD_LIBRARY_PATH against
# the simulated device (NODRA device) on 127.0.0.2; Mono must load the package's library.
set -eu
version=$1
nupkg=$(realpath "$2")
work=$3
nodra=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL (nupkg): $*" >&2; exit 1; }
for tool in nuget mcs mono unzip file; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (scripts/ensure-packages.sh package)"
done
rm -rf "$work"
mkdir -p "$work/source"

sh "$here/nupkg_layout.sh" "$nupkg"
# The same package without runtimes/win-x86/: the check must fail and say which folder is gone.
broken=$work/broken/Nodra.$version.nupkg
mkdir -p "$(dirname "$broken")"
${PYTHON:-/usr/bin/python3} - "$nupkg" "$broken" <<'PYTHON'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as whole, zipfile.ZipFile(sys.argv[2], "w") as broken:
    for item in whole.infolist():
        if not item.filename.startswith("runtimes/win-x86/"):
            broken.writestr(item, whole.read(item))
PYTHON
if said=$(sh "$here/nupkg_layout.sh" "$broken" 2>&1); then
    fail "the layout check passed a package without runtimes/win-x86/"
fi
echo "$said" | grep -qF "no folder runtimes/win-x86/native/ (for nodra.dll)" ||
    fail "the layout check did not name the missing folder: $said"
echo "a package without runtimes/win-x86/ is refused: $(echo "$said" | tail -1 | sed 's/^ *//')"

# ---- nuget install from a folder, as from a feed ----
cp "$nupkg" "$work/source/"
HOME=$work/home nuget install Nodra -Version "$version" -Source "$work/source" \
    -OutputDirectory "$work/installed" -NonInteractive -NoCache >"$work/install.out" 2>&1 ||
    { cat "$work/install.out"; fail "nuget install failed"; }
installed=$work/installed/Nodra.$version

# ---- a program built against the installed assembly, laid out as a build lays it out ----
app=$work/app
mkdir -p "$app"
mcs -nologo -warnaserror -r:System.dll -r:System.Core.dll -r:"$installed/lib/net45/Nodra.Net.dll" \
    -out:"$app/Consumer.exe" "$here/dotnet/Consumer.cs"
cp "$installed"/lib/net45/* "$app/"
cp -R "$installed/runtimes" "$app/"

. "$here/../listening_device.sh"
. "$here/host_messages.sh"
start_listening_device "$work/device.out" "$nodra" --seconds 60 --reply 0101 0a000102 ||
    fail "the device could not bind a port: $(cat "$work/device.out")"
host_status=0
env -u LD_LIBRARY_PATH -u MONO_PATH MONO_LOG_LEVEL=debug MONO_LOG_MASK=dll \
    mono "$app/Consumer.exe" "$port" >"$work/host.out" 2>&1 || host_status=$?
stop_listening_device
# Mono's log and the program's output share the stream.
grep -v '^Mono: ' "$work/host.out" || true
cat "$work/device.out"
[ "$host_status" -eq 0 ] || { tail -20 "$work/host.out"; fail "the consumer exited with $host_status"; }
check_host_messages "$work/device.out"
loaded=$(sed -n "s/^Mono: DllImport loaded library '\(.*\)'\.$/\1/p" "$work/host.out" | grep libnodra | sort -u)
[ "$loaded" = "$app/runtimes/linux-x64/native/libnodra.so" ] ||
    fail "Mono loaded '$loaded', not the package's runtimes/linux-x64/native/libnodra.so"
rm -rf "$work"
echo "Nodra.$version.nupkg ok: layout; nuget install; an mcs-built host on Mono loaded the package's libnodra.so and exchanged frames with a device on 127.0.0.2"
