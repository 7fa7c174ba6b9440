#!/usr/bin/env bash
# Runs the driver benchmarks (bench/ecfbench.cpp) and prints their table:
# about a minute and a half for one run.
#
#   bench/run.sh                    every measurement, once
#   RUNS=3 bench/run.sh             three times, the summary shows medians
#   bench/run.sh exchange latency   only those (exchange syscalls cpu latency
#                                   sale capture lock)
#
# BUILD_DIR (default build/bench) is configured with the linux preset if
# needed and the benchmark's targets are built first. NICE (default -15 for
# root, else 0) is the priority of the run: on a shared machine it keeps
# other people's compilers from deciding the figures. Every figure is a
# ratio of contenders measured in the same run, so the priority favours
# none of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset linux -B "$build" >/dev/null)
fi
cmake --build "$build" -j2 --target ecfbench fiskal32 ecfif32 ecfemu >/dev/null

nice_level=${NICE:-$([ "$(id -u)" = 0 ] && echo -15 || echo 0)}
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- win32 fiskal32 ecfif32 2>/dev/null || commit="$commit+local changes"
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
echo "machine: $(nproc) cores, $cpu, kernel $(uname -r)"
echo "run:     $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, nice $nice_level," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
command -v strace >/dev/null || echo "note:    strace not installed: no system call counts"

[ $# -gt 0 ] || set -- all
exec nice -n "$nice_level" "$build/bench/ecfbench" --runs "${RUNS:-1}" "$@"
