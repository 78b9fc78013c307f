#!/usr/bin/env bash
# examples/segment_huge_dask.py on a local cluster against the single-process named form, on an
# 8000 x 6000 photo mirror-tiled from examples/earth_1024x512.ppm: checks that the label maps and
# pictures are byte-identical and prints both runs' whole-process times (/usr/bin/time -v), the
# bytes the coordinator received and its peak resident memory.
#
# Not part of CI: a few minutes and about 6 GB.
#   bench/huge_dask.sh [build folder, default build] [workers, default 4] [tile side, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
workers=${2:-4}
side=${3:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PYTHONPATH="$PWD/$build/python"

/usr/bin/python3 - "$work/photo.ppm" <<'PY'
import sys
import numpy
import tarvel
photo = tarvel.read("examples/earth_1024x512.ppm")
# Mirrored copies side by side and one above the other: no seam where the copies meet.
row = numpy.concatenate([photo if i % 2 == 0 else photo[:, ::-1] for i in range(8)], axis=1)
tall = numpy.concatenate([row if i % 2 == 0 else row[::-1] for i in range(12)], axis=0)
image = numpy.ascontiguousarray(tall[:6000, :8000])
with open(sys.argv[1], "wb") as out:
    out.write(b"P6\n8000 6000\n255\n")
    out.write(image.tobytes())
PY

timed() {
    local name=$1
    shift
    /usr/bin/time -v "$@" >"$work/$name.out" 2>"$work/$name.time"
    awk -F': ' -v name="$name" '/Elapsed \(wall clock\)/ {wall=$2}
        /Maximum resident set size/ {rss=$2}
        END {printf "%s: %s wall, %.0f MiB peak (largest process)\n", name, wall, rss / 1024}' \
        "$work/$name.time"
}

timed "single process, all threads" "$build/tarvel" --labels "$work/single.npy" \
    "$work/photo.ppm" "$work/single.ppm"
OMP_NUM_THREADS=$workers timed "single process, $workers threads" "$build/tarvel" \
    --labels "$work/single4.npy" "$work/photo.ppm" "$work/single4.ppm"
timed "dask, $workers workers" /usr/bin/python3 examples/segment_huge_dask.py --workers "$workers" \
    --tile-side "$side" --labels "$work/dask.npy" --picture "$work/dask.ppm" "$work/photo.ppm"
cat "$work/dask, $workers workers.out"
/usr/bin/python3 -c '
import sys, numpy
same = numpy.array_equal(numpy.load(sys.argv[1]), numpy.load(sys.argv[2]))
print("label maps:", "identical" if same else "DIFFERENT")
sys.exit(0 if same else 1)' "$work/single.npy" "$work/dask.npy"
cmp "$work/single.ppm" "$work/dask.ppm" && echo "pictures: identical"
