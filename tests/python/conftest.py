"""Fixtures for the module's tests: the command beside it, the example
scenarios and studies, and a scratch directory per test."""

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SOURCE = pathlib.Path(os.environ.get("REENTRY_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SCENARIOS = sorted((SOURCE / "scenarios").glob("*.toml"))
STUDIES = SOURCE / "studies"


def command(*args, check=True):
    """reentry-sim with `args`; the completed process."""
    # The command brings its own sanitizer runtime, if any: not the one
    # preloaded for the module.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([os.environ["REENTRY_SIM"], *map(str, args)], capture_output=True, text=True, env=env)
    if check and done.returncode != 0:
        raise AssertionError("reentry-sim %s: status %d: %s" % (" ".join(map(str, args)), done.returncode,
                                                               done.stderr))
    return done


def command_message(stderr):
    """The rule of the command's one-line fault, without program and position."""
    # A usage error the command line's parser found ends with a pointer to --help.
    line = stderr.strip().removesuffix("\nRun with --help for more information.")
    assert "\n" not in line, stderr
    return re.sub(r"^reentry-sim( dispersion)?: ([^:]*:\d+:\d+: |[^:]*: )?", "", line)


def interrupt_child(body, settle_s, env=None):
    """Runs `body` (Python that prints "start", then works until Ctrl-C and
    prints "interrupted" with the time it caught it) in a child, sends it
    SIGINT after `settle_s`; the seconds it took to stop."""
    script = "import time, reentry\n" + textwrap.dedent(body)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline() == "start\n"
    time.sleep(settle_s)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=60)
    assert out.startswith("interrupted"), out
    assert child.returncode == 0
    return float(out.split()[1]) - sent


def run_json(*args):
    return json.loads(command("run", *args, "--report", "json").stdout)


@pytest.fixture
def scratch(tmp_path):
    return tmp_path
