#!/bin/sh
# check_stdcall.py must see a declaration that disagrees with the code: a
# copy of fiskal32.h whose Pagamento lost a parameter fails on Pagamento.
#   stdcall_selftest.sh PYTHON OBJDUMP fiskal32.dll fiskal32.h WORKDIR
set -eu
PY=$1 OBJDUMP=$2 DLL=$3 HEADER=$4 WORK=$5
mkdir -p "$WORK"
sed 's/Pagamento(const char\* descr, const char\* valor)/Pagamento(const char* descr)/' \
  "$HEADER" >"$WORK/fiskal32.h"
if cmp -s "$HEADER" "$WORK/fiskal32.h"; then echo "Pagamento not found in $HEADER"; exit 1; fi
if "$PY" "$(dirname "$0")/check_stdcall.py" "$OBJDUMP" "$DLL" "$WORK/fiskal32.h" >"$WORK/out"; then
  cat "$WORK/out"; echo "FAIL: the check passed a wrong declaration"; exit 1
fi
grep 'FAIL Pagamento: .* pops 8 bytes, the declaration has 1 parameters' "$WORK/out"
