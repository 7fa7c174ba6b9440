#!/bin/sh
# Runs a Windows test program under Wine in a private prefix under the build
# tree. With --emulator MODEL, a printer emulator (the Linux build's ecfemu)
# serves the pseudo-terminal that Wine sees as COM5 for the program's run.
#   run_wine.sh [--emulator MODEL --emubin PATH] [--threads] PROGRAM.exe ARGS...
#
# 32-bit programs run under the system's 32-bit Wine where the kernel runs
# i386 code, else under qemu-user (tests/win/qemu/lane.sh), else report
# themselves skipped. --threads marks a program that creates threads: qemu-user
# cannot run those (its guest threads share one descriptor table), so there it
# is skipped. Every Wine run has a time-out and ends with `wineserver -k`.
# Under qemu, a run that died inside Wine or qemu before the program wrote its
# first line is retried once, and says so, as is one that hung until its
# time-out after qemu reported a crash of a process; a program that started
# and failed is not; a program that Wine killed or did not end after its verdict that
# every check passed keeps that verdict, and says so.
#
# Environment: WINEPREFIX (default: wineprefix in the program's build tree),
# ECF_WINE_LANE=native|qemu to choose the 32-bit lane, ECF_WINE_TIMEOUT
# (seconds per program run, default 240), ECF_WINE_START_TIMEOUT (seconds
# under qemu to the program's first line, default 90), ECF_WINE_EXIT_TIMEOUT
# (seconds under qemu from the program's verdict to its end, default 30),
# ECF_WINE (a command to run in place of Wine, for this script's own test).
set -eu

EMU_MODEL=""
EMU_BIN=""
THREADS=0
while [ $# -gt 0 ]; do
  case "$1" in
    --emulator) EMU_MODEL=$2; shift 2 ;;
    --emubin) EMU_BIN=$2; shift 2 ;;
    --threads) THREADS=1; shift ;;
    *) break ;;
  esac
done
PROGRAM=$1; shift
HERE=$(cd "$(dirname "$0")" && pwd)
RUN_TIMEOUT=${ECF_WINE_TIMEOUT:-240}
START_TIMEOUT=${ECF_WINE_START_TIMEOUT:-90}
EXIT_TIMEOUT=${ECF_WINE_EXIT_TIMEOUT:-30}
QDIR=""
WATCH=""

: "${WINEPREFIX:=$(dirname "$PROGRAM")/../wineprefix}"
mkdir -p "$WINEPREFIX"
WINEPREFIX=$(cd "$WINEPREFIX" && pwd)
# No crash debugger: Wine's background programs may crash under qemu, and an
# attached winedbg would keep the wineserver alive.
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY
ulimit -c 0 2>/dev/null || true # crashes under qemu leave no core files

skip() {
  echo "SKIP: $*"
  exit 77
}

# The loader that matches the program.
case "$(od -An -tx1 -j"$(od -An -tu4 -j60 -N4 "$PROGRAM" | tr -d ' ')" -N6 "$PROGRAM" | tr -d ' ')" in
  504500004c01*) ARCH=32 ;; # PE, machine 0x014c (i386)
  *) ARCH=64 ;;
esac
LANE=""
if [ $ARCH = 32 ]; then
  export WINEARCH=win32
  # (An i386 loader that runs through a binfmt_misc registration of qemu
  # is qemu too, without what the qemu lane sets up.)
  native_ok() {
    wine --version >/dev/null 2>&1 &&
      { [ ! -f /usr/lib/wine/wine ] || /usr/lib/wine/wine --version >/dev/null 2>&1; } &&
      ! grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null
  }
  no_threads() {
    skip "32-bit Wine runs under qemu-user here (the kernel cannot run i386 code)," \
      "and qemu-user cannot run a program's threads; native 32-bit Wine and wine64 run this test"
  }
  LANE=${ECF_WINE_LANE:-}
  if [ -z "$LANE" ]; then
    if native_ok; then LANE=native; else LANE=qemu; fi
  fi
  if [ -n "${ECF_WINE:-}" ]; then
    # A stand-in for Wine (the runner's own test).
    WINE=$ECF_WINE
    [ $LANE = native ] || [ $THREADS = 0 ] || no_threads
  elif [ $LANE = native ]; then
    native_ok || skip "this machine cannot run 32-bit Wine natively (kernel without IA-32 support)"
    WINE=wine
  else
    [ -f /usr/lib/wine/wine ] || skip "32-bit Wine not installed (scripts/deps.sh --windows)"
    command -v qemu-i386 >/dev/null 2>&1 ||
      skip "the kernel cannot run 32-bit code and qemu-user is missing (scripts/deps.sh --windows);" \
        "the 64-bit build (preset windows64) runs these tests under wine64"
    [ $THREADS = 0 ] || no_threads
    # Beside the prefix, set up once (tests may start at the same time).
    QDIR="$WINEPREFIX-qemu"
    WINE=$(flock "$WINEPREFIX.lock" "$HERE/qemu/lane.sh" "$QDIR") || {
      rc=$?
      [ $rc = 77 ] && skip "qemu lane could not be set up"
      exit $rc
    }
    export WINELOADERNOEXEC=1 WINESERVER=/usr/lib/wine/wineserver
  fi
