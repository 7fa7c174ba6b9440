#!/bin/sh
# Compiles a caller of each header as C89, C11, C++11 and C++20 with
#   -Wall -Wextra -Wwrite-strings -pedantic -Werror
# and nothing but the header on the include path.
#   compile_headers.sh CC CXX INCLUDE_DIR
set -eu
CC=$1
CXX=$2
INC=$3
SRC=$(dirname "$0")/header_use.c
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
FLAGS="-Wall -Wextra -Wwrite-strings -pedantic -Werror -nostdinc -I$INC"
fail=0
for lib in FISKAL32 ECFIF32; do
  for std in c89 c11; do
    if "$CC" $FLAGS -std=$std -DUSE_$lib -x c -c "$SRC" -o "$OUT/o"; then
      echo "ok   $lib $std"
    else
      echo "FAIL $lib $std"; fail=1
    fi
  done
  for std in c++11 c++20; do
    if "$CXX" $FLAGS -std=$std -DUSE_$lib -x c++ -c "$SRC" -o "$OUT/o"; then
      echo "ok   $lib $std"
    else
      echo "FAIL $lib $std"; fail=1
    fi
  done
done
exit $fail
