#!/usr/bin/env bash
# Segments every image of a folder on this machine, several images at a time.
#
# usage: segment_folder.sh [options] INPUT_DIR OUTPUT_DIR [sigma k min doPreprocess doPostprocess sort isRgb]
#
# The images are the files directly in INPUT_DIR whose names end in .ppm, .pgm, .pnm, .png,
# .jpg, .jpeg, .tif or .tiff, in any case (examples/image_extensions); a symbolic link to one is
# followed. Every other file is named on standard error as skipped. The program reads each image
# by its content, so an image it cannot read fails with the program's message.
#
# Each image NAME.EXT becomes OUTPUT_DIR/NAME.FORMAT, the picture; the stage lines and any
# message of its run go to OUTPUT_DIR/NAME.log. Images run in parallel with xargs -P, one tarvel
# process per image with OMP_NUM_THREADS=1, so a busy folder keeps every core busy without the
# processes' threads competing. Names with blanks, newlines, leading dashes and other odd
# characters are fine.
#
# Options (each may also be written --name=value):
#   --format FORMAT   the pictures' format and ending, one the program writes (default ppm)
#   --labels ENDING   also a label map of every image, OUTPUT_DIR/NAME.labels.ENDING, in a
#                     format the program's --labels writes (npy, pgm, png) (default: none)
#   --stats           also every image's region statistics, OUTPUT_DIR/NAME.stats.json
#   --sigma S, --k K, --min N, --no-smooth, --no-merge, --sort S, --gray, --colour, --paint P
#                     passed to the program for every image; those not given keep the
#                     program's defaults (listed below)
#   --help            this text
# The positional parameters after OUTPUT_DIR are the nine-argument form's (doPreprocess,
# doPostprocess and isRgb 0 or 1); a shorter list keeps the program's defaults for the rest,
# and a named option given beside them wins.
#
# Environment: TARVEL, the program to run (default: tarvel on PATH, else build/tarvel beside
# this script's folder); JOBS, the number of images at a time (default: the number of cores).
#
# Exit status: 0 when every image was segmented; 1 when any image failed (each failure is named
# on standard error, and the other images are still produced); 2 for a usage error, before any
# image is started: no images in INPUT_DIR, an option the program refuses, OUTPUT_DIR = INPUT_DIR
# (or a link in INPUT_DIR to a file in OUTPUT_DIR), or two images whose results would have one
# name.
set -euo pipefail

# shellcheck source=examples/batch_arguments.sh
. "$(dirname -- "$0")/batch_arguments.sh"
read_batch_arguments ppm "$@"
[ "$resume" -eq 0 ] || batch_fail "--resume is the cluster recipe's option; see $program --help"
[ -d "$input" ] || batch_fail "$input: not a folder"
! same_folder "$input" "$output_dir" ||
    batch_fail "the output folder must differ from the input folder"
check_options

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
images=$scratch/images
failures=$scratch/failures
: >"$images"
: >"$failures"
folder_images "$input" "$images"
check_images "$images"

# One image: run tarvel, keep its lines in the log, name the image on a failure. The failure
# list takes one short NUL-ended record per image with O_APPEND, so parallel writers do not
# interleave and any name counts once.
# Arguments: OUTPUT_DIR FAILURES FORMAT LABELS STATS, the program's options, then the input that
# xargs appends.
segment_one() {
    local output_dir=$1 failures=$2 format=$3 labels=$4 stats=$5
    shift 5
    local input=${!#} options=("${@:1:$#-1}")
    local name=${input##*/} status=0
    name=${name%.*}
    local outputs=(--format "$format")
    [ -z "$labels" ] || outputs+=(--labels "$output_dir/$name.labels.$labels")
    [ "$stats" -eq 0 ] || outputs+=(--stats "$output_dir/$name.stats.json")
    OMP_NUM_THREADS=1 "$TARVEL" "${options[@]}" "${outputs[@]}" \
        -- "$input" "$output_dir/$name.$format" >"$output_dir/$name.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        echo "segment_folder.sh: failed with status $status: $input: $(tail -n 1 "$output_dir/$name.log")" >&2
        printf '%s\0' "$input" >>"$failures"
    fi
}
export -f segment_one
export TARVEL

count=$(tr -cd '\0' <"$images" | wc -c)
xargs -0 -r -n 1 -P "${JOBS:-$(nproc)}" bash -c 'segment_one "$@"' _ \
    "$output_dir" "$failures" "$format" "$labels" "$stats" "${options[@]}" <"$images"

failed=$(tr -cd '\0' <"$failures" | wc -c)
echo "$program: $((count - failed)) of $count images segmented into $output_dir"
[ "$failed" -eq 0 ] || { echo "$program: $failed failed" >&2; exit 1; }
