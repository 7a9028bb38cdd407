"""Dispersion studies from Python: the same rows and summary as the command,
each run's scenario, and no file left behind."""

import json
import math
import os

import numpy as np
import pytest

import reentry
from conftest import STUDIES, command, command_message, interrupt_child

FOOTPRINT = STUDIES / "footprint.toml"


@pytest.fixture(scope="module")
def study():
    return reentry.dispersion(reentry.Scenario.load(FOOTPRINT), 203, seed=7, threads=2)


def test_same_runs_and_summary_as_runs_csv(tmp_path, study):
    command("dispersion", FOOTPRINT, "--runs", 203, "--seed", 7, "-o", tmp_path)
    lines = (tmp_path / "runs.csv").read_text().splitlines()
    assert lines[0].split(",") == list(study.runs.dtype.names)
    for line, row in zip(lines[1:], study.runs):
        for field, text in zip(study.runs.dtype.names, line.split(",")):
            value = row[field]
            if field == "status":
                assert value == text
            elif text == "":
                assert math.isnan(value), field
            else:
                assert value == type(value)(float(text) if field != "run" else int(text)), field
    assert study.summary["text"] == (tmp_path / "summary.txt").read_text()

    report = json.loads(command("dispersion", FOOTPRINT, "--runs", 203, "--seed", 7, "-o", tmp_path,
                                "--report", "json").stdout)
    assert report["seed"] == 7 and report["runs"] == 203 and report["outcomes"] == study.summary["outcomes"]
    for column, stats in study.summary["statistics"].items():
        for k, v in stats.items():
            want = report["statistics"][column][k]
            assert (want is None and math.isnan(v)) or want == v, (column, k)


def test_any_thread_count_gives_the_same_runs(study):
    one = reentry.dispersion(study.scenario, 203, seed=7, threads=1)
    assert one.runs.tobytes() == study.runs.tobytes()


@pytest.mark.parametrize("run", [0, 1, 100, 202])
def test_scenario_of_reproduces_a_run_bit_for_bit(study, run):
    s = study.scenario_of(run)
    for key in study.variables:
        assert s[key] == study.runs[run][key]
    r = reentry.run(s)
    for name, value in r.figures.items():
        assert np.array_equal(value, study.runs[run][name], equal_nan=True), name
    printed = command("dispersion", FOOTPRINT, "--runs", 203, "--seed", 7, "--scenario-of", run).stdout
    assert printed.split("\n", 1)[1] == s.to_toml()


def test_a_run_of_a_study_over_a_globe_lands_where_the_study_says(tmp_path):
    """The study flies without records, run() with them: the same landing either way."""
    lifting = STUDIES / "lifting-footprint.toml"
    study = reentry.dispersion(reentry.Scenario.load(lifting), 6, seed=3)
    command("dispersion", lifting, "--runs", 6, "--seed", 3, "-o", tmp_path)
    assert (tmp_path / "runs.csv").read_text().splitlines()[0].split(",") == list(study.runs.dtype.names)
    assert study.summary["text"] == (tmp_path / "summary.txt").read_text()  # its landing footprint too
    for run in (0, 5):
        r = reentry.run(study.scenario_of(run))
        assert set(r.figures) == set(study.runs.dtype.names) - {"run", "status"} - set(study.variables)
        for name, value in r.figures.items():
            assert np.array_equal(value, study.runs[run][name], equal_nan=True), name
        assert (r.latitude_deg[-1], r.longitude_deg[-1]) == (r.figures["touchdown_latitude_deg"],
                                                             r.figures["touchdown_longitude_deg"])


def test_bad_arguments_raise_the_commands_messages(tmp_path, study):
    s = study.scenario
    cases = [(0, {}, ValueError), (-5, {}, ValueError), (2 ** 63, {}, ValueError), (10, {"threads": -1}, ValueError),
             (10, {"threads": -5}, ValueError), (10, {"threads": 0}, ValueError),
             (10, {"threads": 1_000_000}, ValueError), (10, {"seed": -1}, ValueError),
             (10, {"seed": 2 ** 64}, ValueError)]
    for runs, kw, error in cases:
        with pytest.raises(error) as caught:
            reentry.dispersion(s, runs, **kw)
        args = ["--runs", runs] + [a for k, v in kw.items() for a in ("--" + k, v)]
        assert caught.value.args[0] == command_message(
            command("dispersion", FOOTPRINT, *args, "-o", tmp_path, check=False).stderr)
    for runs, kw in [("10", {}), (1.5, {}), (None, {}), (10, {"seed": -1.0}), (10, {"threads": "2"})]:
        with pytest.raises(TypeError):
            reentry.dispersion(s, runs, **kw)
    out_of_study = command("dispersion", FOOTPRINT, "--runs", 203, "--scenario-of", 203, check=False)
    assert out_of_study.returncode == 1 and out_of_study.stdout == ""
    assert "--scenario-of must be a run of the study, 0 to 202" in out_of_study.stderr
    for run in (203, -1, 2 ** 63, -(2 ** 63) - 1):
        with pytest.raises(IndexError) as caught:
            study.scenario_of(run)
        assert caught.value.args[0] == "run %d is not a run of the study, 0 to 202" % run
    with pytest.raises(TypeError):
        study.scenario_of(1.0)

    bad = tmp_path / "bad.toml"
    bad.write_text('[dispersion]\n"vehicle.mass_kg" = { normal = { mean = 1 } }\n')
    with pytest.raises(ValueError) as caught:
        reentry.dispersion(reentry.Scenario.load(bad), 10)
    assert caught.value.args[0] == command("dispersion", bad, "--runs", 10, check=False).stderr.strip()[
        len("reentry-sim dispersion: "):]


def test_the_study_keeps_the_scenario_it_flew(study):
    """An edit while the study runs (here from its progress) is not the study's."""
    s = study.scenario.copy()
    edits = iter(range(1000))
    d = reentry.dispersion(s, 50, seed=7, threads=1,
                           progress=lambda done, total: s.__setitem__("entry.speed_km_s", 7 + next(edits) / 1000))
    assert s != study.scenario and d.scenario == study.scenario
    assert d.runs.tobytes() == study.runs[:50].tobytes()


def test_progress_and_nothing_left_behind(tmp_path, monkeypatch, study):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    seen = []
    reentry.dispersion(study.scenario, 400, threads=1, progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (400, 400) and all(total == 400 for _, total in seen)
    assert list(tmp_path.iterdir()) == []


def test_ctrl_c_stops_a_study_and_leaves_nothing(tmp_path):
    stopped_in = interrupt_child(f"""
        s = reentry.Scenario.load({str(FOOTPRINT)!r})
        print("start", flush=True)
        try:
            reentry.dispersion(s, 10_000_000, threads=2)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
    """, 1.0, env=dict(os.environ, TMPDIR=str(tmp_path)))
    # Within a second on a quiet machine (see bench/python_overhead.py); the
    # bound here only catches a study that does not stop.
    assert stopped_in < 10
    assert list(tmp_path.iterdir()) == []
