#!/bin/sh
# Runs a tool for help2man. Its --help becomes: the usage lines in the form
# help2man makes a SYNOPSIS of ("Usage: ...", "  or:  ..."), then "Options:"
# (an OPTIONS section) and the options and all that follows them. The short
# introduction between the two is left out: the page's DESCRIPTION, from
# packaging/man/TOOL.h2m, says it in full. Help without option lines is
# passed on whole. A usage line continued on an indented line is joined back
# into one first.
#   help.sh TOOL ARGS...
tool=$1
shift
name=$(basename "$tool")
if [ "${1:-}" = --help ]; then
  "$tool" --help |
    awk 'NR == 1 { u = 1 } /^$/ { u = 0 }
         u && NR > 1 && /^        +[^ ]/ { sub(/^ +/, " "); line = line $0; next }
         { if (NR > 1) print line; line = $0 } END { print line }' |
    awk -v name="$name" '
    { line[NR] = $0 }
    NR == 1 { sub(/^usage: /, "Usage: ", line[1]) }
    usage == NR - 1 && index($0, "       " name " ") == 1 { usage = NR; sub(/^       /, "  or:  ", line[NR]) }
    NR == 1 { usage = 1 }
    !first && /^  +-/ { first = NR }
    END {
      if (!first) { for (i = 1; i <= NR; i++) print line[i]; exit }
      for (i = 1; i <= usage; i++) print line[i]
      print ""
      print "Options:"
      for (i = first; i <= NR; i++) print line[i]
    }'
else
  exec "$tool" "$@"
fi
