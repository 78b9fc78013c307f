#!/usr/bin/env bash
# Segments many images on many machines with GNU parallel over ssh.
#
# usage: segment_cluster.sh [options] INPUT OUTPUT_DIR [sigma k min doPreprocess doPostprocess sort isRgb]
#
# INPUT is a folder or a file that lists one image path a line (lines starting with "# " are
# comments). A folder's images are the files directly in it whose names end in .ppm, .pgm, .pnm,
# .png, .jpg, .jpeg, .tif or .tiff, in any case (examples/image_extensions); a symbolic link to
# one is followed, and every other file is named on standard error as skipped. The program reads
# each image by its content.
#
# The hosts are those of the GNU parallel login file SSHLOGINFILE names, one a line ("8/user@host"
# runs 8 jobs there at once; without a count, one per core of that host where GNU parallel is
# installed on it, else one). The login ":" (this machine) is refused: nothing would be sent to
# it or brought back; segment_folder.sh is the recipe for this machine, and tests/local_ssh.sh
# plays hosts on it for a try (see docs/batch.md). Every run has a folder of its own on each host,
# tarvel-run-ID in the login folder with an ID no other run has, so runs at once on the same
# hosts keep apart: the program goes there once (--basefile), each image goes there on the host
# that takes it (--transferfile, under its folder's path, so that no result can take its name),
# its results and log come back (--return), and the run removes what it sent and that folder
# (--cleanup). Each image NAME.EXT becomes OUTPUT_DIR/NAME.FORMAT, with the stage lines and any
# message of its run in OUTPUT_DIR/NAME.log. Every job is recorded in the job log (--joblog,
# OUTPUT_DIR/joblog unless JOBLOG names another file); --resume reruns only the images that
# failed or never ran (--resume-failed), for instance after a host went away.
#
# Options (each may also be written --name=value):
#   --resume          rerun only the images the job log records as failed or never run
#   --format FORMAT   the pictures' format and ending, one the program writes (default png,
#                     several times smaller than PPM to bring back over the network)
#   --labels ENDING   also a label map of every image, OUTPUT_DIR/NAME.labels.ENDING, in a
#                     format the program's --labels writes (npy, pgm, png) (default: none)
#   --stats           also every image's region statistics, OUTPUT_DIR/NAME.stats.json
#   --sigma S, --k K, --min N, --no-smooth, --no-merge, --sort S, --gray, --colour, --paint P
#                     passed to the program for every image; those not given keep the
#                     program's defaults (listed below)
#   --help            this text
# The positional parameters after OUTPUT_DIR are the nine-argument form's (doPreprocess,
# doPostprocess and isRgb 0 or 1); a shorter list keeps the program's defaults for the rest,
# and a named option given beside them wins. Each run uses OMP_NUM_THREADS=1: images are
# independent, and one run per core keeps a host busier than threads inside a run do.
#
# Environment: SSHLOGINFILE (required); TARVEL, the program to send (default: tarvel on PATH,
# else build/tarvel beside this script's folder; the hosts must be able to run it); JOBLOG;
# PARALLEL_SSH, the ssh command GNU parallel uses (default ssh). The hosts need rsync.
#
# Exit status: 0 when every image was segmented; 1 when any failed (each failure is named on
# standard error and in the job log; the others are still produced) or came back with nothing
# (named too, and listed in OUTPUT_DIR/lost); 2 for a usage error, before anything is sent: a
# missing image, no images in the folder, an option the program refuses, an image in OUTPUT_DIR
# itself (or a link to a file there), two images whose results would have one name, or the
# login ":". The run removes nothing from OUTPUT_DIR but its own older lost list (results and
# logs of this run's images are replaced as they come back); an interrupted run may leave its
# tarvel-run-ID folder on a host. A list file holds one path a line, so an image whose name has
# a newline in it is given in a folder.
set -euo pipefail

# shellcheck source=examples/batch_arguments.sh
. "$(dirname -- "$0")/batch_arguments.sh"
read_batch_arguments png "$@"
command -v parallel >/dev/null ||
    batch_fail "GNU parallel is not installed (apt-get install parallel)"
