#!/bin/sh
# Builds examples/cmake_consumer as an outside project does, against this build installed under a
# fresh prefix (find_package(nodra) through CMAKE_PREFIX_PATH), and runs its host against three
# simulated devices (run_device_example.sh).
#   run_cmake_consumer_example.sh NODRA BUILD_DIR CMAKE GENERATOR CXX [CONFIG]
set -u
nodra=$1
build=$2
cmake=$3
generator=$4
cxx=$5
config=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: cmake_consumer: $*" >&2; cat "$work/log" >&2 2>/dev/null; exit 1; }

config_flag=
[ -z "$config" ] || config_flag="--config $config"
# shellcheck disable=SC2086
"$cmake" --install "$build" --prefix "$work/prefix" $config_flag >"$work/log" 2>&1 ||
    fail "the build did not install"
"$cmake" -S "$here/../examples/cmake_consumer" -B "$work/build" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    ${config:+-DCMAKE_BUILD_TYPE=$config} >"$work/log" 2>&1 || fail "the project did not configure"
grep -q "^nodra_DIR:PATH=$work/prefix/" "$work/build/CMakeCache.txt" ||
    fail "find_package(nodra) did not take the package from the fresh prefix"
"$cmake" --build "$work/build" >"$work/log" 2>&1 || fail "the project did not build"
sh "$here/run_device_example.sh" "$nodra" cmake_host 3 "$work/build/cmake_host"
