#!/bin/sh
# Installs what the build and the tests need on Debian (12 or later), when it
# is missing. Needs root or sudo for apt-get; does nothing when all is there.
#   scripts/deps.sh [--windows]   (--windows adds MinGW-w64, Wine and lld, fetches
#                                  ecfd.exe's pinned sources (scripts/thirdparty.sh), and
#                                  qemu-user where the kernel cannot run i386
#                                  code: 32-bit Wine then runs under qemu-i386)
#   scripts/deps.sh --demo        only what tools/demo.sh builds with
set -eu

# Release checks: manual pages, Debian packages and lintian, SDK zips, the
# Python wheel installed into a fresh venv, the HTML reference of the headers.
RELEASE="help2man dpkg-dev file lintian zip unzip python3-venv doxygen"
PKGS="cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev googletest \
libbenchmark-dev clang libclang-rt-14-dev llvm valgrind strace fp-compiler fp-units-rtl \
fp-units-base binutils util-linux \
python3 python3-pip python3-setuptools python3-wheel python3-pytest \
mono-mcs mono-runtime libmono-i18n-west4.0-cil default-jdk-headless libjna-java $RELEASE"
PKGS="$PKGS nlohmann-json3-dev libcpp-httplib-dev libsqlite3-dev python3-jsonschema python3-yaml"
# ecfd in a real browser (headless Chromium through WebDriver) and its
# metrics and alert rules checked by promtool.
PKGS="$PKGS chromium chromium-driver python3-selenium prometheus"
WIN=0
[ "${1:-}" = "--windows" ] && WIN=1
if [ "${1:-}" = "--demo" ]; then
  PKGS="cmake ninja-build g++"
  PKGS="$PKGS pkg-config libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev curl"
fi
# Whether the kernel runs i386 programs: a 93-byte static i386 ELF that only
# exits with status 0.
runs_i386() {
  t=$(mktemp)
  printf '\177\105\114\106\001\001\001\000\000\000\000\000\000\000\000\000\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000\000\000\000\000\000\000\000\000\064\000\040\000\001\000\000\000\000\000\000\000\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010\135\000\000\000\135\000\000\000\005\000\000\000\000\020\000\000\061\333\270\001\000\000\000\315\200' >"$t"
  chmod +x "$t"
  r=0
  "$t" 2>/dev/null || r=1
  rm -f "$t"
  return $r
}
if [ $WIN = 1 ]; then
  PKGS="$PKGS g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64 wine32:i386 lld"
  # ecfd.exe's pinned sources (scripts/thirdparty.sh)
  PKGS="$PKGS curl xz-utils dpkg-dev"
  runs_i386 || PKGS="$PKGS qemu-user"
fi

missing=""
for p in $PKGS; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
# The Windows ecfd's pinned third-party sources, once the tools are there.
thirdparty() {
  [ $WIN = 1 ] || return 0
  "$(dirname "$0")/thirdparty.sh"
}
[ -z "$missing" ] && { thirdparty; exit 0; }

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
echo "installing:$missing"
if [ $WIN = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
LOG=$(mktemp)
if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing; } >"$LOG" 2>&1; then
  tail -30 "$LOG"
  echo "package installation failed (full log: $LOG)"
  exit 1
fi
rm -f "$LOG"
thirdparty
