#!/usr/bin/env bash
# Segments every *.ppm file in a folder, several images at a time.
#
# usage: segment_folder.sh INPUT_DIR OUTPUT_DIR [sigma k min doPreprocess doPostprocess sort isRgb]
#
# Each INPUT_DIR/NAME.ppm becomes OUTPUT_DIR/NAME.ppm; the stage lines and any message of that
# run go to OUTPUT_DIR/NAME.log. The parameters default to 0.5 500 20 1 1 csr 1, and a shorter
# list keeps the defaults for the rest. Images run in parallel with xargs -P, one tarvel process
# per image with OMP_NUM_THREADS=1, so a busy folder keeps every core busy without the processes'
# threads competing. Names with blanks and other odd characters are fine.
#
# Environment: TARVEL, the program to run (default: tarvel on PATH, else build/tarvel beside
# this script's folder); JOBS, the number of images at a time (default: the number of cores).
#
# Exit status: 0 when every image was segmented; 1 when any image failed (each failure is named
# on standard error, and the other images are still produced); 2 for a usage error.
set -euo pipefail

program=$(basename "$0")
# shellcheck source=examples/batch_arguments.sh
. "$(dirname "$0")/batch_arguments.sh"
read_batch_arguments "INPUT_DIR OUTPUT_DIR [sigma k min doPreprocess doPostprocess sort isRgb]" "$@"
[ -d "$input" ] || { echo "$program: $input: not a folder" >&2; exit 2; }
mkdir -p "$output_dir"
if [ "$(cd "$input" && pwd -P)" = "$(cd "$output_dir" && pwd -P)" ]; then
    echo "$program: the output folder must differ from the input folder" >&2
    exit 2
fi

failures=$(mktemp)
trap 'rm -f "$failures"' EXIT

# One image: run tarvel, keep its lines in the log, name the image on a failure. The failure
# list takes one short line per image with O_APPEND, so parallel writers do not interleave.
# Arguments: OUTPUT_DIR FAILURES, the seven parameters, then the input that xargs appends.
segment_one() {
    local output_dir=$1 failures=$2 sigma=$3 k=$4 min=$5 pre=$6 post=$7 sort=$8 rgb=$9
    local input=${10}
    local name status=0
    name=$(basename "$input" .ppm)
    OMP_NUM_THREADS=1 "$TARVEL" "$sigma" "$k" "$min" "$input" "$output_dir/$name.ppm" \
        "$pre" "$post" "$sort" "$rgb" >"$output_dir/$name.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        echo "segment_folder.sh: failed with status $status: $input: $(tail -n 1 "$output_dir/$name.log")" >&2
        echo "$input" >>"$failures"
    fi
}
export -f segment_one
export TARVEL

count=0
while IFS= read -r -d '' _; do count=$((count + 1)); done \
    < <(find "$input" -maxdepth 1 -type f -name '*.ppm' -print0)

find "$input" -maxdepth 1 -type f -name '*.ppm' -print0 |
    xargs -0 -r -n 1 -P "${JOBS:-$(nproc)}" bash -c 'segment_one "$@"' _ \
        "$output_dir" "$failures" "${parameters[@]}"

failed=$(wc -l <"$failures")
echo "$program: $((count - failed)) of $count images segmented into $output_dir"
[ "$failed" -eq 0 ] || { echo "$program: $failed failed" >&2; exit 1; }