else
  WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
  [ -x "$WINE" ] || WINE=wine
fi

server_kill() {
  wineserver -k >/dev/null 2>&1 || true
}
# Wine processes of this lane still there after `wineserver -k`: under qemu
# a background program may have lost its wineserver and wait on a pipe for
# ever. The prefix is this test's alone while it runs (one Wine test at a
# time), so every process of its lane's loader is a leftover of this run.
lane_leftovers() {
  [ "$LANE" = qemu ] && [ -n "$QDIR" ] || return 0
  for d in /proc/[0-9]*; do
    case "$({ tr '\0' ' ' <"$d/cmdline"; } 2>/dev/null)" in
      *"$QDIR/lib/wine/wine-i386"*) kill -9 "${d#/proc/}" 2>/dev/null || true ;;
    esac
  done
}

# First use creates the prefix; tests may run in parallel, so take a lock.
(
  flock 9
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    # Under qemu, wineboot may wait for ever on a background program that
    # crashed; the prefix is written by then.
    timeout -k 10 240 "$WINE" wineboot -i >/dev/null 2>&1 || true
    timeout -k 10 30 wineserver -w || true
    server_kill
    lane_leftovers
    # No crash debugger for the prefix either (a program Wine itself starts
    # may not carry our overrides).
    if [ -f "$WINEPREFIX/system.reg" ]; then
      sed -i '/^"Debugger"="winedbg/d' "$WINEPREFIX/system.reg"
      touch "$WINEPREFIX/.ready"
    else
      echo "Wine could not create the prefix $WINEPREFIX"
      exit 1
    fi
  fi
) 9>"$WINEPREFIX.lock"

EMU_PID=""
OUT=""
cleanup() {
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null || true
  [ -n "$OUT" ] && rm -f "$OUT" "$OUT.err"
}
trap cleanup EXIT
trap 'server_kill; exit 143' INT TERM

if [ -n "$EMU_MODEL" ]; then
  [ -x "$EMU_BIN" ] || skip "emulator not built: $EMU_BIN (build the linux preset first)"
  # One COM port per model so that tests of both libraries can run at once.
  case "$EMU_MODEL" in fiskal32) COM=com5 ;; *) COM=com6 ;; esac
  LINK="$WINEPREFIX/dosdevices/$COM"
  set -- "$(echo $COM | tr a-z A-Z)" "$@"
