#!/bin/sh
# Reads a shared library's exported names, demangled, one a line, and checks that they are
# CNodraInterface's members, all of them and nothing else.
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }

exported=$(sort -u)
echo "$exported"
[ -n "$exported" ] || fail "nothing exported"
stray=$(echo "$exported" | grep -v '^CNodraInterface::' || true)
[ -z "$stray" ] || fail "exported beyond CNodraInterface: $stray"

for member in 'CNodraInterface()' '~CNodraInterface()' 'CNodraInterface(CNodraInterface const&)' \
              'operator=(CNodraInterface const&)' 'SetCallBackFn(' 'OpenSocket(' \
              'SendOnLineCheck(' 'SendRegACK('; do
    echo "$exported" | grep -qF "CNodraInterface::$member" || fail "not exported: $member"
done
