#!/bin/sh
# Builds the libFuzzer targets (configure preset "fuzz": clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each one for a bounded time, starting
# from its committed seeds in fuzz/corpus/<target>/. What a run finds is kept
# under build/fuzz/: new inputs in corpus/<target>/, crashes in
# artifacts/<target>/, the output in logs/<target>.log.
#   scripts/fuzz.sh                each target for 60 s
#   scripts/fuzz.sh --ci           about a minute in all
#   scripts/fuzz.sh --time N       each target for N seconds
#   scripts/fuzz.sh [...] TARGET   only the targets named (e.g. fiskal32_cheque)
# Exits non-zero when a target crashes, leaks or breaks one of its checks; a
# crash is replayed with build/fuzz/fuzz/fuzz_<target> <artifact>.
set -eu
cd "$(dirname "$0")/.."

SECS=60
CI=0
TARGETS=""
while [ $# -gt 0 ]; do
    case "$1" in
    --ci) CI=1 ;;
    --time) SECS=$2; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) TARGETS="$TARGETS $1" ;;
    esac
    shift
done

ALL="fiskal32_cheque fiskal32_form fiskal32_numbers fiskal32_frames ecfif32_numbers ecfif32_frames ecfif32_capture ecfemu_decoder ecfd_receipt"
[ -n "$TARGETS" ] || TARGETS=$ALL
N=$(echo $TARGETS | wc -w)
[ "$CI" = 1 ] && SECS=$(( (60 + N - 1) / N ))

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ not found; the fuzz targets need clang" >&2
    exit 1
fi

JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -gt 2 ] && JOBS=2
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$JOBS"

OUT=build/fuzz
mkdir -p "$OUT/logs"
failed=""
printf '%-18s %6s %12s %8s  %s\n' target seconds inputs corpus result
for t in $TARGETS; do
    bin=$OUT/fuzz/fuzz_$t
    seeds=fuzz/corpus/$t
    if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
        echo "fuzz: no target $t" >&2
        failed="$failed $t"
        continue
    fi
    work=$OUT/corpus/$t
    art=$OUT/artifacts/$t
    log=$OUT/logs/$t.log
    mkdir -p "$work" "$art"
    maxlen=4096
    [ "$t" = fiskal32_form ] && maxlen=6000
    status=0
    rm -rf "$OUT/tmp" && mkdir -p "$OUT/tmp"
    TMPDIR=$PWD/$OUT/tmp "$bin" -max_total_time="$SECS" -timeout=30 -rss_limit_mb=2048 -max_len=$maxlen \
        -print_final_stats=1 -artifact_prefix="$art/" "$work" "$seeds" >"$log" 2>&1 || status=$?
    inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    corpus=$(ls "$work" | wc -l)
    if [ "$status" = 0 ]; then
        result=ok
    else
        result="FAILED (see $log, artifacts in $art)"
        failed="$failed $t"
    fi
    printf '%-18s %6s %12s %8s  %s\n' "$t" "$SECS" "${inputs:-?}" "$corpus" "$result"
done

rm -rf "$OUT/tmp"

if [ -n "$failed" ]; then
    for t in $failed; do
        [ -f "$OUT/logs/$t.log" ] || continue
        echo "=== $t ==="
        grep -E -A12 'FUZZ_CHECK|ERROR:|runtime error' "$OUT/logs/$t.log" | head -n 40
    done
    echo "fuzz: failures in:$failed" >&2
    exit 1
fi
