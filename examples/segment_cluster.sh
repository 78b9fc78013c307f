#!/usr/bin/env bash
# Segments many images on many machines with GNU parallel over ssh.
#
# usage: segment_cluster.sh [--resume] INPUT OUTPUT_DIR [sigma k min doPreprocess doPostprocess sort isRgb]
#
# INPUT is a folder (its *.ppm files) or a file that lists one image path a line. The hosts are
# those of the GNU parallel login file SSHLOGINFILE names, one a line ("8/user@host" runs 8 jobs
# there at once; without a count, one per core of that host where GNU parallel is installed on
# it, else one). The program goes to every host once (--basefile); each image goes to the host
# that takes it, and its result and log come back (--transferfile, --return) and are removed
# there (--cleanup). Each INPUT NAME.ppm becomes OUTPUT_DIR/NAME.ppm, with the stage lines and
# any message of its run in OUTPUT_DIR/NAME.log. Every job is recorded in the job log (--joblog,
# OUTPUT_DIR/joblog unless JOBLOG names another file); --resume reruns only the images that
# failed or never ran (--resume-failed), for instance after a host went away.
#
# The parameters default to 0.5 500 20 1 1 csr 1, and a shorter list keeps the defaults for the
# rest. Each run uses OMP_NUM_THREADS=1: images are independent, and one run per core keeps a
# host busier than threads inside a run do.
#
# Environment: SSHLOGINFILE (required); TARVEL, the program to send (default: tarvel on PATH,
# else build/tarvel beside this script's folder; the hosts must be able to run it); JOBLOG;
# PARALLEL_SSH, the ssh command GNU parallel uses (default ssh). The hosts need rsync.
#
# Exit status: 0 when every image was segmented; 1 when any failed (each failure is named on
# standard error and in the job log; the others are still produced); 2 for a usage error.
set -euo pipefail

program=$(basename "$0")
resume=()
if [ "${1:-}" = "--resume" ]; then
    resume=(--resume-failed)
    shift
fi
# shellcheck source=examples/batch_arguments.sh
. "$(dirname "$0")/batch_arguments.sh"
read_batch_arguments \
    "[--resume] INPUT OUTPUT_DIR [sigma k min doPreprocess doPostprocess sort isRgb]" "$@"

fail_usage() {
    echo "$program: $*" >&2
    exit 2
}
command -v parallel >/dev/null ||
    fail_usage "GNU parallel is not installed (apt-get install parallel)"
[ -n "${SSHLOGINFILE:-}" ] || fail_usage "SSHLOGINFILE must name a GNU parallel login file"
[ -f "$SSHLOGINFILE" ] || fail_usage "$SSHLOGINFILE: no such login file"
mkdir -p "$output_dir"
output_dir=$(cd "$output_dir" && pwd)
joblog=${JOBLOG:-$output_dir/joblog}

# Every image as DIR/./NAME, absolute: the part after "/./" is where --transferfile puts it on the
# host, relative to the login folder.
images=$(mktemp)
trap 'rm -f "$images" "$images.failed"' EXIT
add_image() {
    local path=$1
    [ -n "$path" ] || return 0
    [ -f "$path" ] || fail_usage "$path: no such image"
    printf '%s/./%s\0' "$(cd "$(dirname "$path")" && pwd)" "$(basename "$path")" >>"$images"
}
if [ -d "$input" ]; then
    while IFS= read -r -d '' path; do add_image "$path"; done \
        < <(find "$input" -maxdepth 1 -type f -name '*.ppm' -print0 | sort -z)
elif [ -f "$input" ]; then
    while IFS= read -r path || [ -n "$path" ]; do add_image "$path"; done <"$input"
else
    fail_usage "$input: neither a folder nor a list of images"
fi
count=$(tr -cd '\0' <"$images" | wc -c)

# On the host the image arrives as NAME.ppm in the login folder, where its result is to be
# written under the same name; so it is moved into a folder of its job first, and removed with
# that folder after the run (--cleanup removes only what was transferred or returned).
tarvel_name=$(basename "$TARVEL")
run=$(printf '%q ' "${parameters[@]:0:3}")
flags=$(printf '%q ' "${parameters[@]:3:4}")
job="mkdir input{#} && mv {/} input{#}/ &&"
job+=" OMP_NUM_THREADS=1 ./$tarvel_name $run input{#}/{/} {/.}.ppm $flags >{/.}.log 2>&1;"
job+=" status=\$?; rm -rf input{#}; exit \$status"

# GNU parallel quotes the host's paths for its shell itself; rsync from 3.2.4 on would quote them
# once more (and then look for names with quotes in them) unless told to pass them as they are.
export RSYNC_OLD_ARGS=1
status=0
parallel -0 --sshloginfile "$SSHLOGINFILE" \
    --basefile "$(dirname "$TARVEL")/./$tarvel_name" \
    --transferfile {} --return "$output_dir/./{/.}.ppm" --return "$output_dir/./{/.}.log" \
    --cleanup --joblog "$joblog" "${resume[@]}" "$job" :::: "$images" || status=$?

# The job log's last record of each image says how it ended (a resumed run appends records).
# Fields: 2 the host, 7 the exit status, 8 the signal, 9 the command (one per image).
awk -F'\t' -v program="$program" 'NR > 1 {
        last[$9] = ($7 != 0 || $8 != 0) ? $2 " (exit " $7 ", signal " $8 ")" : ""
    }
    END { for (c in last) if (last[c] != "") print program ": failed on " last[c] ": " c }' \
    "$joblog" >"$images.failed"
failed=$(wc -l <"$images.failed")
cat "$images.failed" >&2
echo "$program: $((count - failed)) of $count images segmented into $output_dir"
if [ "$failed" -gt 0 ] || [ "$status" -ne 0 ]; then
    echo "$program: $failed failed; the job log is $joblog, and --resume reruns only those" >&2
    exit 1
fi