fi
# A printer in its power-on state for each run.
start_emulator() {
  [ -n "$EMU_MODEL" ] || return 0
  if [ -n "$EMU_PID" ]; then
    kill "$EMU_PID" 2>/dev/null || true
    wait "$EMU_PID" 2>/dev/null || true
  fi
  rm -f "$LINK"
  "$EMU_BIN" --model "$EMU_MODEL" --link "$LINK" --quiet &
  EMU_PID=$!
  i=0
  while [ ! -L "$LINK" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  [ -L "$LINK" ] || { echo "emulator did not come up"; exit 1; }
}
start_emulator

# Files the program writes land beside it, in the build tree.
cd "$(dirname "$PROGRAM")"
OUT=$(mktemp)
last_line() {
  grep -v '^[[:space:]]*$' "$OUT" | tail -n 1 | tr -d '\r'
}
# Under qemu, a Wine that has not brought the program to its first line after
# START_TIMEOUT seconds hung at start-up (its wineserver or a background
# program lost): the run is stopped and counts as died at start. A process
# still there EXIT_TIMEOUT seconds after the program's verdict is stuck in
# Wine's process exit: it is stopped and the verdict decides.
run_once() {
  rc=0
  rm -f "$OUT.hung" "$OUT.stuck"
  timeout -k 10 "$RUN_TIMEOUT" "$WINE" "$PROGRAM" "$@" >"$OUT" 2>"$OUT.err" &
  pid=$!
  if [ "$LANE" = qemu ]; then
    (
      i=0
      v=0
      while sleep 1 && kill -0 $pid 2>/dev/null; do
        i=$((i + 1))
        if [ ! -s "$OUT" ]; then
          [ $i -lt "$START_TIMEOUT" ] || { touch "$OUT.hung"; kill -TERM $pid; exit 0; }
        elif last_line | grep -q ': all checks passed$\|: [0-9]* failure(s)$'; then
          v=$((v + 1))
          [ $v -lt "$EXIT_TIMEOUT" ] || { touch "$OUT.stuck"; kill -TERM $pid; exit 0; }
        fi
      done
    ) &
    WATCH=$!
  fi
  wait $pid || rc=$?
  [ -z "$WATCH" ] || { kill $WATCH 2>/dev/null || true; wait $WATCH 2>/dev/null || true; WATCH=""; }
  server_kill
  lane_leftovers
  cat "$OUT"
  cat "$OUT.err" >&2
  [ -f "$OUT.hung" ] && echo "HUNG: Wine did not start $PROGRAM within $START_TIMEOUT s" >&2
  [ -f "$OUT.stuck" ] && echo "STUCK: $PROGRAM still running $EXIT_TIMEOUT s after its verdict" >&2
  [ $rc = 124 ] && echo "TIMEOUT: $PROGRAM ran longer than $RUN_TIMEOUT s under Wine" >&2
  [ $rc = 0 ] || echo "status $rc" >&2
  return $rc
}
# Died at start-up: no line from the program, and Wine's or qemu's own
# messages, or no line at all in time. Only under qemu, where a Windows
# process may be lost that way.
died_at_start() {
  [ "$LANE" = qemu ] && [ ! -s "$OUT" ] &&
    { [ -f "$OUT.hung" ] || { [ "$1" != 124 ] &&
      grep -q '^qemu: \|^wine: \|^wine client error\|^wineserver crashed\|^err:' "$OUT.err"; }; }
}
# Hung under qemu after a process of the lane crashed in qemu itself: the
# run reached its time-out without a verdict, and qemu reported a process
# killed by a signal it could not deliver (a program's own fault is an
# exception that Wine reports and ends the program with, not a hang).
crashed_in_lane() {
  [ "$LANE" = qemu ] && [ "$1" = 124 ] && [ ! -f "$OUT.hung" ] &&
    ! last_line | grep -q ': all checks passed$\|: [0-9]* failure(s)$' &&
    grep -q '^qemu: uncaught target signal' "$OUT.err"
}
# Killed (SIGKILL, by the wineserver) or stuck under qemu after the
# program's own verdict that every check passed: the process was ending, and
# its verdict stands. A fault of the program or a DLL ends otherwise (a failed
# check, an exception status), and a verdict of failures is never overruled.
killed_after_pass() {
  [ "$LANE" = qemu ] && { [ "$1" = 137 ] || [ -f "$OUT.stuck" ]; } && [ ! -f "$OUT.hung" ] &&
    last_line | grep -q ': all checks passed$'
}
rc=0
run_once "$@" || rc=$?
if [ $rc != 0 ] && died_at_start $rc; then
  echo "RETRY: Wine died under qemu before the program started (status $rc); running it once more"
  rc=0
  run_once "$@" || rc=$?
elif [ $rc != 0 ] && crashed_in_lane $rc; then
  echo "RETRY: a Wine process crashed in qemu and the program waited until its time-out; running it once more"
  rc=0
  start_emulator
  run_once "$@" || rc=$?
fi
if [ $rc != 0 ] && killed_after_pass $rc; then
  echo "NOTE: under qemu, Wine killed the program or did not end it after it reported every check passed; that verdict stands"
  rc=0
fi
exit $rc
