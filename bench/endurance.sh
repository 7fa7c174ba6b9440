#!/bin/sh
# Endurance run of both libraries against the printer emulator (see
# bench/endurance.cpp): per library, a long stream of commands with random
# arguments and random faults (every decoded frame and every result checked),
# then open/close cycles and an unload with the port open (no descriptor may
# be left behind). Built with AddressSanitizer, so LeakSanitizer checks for
# leaks at the end; --valgrind adds a run under valgrind's leak check.
#   bench/endurance.sh               100000 commands and 1000 cycles per library
#   bench/endurance.sh --short       2000 commands and 100 cycles (as in CTest)
#   bench/endurance.sh --valgrind    also the short run under valgrind
#   bench/endurance.sh --seed S      another random stream (default 1)
# Build trees: build/endurance-asan, and build/endurance for valgrind.
set -eu
cd "$(dirname "$0")/.."

COMMANDS=100000
CYCLES=1000
SEED=1
VALGRIND=0
while [ $# -gt 0 ]; do
    case "$1" in
    --short) COMMANDS=2000; CYCLES=100 ;;
    --valgrind) VALGRIND=1 ;;
    --seed) SEED=$2; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "endurance: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -gt 2 ] && JOBS=2
build() { # preset, directory
    cmake --preset "$1" -B "$2" >/dev/null
    cmake --build "$2" -j"$JOBS" --target endurance
}

build asan build/endurance-asan
echo "=== endurance: $COMMANDS commands and $CYCLES open/close cycles per library (sanitizers on)"
start=$(date +%s)
ASAN_OPTIONS=detect_leaks=1 build/endurance-asan/bench/endurance \
    --commands "$COMMANDS" --cycles "$CYCLES" --seed "$SEED"
echo "=== $(($(date +%s) - start)) s; LeakSanitizer found no leak"

if [ "$VALGRIND" = 1 ]; then
    command -v valgrind >/dev/null || { echo "endurance: valgrind not installed" >&2; exit 1; }
    build linux build/endurance
    echo "=== endurance under valgrind: 2000 commands and 100 cycles per library"
    valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=3 \
        build/endurance/bench/endurance --commands 2000 --cycles 100 --seed "$SEED"
    echo "=== valgrind found no leak and no invalid access"
fi
