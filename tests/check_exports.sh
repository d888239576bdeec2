#!/bin/sh
# The shared library's dynamic interface is CNodraInterface's members, all of them and nothing
# else, under the SONAME hosts link against.
set -eu
lib="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

readelf -d "$lib" | grep -q 'SONAME.*\[libnodra\.so\.1\]' || fail "SONAME is not libnodra.so.1"

nm -D --defined-only -C "$lib" | sed 's/^[0-9a-fA-F]* [A-Za-z] //' |
    sh "$(dirname "$0")/check_exported_members.sh"
echo "exports ok"
