#!/bin/sh
# ecfd.exe as a Windows service under Wine, as a shop technician sets it up:
# `service install` writes the default configuration in %ProgramData%\ecfd,
# `detect` finds the printer (the Linux build's emulator on COM7), a
# configuration with a mistake is refused by `service start`, the
# printer goes into the configuration (and one on a missing port),
# `service start`; then a receipt sold
# over HTTP, the same key again (nothing printed twice), the admin page and
# the metrics, the service killed during a closing and started again (the
# receipt settled, once or not at all), `service stop` (the port closes), the log beside the journal,
# `journal list`, `service remove`.
#   ecfd_service.sh ECFD_EXE ECFEMU
# A prefix of its own (an installed service starts with every Wine start of
# its prefix; the other tests' prefix must never have one). A 32-bit
# ecfd.exe needs native 32-bit Wine: under qemu-user its threads cannot run,
# so there it reports itself skipped.
set -eu
EXE=$1
EMU=$2
skip() {
  echo "SKIP: $*"
  exit 77
}
[ -f "$EXE" ] || skip "ecfd.exe not built: $EXE"
[ -x "$EMU" ] || skip "emulator not built: $EMU (build the linux preset first)"
command -v curl >/dev/null || skip "curl missing (scripts/deps.sh)"

BUILD=$(cd "$(dirname "$EXE")/.." && pwd)
case "$(od -An -tx1 -j"$(od -An -tu4 -j60 -N4 "$EXE" | tr -d ' ')" -N6 "$EXE" | tr -d ' ')" in
  504500004c01*)
    export WINEARCH=win32
    WINE=wine
    { wine --version >/dev/null 2>&1 && /usr/lib/wine/wine --version >/dev/null 2>&1 &&
      ! grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null; } ||
      skip "32-bit Wine cannot run natively here (the kernel cannot run i386 code), and" \
        "qemu-user cannot run ecfd.exe's threads; the x64 ecfd.exe runs this test under wine64"
    ;;
  *) WINE=$(command -v wine64 || echo /usr/lib/wine/wine64) ;;
esac
[ -x "$WINE" ] || command -v "$WINE" >/dev/null || skip "Wine not installed (scripts/deps.sh --windows)"

