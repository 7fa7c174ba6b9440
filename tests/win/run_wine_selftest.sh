#!/bin/sh
# run_wine.sh's own decisions, with a stand-in for Wine: which runs are
# retried (a Wine process that died under qemu before the program's first
# line, once; a run that hung to its time-out after qemu reported a crash,
# once), which are not (anything the program itself reported, and
# everything under native Wine), a program killed under qemu after its
# verdict that all checks passed or not ended after it (the verdict stands),
# the thread tests skipped under qemu, the
# time-out, and `wineserver -k` after every run.
#   run_wine_selftest.sh RUN_WINE WORKDIR
set -eu
RUN=$1
W=$2
rm -rf "$W"
mkdir -p "$W/bin" "$W/path"
W=$(cd "$W" && pwd)

# A 32-bit PE image as far as the runner looks: "PE\0\0" and machine 0x014c
# at the offset that bytes 60..63 give.
PROG=$W/bin/prog.exe
{
  printf 'MZ'
  head -c 58 /dev/zero
  printf '\100\000\000\000PE\000\000\114\001'
} >"$PROG"

# The stand-in: `wine wineboot` makes a prefix; a program run plays the
# next behaviour of $FAKE_RUNS (space separated), counted in $W/runs.
cat >"$W/path/fakewine" <<'EOF'
#!/bin/sh
if [ "$1" = wineboot ]; then
  echo '"Debugger"="winedbg --auto %ld %ld"' >"$WINEPREFIX/system.reg"
  exit 0
fi
n=$(($(cat "$FAKE_DIR/runs" 2>/dev/null || echo 0) + 1))
echo $n >"$FAKE_DIR/runs"
what=$(echo $FAKE_RUNS | cut -d' ' -f$n)
case $what in
  ok) echo "prog: started"; echo "prog: all checks passed"; exit 0 ;;
  assert) echo "prog: started"; echo "prog.c:1: CHECK failed"; exit 1 ;;
  assert_noise)
    echo "prog: started"
    echo "qemu: uncaught target signal 11 (Segmentation fault) - core dumped" >&2
    exit 1 ;;
  died)
    echo "qemu: uncaught target signal 11 (Segmentation fault) - core dumped" >&2
    exit 139 ;;
  died_wine)
    echo "wine: failed to map the shared user data: c0000018" >&2
    exit 1 ;;
  silent) exit 3 ;;
  killed_after_pass) echo "prog: started"; echo "prog: all checks passed"; kill -9 $$ ;;
  killed_after_fail) echo "prog: started"; echo "prog: 1 failure(s)"; kill -9 $$ ;;
  killed_midway) echo "prog: started"; kill -9 $$ ;;
  stuck_after_pass) echo "prog: started"; echo "prog: all checks passed"; sleep 60 ;;
  stuck_after_fail) echo "prog: started"; echo "prog: 2 failure(s)"; sleep 60 ;;
  hang) sleep 60 ;;
  hang_started) echo "prog: started"; sleep 60 ;;
  hang_lane_crash)
    echo "prog: started"
    echo "qemu: uncaught target signal 11 (Segmentation fault) - core dumped" >&2
    sleep 60 ;;
  hang_fail_lane_crash)
    echo "prog: started"; echo "prog: 1 failure(s)"
    echo "qemu: uncaught target signal 11 (Segmentation fault) - core dumped" >&2
    sleep 60 ;;
esac
EOF
# wineserver: counts `-k`.
cat >"$W/path/wineserver" <<'EOF'
#!/bin/sh
[ "$1" = -k ] && echo k >>"$FAKE_DIR/kills"
exit 0
EOF
chmod +x "$W/path/fakewine" "$W/path/wineserver"

fails=0
# name | lane | runner options | behaviours | status | program runs | retried
while IFS='|' read -r name lane opts runs want_rc want_runs want_retry; do
  [ -n "$name" ] || continue
  rm -rf "$W/prefix" "$W/runs" "$W/kills" "$W/out"
  rc=0
  # shellcheck disable=SC2086
  PATH="$W/path:$PATH" WINEPREFIX="$W/prefix" ECF_WINE="$W/path/fakewine" ECF_WINE_LANE=$lane \
    ECF_WINE_TIMEOUT=4 ECF_WINE_START_TIMEOUT=2 ECF_WINE_EXIT_TIMEOUT=1 FAKE_DIR=$W FAKE_RUNS="$runs" \
    sh "$RUN" $opts "$PROG" >"$W/out" 2>&1 || rc=$?
  got_runs=$(cat "$W/runs" 2>/dev/null || echo 0)
  got_kills=$(cat "$W/kills" 2>/dev/null | wc -l)
  got_retry=no
  grep -q '^RETRY:' "$W/out" && got_retry=yes
  problem=""
  [ "$rc" = "$want_rc" ] || problem="$problem status $rc (want $want_rc);"
  [ "$got_runs" = "$want_runs" ] || problem="$problem $got_runs runs (want $want_runs);"
  [ "$got_retry" = "$want_retry" ] || problem="$problem retry reported: $got_retry;"
  # Every run ends with the wineserver killed (and prefix set-up once).
  [ "$got_runs" = 0 ] || [ "$got_kills" -ge "$got_runs" ] || problem="$problem $got_kills kills;"
  if [ -f "$W/prefix/system.reg" ] && grep -q Debugger "$W/prefix/system.reg"; then
    problem="$problem crash debugger left in the prefix;"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name:$problem"
    sed 's/^/    /' "$W/out"
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
done <<'EOF'
passes|qemu||ok|0|1|no
assertion is not retried|qemu||assert ok|1|1|no
assertion beside a crash of Wine's own programs is not retried|qemu||assert_noise ok|1|1|no
died under qemu before the first line, retried once|qemu||died ok|0|2|yes
died twice: the second status stands|qemu||died died|139|2|yes
Wine's own start-up error under qemu, retried|qemu||died_wine ok|0|2|yes
silent failure without Wine's messages is not retried|qemu||silent ok|3|1|no
native Wine: never retried|native||died ok|139|1|no
threads under qemu: skipped|qemu|--threads|ok|77|0|no
threads under native Wine: run|native|--threads|ok|0|1|no
no first line in time under qemu: retried|qemu||hang ok|0|2|yes
time-out after the first line: not retried|qemu||hang_started ok|124|1|no
time-out after the first line and a crash in qemu: retried once|qemu||hang_lane_crash ok|0|2|yes
time-out and a crash in qemu twice: the second status stands|qemu||hang_lane_crash hang_lane_crash|124|2|yes
not ended after failures beside a crash in qemu: not retried|qemu||hang_fail_lane_crash ok|143|1|no
time-out and a crash under native Wine: not retried|native||hang_lane_crash ok|124|1|no
time-out under native Wine: not retried|native||hang ok|124|1|no
killed under qemu after all checks passed: the verdict stands|qemu||killed_after_pass|0|1|no
killed under qemu after a failure: fails|qemu||killed_after_fail ok|137|1|no
killed under qemu before the verdict: fails|qemu||killed_midway ok|137|1|no
killed under native Wine after all checks passed: fails|native||killed_after_pass|137|1|no
not ended under qemu after all checks passed: the verdict stands|qemu||stuck_after_pass|0|1|no
not ended under qemu after failures: fails|qemu||stuck_after_fail ok|143|1|no
EOF
[ $fails = 0 ] || { echo "$fails case(s) failed"; exit 1; }
echo "all cases passed"
