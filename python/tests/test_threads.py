"""Segmenting from several Python threads, and what repeated calls leave behind."""

import concurrent.futures
import gc
import os
import sys
import subprocess
import tracemalloc

import numpy
import pytest

import tarvel


# Two threads segmenting against the same two calls one after the other, in a child process with
# one OpenMP thread per call, so that only the GIL could make the threads wait for each other.
# Best of three per measurement, and a few rounds, so that other load on a shared machine does
# not decide the outcome; with the GIL held no round could come out below 2.
GIL_PROBE = """
import threading, time, numpy, tarvel
image = numpy.random.default_rng(13).integers(0, 256, (700, 700, 3), dtype=numpy.uint8)
def one():
    tarvel.segment(image)
def two():
    threads = [threading.Thread(target=one) for _ in range(2)]
    for thread in threads: thread.start()
    for thread in threads: thread.join()
def wall(function):
    start = time.perf_counter(); function(); return time.perf_counter() - start
one()
ratios = []
for _ in range(5):
    ratios.append(min(wall(two) for _ in range(3)) / min(wall(one) for _ in range(3)))
    if ratios[-1] < 1.6: break
print(" ".join("%.2f" % ratio for ratio in ratios))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs at least 2 cores to overlap")
def test_two_threads_take_clearly_less_than_twice_one_threads_time():
    environment = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", GIL_PROBE], capture_output=True, text=True,
                          env=environment, check=True)
    ratios = [float(ratio) for ratio in done.stdout.split()]
    assert min(ratios) < 1.6, f"two threads over one thread's time: {ratios}"


def test_many_threads_at_once_give_each_its_own_result():
    rng = numpy.random.default_rng(7)
    images = [rng.integers(0, 256, (60 + i, 80, 3), dtype=numpy.uint8) for i in range(16)]
    images += [image[..., 0] for image in images[:8]]
    expected = [tarvel.segment(image, k=200.0) for image in images]
    painted = [tarvel.segment_image(image, k=200.0) for image in images]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            labels = list(pool.map(lambda image: tarvel.segment(image, k=200.0), images))
            pictures = list(pool.map(lambda image: tarvel.segment_image(image, k=200.0), images))
            for got, want in zip(labels + pictures, expected + painted):
                numpy.testing.assert_array_equal(got, want)


def test_a_thousand_calls_leak_no_references_or_memory(rose):
    gray = rose[..., 0]
    reports = []
    report = lambda stage, ms: reports.append(stage)

    def calls():
        tarvel.segment(rose, report=report)
        tarvel.segment_image(gray)
        with pytest.raises(TypeError):
            tarvel.segment(rose.astype(numpy.float32))
        with pytest.raises(ValueError):
            tarvel.segment(rose, sort="x")
        reports.clear()

    for _ in range(20):  # warm up caches of pytest and numpy
        calls()
    gc.collect()
    counts = (sys.getrefcount(rose), sys.getrefcount(gray), sys.getrefcount(report))
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    for _ in range(250):  # four calls each
        calls()
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    assert (sys.getrefcount(rose), sys.getrefcount(gray), sys.getrefcount(report)) == counts
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    # One leaked label array a call would be 13 MB; one leaked float per call 24 kB.
    assert grown < 16 * 1024, f"{grown} bytes more after 1000 calls"
