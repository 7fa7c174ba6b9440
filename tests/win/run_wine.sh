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
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

# The loader that matches the program: 32-bit programs need a kernel that
# runs 32-bit code (IA-32 emulation); some virtual machines lack it.
case "$(od -An -tx1 -j"$(od -An -tu4 -j60 -N4 "$PROGRAM" | tr -d ' ')" -N6 "$PROGRAM" | tr -d ' ')" in
  504500004c01*) ARCH=32 ;; # PE, machine 0x014c (i386)
  *) ARCH=64 ;;
esac
if [ $ARCH = 32 ]; then
  export WINEARCH=win32
  WINE=wine
  if ! wine --version >/dev/null 2>&1 ||
     { [ -f /usr/lib/wine/wine ] && ! /usr/lib/wine/wine --version >/dev/null 2>&1; }; then
    echo "SKIP: this machine cannot run 32-bit Wine (kernel without IA-32 support);"
    echo "      the 64-bit build (preset windows64) runs these tests under wine64"
    exit 77
  fi
else
  WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
  [ -x "$WINE" ] || WINE=wine
fi

# First use creates the prefix; tests may run in parallel, so take a lock.
(
  flock 9
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    "$WINE" wineboot -i >/dev/null 2>&1 || true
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

# Files the program writes land beside it, in the build tree.
cd "$(dirname "$PROGRAM")"
"$WINE" "$PROGRAM" "$@"
