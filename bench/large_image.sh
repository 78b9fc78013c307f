#!/usr/bin/env bash
# Segments a generated 8000 x 6000 colour image with every stage on, checks that the run succeeds
# and writes an image of that size, and compares its peak resident memory (/usr/bin/time -v) with
# the run's own estimate of the arrays it needs. Fails when the two differ by more than 10%.
#
# Not part of CI: the run needs about 7 GB of memory and a minute or two.
#   bench/large_image.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
width=8000
height=6000
arguments=(0.5 500 20)

make build BUILD="$build" JOBS="${JOBS:-4}" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/tarvel_pattern_image" "$width" "$height" "$work/large.ppm"
status=0
/usr/bin/time -v "$build/tarvel" "${arguments[@]}" "$work/large.ppm" "$work/segmented.ppm" 1 1 csr 1 \
    >"$work/report.txt" 2>"$work/time.txt" || status=$?
cat "$work/report.txt"
if [ "$status" -ne 0 ]; then
    cat "$work/time.txt" >&2
    echo "large_image: the run ended with status $status" >&2
    exit 1
fi
header="P6
$width $height
255
"
expected_size=$((${#header} + width * height * 3))
actual_size=$(stat -c %s "$work/segmented.ppm")
if [ "$actual_size" -ne "$expected_size" ]; then
    echo "large_image: output holds $actual_size bytes, expected $expected_size" >&2
    exit 1
fi

peak_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
estimate=$("$build/bench/tarvel_run_estimate" "$width" "$height" 1 1 "${arguments[0]}")
awk -v peak="$((peak_kib * 1024))" -v estimate="$estimate" -v elapsed="$elapsed" '
    BEGIN {
        mib = 1024 * 1024
        difference = (peak - estimate) / estimate * 100
        printf "wall clock %s\n", elapsed
        printf "peak resident memory %.1f MiB, estimate of the arrays %.1f MiB, difference %+.2f%%\n",
               peak / mib, estimate / mib, difference
        if (difference > 10 || difference < -10) {
            print "large_image: peak memory and estimate differ by more than 10%" > "/dev/stderr"
            exit 1
        }
    }'
