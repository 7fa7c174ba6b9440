#!/bin/sh
# Checks the release as users get it (a step of scripts/test.sh):
#   install   cmake --install into a staging prefix, moved elsewhere afterwards
#             (relocatable) and with DESTDIR; the README's C example built once
#             with pkg-config and once through find_package, with no path into
#             the build tree, and run against the installed emulator
#   debs      the .deb files of scripts/release.sh: file lists, control fields,
#             lintian (errors fail), pkg-config on the packaged .pc files, then
#             ecf --version and a StatusImpressora against the emulator from
#             the unpacked packages; then the Python module, from the wheel
#             and from python3-ecfdriver, each in a fresh venv and in the
#             system's python3, running a sale against the emulator
#   sdk       both Windows SDK zips: file lists, SHA256SUMS, version resources,
#             a caller linked with lld-link against the zip's fiskal32.lib;
#             the print service bin/ecfd.exe: a console program of the zip's
#             architecture importing Windows' own DLLs only, and its section
#             in the zip's README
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

# check_docs ROOT DOCDIR [REFERENCE]: every docs/*.md of the source is in
# ROOT/DOCDIR, the HTML reference is in ROOT/DOCDIR/REFERENCE when the
# project has a Doxyfile, and every link of the README and the docs to a
# local file resolves inside ROOT.
check_docs() {
  for doc in docs/*.md; do
    [ -f "$1/$2/${doc#docs/}" ] || fail "$doc is not in $2"
  done
  if [ -n "${3:-}" ] && [ -f Doxyfile ]; then
    [ -f "$1/$3/index.html" ] || fail "no HTML reference in $3"
  fi
  find "$1/$2" -name '*.md' ! -path '*/reference/*' >"$T/docs.list"
  [ -f "$1/README.md" ] && echo "$1/README.md" >>"$T/docs.list"
  # shellcheck disable=SC2046
  python3 tests/release/check_links.py "$1" $(sort -u "$T/docs.list") || fail "links in the installed docs"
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
  for b in pascal python dotnet java vb; do
    if [ -d "bindings/$b" ]; then grep -q "^share/ecf-drivers/$b/" "$T/files" || fail "no share/ecf-drivers/$b"; fi
  done
  if [ -d api ]; then expect_files "$T/files" share/ecf-drivers/api/fiskal32.json; fi
  [ "$(readlink "$P/$L/libfiskal32.so")" = libfiskal32.so.1 ] || fail "libfiskal32.so link"
  [ "$(readlink "$P/$L/libfiskal32.so.1")" = "libfiskal32.so.$VERSION" ] || fail "libfiskal32.so.1 link"
  objdump -p "$P/$L/libfiskal32.so.$VERSION" | grep -q 'SONAME *libfiskal32.so.1$' || fail "SONAME"
  objdump -p "$P/$L/libecfif32.so.$VERSION" | grep -q 'SONAME *libecfif32.so.1$' || fail "SONAME"
  if grep -q '\.ppu$\|\.o$' "$T/files"; then fail "build leftovers installed"; fi
  check_docs "$P" share/doc/ecf-drivers
  no_build_paths "$P/$L/pkgconfig/"*.pc "$P/$L/cmake/"*/*.cmake
  [ "$("$P/bin/ecf" --version)" = "ecf $VERSION" ] || fail "ecf --version"
  [ "$("$P/bin/ecfemu" --version)" = "ecfemu $VERSION" ] || fail "ecfemu --version"
  # Manual pages: the options under OPTIONS, the tool's own help introduction
  # not repeated after the page's description, no empty paragraphs, and SEE
  # ALSO naming the other tools.
  tools=""
  for tool in ecf ecfemu ecfspy; do [ -f "$P/share/man/man1/$tool.1.gz" ] && tools="$tools $tool"; done
  for tool in $tools; do
    page=$P/share/man/man1/$tool.1.gz
    zcat "$page" >"$T/$tool.1"
    grep -q '^\.SH OPTIONS' "$T/$tool.1" || fail "$tool.1: no OPTIONS section"
    sed -n '/^\.SH OPTIONS/,/^\.SH/p' "$T/$tool.1" | grep -qF -- '\-\-help' || fail "$tool.1: --help not under OPTIONS"
    desc=$(sed -n '/^\.SH DESCRIPTION/,/^\.SH/p' "$T/$tool.1")
    if echo "$desc" | grep -q '^\.TP'; then echo "$desc"; fail "$tool.1: options in DESCRIPTION"; fi
    if awk '/^\.(PP|IP)$/ {p = 1; next} p && /^\.SH/ {bad = 1} {p = 0} END {exit !(bad || p)}' "$T/$tool.1"; then
      fail "$tool.1: an empty paragraph"
    fi
    see=$(sed -n '/^\.SH "SEE ALSO"/,$p' "$T/$tool.1")
    for other in $tools; do
      [ $other = "$tool" ] && continue
      case $see in *"$other (1)"*) ;; *) fail "$tool.1: SEE ALSO lacks $other(1)" ;; esac
    done
  done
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
  # The .pc files: a system prefix named plainly (pkg-config then leaves out
  # the system's own directories), any other relative to the file, so that
  # the tree can move (the relocated prefix above).
  for case in "/usr /usr" "/usr/local /usr/local" "/usr/ /usr" "/opt/ecf-drivers \${pcfiledir}/../.."; do
    prefix=${case%% *}
    want=${case#* }
    rm -rf "$T/pc"
    DESTDIR="$T/pc" cmake --install build/linux --prefix "$prefix" --component dev >/dev/null
    for lib in fiskal32 ecfif32; do
      pc=$T/pc${prefix%/}/$L/pkgconfig/$lib.pc
      got=$(sed -n 's/^prefix=//p' "$pc")
      [ "$got" = "$want" ] || fail "--prefix $prefix: $lib.pc says prefix=$got, not $want"
    done
  done
  flags=$(PKG_CONFIG_PATH="$T/destdir/usr/$L/pkgconfig" pkg-config --cflags --libs fiskal32)
  case $flags in *..*) fail "pkg-config on a /usr install: $flags" ;; esac
  echo "pkg-config --cflags --libs fiskal32 (installed to /usr): $flags"
  echo "install: ok"
}

