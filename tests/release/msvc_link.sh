#!/bin/sh
# Builds msvc_caller.c with clang for an MSVC target and links it with
# lld-link against the MSVC import library fiskal32.lib; checks that the
# program imports the plain names from fiskal32.dll, then runs it under Wine
# beside the DLL (skipped where the machine cannot run it, as the Wine tests).
#   msvc_link.sh TARGET(i686|x86_64) MSVC_LIB_DIR INCLUDE_DIR DLL_DIR OBJDUMP RUN_WINE
set -eu
ARCH=$1
LIBDIR=$2
INC=$3
DLLDIR=$4
OBJDUMP=$5
RUN_WINE=$6
HERE=$(cd "$(dirname "$0")" && pwd)
EXE=$DLLDIR/msvc_caller_$ARCH.exe
OBJ=$DLLDIR/msvc_caller_$ARCH.obj

clang --target=$ARCH-pc-windows-msvc -nostdinc -I"$INC" -Wall -Wextra -Werror -O1 \
  -c "$HERE/msvc_caller.c" -o "$OBJ"
# The references the compiler made: _Name@N on x86 (stdcall), Name on x64.
nm "$OBJ" | grep ' U ' || true
# kernel32.lib for the two calls that write the program's first line.
DLLTOOL=$(command -v llvm-dlltool || command -v llvm-dlltool-14 || command -v llvm-dlltool-15 ||
  command -v llvm-dlltool-16) || { echo "llvm-dlltool missing (scripts/deps.sh)"; exit 1; }
K32=$(mktemp -d)
trap 'rm -rf "$K32"' EXIT
if [ "$ARCH" = i686 ]; then
  printf 'LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle@4\nWriteFile@20\n' >"$K32/kernel32.def"
  "$DLLTOOL" -m i386 -k -d "$K32/kernel32.def" -D kernel32.dll -l "$K32/kernel32.lib"
else
  printf 'LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle\nWriteFile\n' >"$K32/kernel32.def"
  "$DLLTOOL" -m i386:x86-64 -d "$K32/kernel32.def" -D kernel32.dll -l "$K32/kernel32.lib"
fi
lld-link -nologo -nodefaultlib -entry:mainCRTStartup -subsystem:console \
  -out:"$EXE" "$OBJ" "$LIBDIR/fiskal32.lib" "$K32/kernel32.lib"

IMPORTS=$("$OBJDUMP" -p "$EXE" | awk '/DLL Name:/ {dll=$3} dll=="fiskal32.dll" && NF==3 && $1 ~ /^[0-9a-f]+$/ {print $3}')
echo "imports from fiskal32.dll:" $IMPORTS
for name in VersaoBiblioteca IniciaImpressora StatusImpressora; do
  echo "$IMPORTS" | grep -qx "$name" || { echo "FAIL: $name not imported by its plain name"; exit 1; }
done
if echo "$IMPORTS" | grep -q '@'; then
  echo "FAIL: decorated import names"; exit 1
fi

"$RUN_WINE" "$EXE"
