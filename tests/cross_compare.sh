#!/usr/bin/env bash
# The program of a cross build against the build machine's own: on every bundled photograph and a
# table of parameter sets (gray and colour, the three sorts, smoothing and merging on and off),
# both must write the same output bytes, end with the same status and print report lines of the
# same shape (width, height and stage columns equal; only the milliseconds may differ).
#
# usage: cross_compare.sh NATIVE_TARVEL CROSS_TARVEL EXAMPLES_DIR [EMULATOR ...]
#   EMULATOR and its arguments, if given, run CROSS_TARVEL (e.g. qemu-aarch64 -L /usr/...).
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: cross_compare.sh NATIVE_TARVEL CROSS_TARVEL EXAMPLES_DIR [EMULATOR ...]" >&2; exit 2; }
native=$1
cross=$2
examples=$3
shift 3

# sigma k min doPreprocess doPostprocess sort isRgb
runs=(
    "0.5 500 20 1 1 csr 1"
    "0.5 500 20 1 1 csr 0"
    "0.8 300 10 1 1 s 1"
    "0.8 300 10 1 1 s 0"
    "0.5 500 20 0 0 csf 1"
    "0.5 500 20 0 0 csf 0"
    "2.0 1000 50 1 0 s 1"
    "0.3 200 5 0 1 csr 0"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The report lines without their milliseconds, which must still be a number.
shape() {
    awk '$NF !~ /^[0-9.e+-]+$/ { print "not a number: " $0; next } { $NF = "<ms>"; print }' "$1"
}

failures=0
count=0
for photo in "$examples"/*.ppm; do
    for run in "${runs[@]}"; do
        read -r sigma k min pre post sort rgb <<<"$run"
        count=$((count + 1))
        native_status=0
        cross_status=0
        "$native" "$sigma" "$k" "$min" "$photo" "$work/native.ppm" "$pre" "$post" "$sort" "$rgb" \
            >"$work/native.txt" 2>&1 || native_status=$?
        "$@" "$cross" "$sigma" "$k" "$min" "$photo" "$work/cross.ppm" "$pre" "$post" "$sort" "$rgb" \
            >"$work/cross.txt" 2>&1 || cross_status=$?
        label="$(basename "$photo") $run"
        problem=""
        if [ "$native_status" -ne "$cross_status" ]; then
            problem="status $cross_status instead of $native_status"
        elif ! cmp -s "$work/native.ppm" "$work/cross.ppm"; then
            problem="output bytes differ"
        elif ! diff <(shape "$work/native.txt") <(shape "$work/cross.txt") >"$work/shape.diff"; then
            problem="report lines differ in shape: $(tr '\n' ' ' <"$work/shape.diff")"
        fi
        if [ -n "$problem" ]; then
            echo "DIFFERS  $label: $problem"
            failures=$((failures + 1))
        else
            echo "same     $label"
        fi
        rm -f "$work/native.ppm" "$work/cross.ppm"
    done
done
echo "cross_compare: $((count - failures)) of $count runs identical"
[ "$failures" -eq 0 ]
