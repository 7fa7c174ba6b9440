#!/bin/sh
# Builds the release files into build/release/:
#   scripts/release.sh          the Debian packages and both Windows SDK zips
#   scripts/release.sh debs     libfiskal32-1, libecfif32-1, ecf-drivers-dev,
#                               ecf-drivers-tools (.deb, from the linux preset)
#   scripts/release.sh sdk      ecf-drivers-VERSION-windows-x86.zip (32-bit DLLs)
#                               and ...-windows-x64.zip (64-bit DLLs), each with
#                               SHA256SUMS inside and a .sha256 beside it
# Installs the packages it needs first (scripts/deps.sh).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
WHAT=${1:-all}
OUT=$ROOT/build/release
VERSION=$(sed -n 's/^project(ecf-drivers VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
JOBS=$(nproc 2>/dev/null || echo 2)
mkdir -p "$OUT"

debs() {
  scripts/deps.sh
  cmake --preset linux >/dev/null
  cmake --build --preset linux -j"$JOBS"
  rm -rf "$OUT/cpack" "$OUT"/*.deb
  cpack --config build/linux/CPackConfig.cmake -B "$OUT/cpack" >/dev/null
  mv "$OUT"/cpack/*.deb "$OUT/"
  rm -rf "$OUT/cpack"
  ls -1 "$OUT"/*.deb
}

# sdk_zip PRESET ARCH: one zip from one Windows build.
sdk_zip() {
  name=ecf-drivers-$VERSION-windows-$2
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$JOBS" --target fiskal32 ecfif32 fiskal32_msvc_lib ecfif32_msvc_lib
  rm -rf "${OUT:?}/$name" "$OUT/$name.zip"
  cmake --install "build/$1" --prefix "$OUT/$name" --strip >/dev/null
  (cd "$OUT/$name" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
     xargs sha256sum >SHA256SUMS)
  (cd "$OUT" && zip -qrX "$name.zip" "$name" && sha256sum "$name.zip" >"$name.zip.sha256")
  echo "$OUT/$name.zip"
}

sdk() {
  scripts/deps.sh --windows
  sdk_zip windows x86
  sdk_zip windows64 x64
}

case $WHAT in
  debs) debs ;;
  sdk) sdk ;;
  all) debs; sdk ;;
  *) echo "usage: scripts/release.sh [debs|sdk]"; exit 2 ;;
esac
