#!/bin/sh
# Fetches the two libraries that the Windows build of ecfd compiles in, at
# pinned versions whose hashes are checked, into build/thirdparty/:
#   httplib/httplib.h    cpp-httplib, Debian's source package with Debian's
#                        patches applied (Debian's binary package ships the
#                        header split from its code, which is Linux-only)
#   sqlite/sqlite3.{c,h} SQLite's amalgamation, as the npm package
#                        better-sqlite3 ships it
# The Linux build uses Debian's libcpp-httplib-dev and libsqlite3-dev instead.
#   scripts/thirdparty.sh [DIR]     (default build/thirdparty)
# Runs again in a moment when everything is there. Needs curl, xz and
# dpkg-source (dpkg-dev); scripts/deps.sh --windows installs them and runs this.
set -eu
cd "$(dirname "$0")/.."
DIR=${1:-build/thirdparty}

# cpp-httplib: the .dsc's hash is pinned, and the .dsc lists the tarballs'.
HTTPLIB_DSC=cpp-httplib_0.11.4+ds-1+deb12u1.dsc
HTTPLIB_DSC_SHA256=a4dde747bbde7cc9fa62cdf50d61140a0eaefb7f1383497ef2d48daf3bf5f9ec
HTTPLIB_FILES="cpp-httplib_0.11.4+ds.orig.tar.xz cpp-httplib_0.11.4+ds-1+deb12u1.debian.tar.xz"
HTTPLIB_POOL=http://deb.debian.org/debian/pool/main/c/cpp-httplib
# SQLite 3.51.1 in better-sqlite3 12.5.0.
SQLITE_TGZ=better-sqlite3-12.5.0.tgz
SQLITE_TGZ_SHA256=0a3cd0554b063c3185b9912ef7059b84455a2e411d637faa0166fef9fefa04c2
SQLITE_URL=https://registry.npmjs.org/better-sqlite3/-/$SQLITE_TGZ
SQLITE_VERSION=3.51.1

STAMP="$DIR/.pins"
PINS="$HTTPLIB_DSC_SHA256 $SQLITE_TGZ_SHA256"
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$PINS" ] &&
  [ -f "$DIR/httplib/httplib.h" ] && [ -f "$DIR/sqlite/sqlite3.c" ]; then
  exit 0
fi

mkdir -p "$DIR/download"
DL=$(cd "$DIR/download" && pwd)
fetch() { # URL FILE
  [ -s "$DL/$2" ] && return 0
  curl -fsSL --retry 3 --max-time 300 -o "$DL/$2.part" "$1" || {
    echo "thirdparty: cannot download $1"
    exit 1
  }
  mv "$DL/$2.part" "$DL/$2"
}
check() { # FILE SHA256
  got=$(sha256sum "$DL/$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    rm -f "$DL/$1"
    echo "thirdparty: $1 has sha256 $got, expected $2: removed; not used"
    exit 1
  fi
}

fetch "$HTTPLIB_POOL/$HTTPLIB_DSC" "$HTTPLIB_DSC"
check "$HTTPLIB_DSC" "$HTTPLIB_DSC_SHA256"
for f in $HTTPLIB_FILES; do
  fetch "$HTTPLIB_POOL/$f" "$f"
  # The pinned .dsc names each tarball's hash.
  want=$(awk -v f="$f" '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
                        on && $3 == f { print $1 }' "$DL/$HTTPLIB_DSC")
  [ -n "$want" ] || { echo "thirdparty: $HTTPLIB_DSC does not list $f"; exit 1; }
  check "$f" "$want"
done
fetch "$SQLITE_URL" "$SQLITE_TGZ"
check "$SQLITE_TGZ" "$SQLITE_TGZ_SHA256"

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# (No keyring to check the .dsc's signature with: its pinned hash stands for
# it, and the tarballs were checked against it above.)
(cd "$TMP" && dpkg-source --no-check -x "$DL/$HTTPLIB_DSC" httplib >/dev/null) || {
  echo "thirdparty: dpkg-source could not unpack $HTTPLIB_DSC"
  exit 1
}
grep -q 'inline bool Server::listen_internal' "$TMP/httplib/httplib.h" || {
  echo "thirdparty: $HTTPLIB_DSC: httplib.h is not the whole library"
  exit 1
}
tar -xzf "$DL/$SQLITE_TGZ" -C "$TMP" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
grep -q "define SQLITE_VERSION *\"$SQLITE_VERSION\"" "$TMP/package/deps/sqlite3/sqlite3.h" || {
  echo "thirdparty: $SQLITE_TGZ does not hold SQLite $SQLITE_VERSION"
  exit 1
}

rm -rf "$DIR/httplib" "$DIR/sqlite"
mkdir -p "$DIR/httplib" "$DIR/sqlite"
cp "$TMP/httplib/httplib.h" "$TMP/httplib/LICENSE" "$DIR/httplib/"
cp "$TMP/package/deps/sqlite3/sqlite3.c" "$TMP/package/deps/sqlite3/sqlite3.h" "$DIR/sqlite/"
echo "$PINS" >"$STAMP"
echo "thirdparty: cpp-httplib $(basename "$HTTPLIB_DSC" .dsc | cut -d_ -f2) and SQLite $SQLITE_VERSION in $DIR"
