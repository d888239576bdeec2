#!/bin/sh
# Installs the build under a fresh prefix and checks what the tools put there: the program
# (which runs from there), the dissector in Wireshark's plugin folder and the man page.
#   check_install.sh BUILD_DIR BINDIR PLUGINDIR MANDIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
program=$work/prefix/$2/nodra
[ -x "$program" ] || fail "not installed: $2/nodra"
[ -f "$work/prefix/$3/nodra.lua" ] || fail "not installed: $3/nodra.lua"
page=$work/prefix/$4/man1/nodra.1
[ -f "$page" ] || fail "not installed: $4/man1/nodra.1"
"$program" --version | grep -q '^nodra ' || fail "the installed nodra does not run"
# The page renders without a warning, with every section a reader looks for, a synopsis for
# each subcommand and the options of each.
command -v man >/dev/null 2>&1 || fail "man not found; install it: apt-get install man-db"
warnings=$(MANWIDTH=100 LC_ALL=C.UTF-8 man -l --warnings "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns about the page: $warnings"
text=$work/nodra.1.txt
MANWIDTH=100 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null >"$text"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
    grep -q "^$section\$" "$text" || fail "the man page has no section $section"
done
for synopsis in host device send decode demo record replay monitor; do
    sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' "$text" | grep -q "^ *nodra $synopsis " ||
        fail "the man page has no synopsis of nodra $synopsis"
    sed -n '/^OPTIONS$/,/^EXIT STATUS$/p' "$text" | grep -q "^   $synopsis\$" ||
        fail "the man page has no options of nodra $synopsis"
done
grep -q '^       141$' "$text" || fail "the man page does not give the exit status of a closed pipe"
# The bridge's page, and where the program has the bridge, its service and the service's config.
bridge_page=$work/prefix/$4/man1/nodra-bridge.1
[ -f "$bridge_page" ] || fail "not installed: $4/man1/nodra-bridge.1"
warnings=$(MANWIDTH=100 LC_ALL=C.UTF-8 man -l --warnings "$bridge_page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns about nodra-bridge(1): $warnings"
if "$program" bridge --help | grep -q -- --broker; then
    unit=$work/prefix/lib/systemd/system/nodra-bridge.service
    [ -f "$unit" ] || fail "not installed: lib/systemd/system/nodra-bridge.service"
    grep -q '^ExecStart=/.*/nodra bridge --config /.*/nodra/bridge.conf$' "$unit" ||
        fail "the service does not run nodra bridge with its config: $(grep ExecStart "$unit")"
    [ -f "$work/prefix/etc/nodra/bridge.conf" ] || fail "not installed: etc/nodra/bridge.conf"
fi
echo "installed: $2/nodra, $3/nodra.lua, $4/man1/nodra.1, $4/man1/nodra-bridge.1"
