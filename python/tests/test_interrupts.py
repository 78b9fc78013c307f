"""A run of the module out of core that a signal meets: SIGINT stops it at once with
KeyboardInterrupt, SIGTERM and SIGHUP end the process as they would, and none leaves an output,
a temporary file or a scratch folder behind."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy
import pytest

import tarvel
from conftest import EXAMPLES, ppm_bytes

# Below what a 3000x2000 image needs in memory and above what it needs out of core, where it runs
# for about a second on one processor.
MEMORY = "200M"


@pytest.fixture
def large(tmp_path):
    """A 3000x2000 photograph of coarse noise, many regions and slow to segment."""
    rng = numpy.random.default_rng(7)
    image = rng.integers(0, 4, (2000, 3000, 3), dtype=numpy.uint8) * 64
    path = tmp_path / "large.ppm"
    path.write_bytes(ppm_bytes(image))
    return path


def _wait_for_scratch(folder, give_up):
    """Waits until a run's scratch folder appears in `folder`; False once `give_up` passed."""
    while time.monotonic() < give_up:
        if any(entry.name.startswith("tarvel-") for entry in folder.iterdir()):
            return True
        time.sleep(0.005)
    return False


def _leftovers(folder, keep):
    return sorted(entry.name for entry in folder.iterdir() if entry.name not in keep)


def test_sigint_stops_the_run_within_a_second_and_leaves_nothing(tmp_path, large):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    sent = []

    def interrupt():
        if _wait_for_scratch(scratch, time.monotonic() + 30):
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            tarvel.segment_to_files(large, labels=tmp_path / "labels.npy",
                                    picture=tmp_path / "picture.png", paint="mean",
                                    memory=MEMORY, scratch=scratch)
        stopped = time.monotonic()
    finally:
        interrupter.join()
    assert sent, "the run ended before its scratch folder was seen"
    assert stopped - sent[0] < 1.0
    assert _leftovers(tmp_path, {"large.ppm", "scratch"}) == []
    assert _leftovers(scratch, set()) == []
    # The next run is not stopped.
    count, _ = tarvel.segment_to_files(EXAMPLES / "earth_1024x512.ppm",
                                       labels=tmp_path / "labels.npy", memory="40M",
                                       scratch=scratch)
    assert count > 1


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_an_ending_signal_ends_the_process_by_it_and_removes_the_scratch(tmp_path, large,
                                                                          ending):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    script = ("import sys, tarvel\n"
              "tarvel.segment_to_files(sys.argv[1], labels=sys.argv[2], picture=sys.argv[3],\n"
              "                        memory=sys.argv[4], scratch=sys.argv[5])\n")
    child = subprocess.Popen([sys.executable, "-c", script, str(large),
                              str(tmp_path / "labels.npy"), str(tmp_path / "picture.png"),
                              MEMORY, str(scratch)], stderr=subprocess.PIPE)
    seen = _wait_for_scratch(scratch, time.monotonic() + 30)
    child.send_signal(ending)
    _, err = child.communicate(timeout=60)
    assert seen, err
    assert child.returncode == -ending, err
    assert _leftovers(tmp_path, {"large.ppm", "scratch"}) == []
    assert _leftovers(scratch, set()) == []
