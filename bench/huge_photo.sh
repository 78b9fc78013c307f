#!/usr/bin/env bash
# A photograph larger than memory, segmented out of core under two budgets: a SIDE x SIDE colour
# photograph mirror-tiled from the bundled earth photograph (bench/mirror_photo.py, a row at a
# time), csr, smoothing and the small-region merge on, run with --memory 16G and with --memory 12G
# (different tile schedules). Prints each run's whole-process time and peak resident memory
# (/usr/bin/time -v) and the scratch folder's largest size (du, sampled while it runs), and
# checks that the two label maps are the same bytes.
#
# Not part of CI: at the full side of 30000 the photograph takes 2.7 GB, each label map 3.6 GB
# and the scratch space tens of GB, all in WORK. A smaller side needs smaller budgets to go out
# of core (a run that stays in memory fails the script): bench/huge_photo.sh build 3000 /tmp 96M 64M
#   bench/huge_photo.sh [build folder, default build-bench] [side, default 30000]
#                       [WORK folder, default TMPDIR or /tmp] [two budgets, default 16G 12G]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/process_figures.sh
. bench/process_figures.sh
build=${1:-build-bench}
side=${2:-30000}
parent=${3:-${TMPDIR:-/tmp}}
budgets=("${4:-16G}" "${5:-12G}")

work=$(mktemp -d "$parent/huge_photo-XXXXXX")
sampler=
cleanup() {
    [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
/usr/bin/python3 bench/mirror_photo.py examples/earth_1024x512.ppm "$side" "$side" "$work/photo.ppm"

# Writes the largest byte count of the folder $1 to the file $2 every half second until killed.
sample_folder() {
    local largest=0 now
    while :; do
        now=$(du -sb "$1" 2>/dev/null | awk '{print $1}')
        if [ -n "$now" ] && ((now > largest)); then
            largest=$now
            echo "$largest" >"$2"
        fi
        sleep 0.5
    done
}

printf '%dx%d colour, csr, both flags, out of core\n' "$side" "$side"
for budget in "${budgets[@]}"; do
    scratch="$work/scratch-$budget"
    mkdir "$scratch"
    echo 0 >"$work/$budget.scratch"
    sample_folder "$scratch" "$work/$budget.scratch" &
    sampler=$!
    status=0
    /usr/bin/time -v "$build/tarvel" --quiet --memory "$budget" --scratch "$scratch" \
        --labels "$work/$budget.npy" "$work/photo.ppm" "$work/$budget.ppm" \
        2>"$work/$budget.time" || status=$?
    # A picture on standard output would keep the whole image in memory; only the labels are
    # compared, so the picture goes at once.
    rm -f "$work/$budget.ppm"
    kill "$sampler"
    wait "$sampler" 2>/dev/null || true
    sampler=
    if [ "$status" -ne 0 ]; then
        grep '^tarvel:' "$work/$budget.time" >&2 || true
        echo "huge_photo: the run with --memory $budget ended with status $status" >&2
        exit 1
    fi
    if [ "$(cat "$work/$budget.scratch")" -eq 0 ]; then
        echo "huge_photo: the run with --memory $budget stayed in memory" >&2
        exit 1
    fi
    awk -v budget="$budget" -v s="$(elapsed_seconds "$work/$budget.time")" \
        -v kib="$(peak_kib "$work/$budget.time")" -v bytes="$(cat "$work/$budget.scratch")" \
        -v px="$((side * side))" 'BEGIN {
        printf "  --memory %-4s %8.1f s  peak %7.0f MiB  %5.1f B/pixel  scratch %7.0f MiB  %5.1f B/pixel\n",
               budget, s, kib / 1024, kib * 1024 / px, bytes / 1048576, bytes / px
    }'
    rmdir "$scratch"
done
cmp -s "$work/${budgets[0]}.npy" "$work/${budgets[1]}.npy" ||
    { echo "huge_photo: the label maps differ" >&2; exit 1; }
echo "  identical label maps"
