"""The named form's progress line: drawn on a terminal only, never with --quiet, and never in the
way of the stage lines or the program's own lines."""

import os
import pty
import re
import subprocess

import pytest

from conftest import EXAMPLES

EARTH = EXAMPLES / "earth_1024x512.ppm"
STAGES = ["Inicialization", "Preprocess", "BuildGraph", "CountingSort_round", "Disjoint",
          "PostProcess", "Full"]


def run_named(program, arguments, *, terminal, delay):
    """Runs the named form with standard error on a new terminal or on a pipe, TARVEL_PROGRESS_AFTER
    set to `delay` (or unset for None); returns (status, standard output, standard error)."""
    env = dict(os.environ)
    env.pop("TARVEL_PROGRESS_AFTER", None)
    if delay is not None:
        env["TARVEL_PROGRESS_AFTER"] = delay
    if not terminal:
        done = subprocess.run([program.path, *arguments], capture_output=True, env=env)
        return done.returncode, done.stdout.decode(), done.stderr.decode()
    controller, device = pty.openpty()
    run = subprocess.Popen([program.path, *arguments], stdout=subprocess.PIPE, stderr=device,
                           env=env)
    os.close(device)
    err = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the terminal's other side closed: the program has ended
            break
        if not chunk:
            break
        err += chunk
    os.close(controller)
    out = run.stdout.read().decode()
    run.stdout.close()
    # The terminal turns each newline into a carriage return and a newline.
    return run.wait(), out, err.decode().replace("\r\n", "\n")


def stage_names(out):
    return [line.split(" ", 2)[2].rsplit(" ", 1)[0] for line in out.splitlines()]


def test_on_a_terminal_each_stage_is_drawn_in_place_and_cleared_before_the_lines(program, tmp_path):
    status, out, err = run_named(program, [str(EARTH), str(tmp_path / "o.png")], terminal=True,
                                 delay="0")
    assert status == 0, err
    assert stage_names(out) == STAGES
    drawn = re.findall(r"\rtarvel: ([^;\r\n]*); [0-9.]+ s so far\x1b\[K", err)
    for stage in ["reading " + str(EARTH), "Inicialization", "BuildGraph", "Disjoint",
                  "writing the outputs"]:
        assert stage in drawn, err
    # Every drawing is erased again before the program's own line and at the end.
    assert re.search(r"\r\x1b\[Ktarvel: \d+ regions\n", err), err
    assert err.endswith("\r\x1b[K"), err
    assert (tmp_path / "o.png").exists()


@pytest.mark.parametrize("terminal, delay, arguments", [
    (False, "0", []),             # not a terminal
    (True, "0", ["--quiet"]),     # asked for silence
    (True, None, []),             # a run of a moment: the line waits for two seconds
], ids=["pipe", "quiet", "short-run"])
def test_no_line_where_nobody_watches_or_the_run_is_short(program, tmp_path, terminal, delay,
                                                         arguments):
    status, out, err = run_named(program, [*arguments, str(EARTH), str(tmp_path / "o.png")],
                                 terminal=terminal, delay=delay)
    assert status == 0, err
    assert "\r" not in err and "\x1b" not in err
    assert err == ("" if "--quiet" in arguments else re.match(r"tarvel: \d+ regions\n", err)[0])
    assert stage_names(out) == ([] if "--quiet" in arguments else STAGES)


def test_a_failure_clears_the_line_before_its_own(program, tmp_path):
    status, _, err = run_named(program, ["--memory", "1K", str(EARTH), str(tmp_path / "o.png")],
                               terminal=True, delay="0")
    assert status == 4
    assert re.search(r"\r\x1b\[Ktarvel: .*: not enough memory: .* allowed"
                     r" \(out of core about \d+ [KM]iB\)\n$", err), err
    assert not (tmp_path / "o.png").exists()
