# What the two shell recipes share, for them to source: their command line, the images of a
# folder, and the checks made before any image is started.
# shellcheck shell=bash disable=SC2034  # the variables are set for the scripts that source this

program=$(basename -- "$0")

# The endings of the names the recipes take for images, in any case; the program itself reads
# every file by its content. One list for all three recipes (segment_dask.py reads it too).
read -r -a image_extensions <"$(dirname -- "${BASH_SOURCE[0]}")/image_extensions"

# batch_usage: the usage line of the script that sourced this.
batch_usage() {
    echo "usage: $program [options] INPUT OUTPUT_DIR [sigma k min doPreprocess doPostprocess sort isRgb]"
}

# batch_fail MESSAGE: one line on standard error and status 2, for anything wrong before a run.
# The output folder, when this run made it, goes again (rmdir: only while it is empty).
batch_fail() {
    echo "$program: $*" >&2
    if [ -n "${made_output_dir:-}" ]; then rmdir -- "$made_output_dir" 2>/dev/null || true; fi
    exit 2
}

# batch_help: the script's own comment block, then the program's options that the recipe passes
# on, with the program's defaults, taken from the program's --help.
batch_help() {
    sed -n '2,/^set -euo pipefail/{/^#/s/^# \{0,1\}//p}' "$0"
    echo
    if [ -n "${TARVEL:-}" ] && command -v -- "$TARVEL" >/dev/null; then
        echo "The program's options that the recipe passes on, with their defaults ($TARVEL --help):"
        "$TARVEL" --help | awk '
            /^Segmentation:/ { on = 1; next }
            /^Outputs:/ { on = 0 }
            /^  --paint/ { on = 2 }
            on == 2 && /^  --/ && !/^  --paint/ { on = 0 }
            on'
    else
        echo "The program's options and defaults: see tarvel --help (the program was not found)."
    fi
}

# find_program: TARVEL as an absolute path (default: tarvel on PATH, else build/tarvel beside the
# examples folder), or status 2 when there is no such program.
find_program() {
    if [ -z "${TARVEL:-}" ]; then
        TARVEL=$(command -v tarvel ||
            echo "$(cd -- "$(dirname -- "$0")/.." && pwd)/build/tarvel")
    fi
    case $TARVEL in
        */*) TARVEL=$(cd -- "$(dirname -- "$TARVEL")" 2>/dev/null && pwd)/${TARVEL##*/} ;;
        *) TARVEL=$(command -v -- "$TARVEL") || TARVEL=./$TARVEL ;;
    esac
    if [ ! -f "$TARVEL" ] || [ ! -x "$TARVEL" ]; then batch_fail "$TARVEL: program not found"; fi
}

# take_option NAME VALUE: one named option of the command line, for read_batch_arguments.
take_option() {
    case $1 in
        --format) format=$2 ;;
        --labels) labels=$2 ;;
        *) options+=("$1" "$2") ;;
    esac
}

