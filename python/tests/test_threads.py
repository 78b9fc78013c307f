"""Segmenting from several Python threads, and what repeated calls leave behind."""

import concurrent.futures
import gc
import os
import re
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


def busy_machine():
    """Whether other work keeps fewer than two of this process's cores free."""
    return os.getloadavg()[0] > len(os.sched_getaffinity(0)) - 2


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs at least 2 cores to overlap")
@pytest.mark.skipif(busy_machine(), reason="other work leaves no two cores free to time threads")
def test_two_threads_take_clearly_less_than_twice_one_threads_time():
    environment = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", GIL_PROBE], capture_output=True, text=True,
                          env=environment, check=True)
    ratios = [float(ratio) for ratio in done.stdout.split()]
    assert min(ratios) < 1.6, f"two threads over one thread's time: {ratios}"


# Python code of another thread keeps running while one thread is inside segment(): with the GIL
# held, that thread would stand still for the whole call. Needs no second core and no quiet
# machine, only that the call is much longer than a time slice.
GIL_GAPS = """
import threading, time, numpy, tarvel
image = numpy.random.default_rng(13).integers(0, 256, (1000, 1000, 3), dtype=numpy.uint8)
tarvel.segment(image)
span = []
def call():
    span.append(time.perf_counter())
    tarvel.segment(image)
    span.append(time.perf_counter())
worker = threading.Thread(target=call)
ticks = []
worker.start()
while worker.is_alive():
    ticks.append(time.perf_counter())
worker.join()
inside = [t for t in ticks if span[0] < t < span[1]]
gaps = [b - a for a, b in zip([span[0]] + inside, inside + [span[1]])]
print(span[1] - span[0], max(gaps))
"""


def test_other_threads_run_while_one_segments():
    environment = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", GIL_GAPS], capture_output=True, text=True,
                          env=environment, check=True)
    call, longest_gap = (float(value) for value in done.stdout.split())
    assert longest_gap < call / 2, f"a call of {call:.3f} s left a gap of {longest_gap:.3f} s"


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
    floats = rose.astype(numpy.float32)  # 0..255: refused at its first sample
    reports = []
    report = lambda stage, ms: reports.append(stage)

    def calls():
        tarvel.segment(rose, report=report)
        tarvel.segment_image(gray)
        with pytest.raises(ValueError):
            tarvel.segment(floats)
        with pytest.raises(ValueError):
            tarvel.segment(rose, sort="x")
        reports.clear()

    def thousand_calls():
        for _ in range(250):  # four calls each
            calls()
        gc.collect()
        return tracemalloc.take_snapshot()

    tracemalloc.start()
    # The first calls fill caches of pytest, NumPy and the interpreter, which then stay.
    before = thousand_calls()
    counts = (sys.getrefcount(rose), sys.getrefcount(gray), sys.getrefcount(report))
    after = thousand_calls()
    tracemalloc.stop()
    assert (sys.getrefcount(rose), sys.getrefcount(gray), sys.getrefcount(report)) == counts
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    # One leaked label array a call would be 13 MB; one leaked float per call 24 kB.
    assert grown < 16 * 1024, f"{grown} bytes more after 1000 calls"


# The OpenMP runtime's report of its settings (OMP_DISPLAY_ENV, printed when it is loaded) shows
# the spin it took: libgomp's spin count or the LLVM runtime's block time, 0 when idle threads
# sleep at once.
WAIT_PROBE = """
import os, numpy, tarvel
tarvel.segment(numpy.zeros((4, 4), dtype=numpy.uint8))
print(os.environ.get("OMP_WAIT_POLICY"))
"""


@pytest.mark.parametrize("chosen, passive", [({}, True), ({"OMP_WAIT_POLICY": "active"}, False),
                                             ({"GOMP_SPINCOUNT": "1000"}, False)],
                         ids=["none chosen", "policy chosen", "spin count chosen"])
def test_idle_threads_sleep_at_once_unless_the_user_chose_otherwise(chosen, passive):
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")}
    environment.update(chosen, OMP_DISPLAY_ENV="verbose")
    done = subprocess.run([sys.executable, "-c", WAIT_PROBE], capture_output=True, text=True,
                          env=environment, check=True)
    spin = re.search(r"GOMP_SPINCOUNT = '(\d+)'|KMP_BLOCKTIME='(\d+)", done.stderr)
    assert spin, done.stderr
    assert (int(spin.group(1) or spin.group(2)) == 0) == passive, done.stderr
    assert done.stdout.split() == [chosen.get("OMP_WAIT_POLICY", "passive" if passive else "None")]