export WINEPREFIX="$BUILD/wineprefix-ecfd"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY
PD="$WINEPREFIX/drive_c/ProgramData/ecfd"
W="timeout -k 5 120 $WINE $EXE"
EMU_PID=""
cleanup() {
  # Never leave an installed service behind, whatever failed.
  $W service remove >/dev/null 2>&1 || true
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null || true
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  [ -z "${PAPER:-}" ] || rm -f "$PAPER" "$PAPER".*
  [ -z "${LINK:-}" ] || rm -f "$LINK"
}
trap cleanup EXIT
trap 'exit 143' INT TERM
fail() {
  echo "FAIL: $*"
  for f in "$PD/ecfd.log"; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
step() { echo "--- $*"; }
# (This prefix's processes only: another build's test may run beside.)
ours() {
  for p in $(pgrep -f "ecfd.exe $1" || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$p"
  done
  return 0
}
# True once no worker of this prefix is left (10 s at most).
workers_gone() {
  i=0
  while [ -n "$(ours worker)" ]; do
    [ $i -lt 100 ] || return 1
    sleep 0.1
    i=$((i + 1))
  done
}

if [ ! -f "$WINEPREFIX/.ready" ]; then
  mkdir -p "$WINEPREFIX"
  timeout -k 10 300 "$WINE" wineboot -i >/dev/null 2>&1 || true
  timeout -k 10 60 wineserver -w || true
  [ -f "$WINEPREFIX/system.reg" ] || fail "Wine could not create the prefix $WINEPREFIX"
  sed -i '/^"Debugger"="winedbg/d' "$WINEPREFIX/system.reg"
  touch "$WINEPREFIX/.ready"
fi
# One wineserver for the whole test, its messages kept out of the output.
wineserver -p >/dev/null 2>&1 </dev/null || true
# A run that died half-way left its service and its files: start clean.
$W service remove >/dev/null 2>&1 || true
rm -rf "$PD"

LINK="$WINEPREFIX/dosdevices/com7"
rm -f "$LINK"
PAPER=$(mktemp)
# The closing (command 05) is answered 3 s late: time to pull the plug on
# the service while one is on the line.
"$EMU" --model fiskal32 --link "$LINK" --paper "$PAPER" --json "$PAPER.jsonl" --quiet \
  --fault 05:delay:3 &
EMU_PID=$!
i=0
while [ ! -L "$LINK" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
[ -L "$LINK" ] || fail "the emulator did not come up"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
URL=http://127.0.0.1:$PORT

step "a first run in a console, before anything was installed"
# As the SDK README's first run: a printer on the command line, the journal
# in %ProgramData%\ecfd, which does not exist yet.
timeout -k 5 120 "$WINE" "$EXE" --listen "127.0.0.1:$PORT" --printer caixa1=fiskal32:COM7 \
  >"$PAPER.console" 2>&1 &
CONSOLE=$!
i=0
until curl -sf "$URL/printers/caixa1" 2>/dev/null | grep -q '"state":"ready"'; do
  i=$((i + 1))
  [ $i -lt 300 ] && kill -0 $CONSOLE 2>/dev/null ||
    { cat "$PAPER.console"; fail "ecfd.exe in a console does not serve caixa1"; }
  sleep 0.1
done
kill $CONSOLE
wait $CONSOLE 2>/dev/null || true
workers_gone || fail "the console's worker outlived it"
[ -f "$PD/journal.db" ] || fail "the console run made no journal in %ProgramData%\\ecfd"

step "service install (default configuration)"
$W service install || fail "service install"
[ -f "$PD/ecfd.conf" ] || fail "no default configuration in %ProgramData%\\ecfd"
grep -q '"printers"' "$PD/ecfd.conf" || fail "the default configuration has no printers list"

step "detect COM7"
$W detect COM7 >"$PAPER.detect" || { cat "$PAPER.detect"; fail "detect found nothing on COM7"; }
cat "$PAPER.detect"
grep -q '"COM7"' "$PAPER.detect" && grep -q '"fiskal32"' "$PAPER.detect" ||
  fail "detect did not name a fiskal32 printer on COM7"

step "a configuration with a mistake: service start says so"
printf '{"printers": [{"id": "caixa1", "model": "fiskal32", "port": "COM7"},]}\n' >"$PD/ecfd.conf"
if $W service start >"$PAPER.bad" 2>&1; then cat "$PAPER.bad"; fail "service start reported a service that could not start"; fi
cat "$PAPER.bad"
grep -q 'did not start' "$PAPER.bad" || fail "service start did not say the service did not start"
grep -q 'ecfd.conf' "$PD/ecfd.log" || fail "ecfd.log does not name the configuration's mistake"

step "the printer into the configuration; service start"
cat >"$PD/ecfd.conf" <<EOF
{
  "listen": ["127.0.0.1:$PORT"],
  "printers": [{"id": "caixa1", "model": "fiskal32", "port": "COM7"},
               {"id": "caixa2", "model": "ecfif32", "port": "COM9"}]
}
EOF
ms() { echo $(($(date +%s%N) / 1000000)); }
T0=$(ms)
$W service start || fail "service start"
i=0
until curl -sf "$URL/printers" >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 300 ] || fail "the service does not answer on $URL"
  sleep 0.1
done
echo "figure: service start to its first answer: $(($(ms) - T0)) ms"

step "a printer whose port is missing"
# Refused with the reason, without ecfif32's message box (nobody could
# close it in a service), and the other printer is not held up.
i=0
until curl -sf "$URL/printers/caixa2" | grep -q '"state":"unavailable"'; do
  i=$((i + 1))
  [ $i -lt 100 ] || { curl -s "$URL/printers/caixa2"; fail "caixa2 on a missing COM9 is not unavailable"; }
  sleep 0.2
done
curl -sf "$URL/printers/caixa2" | grep -q 'cannot open COM9 (no such port)' ||
  { curl -s "$URL/printers/caixa2"; fail "no reason given for caixa2"; }

RECEIPT='{"operator": "CAIXA01",
  "items": [{"code": "7891000100103", "description": "CAFE TORRADO 500G", "quantity": "1",
             "unitPrice": "8.90", "taxRate": "01", "unit": "UN"}],
  "payments": [{"description": "DINHEIRO", "amount": "20.00"}]}'
KEY="wine-$(date +%s)-$$"
sell_key() {
  curl -sS -m 120 -X POST "$URL/printers/caixa1/receipts" -H 'Content-Type: application/json' \
    -H "Idempotency-Key: $1" -d "$RECEIPT"
}
sell() { sell_key "$KEY"; }
step "a receipt over HTTP"
A1=$(sell) || fail "POST receipts"
echo "$A1"
echo "$A1" | grep -q '"state":"printed"' || fail "the receipt was not printed"
echo "$A1" | grep -q '"change":"11.10"' || fail "wrong change"
N=$(grep -c 'FIM DO CUPOM FISCAL' "$PAPER" || true)
[ "$N" = 1 ] || fail "$N receipts on the paper, expected 1"

step "the same key again"
A2=$(sell) || fail "POST receipts again"
[ "$A1" = "$A2" ] || fail "another answer for the same key: $A2"
N=$(grep -c 'FIM DO CUPOM FISCAL' "$PAPER" || true)
[ "$N" = 1 ] || fail "printed twice ($N receipts on the paper)"

step "admin page and metrics"
curl -sf "$URL/" | grep -q '<html' || fail "no admin page at /"
curl -sf "$URL/metrics" >"$PAPER.metrics" || fail "GET /metrics"
grep -q '^ecfd_receipts{state="printed"} 1$' "$PAPER.metrics" ||
  { grep '^ecfd' "$PAPER.metrics"; fail "the metrics do not count the printed receipt"; }

step "the service killed while a closing is on the line; started again"
# As a power cut would: no clean-up runs. The worker dies with it (the job
# object), and the next start settles the receipt from the printer's
# registers: printed once, or not at all, and the journal says which.
KEY2="$KEY-crash"
closings=$(grep -c '"code":"05"' "$PAPER.jsonl" || true)
before=$(grep -c 'FIM DO CUPOM FISCAL' "$PAPER" || true)
curl -sS -m 30 -X POST "$URL/printers/caixa1/receipts" -H 'Content-Type: application/json' \
  -H "Idempotency-Key: $KEY2" -H 'Prefer: respond-async' -d "$RECEIPT" >"$PAPER.async" ||
  fail "POST with respond-async"
cat "$PAPER.async"
echo
i=0
while [ "$(grep -c '"code":"05"' "$PAPER.jsonl" || true)" = "$closings" ] && [ $i -lt 50 ]; do
  sleep 0.1
  i=$((i + 1))
done
[ $i -lt 50 ] && echo "the closing is on the line: killing the service" ||
  echo "no closing seen within 5 s: killing the service anyway"
SVC=$(ours 'service run')
[ -n "$SVC" ] || fail "no service process to kill"
kill -9 $SVC
workers_gone || fail "a worker outlived the killed service"
sleep 3.5 # the late answer to the closing goes nowhere
$W service start || fail "service start after the kill"
i=0
while :; do
  A3=$(sell_key "$KEY2") || A3=""
  echo "$A3" | grep -q '"state":"printed"\|"state":"not-printed"' && break
  i=$((i + 1))
  [ $i -lt 60 ] || fail "no final answer for $KEY2 after the restart: $A3"
  sleep 0.5
done
echo "$A3"
after=$(grep -c 'FIM DO CUPOM FISCAL' "$PAPER" || true)
if echo "$A3" | grep -q '"state":"printed"'; then
  [ "$after" = $((before + 1)) ] || fail "answered printed, but $((after - before)) receipts on the paper"
else
  [ "$after" = "$before" ] || fail "answered not-printed, but $((after - before)) receipts on the paper"
fi
A4=$(sell_key "$KEY2")
[ "$A3" = "$A4" ] || fail "another answer for $KEY2 once final: $A4"

step "service stop"
$W service stop || fail "service stop"
if curl -s -m 5 "$URL/printers" >/dev/null 2>&1; then fail "still answering after service stop"; fi
grep -q 'service starting' "$PD/ecfd.log" && grep -q 'listening' "$PD/ecfd.log" &&
  grep -q 'service stopped' "$PD/ecfd.log" || fail "ecfd.log beside the journal lacks the service's messages"
[ -f "$PD/journal.db" ] || fail "no journal in %ProgramData%\\ecfd"

step "journal list"
$W journal list >"$PAPER.journal" || fail "journal list"
cat "$PAPER.journal"
grep -q "printed .*$KEY" "$PAPER.journal" || fail "journal list does not show the receipt as printed"
grep -q "printed .*$KEY2\|not-printed .*$KEY2" "$PAPER.journal" || fail "journal list lacks $KEY2"

step "service remove"
$W service remove || fail "service remove"
if $W service start >/dev/null 2>&1; then fail "service start worked after remove"; fi
rm -f "$PAPER" "$PAPER".*
echo "ecfd service under Wine: all checks passed"
