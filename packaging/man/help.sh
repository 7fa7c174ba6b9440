#!/bin/sh
# Runs a tool for help2man: its --help with the usage lines in the form
# help2man makes a SYNOPSIS of ("Usage: ...", "  or:  ..."); all else as is.
#   help.sh TOOL ARGS...
tool=$1
shift
name=$(basename "$tool")
if [ "${1:-}" = --help ]; then
  "$tool" --help | sed "1s/^usage: /Usage: /; s/^       $name /  or:  $name /"
else
  exec "$tool" "$@"
fi
