#!/bin/sh
# Installs the Python package as a user would (pip, no package index) into a
# scratch directory and runs its tests from there against this build's
# libraries and emulator.
#   run_python.sh SOURCE_DIR WORK_DIR FISKAL32_SO ECFIF32_SO ECFEMU
set -eu
src=$1 work=$2
export ECFDRIVER_FISKAL32=$3 ECFDRIVER_ECFIF32=$4 ECFEMU=$5
PY=/usr/bin/python3
[ -x $PY ] || PY=python3
for m in pip pytest setuptools; do
  if ! $PY -c "import $m" 2>/dev/null; then
    echo "python3 module $m missing (scripts/deps.sh installs it): not run"
    exit 77
  fi
done
rm -rf "$work"
mkdir -p "$work"
# A copy, so that the build leaves nothing in the source tree.
cp -r "$src/bindings/python" "$work/src"
rm -rf "$work/src/build" "$work/src/"*.egg-info
$PY -m pip install --quiet --disable-pip-version-check --no-index --no-build-isolation \
  --target "$work/site" "$work/src"
export ECFDRIVER_PYTHONPATH="$work/site"
cd "$work"
$PY -m pytest -q -p no:cacheprovider "$src/bindings/python/tests"
