#!/bin/sh
# Builds the release files into build/release/:
#   scripts/release.sh          the Debian packages and both Windows SDK zips
#   scripts/release.sh debs     libfiskal32-1, libecfif32-1, ecf-drivers-dev,
#                               ecf-drivers-tools, python3-ecfdriver (.deb, from
#                               the package preset: only what ships is built)
#                               and the Python wheel
#                               ecfdriver-VERSION-py3-none-any.whl
#   scripts/release.sh wheel    only the wheel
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
# Debian's own Python (with the setuptools and wheel of scripts/deps.sh),
# whatever python3 comes first on the PATH.
SYSPY=/usr/bin/python3
[ -x $SYSPY ] || SYSPY=python3
mkdir -p "$OUT"

debs() {
  scripts/deps.sh
  # Its own build tree: no tests or benchmarks, and configured for /usr (so
  # the libraries go to the multiarch directory).
  cmake --preset package >/dev/null
  cmake --build --preset package -j"$JOBS"
  cmake --build --preset package -j"$JOBS" --target release_files
  rm -rf "$OUT/cpack" "$OUT"/*.deb
  cpack --config build/package/CPackConfig.cmake -B "$OUT/cpack" >/dev/null
  mv "$OUT"/cpack/*.deb "$OUT/"
  rm -rf "$OUT/cpack"
  ls -1 "$OUT"/*.deb
  wheel
}

# The Python binding as a wheel, which pip installs offline into any venv
# (no setuptools or wheel needed there). Built from a copy, so that nothing
# is written into the source tree.
wheel() {
  py=bindings/python
  pyversion=$(sed -n 's/^version *= *"\(.*\)"/\1/p' $py/pyproject.toml)
  [ "$pyversion" = "$VERSION" ] || {
    echo "$py/pyproject.toml: version $pyversion, the project's is $VERSION"
    exit 1
  }
  whl=$OUT/ecfdriver-$VERSION-py3-none-any.whl
  src=$(mktemp -d)
  cp -r $py/pyproject.toml $py/README.md $py/ecfdriver "$src/"
  find "$src" -name __pycache__ -prune -exec rm -rf {} +
  rm -f "$whl"
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 315532800) \
    $SYSPY -m pip wheel --no-deps --no-index --no-build-isolation --disable-pip-version-check \
    --quiet --wheel-dir "$OUT" "$src" >"$src.log" 2>&1 || { cat "$src.log"; rm -rf "$src" "$src.log"; exit 1; }
  rm -rf "$src" "$src.log"
  [ -f "$whl" ] || { ls "$OUT"; echo "no $whl"; exit 1; }
  echo "$whl"
}

# sdk_zip PRESET ARCH: one zip from one Windows build.
sdk_zip() {
  name=ecf-drivers-$VERSION-windows-$2
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$JOBS" --target fiskal32 ecfif32 fiskal32_msvc_lib ecfif32_msvc_lib \
    ecfd_exe release_files
  rm -rf "${OUT:?}/$name" "$OUT/$name.zip"
  cmake --install "build/$1" --prefix "$OUT/$name" --strip >/dev/null
  # The Python binding ready for pip, beside its sources.
  if [ -d "$OUT/$name/bindings/python" ]; then cp "$whl" "$OUT/$name/bindings/python/"; fi
  (cd "$OUT/$name" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
     xargs sha256sum >SHA256SUMS)
  (cd "$OUT" && zip -qrX "$name.zip" "$name" && sha256sum "$name.zip" >"$name.zip.sha256")
  echo "$OUT/$name.zip"
}

sdk() {
  scripts/deps.sh --windows
  wheel
  sdk_zip windows x86
  sdk_zip windows64 x64
}

case $WHAT in
  debs) debs ;;
  wheel) wheel ;;
  sdk) sdk ;;
  all) debs; sdk ;;
  *) echo "usage: scripts/release.sh [debs|wheel|sdk]"; exit 2 ;;
esac