[ -n "${SSHLOGINFILE:-}" ] || batch_fail "SSHLOGINFILE must name a GNU parallel login file"
[ -f "$SSHLOGINFILE" ] || batch_fail "$SSHLOGINFILE: no such login file"
while IFS= read -r login || [ -n "$login" ]; do
    login=${login//[[:space:]]/}
    if [ "${login#[0-9]*/}" = ":" ]; then
        batch_fail "$SSHLOGINFILE: the login ':' is this machine, to which GNU parallel sends no" \
            "image and from which it brings back no result: use segment_folder.sh here, or" \
            "tests/local_ssh.sh as a stand-in host (see docs/batch.md)"
    fi
done <"$SSHLOGINFILE"
joblog=${JOBLOG:-$output_dir/joblog}
check_options

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
images=$scratch/images
: >"$images"
if [ -d "$input" ]; then
    folder_images "$input" "$images"
elif [ -f "$input" ]; then
    while IFS= read -r path || [ -n "$path" ]; do
        if [ -z "$path" ] || [ "${path:0:2}" = "# " ]; then continue; fi
        [ -f "$path" ] || batch_fail "$path: no such image"
        printf '%s/%s\0' "$(cd -- "$(dirname -- "$path")" && pwd -P)" "${path##*/}" >>"$images"
    done <"$input"
    [ -s "$images" ] || batch_fail "no images listed in $input"
else
    batch_fail "$input: neither a folder nor a list of images"
fi
check_images "$images"
count=$(tr -cd '\0' <"$images" | wc -c)

# Every image goes to the host as /./PATH, so that it arrives at PATH inside the run's folder there,
# beneath folders of its own, where no result (written at the top of that folder) can have its
# name. The job gives the program "./PATH" and "./NAME...", never a name that could read as an
# option.
sent=$scratch/sent
while IFS= read -r -d '' path; do printf '/.%s\0' "$path"; done <"$images" >"$sent"
tarvel_name=$(printf '%q' "${TARVEL##*/}")
outputs=("$format")
job="image={}; OMP_NUM_THREADS=1 ./$tarvel_name $(printf '%q ' "${options[@]}" --format "$format")"
if [ -n "$labels" ]; then
    job+=" --labels ./{/.}.labels.$(printf '%q' "$labels")"
    outputs+=("labels.$labels")
fi
if [ "$stats" -eq 1 ]; then
    job+=" --stats ./{/.}.stats.json"
    outputs+=(stats.json)
fi
job+=" -- \"./\${image#/./}\" ./{/.}.$(printf '%q' "$format") >./{/.}.log 2>&1"
returns=(--return "$output_dir/./{/.}.log")
for ending in "${outputs[@]}"; do returns+=(--return "$output_dir/./{/.}.$ending"); done

# What is in the output folder before the run, by name: inode, time and size. A result or log
# whose entry differs afterwards came back in this run (rsync puts each in place under a new
# inode), which tells this run's logs from older ones without removing any of them.
# snapshot ARRAY: fills the associative array named ARRAY.
snapshot() {
    local -n into=$1
    local record
    while IFS= read -r -d '' record; do
        # shellcheck disable=SC2034  # `into` is a reference to the caller's array
        into[${record#*$'\t'}]=${record%%$'\t'*}
    done < <(find "$output_dir/" -mindepth 1 -maxdepth 1 -printf '%i %T@ %s\t%f\0')
}
declare -A before=() after=()
snapshot before
records_before=0
if [ "$resume" -eq 1 ] && [ -f "$joblog" ]; then records_before=$(wc -l <"$joblog"); fi
resuming=()
[ "$resume" -eq 0 ] || resuming=(--resume-failed)

# The run's own folder on every host, by a name no other run has.
run_id=$(uname -n)-$(date +%Y%m%d%H%M%S)-$$-$RANDOM
run_id=${run_id//[^A-Za-z0-9.-]/_}
# GNU parallel quotes the host's paths for its shell itself; rsync from 3.2.4 on would quote them
# once more (and then look for names with quotes in them) unless told to pass them as they are.
# The images are copied as files even where INPUT names a symbolic link (-L).
export RSYNC_OLD_ARGS=1 PARALLEL_RSYNC_OPTS=-rLDzR
status=0
parallel -0 --sshloginfile "$SSHLOGINFILE" --wd "tarvel-run-$run_id" \
    --basefile "${TARVEL%/*}/./${TARVEL##*/}" --transferfile {} "${returns[@]}" \
    --cleanup --joblog "$joblog" "${resuming[@]}" "$job" :::: "$sent" || status=$?
snapshot after

# The job log's records of this run (those after records_before; a resumed run appends) say how
# each job ended, and for a resumed run the last older record says how a job not rerun had ended.
# Fields: 1 the job's number, which is its image's place in the list; 2 the host; 7 the exit
# status; 8 the signal.
declare -A failure=() rerun=() earlier=()
while IFS=$'\t' read -r seq now how; do
    if [ "$now" = 1 ]; then rerun[$seq]=1; failure[$seq]=$how; else earlier[$seq]=$how; fi
done < <(awk -F'\t' -v before="$records_before" 'NR > 1 {
        how = ($7 != 0 || $8 != 0) ? $2 " (exit " $7 ", signal " $8 ")" : ""
        if (NR > before) now[$1] = how; else old[$1] = how }
    END { for (seq in now) print seq "\t1\t" now[seq]
          for (seq in old) if (!(seq in now)) print seq "\t0\t" (old[seq] == "" ? "ok" : old[seq]) }' "$joblog")

# came_back NAME: whether OUTPUT_DIR/NAME is there and came back in this run.
came_back() {
    [ -n "${after[$1]:-}" ] && [ "${after[$1]}" != "${before[$1]:-}" ]
}

# A job that never ran (on a host whose login shell or rsync is missing, say) can still be recorded
# with status 0: its log did not come back, and its image is listed in OUTPUT_DIR/lost, to be
# given as INPUT again, since --resume reruns only the jobs recorded as failed. The lost list is
# the recipe's own file, known by its first line: an older one is replaced or, when nothing is
# lost, removed; any other file of that name is left alone and the list not written.
lost_list=$output_dir/lost
lost_header="# images that did not run ($program); give this file as INPUT to segment them"
lost_new=$scratch/lost
seq=0
segmented=0
failed=0
while IFS= read -r -d '' image; do
    seq=$((seq + 1))
    stem_of "$image"
    if [ -n "${rerun[$seq]:-}" ] && ! came_back "$stem.log"; then
        echo "$program: $image did not run: its log did not come back" >&2
        [ -s "$lost_new" ] || echo "$lost_header" >"$lost_new"
        printf '%s\n' "$image" >>"$lost_new"
    elif [ -n "${rerun[$seq]:-}" ] && [ -n "${failure[$seq]}" ]; then
        echo "$program: $image failed on ${failure[$seq]}; its log is $output_dir/$stem.log" >&2
        failed=$((failed + 1))
    elif [ -n "${rerun[$seq]:-}" ] && came_back "$stem.$format"; then
        segmented=$((segmented + 1))
    elif [ -n "${rerun[$seq]:-}" ]; then
        echo "$program: $image: its result did not come back" >&2
        failed=$((failed + 1))
    elif [ "${earlier[$seq]:-}" = ok ] && [ -e "$output_dir/$stem.log" ] &&
        [ -e "$output_dir/$stem.$format" ]; then
        segmented=$((segmented + 1))
    else
        echo "$program: $image did not run" >&2
        [ -s "$lost_new" ] || echo "$lost_header" >"$lost_new"
        printf '%s\n' "$image" >>"$lost_new"
    fi
done <"$images"

ours=1
if [ -e "$lost_list" ] && [ "$(head -n 1 -- "$lost_list")" != "$lost_header" ]; then ours=0; fi
if [ -s "$lost_new" ]; then
    lost=$(($(wc -l <"$lost_new") - 1))
    if [ "$ours" -eq 1 ]; then
        mv -- "$lost_new" "$lost_list"
        echo "$program: $lost did not run; they are listed in $lost_list, which can be given as" \
            "INPUT to segment them" >&2
    else
        echo "$program: $lost did not run; $lost_list is not this recipe's list, so they are" \
            "not listed there" >&2
    fi
elif [ "$ours" -eq 1 ] && [ -e "$lost_list" ]; then
    rm -f -- "$lost_list"
fi

echo "$program: $segmented of $count images segmented into $output_dir"
if [ "$failed" -gt 0 ]; then
    echo "$program: $failed failed; the job log is $joblog, and --resume reruns only those" >&2
fi
[ "$segmented" -eq "$count" ] && [ "$status" -eq 0 ] || exit 1
