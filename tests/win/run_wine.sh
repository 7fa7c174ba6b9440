#!/bin/sh
# Runs a Windows test program under Wine in a private prefix under the build
# tree. With --emulator MODEL, a printer emulator (the Linux build's ecfemu)
# serves the pseudo-terminal that Wine sees as COM5 for the program's run.
#   run_wine.sh [--emulator MODEL --emubin PATH] PROGRAM.exe ARGS...
set -eu

EMU_MODEL=""
EMU_BIN=""
while [ $# -gt 0 ]; do
  case "$1" in
    --emulator) EMU_MODEL=$2; shift 2 ;;
    --emubin) EMU_BIN=$2; shift 2 ;;
    *) break ;;
  esac
done
PROGRAM=$1; shift

: "${WINEPREFIX:=$(dirname "$PROGRAM")/../wineprefix}"
mkdir -p "$WINEPREFIX"
WINEPREFIX=$(cd "$WINEPREFIX" && pwd)
export WINEPREFIX WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

# First use creates the prefix; tests may run in parallel, so take a lock.
(
  flock 9
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    touch "$WINEPREFIX/.ready"
  fi
) 9>"$WINEPREFIX.lock"

EMU_PID=""
cleanup() {
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

if [ -n "$EMU_MODEL" ]; then
  [ -x "$EMU_BIN" ] || { echo "emulator not built: $EMU_BIN (build the linux preset first)"; exit 77; }
  # One COM port per model so that tests of both libraries can run at once.
  case "$EMU_MODEL" in fiskal32) COM=com5 ;; *) COM=com6 ;; esac
  LINK="$WINEPREFIX/dosdevices/$COM"
  rm -f "$LINK"
  "$EMU_BIN" --model "$EMU_MODEL" --link "$LINK" --quiet &
  EMU_PID=$!
  i=0
  while [ ! -L "$LINK" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  [ -L "$LINK" ] || { echo "emulator did not come up"; exit 1; }
  set -- "$(echo $COM | tr a-z A-Z)" "$@"
fi

wine "$PROGRAM" "$@"
