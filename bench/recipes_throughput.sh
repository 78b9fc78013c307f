#!/usr/bin/env bash
# Images per second of the three batch recipes on this machine, on the same folder of copies of
# the demo photograph (1024 x 512) and the same number of jobs at once: examples/segment_folder.sh
# (xargs -P), examples/segment_cluster.sh (GNU parallel, over two stand-in hosts that are this
# machine, so every image and result still goes through rsync) and examples/segment_dask.py (a
# local Dask cluster; its time includes starting the cluster). Each recipe runs three times;
# the median whole-process time is printed.
#
# Not part of CI: about a minute.
#   bench/recipes_throughput.sh [build folder, default build] [images, default 96] [jobs, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
images=${2:-96}
jobs=${3:-8}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/homes"
for i in $(seq 1 "$images"); do cp examples/earth_1024x512.ppm "$work/in/earth$i.ppm"; done
printf '%s/hostA\n%s/hostB\n' $((jobs / 2)) $((jobs - jobs / 2)) >"$work/hosts"

folder() { JOBS=$jobs TARVEL=$build/tarvel examples/segment_folder.sh "$work/in" "$work/out" >/dev/null; }
cluster() {
    SSHLOGINFILE=$work/hosts TARVEL=$build/tarvel PARALLEL_SSH=$root/tests/local_ssh.sh \
        LOCAL_SSH_HOMES=$work/homes examples/segment_cluster.sh "$work/in" "$work/out" >/dev/null
}
dask() {
    PYTHONPATH=$build/python /usr/bin/python3 examples/segment_dask.py "$work/in" "$work/out" \
        --workers "$jobs" >/dev/null
}

echo "$images images of 1024 x 512, $jobs at a time; median of three whole runs"
for recipe in folder cluster dask; do
    times=()
    for _ in 1 2 3; do
        rm -rf "$work/out"
        start=$(date +%s.%N)
        "$recipe"
        times+=("$(awk -v start="$start" -v end="$(date +%s.%N)" 'BEGIN { print end - start }')")
    done
    median=$(printf '%s\n' "${times[@]}" | sort -g | sed -n 2p)
    awk -v recipe="$recipe" -v median="$median" -v images="$images" \
        'BEGIN { printf "%-8s %6.2f s  %6.1f images/s\n", recipe, median, images / median }'
done
