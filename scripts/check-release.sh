#!/bin/sh
# Checks the release as users get it (a step of scripts/test.sh):
#   install   cmake --install into a staging prefix, moved elsewhere afterwards
#             (relocatable) and with DESTDIR; the README's C example built once
#             with pkg-config and once through find_package, with no path into
#             the build tree, and run against the installed emulator
#   debs      the .deb files of scripts/release.sh: file lists, control fields,
#             lintian (errors fail), then ecf --version and a StatusImpressora
#             against the emulator from the unpacked packages
#   sdk       both Windows SDK zips: file lists, SHA256SUMS, version resources,
#             a caller linked with lld-link against the zip's fiskal32.lib
#   scripts/check-release.sh [install|debs|sdk]...   (default: all three)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
VERSION=$(sed -n 's/^project(ecf-drivers VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
T=$(mktemp -d)
EMU_PID=""
cleanup() {
  if [ -n "$EMU_PID" ]; then kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*"; exit 1; }

# expect_files LISTING PATTERN...: each pattern (grep -x) matches a line.
expect_files() {
  listing=$1; shift
  for p in "$@"; do
    grep -qx -- "$p" "$listing" || { cat "$listing"; fail "missing: $p"; }
  done
}

# start_emulator ECFEMU MODEL: serves a pseudo-terminal; sets DEVICE.
start_emulator() {
  rm -f "$T/port"
  "$1" --model "$2" --link "$T/port" --quiet >/dev/null &
  EMU_PID=$!
  i=0
  while [ ! -L "$T/port" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
  [ -L "$T/port" ] || fail "emulator did not come up"
  DEVICE=$(readlink -f "$T/port")
}
stop_emulator() {
  kill "$EMU_PID" 2>/dev/null || true
  wait "$EMU_PID" 2>/dev/null || true
  EMU_PID=""
}

# The C example of the README ("Calling the libraries from C").
readme_example() {
  awk '/^## Calling the libraries from C/ {s=1} s && /^```c$/ {c=1; next} c && /^```$/ {exit} c' \
    README.md >"$1"
  grep -q IniciaImpressora "$1" || fail "no C example found in README.md"
}

# no_build_paths FILE...: nothing names the build tree.
no_build_paths() {
  if grep -l -- "$ROOT/build" "$@" 2>/dev/null; then fail "path into the build tree in the files above"; fi
}

check_install() {
  echo "=== release: cmake --install, pkg-config, find_package ==="
  cmake --install build/linux --prefix "$T/stage" >/dev/null
  mv "$T/stage" "$T/prefix" # relocatable: nothing may point at where it was
  P=$T/prefix
  (cd "$P" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$T/files"
  L=lib
  expect_files "$T/files" "$L/libfiskal32.so.$VERSION" "$L/libfiskal32.so.1" "$L/libfiskal32.so" \
    "$L/libecfif32.so.$VERSION" "$L/libecfif32.so.1" "$L/libecfif32.so" \
    include/fiskal32.h include/ecfif32.h "$L/pkgconfig/fiskal32.pc" "$L/pkgconfig/ecfif32.pc" \
    "$L/cmake/fiskal32/fiskal32Config.cmake" "$L/cmake/ecfif32/ecfif32ConfigVersion.cmake" \
    bin/ecf bin/ecfemu share/man/man1/ecf.1.gz share/man/man1/ecfemu.1.gz \
    share/doc/ecf-drivers/cheque-layout.md share/doc/ecf-drivers/form-file.md \
    share/doc/ecf-drivers/CHANGELOG.md share/ecf-drivers/pascal/fiskal32.pas \
    share/ecf-drivers/pascal/ecfif32.pas
  # Parts that come with other work: the relay tool and language bindings.
  if [ -x build/linux/tools/ecfspy/ecfspy ]; then
    expect_files "$T/files" bin/ecfspy share/man/man1/ecfspy.1.gz
  fi
  for b in python dotnet java vb; do
    if [ -d "$b" ]; then grep -q "^share/ecf-drivers/$b/" "$T/files" || fail "no share/ecf-drivers/$b"; fi
  done
  if [ -d api ]; then expect_files "$T/files" share/ecf-drivers/api/fiskal32.json; fi
  [ "$(readlink "$P/$L/libfiskal32.so")" = libfiskal32.so.1 ] || fail "libfiskal32.so link"
  [ "$(readlink "$P/$L/libfiskal32.so.1")" = "libfiskal32.so.$VERSION" ] || fail "libfiskal32.so.1 link"
  objdump -p "$P/$L/libfiskal32.so.$VERSION" | grep -q 'SONAME *libfiskal32.so.1$' || fail "SONAME"
  objdump -p "$P/$L/libecfif32.so.$VERSION" | grep -q 'SONAME *libecfif32.so.1$' || fail "SONAME"
  if grep -q '\.ppu$\|\.o$' "$T/files"; then fail "build leftovers installed"; fi
  no_build_paths "$P/$L/pkgconfig/"*.pc "$P/$L/cmake/"*/*.cmake
  [ "$("$P/bin/ecf" --version)" = "ecf $VERSION" ] || fail "ecf --version"
  [ "$("$P/bin/ecfemu" --version)" = "ecfemu $VERSION" ] || fail "ecfemu --version"
  MANWIDTH=80 man -l "$P/share/man/man1/ecf.1.gz" 2>/dev/null | grep -q -- '--emulate' ||
    zcat "$P/share/man/man1/ecf.1.gz" | grep -q 'emulate' || fail "ecf.1 has no options"

  readme_example "$T/venda.c"
  # pkg-config
  export PKG_CONFIG_PATH="$P/$L/pkgconfig"
  flags=$(pkg-config --cflags --libs fiskal32)
  echo "pkg-config --cflags --libs fiskal32: $flags"
  case $flags in *"$ROOT"*) fail "pkg-config names the source or build tree" ;; esac
  libdir=$(pkg-config --variable=libdir fiskal32)
  cc -o "$T/venda_pc" "$T/venda.c" $flags -Wl,-rpath,"$libdir"
  unset PKG_CONFIG_PATH
  # find_package
  mkdir -p "$T/proj"
  cp "$T/venda.c" "$T/proj/"
  cat >"$T/proj/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(venda C)
find_package(fiskal32 1.0 CONFIG REQUIRED)
add_executable(venda venda.c)
target_link_libraries(venda PRIVATE fiskal32::fiskal32)
CMAKE
  cmake -S "$T/proj" -B "$T/proj/build" -G Ninja -DCMAKE_PREFIX_PATH="$P" >/dev/null
  cmake --build "$T/proj/build" >/dev/null
  no_build_paths "$T/proj/build/build.ninja" "$T/proj/build/CMakeCache.txt"
  for prog in "$T/venda_pc" "$T/proj/build/venda"; do
    ldd "$prog" | grep -q "libfiskal32.so.1 => $P/" || { ldd "$prog"; fail "$prog does not load the installed library"; }
    start_emulator "$P/bin/ecfemu" fiskal32
    out=$(timeout 60 "$prog" "$DEVICE") || fail "$prog: exit status $?"
    stop_emulator
    echo "$prog: register 01 = $out"
  done
  # DESTDIR
  DESTDIR="$T/destdir" cmake --install build/linux --prefix /usr >/dev/null
  [ -f "$T/destdir/usr/$L/libfiskal32.so.$VERSION" ] || fail "DESTDIR install"
  [ -x "$T/destdir/usr/bin/ecf" ] || fail "DESTDIR install of ecf"
  echo "install: ok"
}

check_debs() {
  echo "=== release: Debian packages ==="
  D=$ROOT/build/release
  ls "$D"/*.deb >/dev/null 2>&1 || fail "no .deb in $D (scripts/release.sh debs)"
  for pkg in libfiskal32-1 libecfif32-1 ecf-drivers-dev ecf-drivers-tools; do
    deb=$(ls "$D/${pkg}_$VERSION-1_"*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || fail "no package $pkg"
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$T/$pkg.files"
    f() { dpkg-deb -f "$deb" "$1"; }
    [ "$(f Package)" = "$pkg" ] || fail "$deb: Package $(f Package)"
    [ "$(f Version)" = "$VERSION-1" ] || fail "$deb: Version $(f Version)"
    [ -n "$(f Description)" ] || fail "$deb: no Description"
    [ -n "$(f Maintainer)" ] || fail "$deb: no Maintainer"
    expect_files "$T/$pkg.files" "/usr/share/doc/$pkg/copyright" "/usr/share/doc/$pkg/changelog.Debian.gz"
    case $pkg in
      lib*)
        lib=${pkg%-1}
        [ "$(f Section)" = libs ] || fail "$pkg: Section $(f Section)"
        f Depends | grep -q 'libc6' || fail "$pkg: no libc6 dependency (shlibdeps)"
        expect_files "$T/$pkg.files" "/usr/lib/$lib.so.1" "/usr/lib/$lib.so.$VERSION"
        dpkg-deb -I "$deb" shlibs | grep -q "^$lib 1 $pkg" || fail "$pkg: no shlibs"
        ! grep -q '\.so$' "$T/$pkg.files" || fail "$pkg: holds the unversioned .so link" ;;
      ecf-drivers-dev)
        [ "$(f Section)" = libdevel ] || fail "$pkg: Section $(f Section)"
        f Depends | grep -q "libfiskal32-1 (= $VERSION-1)" || fail "$pkg: Depends $(f Depends)"
        expect_files "$T/$pkg.files" /usr/include/fiskal32.h /usr/include/ecfif32.h \
          "/usr/lib/libfiskal32.so" "/usr/lib/pkgconfig/ecfif32.pc" \
          "/usr/lib/cmake/fiskal32/fiskal32Targets.cmake" \
          /usr/share/ecf-drivers/pascal/fiskal32.pas /usr/share/doc/ecf-drivers/cheque-layout.md ;;
      ecf-drivers-tools)
        [ "$(f Section)" = utils ] || fail "$pkg: Section $(f Section)"
        f Depends | grep -q 'libstdc++6' || fail "$pkg: no libstdc++6 dependency (shlibdeps)"
        f Depends | grep -q 'libfiskal32-1' || fail "$pkg: Depends $(f Depends)"
        expect_files "$T/$pkg.files" /usr/bin/ecf /usr/bin/ecfemu /usr/share/man/man1/ecf.1.gz
        if [ -x build/linux/tools/ecfspy/ecfspy ]; then expect_files "$T/$pkg.files" /usr/bin/ecfspy; fi ;;
    esac
    echo "$pkg: $(wc -l <"$T/$pkg.files") entries, Depends: $(f Depends)"
    dpkg-deb -x "$deb" "$T/root"
  done
  # ecfd, when the print service is built.
  if [ -x build/linux/service/ecfd ]; then
    pkg=ecfd
    deb=$(ls "$D/${pkg}_$VERSION-1_"*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || fail "no package $pkg"
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$T/$pkg.files"
    f() { dpkg-deb -f "$deb" "$1"; }
    [ "$(f Version)" = "$VERSION-1" ] || fail "$deb: Version $(f Version)"
    for dep in "libfiskal32-1 (= $VERSION-1)" "libecfif32-1 (= $VERSION-1)" adduser libsqlite3; do
      f Depends | grep -qF "$dep" || fail "$pkg: Depends $(f Depends) lacks $dep"
    done
    expect_files "$T/$pkg.files" /usr/bin/ecfd /etc/ecfd/ecfd.conf /lib/systemd/system/ecfd.service \
      /usr/share/man/man8/ecfd.8.gz /usr/share/ecfd/api/fiskal32.json /usr/share/ecfd/api/ecfif32.json \
      /usr/share/doc/ecfd/openapi.yaml "/usr/share/doc/$pkg/copyright" "/usr/share/doc/$pkg/changelog.Debian.gz"
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/ecfd/ecfd.conf || fail "$pkg: ecfd.conf is no conffile"
    dpkg-deb -I "$deb" postinst | grep -q 'adduser --system' || fail "$pkg: postinst makes no user"
    echo "$pkg: $(wc -l <"$T/$pkg.files") entries, Depends: $(f Depends)"
    dpkg-deb -x "$deb" "$T/root"
    [ "$("$T/root/usr/bin/ecfd" --version)" = "ecfd $VERSION" ] || fail "packaged ecfd --version"
  fi
  # Warnings are listed; errors fail.
  lintian --fail-on error --no-tag-display-limit "$D"/*.deb || fail "lintian reports errors"
  R=$T/root/usr
  [ "$("$R/bin/ecf" --version)" = "ecf $VERSION" ] || fail "packaged ecf --version"
  out=$(timeout 60 "$R/bin/ecf" --lib fiskal32 --emulate StatusImpressora 2>&1) || { echo "$out"; fail "packaged ecf StatusImpressora"; }
  echo "$out"
  # ecf prints "> CALL" and then "< RESULT ..." for each call.
  echo "$out" | awk '/^> StatusImpressora\(\)/ {s=1; next} s && /^< / {exit !($2 == "0")}' ||
    fail "packaged StatusImpressora did not answer 0"
  echo "debs: ok"
}

check_sdk() {
  echo "=== release: Windows SDK zips ==="
  for arch in x86 x64; do
    name=ecf-drivers-$VERSION-windows-$arch
    zip=$ROOT/build/release/$name.zip
    [ -f "$zip" ] || fail "no $zip (scripts/release.sh sdk)"
    (cd "$ROOT/build/release" && sha256sum -c "$name.zip.sha256" >/dev/null) || fail "$name.zip.sha256"
    rm -rf "$T/sdk"
    mkdir -p "$T/sdk"
    (cd "$T/sdk" && unzip -q "$zip")
    S=$T/sdk/$name
    (cd "$S" && find . -type f | sed 's|^\./||' | sort) >"$T/sdk.files"
    expect_files "$T/sdk.files" README.md CHANGELOG.md SHA256SUMS bin/fiskal32.dll bin/ecfif32.dll \
      lib/mingw/libfiskal32.dll.a lib/mingw/libecfif32.dll.a lib/msvc/fiskal32.lib lib/msvc/ecfif32.lib \
      include/fiskal32.h include/ecfif32.h bindings/pascal/fiskal32.pas bindings/pascal/ecfif32.pas \
      docs/cheque-layout.md docs/form-file.md
    for b in python dotnet java vb; do
      if [ -d "$ROOT/$b" ]; then grep -q "^bindings/$b/" "$T/sdk.files" || fail "$name: no bindings/$b"; fi
    done
    if [ -d "$ROOT/api" ]; then expect_files "$T/sdk.files" bindings/api/fiskal32.json bindings/api/ecfif32.json; fi
    if grep -q '__pycache__\|\.egg-info/\|\.pyc$\|\.class$' "$T/sdk.files"; then fail "$name: build output in bindings"; fi
    if grep -v '^bin/.*\.dll$' "$T/sdk.files" | grep -q '\.\(exe\|dll\|o\|obj\|ppu\)$'; then fail "$name: stray binaries"; fi
    (cd "$S" && sha256sum -c --quiet SHA256SUMS) || fail "$name: SHA256SUMS"
    for lib in fiskal32 ecfif32; do
      python3 tests/release/check_version_resource.py "$S/bin/$lib.dll" "$VERSION" "$lib.dll" >/dev/null ||
        fail "$name: version resource of $lib.dll"
    done
    case $arch in
      x86) machine=i686; objdump=i686-w64-mingw32-objdump ;;
      *) machine=x86_64; objdump=x86_64-w64-mingw32-objdump ;;
    esac
    # (The calling convention is checked on the build's unstripped DLLs, by
    # the windows preset's release_stdcall_* tests: a stripped DLL has no
    # function boundaries to follow.)
    prefix=$ROOT/build/windows/wineprefix
    [ $arch = x64 ] && prefix=$ROOT/build/windows64/wineprefix
    rc=0
    WINEPREFIX=$prefix sh tests/release/msvc_link.sh $machine "$S/lib/msvc" "$S/include" "$S/bin" \
      $objdump tests/win/run_wine.sh || rc=$?
    case $rc in
      0) echo "$name: MSVC-linked caller ran under Wine" ;;
      77) echo "$name: MSVC-linked caller built and checked; run skipped (no 32-bit Wine)" ;;
      *) fail "$name: MSVC-linked caller (status $rc)" ;;
    esac
    echo "$name: $(wc -l <"$T/sdk.files") files, ok"
  done
}

[ $# -eq 0 ] && set -- install debs sdk
for what in "$@"; do
  case $what in
    install) check_install ;;
    debs) check_debs ;;
    sdk) check_sdk ;;
    *) echo "usage: scripts/check-release.sh [install|debs|sdk]..."; exit 2 ;;
  esac
done
