#!/bin/sh
# Builds everything and runs every test: the Linux build, the sanitizer build,
# the 32-bit Windows DLLs under Wine, and the release (install, Debian
# packages, Windows SDK zips). Installs missing packages first.
#   scripts/test.sh            all of it
#   scripts/test.sh linux      only the Linux build's tests (fastest)
set -eu
cd "$(dirname "$0")/.."

WHAT=${1:-all}
if [ "$WHAT" = all ]; then scripts/deps.sh --windows; else scripts/deps.sh; fi

JOBS=$(nproc 2>/dev/null || echo 2)
run_preset() {
  echo "=== $1 ==="
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$JOBS"
  ctest --preset "$1" -j"$JOBS" --timeout 600
}

run_preset linux
[ "$WHAT" = linux ] && exit 0
run_preset asan
# The 32-bit DLLs (the product): built, export tables checked, and run under
# 32-bit Wine: natively where the kernel runs i386 code, else under qemu-user
# (the tests that create threads then report themselves skipped). The same
# sources as 64-bit DLLs run under wine64 everywhere.
run_preset windows
run_preset windows64
# The release as users get it: installed tree, Debian packages, SDK zips.
echo "=== release ==="
scripts/release.sh debs
scripts/release.sh sdk
scripts/check-release.sh
if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz (bounded) ==="
  scripts/fuzz.sh --ci
fi
echo "all tests passed"
