#!/bin/sh
# check_links.py sees each kind of broken link: a missing file, a missing
# heading, a missing heading of the page itself; and lets a good one pass.
#   selftest.sh PYTHON CHECK_LINKS
set -u
PY=$1
CHECK=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/docs"
cat >"$T/README.md" <<'MD'
# Top

## Layout

[good](docs/page.md) [good heading](docs/page.md#a-heading) [self](#layout)
[gone](docs/gone.md) [bad heading](docs/page.md#nowhere) [bad self](#nothing)
[web](https://example.org/x.md)

```
[in a code block](docs/not-checked.md)
```
MD
cat >"$T/docs/page.md" <<'MD'
# Page

## A heading

[back](../README.md#layout)
MD
out=$("$PY" "$CHECK" "$T")
rc=$?
fail=0
[ $rc = 1 ] || { echo "exit status $rc, expected 1"; fail=1; }
for want in "README.md: docs/gone.md (no such file)" "README.md: docs/page.md#nowhere (no such heading)" \
            "README.md: #nothing (no such heading)"; do
  printf '%s\n' "$out" | grep -qxF "$want" || { echo "not reported: $want"; fail=1; }
done
[ "$(printf '%s\n' "$out" | wc -l)" = 3 ] || { echo "reported more than the three:"; fail=1; }
printf '%s\n' "$out"
exit $fail
