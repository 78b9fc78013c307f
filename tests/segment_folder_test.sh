#!/usr/bin/env bash
# The folder recipe against the real program: every image of a mixed folder segmented as a direct
# run would (PNG, JPEG, PPM, odd names, a link), the other files reported, a failure named; the
# positional and named parameters; and the refusals, which leave the input and output folders as
# they were.
#
# usage: segment_folder_test.sh TARVEL EXAMPLES_DIR
set -euo pipefail
tarvel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$2
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
script="$examples/segment_folder.sh"

# shellcheck source=tests/script_checks.sh
. "$(dirname "$0")/script_checks.sh"

mkdir "$work/in"
cp "$examples/rose_70x46.ppm" "$work/in/rose one.ppm"
cp "$examples/rose_70x46.ppm" "$work/in/-dash.ppm"
cp "$examples/rose_70x46.ppm" "$work/in/new"$'\n'"line.ppm"
cp "$fixtures/rose.png" "$work/in/photo.png"
cp "$fixtures/rose.jpg" "$work/in/camera.JPG"
cp "$fixtures/rose.tif" "$work/in/scan.tif"
ln -s "rose one.ppm" "$work/in/link.ppm"
ln -s nowhere "$work/in/gone.png"
printf 'P7\n1 1\n255\n\0' >"$work/in/broken.ppm"
echo "not an image" >"$work/in/notes.txt"
mkdir "$work/in/sub"
good=("rose one" -dash "new"$'\n'"line" photo camera scan link)

# run_folder OUT ARGUMENTS...: the recipe on the input folder into OUT; its status, its
# messages in $work/run.err and its report in $work/run.out.
run_folder() {
    local out=$1
    shift
    local status=0
    TARVEL=$tarvel JOBS=2 "$script" "$work/in" "$out" "$@" >"$work/run.out" 2>"$work/run.err" ||
        status=$?
    echo "$status"
}

# expect_same RESULT ARGUMENTS...: RESULT equals the program's direct output for ARGUMENTS.
expect_same() {
    local result=$1
    shift
    "$tarvel" --quiet "$@" "$work/direct" || fail "the direct run of $* failed"
    cmp -s "$work/direct" "$result" || fail "$result differs from a direct run of $*"
}

inputs=$(state "$work/in")

# The mixed folder: status 1 for the broken image alone; every other image is segmented, the
# named options reach the program, and a name with a newline counts once.
status=$(run_folder "$work/out" --k 300 --min 10)
[ "$status" -eq 1 ] || fail "a broken image gave status $status, not 1: $(cat "$work/run.err")"
grep -q "failed with status 2: $work/in/broken.ppm" "$work/run.err" ||
    fail "the broken image is not named: $(cat "$work/run.err")"
grep -q "skipped $work/in/notes.txt: not named as an image" "$work/run.err" ||
    fail "the text file is not reported: $(cat "$work/run.err")"
grep -q "skipped $work/in/gone.png: a symbolic link to nothing" "$work/run.err" ||
    fail "the dangling link is not reported: $(cat "$work/run.err")"
grep -q "^segment_folder.sh: 7 of 8 images segmented" "$work/run.out" ||
    fail "the mixed folder's count: $(cat "$work/run.out")"
for name in "${good[@]}"; do
    source=$(find "$work/in" -maxdepth 1 -name "$name.*" -print -quit)
    expect_same "$work/out/$name.ppm" --k 300 --min 10 --format ppm -- "$source"
    grep -q " Full " "$work/out/$name.log" || fail "$name has no stage lines in its log"
