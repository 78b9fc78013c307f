# The command line the batch recipes share, for them to source:
#   INPUT OUTPUT_DIR [sigma k min doPreprocess doPostprocess sort isRgb]
# shellcheck shell=bash disable=SC2034  # the variables are set for the scripts that source this

# read_batch_arguments USAGE ARGUMENTS...: sets `input`, `output_dir` and `parameters` (the seven
# program parameters, 0.5 500 20 1 1 csr 1 for those not given), and TARVEL unless it is set
# (tarvel on PATH, else build/tarvel beside the examples folder). A wrong argument count prints
# "usage: SCRIPT USAGE" and ends the script with status 2, as does a program that is not there.
read_batch_arguments() {
    local usage=$1 program
    program=$(basename "$0")
    shift
    if [ $# -lt 2 ] || [ $# -gt 9 ]; then
        echo "usage: $program $usage" >&2
        exit 2
    fi
    input=$1
    output_dir=$2
    shift 2
    local defaults=(0.5 500 20 1 1 csr 1)
    parameters=("$@" "${defaults[@]:$#}")
    if [ -z "${TARVEL:-}" ]; then
        TARVEL=$(command -v tarvel || echo "$(cd "$(dirname "$0")/.." && pwd)/build/tarvel")
    fi
    command -v "$TARVEL" >/dev/null || { echo "$program: $TARVEL: program not found" >&2; exit 2; }
}
