#!/bin/sh
# The Python wheels as a user gets them:
#   wheel_install.sh VERSION WHEEL_DIR WORK
# Checks that each of the three wheels holds its platform's library inside the package; installs
# the Linux wheel with pip --no-index into a fresh venv without system site packages; checks
# pip show; from outside the source tree and with no environment variable, checks that the
# package loads the library inside it and exchanges frames with a device on 127.0.0.2; does the
# same with an older libnodra.so.1 that the loader and NODRA_LIBRARY point at; and runs the
# binding's pytest suite against the installed package, with its accelerator and without.
set -eu
version=$1
wheels=$(cd "$2" && pwd)
work=$3
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/../.." && pwd)
python=${PYTHON:-/usr/bin/python3}
fail() { echo "FAIL (wheels): $*" >&2; exit 1; }
"$python" -c 'import venv, ensurepip' 2>/dev/null || fail "$python has no venv: apt-get install python3-venv"
rm -rf "$work"
mkdir -p "$work"

# ---- each wheel: its tag, and its platform's library inside the package ----
for entry in "linux_x86_64 libnodra.so.1 ELF 64-bit LSB shared object, x86-64" \
        "win32 nodra.dll PE32 executable (DLL) (console) Intel 80386" \
        "win_amd64 nodra.dll PE32+ executable (DLL) (console) x86-64"; do
    set -- $entry
    platform=$1 library=$2
    shift 2
    kind=$*
    wheel=$wheels/nodra-$version-py3-none-$platform.whl
    [ -f "$wheel" ] || fail "no $wheel"
    unzip -p "$wheel" "nodra-$version.dist-info/WHEEL" | grep -qx "Tag: py3-none-$platform" ||
        fail "$(basename "$wheel") is not tagged py3-none-$platform"
    unzip -p "$wheel" "nodra/$library" >"$work/$platform-library" ||
        fail "$(basename "$wheel") has no nodra/$library"
    file -b "$work/$platform-library" | grep -qF "$kind" ||
        fail "nodra/$library of $(basename "$wheel") is not a $kind: $(file -b "$work/$platform-library")"
    echo "$(basename "$wheel"): nodra/$library, $kind"
done
# The Linux wheel's accelerator, on the stable ABI.
unzip -p "$wheels/nodra-$version-py3-none-linux_x86_64.whl" nodra/_speedups.abi3.so >"$work/speedups" ||
    fail "the Linux wheel has no nodra/_speedups.abi3.so"
file -b "$work/speedups" | grep -qF "ELF 64-bit LSB shared object, x86-64" ||
    fail "nodra/_speedups.abi3.so is not an x86-64 shared object: $(file -b "$work/speedups")"

# ---- pip install --no-index into a fresh venv ----
venv=$work/venv
"$python" -m venv "$venv"
grep -qx 'include-system-site-packages = false' "$venv/pyvenv.cfg" || fail "the venv sees the system's packages"
! "$venv/bin/python" -c 'import nodra' 2>/dev/null || fail "nodra is importable before the install"
"$venv/bin/python" -m pip install --no-index --no-cache-dir --disable-pip-version-check \
    "$wheels/nodra-$version-py3-none-linux_x86_64.whl" >"$work/pip.out" 2>&1 ||
    { cat "$work/pip.out"; fail "pip install --no-index failed"; }

"$venv/bin/python" -m pip show --verbose --disable-pip-version-check nodra >"$work/show.out"
for line in "Name: nodra" "Version: $version" "Summary: UDP/IPv4 frame sessions with field devices.*" \
        "License: MIT" "Location: $venv/lib/python3[.0-9]*/site-packages" \
        "  License :: OSI Approved :: MIT License" "  Operating System :: POSIX :: Linux" \
        "  Homepage, https://.*"; do
    grep -qx "$line" "$work/show.out" || { cat "$work/show.out"; fail "pip show has no line '$line'"; }
done

# ---- the installed package on its own: no variable, outside the source tree ----
clean_env() { env -i PATH=/usr/bin:/bin HOME="$work" "$@"; }
cd "$work"
clean_env "$venv/bin/python" "$here/python/wheel_check.py" "$version" ||
    fail "the installed package did not load its own library or exchange frames"

# ---- next to an older libnodra.so.1 that the loader and NODRA_LIBRARY both point at ----
older=$work/system
mkdir -p "$older"
cc -shared -fPIC -Wl,-soname,libnodra.so.1 -o "$older/libnodra.so.1" "$here/python/older_libnodra.c"
said=$(clean_env LD_LIBRARY_PATH="$older" "$venv/bin/python" -c \
    'import ctypes; f = ctypes.CDLL("libnodra.so.1").nodra_version; f.restype = ctypes.c_char_p; print(f().decode())')
[ "$said" = 1.0.9 ] || fail "the older library is not what the loader finds by name: $said"
clean_env LD_LIBRARY_PATH="$older" NODRA_LIBRARY="$older/libnodra.so.1" \
    "$venv/bin/python" "$here/python/wheel_check.py" "$version" "$older/libnodra.so.1" ||
    fail "the installed package did not keep to its own library beside an older one"

# ---- the binding's suite on the installed package ----
# A copy outside the source tree, with the two files its tests read (the README's example and
# the C header); its conftest puts the copy's folder, which has no nodra, on sys.path. pytest
# comes from a folder of its own: the venv has no packages but nodra.
suite=$work/suite
mkdir -p "$suite/bindings/python" "$suite/include/nodra"
cp -R "$source_root/bindings/python/tests" "$suite/bindings/python/"
cp "$source_root/bindings/python/README.md" "$suite/bindings/python/"
cp "$source_root/include/nodra/nodra.h" "$suite/include/nodra/"
"$python" "$here/python/pytest_only.py" "$work/pytest-only" >/dev/null
cd "$suite"
# test_packaging builds a wheel from the sources, which the copy does not have.
clean_env PYTHONPATH="$work/pytest-only" PYTHONDONTWRITEBYTECODE=1 NODRA_EXPECT_ACCELERATOR=1 \
    "$venv/bin/python" -m pytest -p no:cacheprovider -q bindings/python/tests \
    --ignore=bindings/python/tests/test_packaging.py ||
    fail "the Python suite failed on the installed wheel"
clean_env PYTHONPATH="$work/pytest-only" PYTHONDONTWRITEBYTECODE=1 NODRA_PURE_PYTHON=1 \
    "$venv/bin/python" -m pytest -p no:cacheprovider -q bindings/python/tests \
    --ignore=bindings/python/tests/test_packaging.py ||
    fail "the Python suite failed on the installed wheel's ctypes path"
cd /
rm -rf "$work"
echo "wheels ok: layout and tags of three; pip --no-index into a fresh venv, pip show, its own library loaded (also beside an older one), the suite passed on it"
