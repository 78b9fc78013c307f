#!/usr/bin/env bash
# Makes the pictures of the README and of docs/parameters.md from tarvel's real output on the
# bundled photograph:
#   earth_before.png   the input, scaled to 512 pixels wide
#   earth_after.png    the result of `make demo` (0.5 500 20 ... 1 1 csr 1), scaled the same
#   k_min_grid.png     k 100 / 500 / 2000 left to right, min 0 (top) and 50 (bottom)
#   sigma_row.png      sigma 0.3 / 0.8 / 2.0 left to right at k 500, min 20
# Needs netpbm (Debian package netpbm: pnmscale, pnmcat, pamfile, ppmmake, pnmtopng).
#
# usage: docs/make_pictures.sh [TARVEL [FOLDER]]
#   TARVEL  the program (default: build/tarvel, built with `make build`)
#   FOLDER  where the pictures go (default: docs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tarvel=$(realpath -m "${1:-$root/build/tarvel}")
folder=$(realpath -m "${2:-$root/docs}")
photo=$root/examples/earth_1024x512.ppm
for tool in pnmscale pnmcat pamfile ppmmake pnmtopng; do
    command -v "$tool" >/dev/null || { echo "$0: $tool not found; install netpbm" >&2; exit 1; }
done
[ -x "$tarvel" ] || { echo "$0: $tarvel not found; run make build first" >&2; exit 1; }
mkdir -p "$folder"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# segment NAME SIGMA K MIN: the colour segmenter with smoothing and the small-region merge on.
segment() {
    "$tarvel" "$2" "$3" "$4" "$photo" "$work/$1.ppm" 1 1 csr 1 >/dev/null
}

# scale IN WIDTH: a segmented IN scaled to WIDTH pixels wide, on standard output. Picking
# pixels instead of mixing them keeps every colour one the program painted, and the PNG small.
scale() {
    pnmscale -nomix -width "$2" "$1"
}

# row OUT IN...: the images side by side with a white gap of 4 pixels between them.
row() {
    local out=$1 first=$2
    shift 2
    local parts=("$first")
    local size
    read -ra size < <(pamfile -size "$first")
    ppmmake white 4 "${size[1]}" >"$work/gap_v.ppm"
    for image in "$@"; do parts+=("$work/gap_v.ppm" "$image"); done
    pnmcat -lr "${parts[@]}" >"$out"
}

png() {
    pnmtopng -compression 9 "$1" >"$2"
}

pnmscale -width 512 "$photo" >"$work/before.ppm"
png "$work/before.ppm" "$folder/earth_before.png"

segment after 0.5 500 20
scale "$work/after.ppm" 512 >"$work/after_small.ppm"
png "$work/after_small.ppm" "$folder/earth_after.png"

for min in 0 50; do
    cells=()
    for k in 100 500 2000; do
        segment "k${k}_min${min}" 0.5 "$k" "$min"
        scale "$work/k${k}_min${min}.ppm" 256 >"$work/k${k}_min${min}_small.ppm"
        cells+=("$work/k${k}_min${min}_small.ppm")
    done
    row "$work/row_min${min}.ppm" "${cells[@]}"
done
read -ra size < <(pamfile -size "$work/row_min0.ppm")
ppmmake white "${size[0]}" 4 >"$work/gap_h.ppm"
pnmcat -tb "$work/row_min0.ppm" "$work/gap_h.ppm" "$work/row_min50.ppm" >"$work/grid.ppm"
png "$work/grid.ppm" "$folder/k_min_grid.png"

cells=()
for sigma in 0.3 0.8 2.0; do
    segment "sigma$sigma" "$sigma" 500 20
    scale "$work/sigma$sigma.ppm" 256 >"$work/sigma${sigma}_small.ppm"
    cells+=("$work/sigma${sigma}_small.ppm")
done
row "$work/sigma_row.ppm" "${cells[@]}"
png "$work/sigma_row.ppm" "$folder/sigma_row.png"

ls -l "$folder"/*.png
