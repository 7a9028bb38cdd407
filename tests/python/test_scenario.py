"""Scenarios from Python: the command's keys, rules and messages."""

import copy
import json
import math
import os
import pickle
import subprocess
import tomllib

import numpy as np
import pytest

import reentry
from conftest import SCENARIOS, STUDIES, command, command_message

# (key, Python value, the same value in TOML, expected exception)
BAD = [
    ("vehicle.mass", 1200, "1200", KeyError),
    ("vehicle.mas_kg", 1200.0, "1200.0", KeyError),
    ("vehicel.mass_kg", 1200, "1200", KeyError),
    ("vehicle.mass_kg", "heavy", '"heavy"', ValueError),
    ("vehicle.mass_kg", True, "true", ValueError),
    ("vehicle.mass_kg", [1, 2], "[1, 2]", ValueError),
    ("vehicle.mass_kg", -1.0, "-1.0", ValueError),
    ("vehicle.mass_kg", 0, "0", ValueError),
    ("vehicle.mass_kg", math.nan, "nan", ValueError),
    ("vehicle.mass_kg", math.inf, "inf", ValueError),
    ("run.rel_tol", -1e-8, "-1e-8", ValueError),
    ("run.precision", "quad", '"quad"', ValueError),
    ("run.max_records", 1.5, "1.5", ValueError),
    ("entry.flight_path_angle_deg", 95, "95", ValueError),
    ("entry.position_km", [6578.0, 0.0], "[6578.0, 0.0]", ValueError),
    ("parachute.enabled", 1, "1", ValueError),
    ("vehicle.mass_kg\x00x", 1, "1", KeyError),
]


@pytest.mark.parametrize("key,value,text,error", BAD, ids=[f"{k}={t}" for k, _, t, _ in BAD])
def test_bad_key_or_value_raises_the_commands_message(scratch, key, value, text, error):
    table, name = key.split(".", 1)
    path = scratch / "bad.toml"
    path.write_text(f"[{table}]\n{json.dumps(name)} = {text}\n")
    expected = command_message(command("check", path, check=False).stderr)

    s = reentry.Scenario.defaults()
    with pytest.raises(error) as caught:
        s[key] = value
    assert caught.value.args[0] == expected
    assert s == reentry.Scenario.defaults(), "a refused edit leaves the scenario as it was"

    with pytest.raises(error) as from_file:
        reentry.Scenario.load(path)
    assert from_file.value.args[0] == command("check", path, check=False).stderr.strip()[len("reentry-sim: "):]


def test_unknown_key_on_reading_names_the_nearest():
    with pytest.raises(KeyError) as caught:
        reentry.Scenario.defaults()["vehicle.mass"]
    assert caught.value.args[0] == "unknown key 'vehicle.mass' (did you mean 'vehicle.mass_kg'?)"


@pytest.mark.parametrize("bad", [object(), b"1200", {1, 2}, 1 + 2j])
def test_values_no_file_can_hold_are_type_errors(bad):
    s = reentry.Scenario.defaults()
    with pytest.raises(TypeError):
        s["vehicle.mass_kg"] = bad
    with pytest.raises(TypeError):
        s[3] = 1200
    with pytest.raises(TypeError) as caught:
        s["\x00"] = bad
    assert caught.value.args[0] == "\\x00 cannot hold a value of type " + type(bad).__name__


def test_keys_are_the_commands(scratch):
    """Every key `reentry-sim defaults` writes, and nothing else."""
    defaults = tomllib.loads(command("defaults").stdout)
    keys = [f"{t}.{k}" for t, table in defaults.items() for k in table]
    s = reentry.Scenario.defaults()
    assert s.keys() == keys
    for k in keys:
        value = s[k]
        want = defaults[k.split(".")[0]][k.split(".")[1]]
        assert type(value) is type(want) and value == want, k


def test_edits_keep_every_bit_and_round_trip():
    s = reentry.Scenario({"vehicle": {"mass_kg": 0.1 + 0.2}, "run.precision": "double"})
    s["atmosphere.density_factor"] = np.float64(1) / 3
    s["run.max_records"] = np.int32(900)
    assert s["vehicle.mass_kg"] == 0.1 + 0.2
    assert s["atmosphere.density_factor"] == 1 / 3
    assert s["run.max_records"] == 900 and type(s["run.max_records"]) is int
    back = reentry.Scenario.from_toml(s.to_toml())
    assert back == s
    assert back["vehicle.mass_kg"] == 0.1 + 0.2


