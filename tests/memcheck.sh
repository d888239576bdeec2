#!/bin/sh
# The unit suites under valgrind memcheck: any memory error, and any leak of any kind (still
# reachable included), fails. Everything runs but the Load.* stress tests, which valgrind, running
# one thread at a time, slows past any reasonable time; AddressSanitizer and ThreadSanitizer run
# those in `make sanitize`.
# Usage: tests/memcheck.sh BUILD_DIR
set -eu
build=$1
corpus=$(dirname "$0")/../fuzz/corpus
status=0

# valgrind runs one thread at a time; its fair scheduler hands the turn round, so that tests whose
# threads must interleave (a callback invoked while others replace it) see them interleave.
memcheck() {
    echo "== memcheck: $*"
    valgrind --quiet --fair-sched=yes --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
        --errors-for-leak-kinds=all --track-origins=yes "$@" || status=1
}

memcheck "$build/tests/nodra_tests"
memcheck "$build/tests/nodra_fake_os_tests"
memcheck "$build/tests/nodra_stress_tests" --gtest_filter='-Load.*'
for replay in "$build"/fuzz/replay_*; do
    memcheck "$replay" "$corpus/${replay##*/replay_}"
done
[ "$status" -eq 0 ] && echo "memcheck: no errors, no leaks" || echo "memcheck: FAILED"
exit $status
