#!/bin/sh
# Sets up 32-bit Wine under qemu-user in LANE_DIR, for machines whose kernel
# cannot run i386 code, and prints the path of the `wine` to run programs
# with. Idempotent; the caller holds a lock against parallel set-up.
#   lane.sh LANE_DIR
#
# Layout (Wine finds its parts relative to its loader's own path, which under
# qemu is the guest program's path):
#   LANE_DIR/lib/wine/wine          wrapper: qemu-i386 running wine-i386
#   LANE_DIR/lib/wine/wine-i386     a copy of the system's i386 loader
#   LANE_DIR/lib/wine/wineserver    the system's (64-bit, runs natively)
#   LANE_DIR/lib/wine/mapfix.so     see mapfix.c
#   LANE_DIR/lib/i386-linux-gnu/wine, LANE_DIR/share/wine: the system's
# Wine starts every new Windows process by executing `wine` beside its
# loader, so process creation goes through the wrapper too.
set -eu
LANE=$1
HERE=$(cd "$(dirname "$0")" && pwd)
LOADER=/usr/lib/wine/wine
QEMU=$(command -v qemu-i386 || true)
[ -n "$QEMU" ] || { echo "qemu-i386 not found (package qemu-user)" >&2; exit 77; }
[ -f "$LOADER" ] || { echo "32-bit Wine not installed (package wine32:i386)" >&2; exit 77; }

BIN=$LANE/lib/wine
if [ ! -x "$BIN/wine" ] || [ "$HERE/mapfix.c" -nt "$BIN/mapfix.so" ] || [ "$0" -nt "$BIN/wine" ]; then
  mkdir -p "$BIN" "$LANE/share" "$LANE/lib/i386-linux-gnu"
  cc=$(command -v gcc || command -v cc || true)
  [ -n "$cc" ] || { echo "no C compiler to build mapfix.so" >&2; exit 77; }
  "$cc" -m32 -ffreestanding -fno-stack-protector -fPIC -O2 -c "$HERE/mapfix.c" -o "$BIN/mapfix.o"
  ld -m elf_i386 -shared -o "$BIN/mapfix.so" "$BIN/mapfix.o"
  rm -f "$BIN/mapfix.o"
  cp "$LOADER" "$BIN/wine-i386"
  ln -sfn /usr/lib/i386-linux-gnu/wine "$LANE/lib/i386-linux-gnu/wine"
  ln -sfn /usr/share/wine "$LANE/share/wine"
  ln -sfn /usr/lib/wine/wineserver "$BIN/wineserver"
  # The guest sees the name `wine`; LD_PRELOAD goes to the guest only (the
  # host's qemu would refuse an i386 object), WINELOADERNOEXEC keeps Wine
  # from re-executing its loader (an i386 ELF the host kernel cannot run).
  cat >"$BIN/wine.tmp" <<WRAP
#!/bin/sh
exec "$QEMU" -L / -0 wine -E LD_PRELOAD="$BIN/mapfix.so" -E WINELOADERNOEXEC=1 "$BIN/wine-i386" "\$@"
WRAP
  chmod +x "$BIN/wine.tmp"
  mv "$BIN/wine.tmp" "$BIN/wine"
fi
echo "$BIN/wine"
