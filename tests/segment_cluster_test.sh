#!/usr/bin/env bash
# The GNU parallel recipe on two "hosts" that are this machine (tests/local_ssh.sh plays ssh): a
# mixed folder (PPM, PNG, JPEG, a dash name, a newline name, a link, a text file) where one job
# is killed on purpose, the run reports it, --resume reruns only that image, and every output is
# then byte-identical to a run of the program here; lists, lost jobs, two runs at once, and the
# refusals, which leave the input folder as it was.
#
# usage: segment_cluster_test.sh TARVEL EXAMPLES_DIR
set -euo pipefail
tarvel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$2
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
here=$(cd "$(dirname "$0")" && pwd)
script="$examples/segment_cluster.sh"

# shellcheck source=tests/script_checks.sh
. "$(dirname "$0")/script_checks.sh"

mkdir "$work/in" "$work/homes"
names=("rose one.ppm" "victim.ppm" "-dash.ppm" "new"$'\n'"line.ppm" rose2.ppm rose3.ppm)
for name in "${names[@]}"; do cp "$examples/rose_70x46.ppm" "$work/in/$name"; done
cp "$fixtures/rose.png" "$work/in/photo.png"
cp "$fixtures/rose.jpg" "$work/in/camera.jpg"
cp "$fixtures/rose.tif" "$work/in/scan.tif"
ln -s rose2.ppm "$work/in/link.ppm"
names+=(photo.png camera.jpg scan.tif link.ppm)
echo "not an image" >"$work/in/notes.txt"
inputs=$(state "$work/in")
printf '2/hostA\n2/hostB\n' >"$work/hosts"

# The program the hosts get: the real one, except that the first run on victim.ppm is killed.
cat >"$work/tarvel" <<WRAPPER
#!/usr/bin/env bash
if [[ "\${*: -2:1}" = */victim.ppm ]] && mkdir "$work/killed" 2>/dev/null; then kill -KILL \$\$; fi
exec "$tarvel" "\$@"
WRAPPER
chmod +x "$work/tarvel"

run_cluster() {
    local status=0
    SSHLOGINFILE=$work/hosts TARVEL=$work/tarvel PARALLEL_SSH=$here/local_ssh.sh \
        LOCAL_SSH_HOMES=$work/homes "$script" "$@" >"$work/run.out" 2>"$work/run.err" || status=$?
    echo "$status"
}

status=$(run_cluster "$work/in" "$work/out" 0.8 300 10)
[ "$status" -eq 1 ] || fail "a killed job gave status $status, not 1: $(cat "$work/run.err")"
grep -q "victim" "$work/run.err" || fail "the killed image is not named: $(cat "$work/run.err")"
grep -q "skipped $work/in/notes.txt: not named as an image" "$work/run.err" ||
    fail "the text file is not reported: $(cat "$work/run.err")"
[ ! -e "$work/out/victim.png" ] || fail "the killed job left an output"
hosts=$(awk -F'\t' 'NR > 1 { print $2 }' "$work/out/joblog" | sort -u | tr '\n' ' ')
[ "$hosts" = "hostA hostB " ] || fail "the jobs ran on '$hosts', not on both hosts"

