"""One descent from Python: the same columns, figures and report as the
command, bit for bit, for every example scenario of either model."""

import math
import re
import warnings

import numpy as np
import pytest

import reentry
from conftest import SCENARIOS, SOURCE, command, interrupt_child, run_json


def read_csv(path, dtypes):
    """fall.csv as arrays, each column in the dtype the module gives it."""
    lines = path.read_text().splitlines()
    header = lines[0].split(",")
    fields = list(zip(*(line.split(",") for line in lines[1:])))
    return header, {h: np.array(f, dtype=dtypes[h]) for h, f in zip(header, fields)}


def same_figure(a, b):
    return (a is None and math.isnan(b)) or a == b


@pytest.mark.parametrize("path", SCENARIOS, ids=[p.stem for p in SCENARIOS])
def test_same_columns_figures_and_report_as_the_command(scratch, path):
    r = reentry.run(reentry.Scenario.load(path))
    command("run", path, "-q", "--format", "csv", "-o", scratch)
    header, table = read_csv(scratch / "fall.csv", {c: getattr(r, c).dtype for c in r.columns})
    assert header == r.columns
    for c in r.columns:
        assert np.array_equal(getattr(r, c), table[c], equal_nan=True), c
    assert len(r) == len(table["t_s"])

    report = run_json(path)
    assert r.outcome == report["outcome"]
    for name, value in r.figures.items():
        # A [[parachute]] stage's figure: parachute_<index>_<name of its figure in the report's stage>.
        stage = re.fullmatch(r"parachute_(\d+)_(.+)", name)
        where = report["figures"]["parachute_stages"][int(stage[1])] if stage else report["figures"]
        assert same_figure(where[stage[2] if stage else name], value), name
    assert r.report == command("run", path, "-o", scratch).stdout


def test_single_precision_columns_are_float32_and_double_runs_float64():
    single = reentry.run()
    double = reentry.run({"run": {"precision": "double"}})
    assert single.x_km.dtype == np.float32 and single.t_s.dtype == np.float64
    assert all(getattr(double, c).dtype == np.float64 for c in double.columns)
    assert single.outcome == "landed" and single.status == "landed"
    assert single.figures["touchdown_time_s"] == run_json()["figures"]["touchdown_time_s"]


def test_a_run_that_does_not_land_says_so():
    r = reentry.run({"run.max_records": 10})
    assert r.outcome == "record_limit" and len(r) == 10
    assert math.isnan(r.figures["touchdown_time_s"])


def test_unknown_column_names_the_columns():
    r = reentry.run({"run.max_records": 3})
    with pytest.raises(AttributeError, match="altitude_km"):
        r.altitude
    with pytest.raises(TypeError):
        reentry.run("scenarios/builtin.toml")


def test_to_pandas_where_pandas_is_installed():
    pandas = pytest.importorskip("pandas")
    frame = reentry.run({"run.max_records": 5}).to_pandas()
    assert isinstance(frame, pandas.DataFrame) and list(frame.columns)[0] == "t_s"


def test_the_commands_warnings_are_plausibility_warnings(scratch):
    path = scratch / "high.toml"
    path.write_text("[parachute]\ndeploy_altitude_km = 60.0\n")
    with pytest.warns(reentry.PlausibilityWarning) as caught:
        r = reentry.run(reentry.Scenario.load(path))
    printed = command("run", path, "-q", "-o", scratch).stderr.splitlines()
    assert len(printed) == 2  # the altitude in the file, the Mach number of the flight
    assert [str(w.message) for w in caught] == r.warnings == [p.removeprefix("reentry-sim: warning: ")
                                                             for p in printed]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert reentry.run().warnings == []


def test_ctrl_c_stops_a_run():
    stopped_in = interrupt_child(f"""
        s = reentry.Scenario.load({str(SOURCE / "scenarios" / "lifting-capsule.toml")!r})
        s.update({{"run.output_interval_s": 1e-3, "run.max_records": 10**7}})  # some seconds of records
        print("start", flush=True)
        try:
            reentry.run(s)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
    """, 0.5)
    assert stopped_in < 10
