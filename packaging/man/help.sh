#!/bin/sh
# Runs a tool for help2man: its --help with the usage lines in the form
# help2man makes a SYNOPSIS of ("Usage: ...", "  or:  ..."), a usage line
# continued on an indented line joined back into one; all else as is.
#   help.sh TOOL ARGS...
tool=$1
shift
name=$(basename "$tool")
if [ "${1:-}" = --help ]; then
  "$tool" --help | sed "1s/^usage: /Usage: /; s/^       $name /  or:  $name /" |
    awk 'NR == 1 { u = 1 } /^$/ { u = 0 }
         u && NR > 1 && /^        +[^ ]/ { sub(/^ +/, " "); line = line $0; next }
         { if (NR > 1) print line; line = $0 } END { print line }'
else
  exec "$tool" "$@"
fi
