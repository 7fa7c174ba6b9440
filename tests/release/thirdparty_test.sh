#!/bin/sh
# scripts/thirdparty.sh keeps to its pins, offline, from copies of what it
# downloaded: the copies give the same sources; a changed npm tarball is
# refused for its hash and removed (so that the next run fetches it again);
# a changed Debian tarball is refused by the .dsc's own hash.
#   thirdparty_test.sh SOURCE_DIR WORK_DIR
set -eu
SRC=$1
WORK=$2
DL=$SRC/build/thirdparty/download
[ -d "$DL" ] && [ -f "$SRC/build/thirdparty/sqlite/sqlite3.c" ] ||
  { echo "SKIP: nothing fetched yet (scripts/thirdparty.sh)"; exit 77; }
command -v dpkg-source >/dev/null || { echo "SKIP: dpkg-source missing (dpkg-dev)"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
fresh() {
  rm -rf "$WORK"
  mkdir -p "$WORK/download"
  cp "$DL"/* "$WORK/download/"
}

fresh
"$SRC/scripts/thirdparty.sh" "$WORK" || fail "the fetched files were refused"
for f in httplib/httplib.h sqlite/sqlite3.c sqlite/sqlite3.h; do
  cmp -s "$WORK/$f" "$SRC/build/thirdparty/$f" || fail "$f differs"
done
"$SRC/scripts/thirdparty.sh" "$WORK" >/dev/null || fail "a second run failed"

# refused FILE_GLOB PRODUCT: one byte added to the download is refused by
# its hash, the download removed, PRODUCT not written.
refused() {
  fresh
  f=$(cd "$WORK/download" && ls $1)
  printf x >>"$WORK/download/$f"
  if out=$("$SRC/scripts/thirdparty.sh" "$WORK" 2>&1); then fail "a changed $f was taken"; fi
  echo "$out"
  echo "$out" | grep -q "$f has sha256" || fail "no word of the hash"
  [ ! -e "$WORK/download/$f" ] || fail "the changed $f was kept"
  [ ! -e "$WORK/$2" ] || fail "sources written from a refused download"
}
refused 'better-sqlite3-*.tgz' sqlite/sqlite3.c
refused 'cpp-httplib_*.orig.tar.xz' httplib/httplib.h
refused 'cpp-httplib_*.debian.tar.xz' httplib/httplib.h
rm -rf "$WORK"
echo "thirdparty pins: all checks passed"
