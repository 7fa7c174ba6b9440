#!/bin/sh
# The demo: a whole day at the till through each driver library, against an
# emulated printer on a pseudo-terminal. Builds what it needs, then for each
# library prints every call with its result and the frame the printer
# decoded, and shows the paper roll; ecfif32 also captures its fiscal memory
# into a file. Run from anywhere:  tools/demo.sh
# ECF_BUILD_DIR=DIR builds and runs in another tree than build/linux.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# What the build needs, on a fresh Debian machine (nothing when it is there).
scripts/deps.sh

# Only the four targets the demo runs: the libraries, the emulator, ecf.
TARGETS="--target fiskal32 ecfif32 ecfemu ecf"
if [ -n "${ECF_BUILD_DIR:-}" ]; then
    BUILD=$ECF_BUILD_DIR
    cmake --preset linux -B "$BUILD" >/dev/null
    cmake --build "$BUILD" $TARGETS
else
    BUILD=build/linux
    cmake --preset linux >/dev/null
    cmake --build --preset linux $TARGETS
fi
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