def test_copies_are_their_own_and_pickles_exact():
    s = reentry.Scenario.load(STUDIES / "lifting-footprint.toml")
    s["vehicle.mass_kg"] = 0.1 + 0.2
    for twin in (copy.copy(s), copy.deepcopy(s), pickle.loads(pickle.dumps(s))):
        assert twin == s and twin["vehicle.mass_kg"] == 0.1 + 0.2 and repr(twin) == repr(s)
        twin["vehicle.mass_kg"] = 1.0
        assert s["vehicle.mass_kg"] == 0.1 + 0.2
    r = pickle.loads(pickle.dumps(reentry.run({"run.max_records": 5})))  # to another process, say
    assert len(r) == 5 and r.scenario["run.max_records"] == 5


def test_optional_keys_and_removal():
    s = reentry.Scenario.defaults()
    assert s["planet.gravitational_parameter_km3_s2"] is None
    s["planet.gravitational_parameter_km3_s2"] = 398600.4418
    assert s["planet.gravitational_parameter_km3_s2"] == 398600.4418
    del s["planet.gravitational_parameter_km3_s2"]
    assert s == reentry.Scenario.defaults()


def test_vector_entry_is_set_as_in_a_file():
    s = reentry.Scenario.defaults()
    s.update({"entry.altitude_km": None, "entry.speed_km_s": None, "entry.flight_path_angle_deg": None,
              "entry.position_km": [6578.0, 0.0], "entry.velocity_km_s": [0.0, 7.8]})
    assert s["entry.position_km"] == [6578.0, 0.0]
    with pytest.raises(ValueError, match="entry.velocity_km_s is missing"):
        s["entry.velocity_km_s"] = None


def test_files_load_with_their_dispersion_table():
    s = reentry.Scenario.load(STUDIES / "footprint.toml")
    assert s["dispersion.vehicle.mass_kg"] == {"uniform": {"min": 2700, "max": 2900}}
    assert "dispersion.vehicle.mass_kg" in s
    assert reentry.Scenario.from_toml(s.to_toml()) == s
    with pytest.raises(KeyError, match='"vehicle.mass" is not a numeric scenario key'):
        s["dispersion.vehicle.mass"] = {"normal": {"mean": 1, "sd": 1}}
    for path in SCENARIOS:  # check prints a line, the resolved scenario, then derived values
        assert command("check", path).stdout.split("\n", 1)[1].startswith(reentry.Scenario.load(path).to_toml())


def test_file_faults(scratch):
    with pytest.raises(OSError, match="no-such.toml: cannot open"):
        reentry.Scenario.load("no-such.toml")
    with pytest.raises(OSError, match="cannot read: Is a directory"):
        reentry.Scenario.load(scratch)
    # Never a name cut short at its null byte: that would read another file.
    for bad, error in [(str(SCENARIOS[0]) + "\0.bak", ValueError), (3, TypeError), (None, TypeError)]:
        with pytest.raises(error):
            reentry.Scenario.load(bad)
    with pytest.raises(ValueError, match=r"^<string>:1:\d+: "):
        reentry.Scenario.from_toml("[vehicle\n")
    with pytest.raises(TypeError):
        reentry.Scenario.from_toml(b"[vehicle]")
    with pytest.raises(TypeError):
        reentry.Scenario([("vehicle.mass_kg", 1)])


# Names a file system holds: bytes that are not UTF-8, a line break, a
# terminal's escape, quotes.
ODD_NAMES = [b"caf\xc3\xa9.toml", b"n\xffme.toml", b"two\nlines.toml", b"esc\x1b[2J.toml", b"it's \"q\".toml"]


@pytest.mark.parametrize("name", ODD_NAMES, ids=repr)
def test_any_file_name_loads_and_faults_in_the_commands_one_line(scratch, name):
    path = os.path.join(os.fsencode(scratch), name)
    with open(path, "wb") as f:
        f.write(b"[vehicle]\nmass_kg = 1200.0\n")
    s = reentry.Scenario.load(path)
    assert reentry.Scenario.load(os.fsdecode(path)) == s  # as os.listdir names it
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    ran = subprocess.run([os.environ["REENTRY_SIM"], "run", path, "-o", scratch], capture_output=True, env=env)
    assert reentry.run(s).report.encode("utf-8", "surrogateescape") == ran.stdout

    with open(path, "wb") as f:
        f.write(b"[vehicle]\nmass_kg = -1.0\n")
    checked = subprocess.run([os.environ["REENTRY_SIM"], "check", path], capture_output=True, env=env)
    line = checked.stderr.decode("utf-8", "backslashreplace").strip()  # bytes that are not UTF-8 as \xHH
    with pytest.raises(ValueError) as caught:
        reentry.Scenario.load(path)
    assert "\n" not in caught.value.args[0] and caught.value.args[0] == line.removeprefix("reentry-sim: ")
