#!/bin/sh
# Builds the HTML reference of the headers from the project's Doxyfile, with
# every doxygen warning an error, into OUTDIR/html.
#   reference.sh DOXYGEN OUTDIR     (run from the source tree)
set -eu
doxygen=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
# Later settings win: the output place and the release's own rules.
{
  cat Doxyfile
  echo "OUTPUT_DIRECTORY = $out"
  echo "GENERATE_HTML = YES"
  echo "HTML_OUTPUT = html"
  echo "GENERATE_LATEX = NO"
  echo "HTML_TIMESTAMP = NO"
  echo "HAVE_DOT = NO"
  echo "WARN_AS_ERROR = YES"
  echo "WARN_LOGFILE ="
  echo "QUIET = YES"
} | "$doxygen" -
[ -f "$out/html/index.html" ] || { echo "reference.sh: doxygen wrote no $out/html/index.html"; exit 1; }
