#!/bin/sh
# Installs the build under a fresh prefix and checks what the tools put there: the program
# (which runs from there), the dissector and the man page.
#   check_install.sh BUILD_DIR BINDIR DATADIR MANDIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
program=$work/prefix/$2/nodra
[ -x "$program" ] || fail "not installed: $2/nodra"
[ -f "$work/prefix/$3/nodra/wireshark/nodra.lua" ] || fail "not installed: $3/nodra/wireshark/nodra.lua"
page=$work/prefix/$4/man1/nodra.1
[ -f "$page" ] || fail "not installed: $4/man1/nodra.1"
"$program" --version | grep -q '^nodra ' || fail "the installed nodra does not run"
# The page documents every subcommand and its options, and the exit status.
for text in '^host$' '^device$' '^send$' '^decode$' '^demo$' 'online\\-check' '\\-\\-devices' \
            'EXIT STATUS'; do
    grep -q -- "$text" "$page" || fail "the man page does not mention $text"
done
echo "installed: $2/nodra, $3/nodra/wireshark/nodra.lua, $4/man1/nodra.1"
