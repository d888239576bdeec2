#!/bin/sh
# The shared library's dynamic interface is CNodraInterface's members and the C interface, all
# of them and nothing else, under the SONAME hosts link against, with 1.0's members in the
# NODRA_1.0 node, 1.1's additions in NODRA_1.1, 1.2's in NODRA_1.2 and 1.3's in NODRA_1.3.
set -eu
lib="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

readelf -d "$lib" | grep -q 'SONAME.*\[libnodra\.so\.1\]' || fail "SONAME is not libnodra.so.1"
readelf -V "$lib" | grep -q 'Name: NODRA_1.0' || fail "no version node NODRA_1.0"
readelf -V "$lib" | grep -q 'Name: NODRA_1.1' || fail "no version node NODRA_1.1"
readelf -V "$lib" | grep -q 'Name: NODRA_1.2' || fail "no version node NODRA_1.2"
readelf -V "$lib" | grep -q 'Name: NODRA_1.3' || fail "no version node NODRA_1.3"

names=$(nm -D --defined-only -C "$lib" | sed 's/^[0-9a-fA-F]* [A-Za-z] //')
echo "$names" | sh "$(dirname "$0")/check_exported_members.sh"

for member in 'CNodraInterface()' 'OpenSocket(' 'SendOnLineCheck(' 'SendRegACK(' 'SetCallBackFn(v'; do
    echo "$names" | grep -F "CNodraInterface::$member" | grep -q '@@NODRA_1\.0$' ||
        fail "$member is not in NODRA_1.0"
done
for member in 'SetCallBackFnEx(' 'SendFrame(' 'GetStats(' 'LastError('; do
    echo "$names" | grep -F "CNodraInterface::$member" | grep -q '@@NODRA_1\.1$' ||
        fail "$member is not in NODRA_1.1"
done
echo "$names" | grep -q '^nodra_open@@NODRA_1\.1$' || fail "nodra_open is not in NODRA_1.1"
for function in open_pull receive dispatch wait_handle set_batch_callback; do
    echo "$names" | grep -q "^nodra_$function@@NODRA_1\.2$" || fail "nodra_$function is not in NODRA_1.2"
done
echo "$names" | grep -q '^nodra_send_frame_to@@NODRA_1\.3$' || fail "nodra_send_frame_to is not in NODRA_1.3"
echo "exports ok"
