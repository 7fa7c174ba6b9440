#!/bin/sh
# Runs a Pascal demo program against the printer emulator: the emulator serves
# a pseudo-terminal and the program opens it by its device path.
#   run_demo.sh EMULATOR MODEL PROGRAM
# ECF_DEMO_PRELOAD, when set, is preloaded into the program alone (the
# sanitizer runtime that an instrumented library needs first).
set -eu
EMU=$1
MODEL=$2
PROG=$3
[ -x "$PROG" ] || { echo "$PROG was not built: see fpc's output in the build"; exit 1; }

DIR=$(mktemp -d)
EMU_PID=""
cleanup() {
  if [ -n "$EMU_PID" ]; then
    kill "$EMU_PID" 2>/dev/null || true
    wait "$EMU_PID" 2>/dev/null || true
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$EMU" --model "$MODEL" --link "$DIR/port" --quiet &
EMU_PID=$!
i=0
while [ ! -L "$DIR/port" ] && [ $i -lt 200 ]; do
  sleep 0.05
  i=$((i + 1))
done
[ -L "$DIR/port" ] || { echo "emulator did not come up"; exit 1; }
DEVICE=$(readlink -f "$DIR/port")
echo "emulator $MODEL on $DEVICE"

if [ -n "${ECF_DEMO_PRELOAD:-}" ]; then
  timeout 120 env LD_PRELOAD="$ECF_DEMO_PRELOAD" "$PROG" "$DEVICE"
else
  timeout 120 "$PROG" "$DEVICE"
fi
