#!/usr/bin/env bash
# The folder script segments every image as a direct run would, names the images that fail,
# still produces the others, and exits non-zero when any failed.
#
# usage: segment_folder_test.sh TARVEL EXAMPLES_DIR
set -euo pipefail
tarvel=$1
examples=$2
script="$examples/segment_folder.sh"

# shellcheck source=tests/script_checks.sh
. "$(dirname "$0")/script_checks.sh"

mkdir "$work/in"
good=("rose one.ppm" "rose 'two'.ppm" "rose3.ppm")
for name in "${good[@]}"; do cp "$examples/rose_70x46.ppm" "$work/in/$name"; done
printf 'P5\n70 46\n255\n' >"$work/in/broken.ppm"
cp "$examples/rose_70x46.ppm" "$work/in/not an image.txt"

# run_folder OUT [parameters...]: the script's exit status, its messages in OUT.err.
run_folder() {
    local out=$1
    shift
    local status=0
    TARVEL=$tarvel JOBS=2 "$script" "$work/in" "$out" "$@" 2>"$out.err" >/dev/null || status=$?
    echo "$status"
}

# One failing image: status 1, the failure named, the good images still segmented.
status=$(run_folder "$work/out")
[ "$status" -eq 1 ] || fail "a broken image gave status $status, not 1"
grep -q "broken.ppm" "$work/out.err" || fail "the broken image is not named: $(cat "$work/out.err")"
[ ! -e "$work/out/broken.ppm" ] || fail "the broken image has an output"
[ ! -e "$work/out/not an image.ppm" ] || fail "a file not named *.ppm was segmented"
"$tarvel" 0.5 500 20 "$examples/rose_70x46.ppm" "$work/expected.ppm" 1 1 csr 1 >/dev/null
for name in "${good[@]}"; do
    cmp -s "$work/expected.ppm" "$work/out/$name" || fail "$name differs from a direct run"
    grep -q " Full " "$work/out/${name%.ppm}.log" || fail "$name has no stage lines in its log"
done

# Every image good, with parameters given: status 0 and the parameters reach tarvel, the ones
# not given keeping their defaults.
rm "$work/in/broken.ppm"
status=$(run_folder "$work/gray" 0.8 300 10 1 1 s 0)
[ "$status" -eq 0 ] || fail "a folder of good images gave status $status: $(cat "$work/gray.err")"
"$tarvel" 0.8 300 10 "$examples/rose_70x46.ppm" "$work/expected_gray.ppm" 1 1 s 0 >/dev/null
cmp -s "$work/expected_gray.ppm" "$work/gray/rose3.ppm" || fail "the parameters were not passed on"
status=$(run_folder "$work/partial" 0.5 2000)
[ "$status" -eq 0 ] || fail "a partial parameter list gave status $status"
"$tarvel" 0.5 2000 20 "$examples/rose_70x46.ppm" "$work/expected_partial.ppm" 1 1 csr 1 >/dev/null
cmp -s "$work/expected_partial.ppm" "$work/partial/rose3.ppm" ||
    fail "a partial parameter list did not keep the defaults"

# Usage errors: status 2, and the input folder is never written into.
status=$(run_folder "$work/in")
[ "$status" -eq 2 ] || fail "output folder = input folder gave status $status, not 2"
status=0
TARVEL=$tarvel "$script" "$work/in" 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "a missing output folder argument gave status $status, not 2"

[ "$failures" -eq 0 ] || exit 1
echo "segment_folder: all checks passed"
