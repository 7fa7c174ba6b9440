#!/bin/sh
# Runs a binding's sale program against an emulator of each model and checks
# what it printed: a value refused before sending, and the register text.
#   run_program.sh ECFEMU COMMAND... (the model and the port are appended)
set -eu
emu=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for model in fiskal32 ecfif32; do
  mkfifo "$tmp/in.$model"
  "$emu" --model "$model" --quiet --json "$tmp/$model.jsonl" --stdin-exit \
    <"$tmp/in.$model" >"$tmp/port.$model" &
  exec 3>"$tmp/in.$model" # the emulator lives until this is closed
  for _ in $(seq 50); do [ -s "$tmp/port.$model" ] && break; sleep 0.1; done
  port=$(head -1 "$tmp/port.$model")
  echo "=== $model on $port"
  "$@" "$model" "$port" | tee "$tmp/out.$model"
  exec 3>&-
  wait
  grep -q '^refused: .*(field width [0-9]*): 12 characters do not fit' "$tmp/out.$model"
  # The subtotal register, whole: 21 digits, 36,88 in cents.
  grep -qx 'register 01: \[000000000000000003688\]' "$tmp/out.$model"
  frames=$(grep -c '"event":"frame"' "$tmp/$model.jsonl")
  [ "$frames" = 8 ] || { echo "expected 8 frames, the printer decoded $frames"; exit 1; }
done
echo "both sales passed"
