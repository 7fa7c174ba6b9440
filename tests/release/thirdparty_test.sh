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

fresh
tgz=$(cd "$WORK/download" && ls better-sqlite3-*.tgz)
printf x >>"$WORK/download/$tgz"
if out=$("$SRC/scripts/thirdparty.sh" "$WORK" 2>&1); then fail "a changed $tgz was taken"; fi
echo "$out"
echo "$out" | grep -q "$tgz has sha256" || fail "no word of the hash"
[ ! -e "$WORK/download/$tgz" ] || fail "the changed $tgz was kept"
[ ! -e "$WORK/sqlite/sqlite3.c" ] || fail "sources written from a refused download"

fresh
orig=$(cd "$WORK/download" && ls cpp-httplib_*.orig.tar.xz)
printf x >>"$WORK/download/$orig"
if out=$("$SRC/scripts/thirdparty.sh" "$WORK" 2>&1); then fail "a changed $orig was taken"; fi
echo "$out"
echo "$out" | grep -q "$orig has sha256" || fail "no word of the hash"
[ ! -e "$WORK/download/$orig" ] || fail "the changed $orig was kept"
[ ! -e "$WORK/httplib/httplib.h" ] || fail "sources written from a refused download"
rm -rf "$WORK"
echo "thirdparty pins: all checks passed"
