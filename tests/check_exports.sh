#!/bin/sh
# The shared library's dynamic interface is CNodraInterface's members, all of them and nothing
# else, under the SONAME hosts link against.
set -eu
lib="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

readelf -d "$lib" | grep -q 'SONAME.*\[libnodra\.so\.1\]' || fail "SONAME is not libnodra.so.1"

defined=$(nm -D --defined-only -C "$lib" | sed 's/^[0-9a-fA-F]* [A-Za-z] //' | sort -u)
echo "$defined"
stray=$(echo "$defined" | grep -v '^CNodraInterface::' || true)
[ -z "$stray" ] || fail "exported beyond CNodraInterface: $stray"

for member in 'CNodraInterface()' '~CNodraInterface()' 'CNodraInterface(CNodraInterface const&)' \
              'operator=(CNodraInterface const&)' 'SetCallBackFn(' 'OpenSocket(' \
              'SendOnLineCheck(' 'SendRegACK('; do
    echo "$defined" | grep -qF "CNodraInterface::$member" || fail "not exported: $member"
done
echo "exports ok"