# read_batch_arguments DEFAULT_FORMAT ARGUMENTS...: the command line both shell recipes take.
# Sets `input`, `output_dir` (absolute, created), `format` (the pictures' ending), `options` (the
# program's options for every image, but the outputs), `labels` (a label map's ending, or empty),
# `stats` (1 to write statistics) and `resume` (1 for --resume, which only the cluster recipe
# accepts; the folder recipe refuses it).
#
# The positional parameters are the nine-argument form's and become the program's named options;
# a named option given beside them wins, being passed after them. Options not given are not
# passed: the program's own defaults apply.
read_batch_arguments() {
    format=$1
    shift
    options=()
    labels=""
    stats=0
    resume=0
    local positional=()
    while [ $# -gt 0 ]; do
        case $1 in
            --help | -h)
                find_program 2>/dev/null || true
                batch_help
                exit 0
                ;;
            --resume) resume=1 ;;
            --stats) stats=1 ;;
            --no-smooth | --no-merge | --gray | --colour) options+=("$1") ;;
            --sigma | --k | --min | --sort | --paint | --format | --labels)
                [ $# -ge 2 ] || batch_fail "$1 needs a value; see $program --help"
                take_option "$1" "$2"
                shift
                ;;
            --sigma=* | --k=* | --min=* | --sort=* | --paint=* | --format=* | --labels=*)
                take_option "${1%%=*}" "${1#*=}"
                ;;
            --)
                shift
                positional+=("$@")
                break
                ;;
            -?*) batch_fail "unknown option $1; see $program --help" ;;
            *) positional+=("$1") ;;
        esac
        shift
    done
    if [ ${#positional[@]} -lt 2 ] || [ ${#positional[@]} -gt 9 ]; then
        batch_usage >&2
        exit 2
    fi
    input=${positional[0]}
    output_dir=${positional[1]}
    [ -n "$input" ] || batch_fail "INPUT is an empty name"
    [ -n "$output_dir" ] || batch_fail "OUTPUT_DIR is an empty name"
    [ -n "$format" ] || batch_fail "--format needs a value; see $program --help"
    local given=("${positional[@]:2}") named=("${options[@]}") i
    options=()
    local names=(--sigma --k --min)
    for i in 0 1 2; do
        if [ $i -lt ${#given[@]} ]; then options+=("${names[$i]}" "${given[$i]}"); fi
    done
    local switches=(--no-smooth --no-merge) meaning=(doPreprocess doPostprocess)
    for i in 0 1; do
        [ $((i + 3)) -lt ${#given[@]} ] || break
        case ${given[$((i + 3))]} in
            1) ;;
            0) options+=("${switches[$i]}") ;;
            *) batch_fail "${meaning[$i]} ${given[$((i + 3))]}: expected 0 or 1" ;;
        esac
    done
    [ ${#given[@]} -lt 6 ] || options+=(--sort "${given[5]}")
    if [ ${#given[@]} -ge 7 ]; then
        case ${given[6]} in
            1) options+=(--colour) ;;
            0) options+=(--gray) ;;
            *) batch_fail "isRgb ${given[6]}: expected 0 or 1" ;;
        esac
    fi
    options+=("${named[@]}")
    find_program
    made_output_dir=""
    if [ ! -e "$output_dir" ]; then
        mkdir -p -- "$output_dir" || batch_fail "$output_dir: cannot make the output folder"
        made_output_dir=$(cd -- "$output_dir" && pwd -P)
    fi
    [ -d "$output_dir" ] || batch_fail "$output_dir: not a folder"
    output_dir=$(cd -- "$output_dir" && pwd -P)
}

# check_options: runs the program once on a one-pixel image with every option, so that a value
# it refuses ends the recipe with the program's own message before any image is started. A
# program that cannot run here (one built for the hosts only) is left to the hosts.
check_options() {
    local scratch status=0 message
    scratch=$(mktemp -d)
    printf 'P6\n1 1\n255\n\0\0\0' >"$scratch/image.ppm"
    local outputs=(--format "$format")
    [ -z "$labels" ] || outputs+=(--labels "image.labels.$labels")
    [ "$stats" -eq 0 ] || outputs+=(--stats image.stats.json)
    (cd "$scratch" && "$TARVEL" --quiet "${options[@]}" "${outputs[@]}" \
        -- image.ppm "picture.$format") >/dev/null 2>"$scratch/err" || status=$?
    message=$(tail -n 1 "$scratch/err")
    rm -rf -- "$scratch"
    case $status in
        0 | 126 | 127) ;;
        *) batch_fail "the program refused the options: $message" ;;
    esac
}

# stem_of PATH: sets `stem` to the name of PATH without its folder and its last ending, which
# names the image's results (without a subshell: it runs several times an image).
stem_of() {
    local name=${1##*/}
    stem=${name%.*}
}

# is_image_name PATH: whether the name of PATH ends in one of image_extensions, in any case, after
# a stem to name its results by (".png" alone has none).
is_image_name() {
    local name=${1##*/}
    local ending=${name##*.} extension
    [ "$ending" != "$name" ] && [ -n "${name%.*}" ] || return 1
    for extension in "${image_extensions[@]}"; do
        [ "${ending,,}" != "$extension" ] || return 0
    done
    return 1
}

# looked_for: the image names the recipes look for, for messages.
looked_for() {
    local list
    printf -v list '*.%s, ' "${image_extensions[@]}"
    echo "${list%, }, in any case"
}

# folder_images DIR LIST: appends to the file LIST, NUL-separated and sorted, the absolute path
# of every image directly in the folder DIR; a symbolic link to an image is followed. Every other
# entry but folders is named on standard error as skipped. No image at all ends the recipe
# with status 2.
folder_images() {
    local dir found=0 path
    dir=$(cd -- "$1" && pwd -P)
    while IFS= read -r -d '' path; do
        if [ ! -e "$path" ]; then
            echo "$program: skipped $path: a symbolic link to nothing" >&2
        elif [ -d "$path" ]; then
            :
        elif [ ! -f "$path" ]; then
            echo "$program: skipped $path: not a regular file" >&2
        elif ! is_image_name "$path"; then
            echo "$program: skipped $path: not named as an image" >&2
        else
            printf '%s\0' "$path" >>"$2"
            found=$((found + 1))
        fi
    done < <(find "$dir/" -mindepth 1 -maxdepth 1 -print0 | LC_ALL=C sort -z)
    [ "$found" -gt 0 ] || batch_fail "no images found in $1 (looked for $(looked_for))"
}

# same_folder A B: whether A and B are one folder, by device and inode, so also through a
# symbolic link or a bind mount (a path compares neither).
same_folder() {
    [ "$(stat -L -c %d:%i -- "$1")" = "$(stat -L -c %d:%i -- "$2")" ]
}

# check_images LIST: refuses (status 2) two images of LIST whose results would have one name,
# and any image in the output folder itself, or that is a link to a file there: a result would
# take its place.
check_images() {
    declare -A image_of=()
    local path real
    while IFS= read -r -d '' path; do
        stem_of "$path"
        [ -z "${image_of[$stem]:-}" ] ||
            batch_fail "$path and ${image_of[$stem]} would both give $output_dir/$stem.$format"
        image_of[$stem]=$path
        for real in "$path" "$(realpath -- "$path")"; do
            ! same_folder "$(dirname -- "$real")" "$output_dir" ||
                batch_fail "$path is in the output folder $output_dir, where its result would" \
                    "replace it: choose another output folder"
        done
    done <"$1"
}
