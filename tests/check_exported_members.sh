#!/bin/sh
# Reads a shared library's exported names, demangled, one a line (with @@VERSION where the
# platform has symbol versions), and checks that they are CNodraInterface's members and the C
# interface's functions, all of them and nothing else.
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }

exported=$(sort -u)
echo "$exported"
[ -n "$exported" ] || fail "nothing exported"
# The version nodes themselves show as names of their own.
stray=$(echo "$exported" | grep -v -e '^CNodraInterface::' -e '^nodra_[a-z_]*\(@@NODRA_1\.[123]\)\{0,1\}$' \
    -e '^NODRA_1\.[0-9]*$' || true)
[ -z "$stray" ] || fail "exported beyond CNodraInterface and the C interface: $stray"

for member in 'CNodraInterface()' '~CNodraInterface()' 'CNodraInterface(CNodraInterface const&)' \
              'operator=(CNodraInterface const&)' 'SetCallBackFn(' 'OpenSocket(' \
              'SendOnLineCheck(' 'SendRegACK(' 'SetCallBackFnEx(' 'SendFrame(' 'GetStats(' \
              'LastError('; do
    echo "$exported" | grep -qF "CNodraInterface::$member" || fail "not exported: $member"
done
for function in version create destroy open close set_callback send_online_check send_reg_ack \
                send_frame send_frame_to get_stats os_error strerror set_batch_callback open_pull \
                receive dispatch wait_handle; do
    echo "$exported" | grep -q "^nodra_$function\(@\|$\)" || fail "not exported: nodra_$function"
done
