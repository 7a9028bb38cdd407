#!/usr/bin/env python3
"""What the Python module costs over the command, in wall time.

  - a 10 000-run study of studies/footprint.toml: reentry.dispersion against
    `reentry-sim dispersion` (which writes runs.csv, summary.txt and
    footprint.gp; the module writes them too, to a directory it removes);
  - one run of the built-in scenario: reentry.run (records as NumPy arrays)
    against `reentry-sim run -q` (records written to fall.dat and
    fall_lv.dat), process start included, since that is what a user waits for.

The median of --repeat timings each, interleaved so that a busy machine
weighs on both alike.  Run with the interpreter the module was built for:

    PYTHONPATH=build/bench-py/python /usr/bin/python3 bench/python_overhead.py --sim build/bench-py/reentry-sim
"""

import argparse
import pathlib
import statistics
import subprocess
import tempfile
import time

import reentry

ROOT = pathlib.Path(__file__).resolve().parents[1]


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def compare(label, command, module, repeat):
    c, m = [], []
    for _ in range(repeat):
        c.append(timed(command))
        m.append(timed(module))
    cm, mm = statistics.median(c), statistics.median(m)
    print("%-34s command %9.4f s   module %9.4f s   ratio %.3f" % (label, cm, mm, mm / cm))
    return mm / cm


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", default=str(ROOT / "build/dev/reentry-sim"), help="the reentry-sim to compare with")
    parser.add_argument("--runs", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    study = ROOT / "studies" / "footprint.toml"
    threads = [] if args.threads is None else ["--threads", str(args.threads)]

    with tempfile.TemporaryDirectory() as out:
        s = reentry.Scenario.load(study)
        compare("study, %d runs" % args.runs,
                lambda: subprocess.run([args.sim, "dispersion", str(study), "--runs", str(args.runs), "-o", out,
                                        *threads], check=True, stdout=subprocess.DEVNULL),
                lambda: reentry.dispersion(s, args.runs, threads=args.threads), args.repeat)
        builtin = reentry.Scenario.defaults()
        compare("one run, built-in scenario",
                lambda: subprocess.run([args.sim, "run", "-q", "-o", out], check=True),
                lambda: reentry.run(builtin), 10 * args.repeat)
        compare("one run, built-in, csv too",
                lambda: subprocess.run([args.sim, "run", "-q", "-o", out, "--format", "fixed,csv"], check=True),
                lambda: reentry.run(builtin), 10 * args.repeat)


if __name__ == "__main__":
    main()
