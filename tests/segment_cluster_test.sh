#!/usr/bin/env bash
# The GNU parallel recipe on two "hosts" that are this machine (tests/local_ssh.sh plays ssh):
# one job is killed on purpose, the run reports it, --resume reruns only that image, and every
# output is then byte-identical to a run of the program here.
#
# usage: segment_cluster_test.sh TARVEL EXAMPLES_DIR
set -euo pipefail
tarvel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$2
here=$(cd "$(dirname "$0")" && pwd)
script="$examples/segment_cluster.sh"

# shellcheck source=tests/script_checks.sh
. "$(dirname "$0")/script_checks.sh"

mkdir "$work/in" "$work/homes"
names=("rose one.ppm" "victim.ppm" "earth.ppm")
for i in 2 3 4 5; do names+=("rose$i.ppm"); done
for name in "${names[@]}"; do cp "$examples/rose_70x46.ppm" "$work/in/$name"; done
cp "$examples/earth_1024x512.ppm" "$work/in/earth.ppm"
printf '2/hostA\n2/hostB\n' >"$work/hosts"

# The program the hosts get: the real one, except that the first run on victim.ppm is killed.
cat >"$work/tarvel" <<WRAPPER
#!/usr/bin/env bash
if [[ "\$4" = */victim.ppm ]] && mkdir "$work/killed" 2>/dev/null; then kill -KILL \$\$; fi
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
[ ! -e "$work/out/victim.ppm" ] || fail "the killed job left an output"
hosts=$(awk -F'\t' 'NR > 1 { print $2 }' "$work/out/joblog" | sort -u | tr '\n' ' ')
[ "$hosts" = "hostA hostB " ] || fail "the jobs ran on '$hosts', not on both hosts"

status=$(run_cluster --resume "$work/in" "$work/out" 0.8 300 10)
[ "$status" -eq 0 ] || fail "the resumed run gave status $status: $(cat "$work/run.err")"
runs=$(awk -F'\t' 'NR > 1' "$work/out/joblog" | wc -l)
[ "$runs" -eq $((${#names[@]} + 1)) ] ||
    fail "the job log has $runs runs, not one more than the images"
grep -q "7 of 7 images segmented" "$work/run.out" ||
    fail "the resumed run said: $(cat "$work/run.out")"

for name in "${names[@]}"; do
    "$tarvel" 0.8 300 10 "$work/in/$name" "$work/expected.ppm" 1 1 csr 1 >/dev/null
    cmp -s "$work/expected.ppm" "$work/out/$name" || fail "$name differs from a run here"
    grep -q " Full " "$work/out/${name%.ppm}.log" || fail "$name has no stage lines in its log"
done
left=$(find "$work/homes" -type f | wc -l)
[ "$left" -eq 0 ] || fail "--cleanup left $left files on the hosts: $(find "$work/homes" -type f)"

# A list of images, not a folder; and a usage error.
printf '%s\n' "$work/in/rose2.ppm" "$work/in/rose one.ppm" >"$work/list"
status=$(run_cluster "$work/list" "$work/listed")
[ "$status" -eq 0 ] || fail "a list of images gave status $status: $(cat "$work/run.err")"
[ "$(find "$work/listed" -name '*.ppm' | wc -l)" -eq 2 ] || fail "a list of two gave other outputs"

# Hosts on which no job starts: GNU parallel records every job as a success, but nothing comes
# back, and the run must say so, not count the images as segmented.
status=$(LOCAL_SSH_SHELL="" run_cluster "$work/list" "$work/lost")
[ "$status" -eq 1 ] || fail "jobs that brought nothing back gave status $status, not 1"
grep -q "$work/in/rose one.ppm did not run" "$work/run.err" ||
    fail "the lost image is not named: $(cat "$work/run.err")"
grep -q "0 of 2 images segmented" "$work/run.out" || fail "the lost run said: $(cat "$work/run.out")"
[ -z "$(find "$work/lost" -name '*.ppm')" ] || fail "the inputs came back as results of jobs that never ran"
cmp -s "$work/list" "$work/lost/lost" || fail "the lost list is not the images: $(cat "$work/lost/lost")"
status=$(run_cluster "$work/lost/lost" "$work/lost")
[ "$status" -eq 0 ] || fail "the lost list given as INPUT gave status $status: $(cat "$work/run.err")"
[ ! -e "$work/lost/lost" ] || fail "a run with nothing lost left a lost list"
for name in "rose2.ppm" "rose one.ppm"; do
    cmp -s "$work/listed/$name" "$work/lost/$name" || fail "$name differs when run from the lost list"
done

status=$(run_cluster "$work/missing" "$work/none")
[ "$status" -eq 2 ] || fail "a missing input gave status $status, not 2"
# Two images whose results would share a name are refused before anything runs.
mkdir "$work/other"
cp "$work/in/rose2.ppm" "$work/other/rose2.ppm"
printf '%s\n' "$work/in/rose2.ppm" "$work/other/rose2.ppm" >"$work/clash"
status=$(run_cluster "$work/clash" "$work/clashed")
[ "$status" -eq 2 ] || fail "two images of one name gave status $status, not 2"
grep -q "would both give" "$work/run.err" || fail "the clash is not named: $(cat "$work/run.err")"
[ ! -e "$work/clashed/joblog" ] || fail "two images of one name still ran"

[ "$failures" -eq 0 ] || exit 1
echo "segment_cluster: all checks passed"
