#!/bin/sh
# Compares a built libnodra.so with the ABI baseline of the last release. A removed or changed
# symbol or type fails; symbols that were added pass.
#   scripts/abi-check.sh BASELINE.abi LIBRARY PUBLIC_HEADERS_DIR SUPPRESSIONS
set -u
[ $# -eq 4 ] || { echo "usage: $0 BASELINE.abi LIBRARY PUBLIC_HEADERS_DIR SUPPRESSIONS" >&2; exit 2; }
baseline=$1
library=$2
headers=$3
suppressions=$4
command -v abidiff >/dev/null || { echo "abidiff not found: apt-get install abigail-tools" >&2; exit 1; }
command -v objcopy >/dev/null || { echo "objcopy not found: apt-get install binutils" >&2; exit 1; }

# The 1.0.0 library had no symbol versions; since 1.1 every symbol has one (cmake/nodra.map).
# abidiff (2.2) then pairs the old and new functions without comparing their types, and a changed
# return type goes unseen. So it compares a copy without the version sections: a host built
# against the unversioned library binds to the default versions, so nothing it needs is lost.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unversioned=$scratch/$(basename "$(realpath "$library")")
objcopy --remove-section .gnu.version --remove-section .gnu.version_d \
    --remove-section .gnu.version_r "$library" "$unversioned"

# Public types are those of nodra's headers and of the system's: without the system's, abidiff
# would drop int32_t and the like as private and miss a member whose return type changed.
compare() {
    abidiff --fail-no-debug-info --headers-dir2 "$headers" --headers-dir2 /usr/include --drop-private-types \
        --suppressions "$suppressions" "$@" "$baseline" "$unversioned"
}

echo "abidiff $baseline $library"
status=0
compare || status=$?
# abidiff's exit status is a set of bits: 1 it failed, 2 it was called wrongly, 4 the ABI
# changed, 8 some change is incompatible. Added symbols alone set 4 as well, so a 4 without 8
# is asked again with the additions left out: only what remains is a change.
if [ $((status & 3)) -ne 0 ]; then
    echo "abi-check: abidiff could not compare (exit $status)" >&2
    exit 1
fi
if [ $((status & 8)) -ne 0 ]; then
    echo "abi-check FAILED: incompatible change against $baseline (above)" >&2
    exit 1
fi
if [ $((status & 4)) -ne 0 ]; then
    if ! compare --no-added-syms >/dev/null; then
        echo "abi-check FAILED: a symbol or type of $baseline changed (above)" >&2
        exit 1
    fi
    echo "abi-check ok: only additions against $baseline"
    exit 0
fi
echo "abi-check ok: no change against $baseline"
