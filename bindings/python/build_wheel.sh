#!/bin/sh
# Builds the wheel of one platform with the library inside the package, offline, with Debian's
# python3-build, python3-setuptools and python3-wheel (no package index, no build isolation).
#   build_wheel.sh VERSION LIBRARY PLATFORM OUTDIR [ACCELERATOR]
# VERSION is the library's, which pyproject.toml must give too. LIBRARY is the built libnodra.so.1 (linux_x86_64) or nodra.dll (win32, win_amd64); it lands in
# the wheel under the name the package loads first. ACCELERATOR, the build's _speedups.abi3.so
# (on the stable ABI), goes beside it; the package falls back to ctypes on an interpreter that
# cannot load it, so the wheel stays py3-none. PYTHON names the interpreter (Debian's).
set -eu
version=$1
library=$2
platform=$3
out=$4
accelerator=${5:-}
python=${PYTHON:-/usr/bin/python3}
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "build_wheel.sh ($platform): $*" >&2; exit 1; }

case "$platform" in
    linux_x86_64) bundled=libnodra.so.1 ;;
    win32 | win_amd64) bundled=nodra.dll ;;
    *) fail "unknown platform (linux_x86_64, win32, win_amd64)" ;;
esac
[ -f "$library" ] || fail "no library at $library"
"$python" -c 'import build, setuptools, wheel' 2>/dev/null ||
    fail "$python lacks build, setuptools or wheel: apt-get install python3-build python3-setuptools python3-wheel"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$here/pyproject.toml" "$here/README.md" "$here/../../LICENSE" "$stage/"
mkdir "$stage/nodra"
cp "$here"/nodra/*.py "$here/nodra/py.typed" "$stage/nodra/"
cp "$library" "$stage/nodra/$bundled"
if [ -n "$accelerator" ]; then
    [ -f "$accelerator" ] || fail "no accelerator at $accelerator"
    cp "$accelerator" "$stage/nodra/_speedups.abi3.so"
fi
# A pure-Python package whose wheel holds one platform's library: tagged for that platform.
printf '[bdist_wheel]\nplat_name = %s\n' "$platform" >"$stage/setup.cfg"

mkdir -p "$out"
declared=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$here/pyproject.toml")
[ "$declared" = "$version" ] || fail "pyproject.toml gives version '$declared', the library $version"
wheel="$out/nodra-$version-py3-none-$platform.whl"
rm -f "$wheel"
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)} \
    "$python" -m build --wheel --no-isolation --outdir "$out" "$stage" >"$stage.log" 2>&1 ||
    { cat "$stage.log" >&2; rm -f "$stage.log"; fail "the wheel did not build"; }
rm -f "$stage.log"
[ -f "$wheel" ] || fail "expected $wheel; made: $(ls "$out")"
echo "$wheel"
