#!/bin/sh
# Writes the ABI baseline of a released version: builds the library of COMMIT (the release's
# commit) with debug information in a scratch folder and records its exported symbols and the
# types of its public headers with abidw.
#   scripts/abi-baseline.sh COMMIT OUT.abi
set -eu
[ $# -eq 2 ] || { echo "usage: $0 COMMIT OUT.abi" >&2; exit 2; }
commit=$1
out=$(realpath -m "$2")
cd "$(dirname "$0")/.."
command -v abidw >/dev/null || { echo "abidw not found: apt-get install abigail-tools" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
src=$scratch/nodra
mkdir "$src"
git archive "$commit" | tar -x -C "$src"
# Paths in the debug information relative to the source, so the baseline names no scratch folder.
cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$src/=" \
    -DNODRA_BUILD_TESTS=OFF -DNODRA_BUILD_TOOLS=OFF -DNODRA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$src/build" --target nodra -j "${JOBS:-4}" >/dev/null
library=$(find "$src/build" -maxdepth 1 -type f -name 'libnodra.so.*.*.*')
# Public: the types of nodra's headers and of the system's (int32_t and the like); the library's
# own inner types are left out, as no host can see them.
# Commits before 1.2 copied the public headers into the build tree; later ones keep them in include/.
headers=$src/include/nodra
[ -d "$headers" ] || headers=$src/build/include/nodra
# Without its symbol versions, as scripts/abi-check.sh compares the built library: abidiff pairs
# the functions of both by name then, and compares their types.
unversioned=$scratch/$(basename "$library")
objcopy --remove-section .gnu.version --remove-section .gnu.version_d \
    --remove-section .gnu.version_r "$library" "$unversioned"
abidw --headers-dir "$headers" --headers-dir /usr/include --drop-private-types \
    --no-corpus-path --short-locs --out-file "$out" "$unversioned"
echo "wrote $out from $(basename "$library") of $(git rev-parse --short "$commit")"
