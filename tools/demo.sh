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

# Only the targets the demo runs: the libraries, the emulator, ecf and the
# print service ecfd (when its libraries are there); a build tree of its own,
# configured without the tests.
TARGETS="--target fiskal32 ecfif32 ecfemu ecf"
BUILD=${ECF_BUILD_DIR:-build/demo}
cmake --preset linux -B "$BUILD" -DECF_TESTS=OFF >/dev/null
[ -d "$BUILD/service" ] && TARGETS="$TARGETS ecfd"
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
echo "================================================================"
echo " ecfd: a receipt sold through the print service with curl"
echo "================================================================"
if [ -x "$BUILD/service/ecfd" ]; then
    PORT=${ECFD_DEMO_PORT:-18765}
    # An emulated printer with its memory beside the journal (--emulate).
    "$BUILD/service/ecfd" --listen "127.0.0.1:$PORT" --journal "$OUT/ecfd-journal.db" \
        --printer caixa1=fiskal32:emulated --emulate 2>"$OUT/ecfd.log" &
    ECFD_PID=$!
    trap 'kill $ECFD_PID 2>/dev/null || true' EXIT
    i=0
    until curl -sf "http://127.0.0.1:$PORT/printers" >/dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -gt 100 ]; then echo "ecfd did not start:"; cat "$OUT/ecfd.log"; exit 1; fi
        sleep 0.1
    done
    echo "> GET /printers"
    curl -sS "http://127.0.0.1:$PORT/printers"
    echo
    KEY="demo-$(date +%s)"
    echo "> POST /printers/caixa1/receipts (Idempotency-Key: $KEY)"
    curl -sS -X POST "http://127.0.0.1:$PORT/printers/caixa1/receipts" \
        -H 'Content-Type: application/json' -H "Idempotency-Key: $KEY" \
        -d '{"operator": "CAIXA01",
             "items": [{"code": "7891000100103", "description": "CAFE TORRADO 500G",
                        "quantity": "1", "unitPrice": "8.90", "taxRate": "01", "unit": "UN",
                        "discount": "0.50"}],
             "subtotalDiscount": "1.00",
             "payments": [{"description": "DINHEIRO", "amount": "20.00"}],
             "message": "OBRIGADO PELA PREFERENCIA"}'
    echo
    echo "> the same key again: the recorded answer, nothing printed twice"
    curl -sS -X POST "http://127.0.0.1:$PORT/printers/caixa1/receipts" \
        -H 'Content-Type: application/json' -H "Idempotency-Key: $KEY" \
        -d '{"operator": "CAIXA01",
             "items": [{"code": "7891000100103", "description": "CAFE TORRADO 500G",
                        "quantity": "1", "unitPrice": "8.90", "taxRate": "01", "unit": "UN",
                        "discount": "0.50"}],
             "subtotalDiscount": "1.00",
             "payments": [{"description": "DINHEIRO", "amount": "20.00"}],
             "message": "OBRIGADO PELA PREFERENCIA"}'
    echo
    kill $ECFD_PID
    wait $ECFD_PID 2>/dev/null || true
    trap - EXIT
    echo
    echo "---------------- ecfd: the paper roll ($OUT/emulator-caixa1.paper.txt)"
    cat "$OUT/emulator-caixa1.paper.txt"
else
    echo "(ecfd is not built: scripts/deps.sh installs cpp-httplib, nlohmann-json and SQLite)"
fi
echo
echo "Done. Files are in $OUT"
