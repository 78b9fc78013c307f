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
# standard error and in the job log; the others are still produced) or came back with nothing
# (named too, and listed in OUTPUT_DIR/lost); 2 for a usage error (a missing image,
# or two images whose results would have one name).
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

# An image's result and log are named after it without its extension, as GNU parallel's {/.} is:
# sets `stem` to that name of the image path $1 (without a subshell: it runs several times an image).
stem_of() {
    local name=${1##*/}
    stem=${name%.*}
}

# Every image as DIR/./NAME, absolute: the part after "/./" is where --transferfile puts it on the
# host, relative to the login folder.
images=$(mktemp)
trap 'rm -f "$images"' EXIT
declare -A image_of=()
add_image() {
    local path=$1
    [ -n "$path" ] || return 0
    [ -f "$path" ] || fail_usage "$path: no such image"
    stem_of "$path"
    [ -z "${image_of[$stem]:-}" ] ||
        fail_usage "$path and ${image_of[$stem]} would both give $output_dir/$stem.ppm"
    image_of[$stem]=$path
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

# Every job writes its log before the program starts, so a log that does not come back means that
# the job never ran. An old log would hide that: the logs of the images this run segments go first.
while IFS= read -r -d '' path; do
    stem_of "$path"
    if [ ${#resume[@]} -eq 0 ] || [ ! -e "$output_dir/$stem.ppm" ]; then
        rm -f "$output_dir/$stem.log"
    fi
done <"$images"

# GNU parallel quotes the host's paths for its shell itself; rsync from 3.2.4 on would quote them
# once more (and then look for names with quotes in them) unless told to pass them as they are.
export RSYNC_OLD_ARGS=1
status=0
parallel -0 --sshloginfile "$SSHLOGINFILE" \
    --basefile "$(dirname "$TARVEL")/./$tarvel_name" \
    --transferfile {} --return "$output_dir/./{/.}.ppm" --return "$output_dir/./{/.}.log" \
    --cleanup --joblog "$joblog" "${resume[@]}" "$job" :::: "$images" || status=$?

# The job log's last record of each job says how it ended (a resumed run appends records). Fields:
# 1 the job's number, which is its image's place in the list; 2 the host; 7 the exit status;
# 8 the signal.
declare -A failure=()
while IFS=$'\t' read -r seq how; do
    failure[$seq]=$how
done < <(awk -F'\t' 'NR > 1 { last[$1] = ($7 != 0 || $8 != 0) ? $2 " (exit " $7 ", signal " $8 ")" : "" }
    END { for (seq in last) if (last[seq] != "") print seq "\t" last[seq] }' "$joblog")

# A job that never ran (on a host whose login shell or rsync is missing, say) can still be recorded
# with status 0, and then the image sent to the host comes back in its result's place: without a
# log, a result is removed and the image listed in OUTPUT_DIR/lost, to be given as INPUT again,
# since --resume reruns only the jobs recorded as failed.
lost_list=$output_dir/lost
rm -f "$lost_list"
seq=0
segmented=0
failed=0
while IFS= read -r -d '' path; do
    seq=$((seq + 1))
    image=${path/\/.\//\/}
    stem_of "$path"
    if [ ! -e "$output_dir/$stem.log" ]; then
        rm -f "$output_dir/$stem.ppm"
        echo "$program: $image did not run: its log did not come back" >&2
        printf '%s\n' "$image" >>"$lost_list"
    elif [ -n "${failure[$seq]:-}" ]; then
        echo "$program: $image failed on ${failure[$seq]}; its log is $output_dir/$stem.log" >&2
        failed=$((failed + 1))
    elif [ -e "$output_dir/$stem.ppm" ]; then
        segmented=$((segmented + 1))
    else
        echo "$program: $image: its result did not come back" >&2
        failed=$((failed + 1))
    fi
done <"$images"

echo "$program: $segmented of $count images segmented into $output_dir"
if [ -e "$lost_list" ]; then
    echo "$program: $(wc -l <"$lost_list") did not run; they are listed in $lost_list, which can" \
        "be given as INPUT to segment them" >&2
fi
if [ "$failed" -gt 0 ]; then
    echo "$program: $failed failed; the job log is $joblog, and --resume reruns only those" >&2
fi
[ "$segmented" -eq "$count" ] && [ "$status" -eq 0 ] || exit 1
