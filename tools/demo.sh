#!/bin/sh
# The demo: a whole day at the till through each driver library, against an
# emulated printer on a pseudo-terminal. Builds what it needs, then for each
# library prints every call with its result and the frame the printer
# decoded, and shows the paper roll; ecfif32 also captures its fiscal memory
# into a file. Run from anywhere:  tools/demo.sh
# ECF_BUILD_DIR=DIR builds and runs in another tree than build/demo.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# What the demo's build needs, on a fresh Debian machine: a compiler and
# CMake (nothing when they are there; the tests' tools are not needed).
scripts/deps.sh --demo

# Only the four targets the demo runs: the libraries, the emulator, ecf; a
# build tree of its own, configured without the tests.
TARGETS="--target fiskal32 ecfif32 ecfemu ecf"
BUILD=${ECF_BUILD_DIR:-build/demo}
cmake --preset linux -B "$BUILD" -DECF_TESTS=OFF >/dev/null
cmake --build "$BUILD" $TARGETS
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac

OUT=$BUILD/demo
rm -rf "$OUT"
mkdir -p "$OUT"
cd "$OUT"

for lib in fiskal32 ecfif32; do
    echo
    echo "================================================================"
    echo " $lib: calls (>), the frames the emulated printer decoded, results (<)"
    echo "================================================================"
    # The emulator's log of decoded frames comes on standard error, between
    # each call and its result.
    "$BUILD/tools/ecf/ecf" --lib "$lib" --emulate \
        --emu-arg --paper --emu-arg "$OUT/$lib-paper.txt" \
        --batch "$ROOT/tools/demo/$lib.ecf" 2>&1
    echo
    echo "---------------- $lib: the paper roll ($OUT/$lib-paper.txt)"
    cat "$OUT/$lib-paper.txt"
done

echo
echo "---------------- ecfif32: fiscal memory captured into $OUT/memoria_fiscal.txt"
# The capture keeps the printer's status byte first and its ETX last.
tr -d '\r' <"$OUT/memoria_fiscal.txt" | sed 's/\x03/<ETX>/'
echo
echo "Done. Files are in $OUT"
