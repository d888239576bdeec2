#!/bin/sh
# Runs a Windows program under Wine, in the given Wine prefix, without Wine's debug output:
#   wine-run.sh LOADER PREFIX PROGRAM [ARGUMENT...]
# The prefix is made on first use, once, even when several programs start together.
set -eu
loader=$1
prefix=$2
shift 2

if [ ! -x "$loader" ]; then
    echo "wine-run.sh: no Wine loader at $loader. Install Wine:" >&2
    echo "  dpkg --add-architecture i386 && apt-get update && apt-get install wine wine32:i386 wine64" >&2
    exit 127
fi

export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko installers, and no window for a prefix being made.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

if [ ! -e "$prefix/.made" ]; then
    mkdir -p "$prefix"
    (
        flock 9
        if [ ! -e "$prefix/.made" ]; then
            # Its system processes outlive it: they must not hold the caller's output or the lock.
            "$loader" wineboot --init </dev/null >/dev/null 2>&1 9>&-
            touch "$prefix/.made"
        fi
    ) 9>"$prefix.lock"
fi

exec "$loader" "$@"
