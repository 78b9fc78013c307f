#!/usr/bin/env bash
# A run out of core against the same run in memory: an 8000 x 6000 colour photograph (the bundled
# earth photograph scaled up with a little noise), csr, smoothing and the small-region merge on,
# once without a budget and once with --memory BUDGET. Checks that the picture and the label map
# are the same bytes and prints each run's whole-process time and peak resident memory
# (/usr/bin/time -v), their ratios, and the peak per pixel.
#
#   bench/out_of_core.sh [build folder, default build-bench] [budget, default 1536M] [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/process_figures.sh
. bench/process_figures.sh
build=${1:-build-bench}
budget=${2:-1536M}
runs=${3:-3}
width=8000
height=6000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/tarvel_photo_image" examples/earth_1024x512.ppm "$width" "$height" "$work/photo.ppm"

# Runs tarvel with the given options `runs` times; prints the median seconds and the largest peak
# resident KiB, and leaves the outputs of the last run as $work/$name.png and .npy.
measure() {
    local name=$1
    shift
    local seconds=() peak=0
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -v "$build/tarvel" --quiet "$@" --labels "$work/$name.npy" \
            "$work/photo.ppm" "$work/$name.png" 2>"$work/$name.time"
        seconds+=("$(elapsed_seconds "$work/$name.time")")
        local kib
        kib=$(peak_kib "$work/$name.time")
        ((kib > peak)) && peak=$kib
    done
    echo "$(median_of "${seconds[@]}") $peak"
}

read -r memorySeconds memoryPeak < <(measure memory)
read -r diskSeconds diskPeak < <(measure disk --memory "$budget" --scratch "$work")
cmp -s "$work/memory.png" "$work/disk.png" || { echo "out_of_core: the pictures differ" >&2; exit 1; }
cmp -s "$work/memory.npy" "$work/disk.npy" || { echo "out_of_core: the label maps differ" >&2; exit 1; }
pixels=$((width * height))
awk -v ms="$memorySeconds" -v mp="$memoryPeak" -v ds="$diskSeconds" -v dp="$diskPeak" \
    -v px="$pixels" -v budget="$budget" -v runs="$runs" 'BEGIN {
    printf "%dx%d colour, csr, both flags; medians of %d runs; identical picture and labels\n",
           '"$width"', '"$height"', runs
    printf "  in memory:           %7.2f s  peak %6.0f MiB  %5.1f B/pixel\n", ms, mp / 1024, mp * 1024 / px
    printf "  out of core (%s): %7.2f s  peak %6.0f MiB  %5.1f B/pixel\n", budget, ds, dp / 1024, dp * 1024 / px
    printf "  ratio out of core / in memory: time %.2f, peak memory %.2f\n", ds / ms, dp / mp
}'