status=$(run_cluster --resume "$work/in" "$work/out" 0.8 300 10)
[ "$status" -eq 0 ] || fail "the resumed run gave status $status: $(cat "$work/run.err")"
runs=$(awk -F'\t' 'NR > 1' "$work/out/joblog" | wc -l)
[ "$runs" -eq $((${#names[@]} + 1)) ] ||
    fail "the job log has $runs runs, not one more than the images"
grep -q "10 of 10 images segmented" "$work/run.out" ||
    fail "the resumed run said: $(cat "$work/run.out")"

for name in "${names[@]}"; do
    "$tarvel" --quiet --sigma 0.8 --k 300 --min 10 -- "$work/in/$name" "$work/expected.png"
    cmp -s "$work/expected.png" "$work/out/${name%.*}.png" || fail "$name differs from a run here"
    grep -q " Full " "$work/out/${name%.*}.log" || fail "$name has no stage lines in its log"
done
[ "$(state "$work/in")" = "$inputs" ] || fail "the runs changed the input folder"
left=$(find "$work/homes" -type f | wc -l)
[ "$left" -eq 0 ] || fail "--cleanup left $left files on the hosts: $(find "$work/homes" -type f)"

# A list of images, not a folder; and a usage error.
printf '%s\n' "$work/in/rose2.ppm" "$work/in/rose one.ppm" >"$work/list"
status=$(run_cluster "$work/list" "$work/listed" --labels npy --stats)
[ "$status" -eq 0 ] || fail "a list of images gave status $status: $(cat "$work/run.err")"
[ "$(find "$work/listed" -name '*.png' | wc -l)" -eq 2 ] || fail "a list of two gave other outputs"
"$tarvel" --quiet --labels "$work/expected.npy" --stats "$work/expected.json" \
    "$work/in/rose2.ppm" "$work/expected.png"
cmp -s "$work/expected.npy" "$work/listed/rose2.labels.npy" || fail "--labels npy: no label map came back"
cmp -s "$work/expected.json" "$work/listed/rose2.stats.json" || fail "--stats: no statistics came back"

# Hosts on which no job starts: GNU parallel records every job as a success, but nothing comes
# back, and the run must say so, not count the images as segmented. What was in the output
# folder before stays as it was: an old log of one of the images, and a file of the user's.
mkdir "$work/lost"
echo "an old log" >"$work/lost/rose2.log"
status=$(LOCAL_SSH_SHELL="" run_cluster "$work/list" "$work/lost")
[ "$(cat "$work/lost/rose2.log")" = "an old log" ] || fail "the lost run changed an old log"
[ "$status" -eq 1 ] || fail "jobs that brought nothing back gave status $status, not 1"
grep -q "$work/in/rose one.ppm did not run" "$work/run.err" ||
    fail "the lost image is not named: $(cat "$work/run.err")"
grep -q "0 of 2 images segmented" "$work/run.out" || fail "the lost run said: $(cat "$work/run.out")"
[ -z "$(find "$work/lost" -name '*.p[np][mg]')" ] || fail "results came back from jobs that never ran"
tail -n +2 "$work/lost/lost" | cmp -s "$work/list" - ||
    fail "the lost list is not the images: $(cat "$work/lost/lost")"
status=$(run_cluster "$work/lost/lost" "$work/lost" --labels npy --stats)
[ "$status" -eq 0 ] || fail "the lost list given as INPUT gave status $status: $(cat "$work/run.err")"
[ ! -e "$work/lost/lost" ] || fail "a run with nothing lost left a lost list"
for name in "rose2.png" "rose one.png"; do
    cmp -s "$work/listed/$name" "$work/lost/$name" || fail "$name differs when run from the lost list"
done
# A file named "lost" that is not the recipe's list is neither replaced nor removed.
mkdir "$work/mine"
echo "my own notes" >"$work/mine/lost"
# With PPM results the input copies on the host have the results' names, and must still not
# come back as results.
status=$(LOCAL_SSH_SHELL="" run_cluster "$work/list" "$work/mine" --format ppm)
[ "$status" -eq 1 ] || fail "a lost run beside a user's 'lost' gave status $status, not 1"
[ -z "$(find "$work/mine" -name '*.ppm')" ] || fail "input copies came back as PPM results"
[ "$(cat "$work/mine/lost")" = "my own notes" ] || fail "the user's file 'lost' was replaced"
grep -q "is not this recipe's list" "$work/run.err" || fail "the run said: $(cat "$work/run.err")"

# Two runs at once on the same hosts, of images with the same names and different content, into
# two folders: each gets its own images' results, and the hosts are left empty.
mkdir "$work/first" "$work/second"
cp "$examples/rose_70x46.ppm" "$work/first/same.ppm"
cp "$work/out/rose2.png" "$work/second/same.png"
# The program, then a second's wait before the result goes back: while one run's job waits, the
# other's has written its result too, which the first would bring back if they shared a folder.
cat >"$work/slow" <<WRAPPER
#!/usr/bin/env bash
"$tarvel" "\$@"
status=\$?
sleep 1
exit \$status
WRAPPER
chmod +x "$work/slow"
for run in first second; do
    SSHLOGINFILE=$work/hosts TARVEL=$work/slow PARALLEL_SSH=$here/local_ssh.sh \
        LOCAL_SSH_HOMES=$work/homes "$script" "$work/$run" "$work/$run.out" \
        >/dev/null 2>"$work/$run.err" &
done
wait
for run in first second; do
    "$tarvel" --quiet "$work/$run"/same.* "$work/expected.png"
    cmp -s "$work/expected.png" "$work/$run.out/same.png" ||
        fail "the $run of two runs at once: $(cat "$work/$run.err")"
done
left=$(find "$work/homes" -mindepth 2 | wc -l)
[ "$left" -eq 0 ] || fail "two runs at once left files on the hosts: $(find "$work/homes")"

# Refusals before anything is sent: status 2, the input folder as it was, no job log. The output
# folder = the input folder is refused with working and with failing hosts alike.
mkdir "$work/empty"
printf '2/hostA\n4/:\n' >"$work/local"
refusals=(
    "in|in|is in the output folder $work/in, where its result would replace it"
    "in|in|LOCAL_SSH_SHELL=|is in the output folder $work/in"
    "missing|none|missing: neither a folder nor a list of images"
    "empty|none|no images found in $work/empty (looked for *.ppm,"
    "in|none|SSHLOGINFILE=$work/local|the login ':' is this machine"
    "in|none|--k -1|the program refused the options: tarvel: --k -1:"
    "in|in-link|is in the output folder $work/in, where its result would replace it"
)
# The input folder again by another path, which only its device and inode tell.
ln -s "$work/in" "$work/in-link"
mkdir "$work/in-bind"
if bind_mount "$work/in" "$work/in-bind"; then
    refusals+=("in|in-bind|is in the output folder $work/in-bind, where its result would replace it")
fi
for row in "${refusals[@]}"; do
    split_row "$row"
    folder=$row_folder
    out=$row_out
    setting=$row_arguments
    message=$row_message
    status=0
    before=$(state "$work/$folder" 2>/dev/null || true)
    # shellcheck disable=SC2086  # the row's setting is one word or none
    env SSHLOGINFILE="$work/hosts" TARVEL="$tarvel" PARALLEL_SSH="$here/local_ssh.sh" \
        LOCAL_SSH_HOMES="$work/homes" ${setting/#--*/} "$script" "$work/$folder" "$work/$out" \
        ${setting/#[^-]*/} >/dev/null 2>"$work/run.err" || status=$?
    [ "$status" -eq 2 ] || fail "[$row] gave status $status, not 2"
    tail -n 1 "$work/run.err" | grep -qF -- "$message" || fail "[$row] said: $(cat "$work/run.err")"
    [ "$(state "$work/$folder" 2>/dev/null || true)" = "$before" ] || fail "[$row] changed the input"
    [[ "$out" = in* ]] || [ ! -e "$work/$out" ] || fail "[$row] left the output folder it made"
done
[ ! -e "$work/in/joblog" ] || fail "a refused run wrote a job log into the input folder"
# Two images whose results would share a name are refused before anything runs.
mkdir "$work/other"
cp "$work/in/rose2.ppm" "$work/other/rose2.png"
printf '%s\n' "$work/in/rose2.ppm" "$work/other/rose2.png" >"$work/clash"
status=$(run_cluster "$work/clash" "$work/clashed")
[ "$status" -eq 2 ] || fail "two images of one name gave status $status, not 2"
grep -q "would both give" "$work/run.err" || fail "the clash is not named: $(cat "$work/run.err")"
[ ! -e "$work/clashed/joblog" ] || fail "two images of one name still ran"

# --help: the recipe's options and the program's own, with the program's defaults.
TARVEL=$tarvel "$script" --help >"$work/help"
grep -q -- "--format FORMAT   the pictures' format" "$work/help" || fail "--help lacks --format"
grep -qF -- "$("$tarvel" --help | grep -- '^  --k ')" "$work/help" || fail "--help lacks the program's --k"

[ "$failures" -eq 0 ] || exit 1
echo "segment_cluster: all checks passed"