check_debs() {
  echo "=== release: Debian packages ==="
  D=$ROOT/build/release
  ls "$D"/*.deb >/dev/null 2>&1 || fail "no .deb in $D (scripts/release.sh debs)"
  # The libraries go to the multiarch directory.
  MA=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  pkgs="libfiskal32-1 libecfif32-1 ecf-drivers-dev ecf-drivers-tools"
  [ -d bindings/python/ecfdriver ] && pkgs="$pkgs python3-ecfdriver"
  for pkg in $pkgs; do
    deb=$(ls "$D/${pkg}_$VERSION-1_"*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || fail "no package $pkg"
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$T/$pkg.files"
    f() { dpkg-deb -f "$deb" "$1"; }
    [ "$(f Package)" = "$pkg" ] || fail "$deb: Package $(f Package)"
    [ "$(f Version)" = "$VERSION-1" ] || fail "$deb: Version $(f Version)"
    [ -n "$(f Description)" ] || fail "$deb: no Description"
    # Its own summary line, and the long description in plain paragraphs.
    f Description | head -1 >>"$T/synopses"
    if f Description | tail -n +2 | grep -q '^  '; then f Description; fail "$pkg: Description has verbatim lines"; fi
    [ -n "$(f Maintainer)" ] || fail "$deb: no Maintainer"
    expect_files "$T/$pkg.files" "/usr/share/doc/$pkg/copyright" "/usr/share/doc/$pkg/changelog.Debian.gz"
    case $pkg in
      lib*)
        lib=${pkg%-1}
        [ "$(f Section)" = libs ] || fail "$pkg: Section $(f Section)"
        f Depends | grep -q 'libc6' || fail "$pkg: no libc6 dependency (shlibdeps)"
        expect_files "$T/$pkg.files" "/usr/lib/$MA/$lib.so.1" "/usr/lib/$MA/$lib.so.$VERSION"
        dpkg-deb -I "$deb" shlibs | grep -q "^$lib 1 $pkg" || fail "$pkg: no shlibs"
        ! grep -q '\.so$' "$T/$pkg.files" || fail "$pkg: holds the unversioned .so link" ;;
      ecf-drivers-dev)
        [ "$(f Section)" = libdevel ] || fail "$pkg: Section $(f Section)"
        f Depends | grep -q "libfiskal32-1 (= $VERSION-1)" || fail "$pkg: Depends $(f Depends)"
        expect_files "$T/$pkg.files" /usr/include/fiskal32.h /usr/include/ecfif32.h \
          "/usr/lib/$MA/libfiskal32.so" "/usr/lib/$MA/pkgconfig/ecfif32.pc" \
          "/usr/lib/$MA/cmake/fiskal32/fiskal32Targets.cmake" \
          /usr/share/ecf-drivers/pascal/fiskal32.pas /usr/share/doc/ecf-drivers/cheque-layout.md ;;
      ecf-drivers-tools)
        [ "$(f Section)" = utils ] || fail "$pkg: Section $(f Section)"
        f Depends | grep -q 'libstdc++6' || fail "$pkg: no libstdc++6 dependency (shlibdeps)"
        f Depends | grep -q 'libfiskal32-1' || fail "$pkg: Depends $(f Depends)"
        expect_files "$T/$pkg.files" /usr/bin/ecf /usr/bin/ecfemu /usr/share/man/man1/ecf.1.gz
        if [ -x build/package/tools/ecfspy/ecfspy ]; then
          expect_files "$T/$pkg.files" /usr/bin/ecfspy /usr/share/man/man1/ecfspy.1.gz
        fi ;;
      python3-ecfdriver)
        [ "$(f Section)" = python ] || fail "$pkg: Section $(f Section)"
        [ "$(f Architecture)" = all ] || fail "$pkg: Architecture $(f Architecture)"
        for dep in python3 "libfiskal32-1 (= $VERSION-1)" "libecfif32-1 (= $VERSION-1)"; do
          f Depends | tr ',' '\n' | sed 's/^ *//; s/:any//' | grep -qxF "$dep" || fail "$pkg: Depends $(f Depends) lacks $dep"
        done
        py=/usr/lib/python3/dist-packages
        expect_files "$T/$pkg.files" $py/ecfdriver/__init__.py $py/ecfdriver/_core.py \
          "$py/ecfdriver-$VERSION.dist-info/METADATA"
        if grep -q '__pycache__\|\.pyc$' "$T/$pkg.files"; then fail "$pkg: byte-compiled files"; fi ;;
    esac
    echo "$pkg: $(wc -l <"$T/$pkg.files") entries, Depends: $(f Depends)"
    dpkg-deb -x "$deb" "$T/root"
  done
  # ecfd, when the print service is built.
  if [ -x build/package/service/ecfd ]; then
    pkg=ecfd
    deb=$(ls "$D/${pkg}_$VERSION-1_"*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || fail "no package $pkg"
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$T/$pkg.files"
    f() { dpkg-deb -f "$deb" "$1"; }
    f Description | head -1 >>"$T/synopses"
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
  if [ "$(sort "$T/synopses" | uniq -d)" ]; then cat "$T/synopses"; fail "packages share a summary line"; fi
  # Warnings are listed; errors fail.
  lintian --fail-on error --no-tag-display-limit "$D"/*.deb || fail "lintian reports errors"
  R=$T/root/usr
  [ "$("$R/bin/ecf" --version)" = "ecf $VERSION" ] || fail "packaged ecf --version"
  out=$(timeout 60 "$R/bin/ecf" --lib fiskal32 --emulate StatusImpressora 2>&1) || { echo "$out"; fail "packaged ecf StatusImpressora"; }
  echo "$out"
  # ecf prints "> CALL" and then "< RESULT ..." for each call.
  echo "$out" | awk '/^> StatusImpressora\(\)/ {s=1; next} s && /^< / {exit !($2 == "0")}' ||
    fail "packaged StatusImpressora did not answer 0"
  check_docs "$T/root" usr/share/doc/ecf-drivers usr/share/doc/ecf-drivers/reference
  # The packaged .pc files name /usr plainly: pkg-config gives no directory.
  for lib in fiskal32 ecfif32; do
    flags=$(PKG_CONFIG_PATH="$R/lib/$MA/pkgconfig" pkg-config --cflags --libs $lib | sed 's/ *$//')
    [ "$flags" = "-l$lib" ] || fail "packaged $lib.pc: pkg-config --cflags --libs gives '$flags'"
  done
  echo "debs: ok"
  [ -d bindings/python/ecfdriver ] && check_python
  return 0
}

# The Python module as users install it: the wheel with pip and
# python3-ecfdriver (unpacked above), each into a fresh venv and into the
# system's python3, each running a sale per library against the emulator.
# The module must find the unpacked libraries by their SONAME, as it finds
# the installed ones; pip runs offline.
check_python() {
  echo "=== release: Python module (wheel and python3-ecfdriver) ==="
  sys_python=/usr/bin/python3
  [ -x $sys_python ] || sys_python=python3
  whl=$ROOT/build/release/ecfdriver-$VERSION-py3-none-any.whl
  [ -f "$whl" ] || fail "no $whl (scripts/release.sh debs)"
  unzip -l "$whl" | grep -q "ecfdriver-$VERSION.dist-info/METADATA" || fail "$whl: no metadata"
  if unzip -l "$whl" | grep -q 'tests/\|__pycache__\|\.pyc$'; then fail "$whl: tests or byte code inside"; fi
  pip_install() {
    py=$1
    shift
    "$py" -m pip install --no-index --disable-pip-version-check --root-user-action=ignore --quiet "$@"
  }
  dist=$T/root/usr/lib/python3/dist-packages
  libdir=$T/root/usr/lib/$MA
  #    name              python                    install
  for case in "wheel-venv    $T/py/wheel-venv/bin/python  pip-venv" \
              "wheel-system  $sys_python               pip-target" \
              "deb-venv      $T/py/deb-venv/bin/python    venv-system-site" \
              "deb-system    $sys_python               dist-packages"; do
    set -- $case
    name=$1 python=$2 how=$3
    where=$T/py/$name
    mkdir -p "$where"
    pythonpath=""
    case $how in
      pip-venv)
        $sys_python -m venv "$where" || fail "$name: python3 -m venv"
        pip_install "$python" "$whl" || fail "$name: pip install $whl" ;;
      pip-target)
        # A directory of the user's own for the system's Python (which pip
        # itself may not change: it belongs to the system's packages).
        pip_install $sys_python --target "$where/lib" "$whl" || fail "$name: pip install --target"
        pythonpath=$where/lib ;;
      venv-system-site)
        # A venv that sees the system's packages: here the unpacked
        # dist-packages stands for /usr/lib/python3/dist-packages.
        $sys_python -m venv --system-site-packages "$where" || fail "$name: python3 -m venv"
        site=$("$python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
        echo "$dist" >"$site/zz-unpacked-system.pth"
        where=$dist ;;
      dist-packages)
        pythonpath=$dist
        where=$dist ;;
    esac
    for model in fiskal32 ecfif32; do
      start_emulator "$T/root/usr/bin/ecfemu" $model
      out=$(cd "$T" && env -u ECFDRIVER_FISKAL32 -u ECFDRIVER_ECFIF32 -u PYTHONHOME \
        PYTHONPATH="$pythonpath" PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1 LD_LIBRARY_PATH="$libdir" \
        timeout 60 "$python" "$ROOT/tests/release/python_sale.py" $model "$DEVICE" "$VERSION" \
        "$where" "$libdir" 2>&1) || { echo "$out"; fail "$name: sale with $model"; }
      stop_emulator
      echo "$name: $out"
    done
  done
  echo "python: ok"
}

# What ecfd.exe may import: DLLs that Windows itself provides. The C/C++
# runtime, threads, SQLite and the HTTP server are linked in, and the drivers
# are loaded at run time, so a MinGW runtime DLL (libstdc++-6, libgcc_s_*,
# libwinpthread-1), sqlite3.dll or fiskal32.dll among the imports is a
# program that will not start on a clean Windows.
WINDOWS_DLLS="advapi32 bcrypt comctl32 comdlg32 crypt32 dbghelp dnsapi gdi32 iphlpapi kernel32
  kernelbase mswsock msvcrt netapi32 ntdll ole32 oleaut32 powrprof psapi rpcrt4 secur32 sechost
  setupapi shell32 shlwapi ucrtbase user32 userenv version winmm ws2_32 wsock32 wtsapi32"

# pe_image FILE: the PE header's machine field (014c x86, 8664 x64) and
# whether the image is a program or a DLL ("8664 exe"), or "none" when FILE
# is no PE image.
pe_image() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read(4096)
o = struct.unpack_from("<I", d, 60)[0] if len(d) >= 64 and d[:2] == b"MZ" else len(d)
if d[o:o + 4] != b"PE\0\0" or len(d) < o + 24:
    print("none")
else:
    machine, flags = struct.unpack_from("<H", d, o + 4)[0], struct.unpack_from("<H", d, o + 22)[0]
    print("%04x %s" % (machine, "dll" if flags & 0x2000 else "exe"))
PY
}

# check_ecfd_exe EXE MACHINE OBJDUMP: the print service as a zip ships it.
# (Its variables are named apart from check_sdk's, which calls it.)
# check_ecfd_serves DIR NAME: the unpacked zip's 64-bit ecfd.exe under wine64
# finds its API description in bindings/api and answers HTTP.
check_ecfd_serves() {
  es_W=$(command -v wine64 || echo /usr/lib/wine/wine64)
  if [ ! -x "$es_W" ]; then
    echo "$2: bin/ecfd.exe not run (no wine64)"
    return 0
  fi
  es_d=$(mktemp -d)
  es_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  export WINEPREFIX="$ROOT/build/windows64/wineprefix" WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
  mkdir -p "$WINEPREFIX"
  timeout -k 5 120 "$es_W" "$1/bin/ecfd.exe" --listen "127.0.0.1:$es_port" --journal "Z:$es_d/journal.db" \
    >"$es_d/log" 2>&1 &
  es_pid=$!
  es_up=0
  es_i=0
  while [ $es_i -lt 450 ] && kill -0 $es_pid 2>/dev/null; do
    if curl -sf "http://127.0.0.1:$es_port/printers" >/dev/null 2>&1; then es_up=1; break; fi
    sleep 0.2
    es_i=$((es_i + 1))
  done
  kill $es_pid 2>/dev/null || true
  wait $es_pid 2>/dev/null || true
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
  [ $es_up = 1 ] || { cat "$es_d/log"; fail "$2: bin/ecfd.exe does not serve from the unpacked zip"; }
  rm -rf "$es_d"
  echo "$2: bin/ecfd.exe serves from the unpacked zip (wine64)"
}

check_ecfd_exe() {
  image=$(pe_image "$1")
  [ "$image" = "$2 exe" ] || fail "$1: PE image '$image', not a program for machine $2"
  "$3" -p "$1" >"$T/ecfd.dump" || fail "$3 -p $1"
  # A console program: it runs in a Command Prompt and stops on Ctrl+C.
  grep -q '^Subsystem[[:space:]].*(Windows CUI)' "$T/ecfd.dump" || fail "$1: not a console program"
  sed -n 's/^[[:space:]]*DLL Name: *//p' "$T/ecfd.dump" | tr -d '\r' >"$T/ecfd.imports"
  [ -s "$T/ecfd.imports" ] || fail "$1: no imports found (objdump's format changed?)"
  bad_imports=""
  echo "$WINDOWS_DLLS" | tr ' ' '\n' | sed '/^$/d' >"$T/windows.dlls"
  while read -r dll; do
    dll_lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
    case $dll_lower in api-ms-win-*) continue ;; esac
    grep -qxF -- "${dll_lower%.dll}" "$T/windows.dlls" || bad_imports="$bad_imports $dll"
  done <"$T/ecfd.imports"
  [ -z "$bad_imports" ] || fail "$1 imports DLLs that Windows does not provide:$bad_imports"
  echo "$1: PE $image, imports $(tr '\n' ' ' <"$T/ecfd.imports")"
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
      docs/cheque-layout.md docs/form-file.md lib/fiskal32.def lib/ecfif32.def
    for lib in fiskal32 ecfif32; do
      # The header's pointer to the .def, and the .def's ordinals for its exports.
      grep -q "$lib\.def" "$S/include/$lib.h" || fail "$name: include/$lib.h does not name $lib.def"
      cmp -s "$S/lib/$lib.def" "$lib/$lib.def" || fail "$name: lib/$lib.def differs from the source"
    done
    check_docs "$S" docs docs/reference
    for b in pascal python dotnet java vb; do
      if [ -d "$ROOT/bindings/$b" ]; then grep -q "^bindings/$b/" "$T/sdk.files" || fail "$name: no bindings/$b"; fi
    done
    if [ -d "$ROOT/api" ]; then expect_files "$T/sdk.files" bindings/api/fiskal32.json bindings/api/ecfif32.json; fi
    if [ -d "$ROOT/bindings/python" ]; then
      expect_files "$T/sdk.files" "bindings/python/ecfdriver-$VERSION-py3-none-any.whl"
      cmp -s "$S/bindings/python/ecfdriver-$VERSION-py3-none-any.whl" \
        "$ROOT/build/release/ecfdriver-$VERSION-py3-none-any.whl" || fail "$name: not the release's wheel"
    fi
    if grep -q '__pycache__\|\.egg-info/\|\.pyc$\|\.class$' "$T/sdk.files"; then fail "$name: build output in bindings"; fi
    if grep -v -e '^bin/.*\.dll$' -e '^bin/ecfd\.exe$' "$T/sdk.files" | grep -q '\.\(exe\|dll\|o\|obj\|ppu\)$'; then
      fail "$name: stray binaries"
    fi
    (cd "$S" && sha256sum -c --quiet SHA256SUMS) || fail "$name: SHA256SUMS"
    for lib in fiskal32 ecfif32; do
      python3 tests/release/check_version_resource.py "$S/bin/$lib.dll" "$VERSION" "$lib.dll" >/dev/null ||
        fail "$name: version resource of $lib.dll"
    done
    case $arch in
      x86) machine=i686; objdump=i686-w64-mingw32-objdump; pe=014c ;;
      *) machine=x86_64; objdump=x86_64-w64-mingw32-objdump; pe=8664 ;;
    esac
    # The print service: the zip's own architecture, nothing to install
    # beside it, and the README's section on running it.
    expect_files "$T/sdk.files" bin/ecfd.exe ecfd/openapi.yaml ecfd/web/ecfd.js ecfd/web/example/pos.html \
      ecfd/THIRD-PARTY.txt ecfd/cpp-httplib-LICENSE.txt
    check_ecfd_exe "$S/bin/ecfd.exe" $pe $objdump
    if [ $arch = x64 ]; then check_ecfd_serves "$S" "$name"; fi
    grep -qx '## The print service (ecfd.exe)' "$S/README.md" || fail "$name: README.md has no section on ecfd.exe"
    grep -q 'ecfd.exe service install' "$S/README.md" || fail "$name: README.md does not say how to install the service"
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