done
[ ! -e "$work/out/broken.ppm" ] || fail "the broken image has an output"
left=$(find "$work/out" -name '*.ppm' -print0 | tr -cd '\0' | wc -c)
[ "$left" -eq ${#good[@]} ] || fail "the mixed folder gave $left pictures, not ${#good[@]}"
[ "$(state "$work/in")" = "$inputs" ] || fail "the mixed run changed the input folder"
mv "$work/in/broken.ppm" "$work/broken.ppm"

# Parameters: the positional list is the nine-argument form's; a named option beside it wins;
# --format, --labels and --stats give the program's other outputs.
status=$(run_folder "$work/gray" 0.8 300 10 1 1 s 0)
[ "$status" -eq 0 ] || fail "a folder of good images gave status $status: $(cat "$work/run.err")"
"$tarvel" 0.8 300 10 "$examples/rose_70x46.ppm" "$work/nine.ppm" 1 1 s 0 >/dev/null
cmp -s "$work/nine.ppm" "$work/gray/rose one.ppm" || fail "the positional list was not passed on"
status=$(run_folder "$work/both" --k=300 0.5 2000)
[ "$status" -eq 0 ] || fail "a named option beside the list gave status $status"
expect_same "$work/both/-dash.ppm" --k 300 --format ppm -- "$work/in/-dash.ppm"
status=$(run_folder "$work/all" --format png --labels npy --stats --paint mean)
[ "$status" -eq 0 ] || fail "--format/--labels/--stats gave status $status: $(cat "$work/run.err")"
expect_same "$work/all/photo.png" --paint mean --format png "$work/in/photo.png"
for output in photo.labels.npy photo.stats.json; do
    [ -s "$work/all/$output" ] || fail "--labels/--stats wrote no $output"
done

# Refusals before anything runs: status 2, one line, the input folder unchanged and nothing
# written into the output folder.
mkdir "$work/empty" "$work/texts" "$work/clash" "$work/linked" "$work/taken"
echo "text" >"$work/texts/readme.txt"
cp "$examples/rose_70x46.ppm" "$work/clash/a.ppm"
cp "$fixtures/rose.png" "$work/clash/a.png"
cp "$examples/rose_70x46.ppm" "$work/taken/x.ppm"
ln -s "$work/taken/x.ppm" "$work/linked/x.ppm"
refusals=(
    "in|in|the output folder must differ from the input folder"
    "empty|none|no images found in $work/empty (looked for *.ppm, *.pgm, *.pnm, *.png, *.jpg, *.jpeg, *.tif, *.tiff, in any case)"
    "texts|none|no images found in $work/texts"
    "clash|none|would both give $work/none/a.ppm"
    "linked|taken|is in the output folder $work/taken, where its result would replace it"
    "in|none|--k -5|the program refused the options: tarvel: --k -5:"
    "in|none|--format gif|the program refused the options: tarvel: --format gif:"
    "in|none|--bogus|unknown option --bogus"
    "in|none|--resume|--resume is the cluster recipe's option"
    "in|none|0.5 500 20 2|doPreprocess 2: expected 0 or 1"
    "in|in-link|the output folder must differ from the input folder"
)
# The input folder again by another path, which only its device and inode tell.
ln -s "$work/in" "$work/in-link"
mkdir "$work/in-bind"
if bind_mount "$work/in" "$work/in-bind"; then
    refusals+=("in|in-bind|the output folder must differ from the input folder")
fi
for row in "${refusals[@]}"; do
    split_row "$row"
    folder=$work/$row_folder
    out=$work/$row_out
    arguments=$row_arguments
    message=$row_message
    before_in=$(state "$folder")
    before_out=$(state "$out" 2>/dev/null || true)
    status=0
    # shellcheck disable=SC2086  # the row's arguments are words
    TARVEL=$tarvel "$script" "$folder" "$out" $arguments >/dev/null 2>"$work/run.err" || status=$?
    [ "$status" -eq 2 ] || fail "[$row] gave status $status, not 2"
    # Skipped files are reported before; the refusal is the last line.
    tail -n 1 "$work/run.err" | grep -qF -- "$message" || fail "[$row] said: $(cat "$work/run.err")"
    [ "$(grep -vc ': skipped ' "$work/run.err")" -eq 1 ] ||
        fail "[$row] said more than one line: $(cat "$work/run.err")"
    [ "$(state "$folder")" = "$before_in" ] || fail "[$row] changed the input folder"
    [ "$(state "$out" 2>/dev/null || true)" = "$before_out" ] || fail "[$row] wrote into $out"
    [ "$row_out" != none ] || [ ! -e "$out" ] || fail "[$row] left the output folder it made"
done
status=0
TARVEL=$tarvel "$script" "$work/in" 2>"$work/run.err" || status=$?
[ "$status" -eq 2 ] || fail "a missing output folder argument gave status $status, not 2"
grep -q "^usage: segment_folder.sh \[options\] INPUT OUTPUT_DIR" "$work/run.err" ||
    fail "no usage line: $(cat "$work/run.err")"

# --help: the recipe's options and the program's own, with the program's defaults.
TARVEL=$tarvel "$script" --help >"$work/help"
grep -q -- "--format FORMAT   the pictures' format" "$work/help" || fail "--help lacks --format"
grep -qF -- "$("$tarvel" --help | grep -- '^  --k ')" "$work/help" ||
    fail "--help lacks the program's --k and its default: $(cat "$work/help")"

[ "$failures" -eq 0 ] || exit 1
echo "segment_folder: all checks passed"
