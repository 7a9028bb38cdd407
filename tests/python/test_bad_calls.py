"""10 000 random bad calls: each raises a Python exception of the documented
kinds, none crashes the interpreter (run under the sanitizers too)."""

import math
import random

import numpy as np

import reentry
from conftest import STUDIES

ALLOWED = (KeyError, ValueError, TypeError, IndexError, OSError)

KEYS = reentry.Scenario.defaults().keys() + [
    "", ".", "vehicle", "vehicle.", ".mass_kg", "vehicle..mass_kg", "vehicle.mass_kg.x", "dispersion",
    "dispersion.vehicle.mass_kg", "dispersion.nope", "dispersion.", "x" * 300, "vehicle.mäss", "entry.position_km[0]",
    "vehicle.mass\x00kg", "run.precision.single"]


def values(rng):
    pool = [0, -1, 1, 2 ** 63, -(2 ** 63) - 1, 10 ** 40, 1e308, -0.0, math.nan, math.inf, -math.inf, 1e-320,
            True, False, None, "", "single", "double", "free", "nan", "\x00", "é" * 50, [], [1], [1.0, 2.0],
            [[1, 2], [3, 4]], [1, "a"], {}, {"normal": {"mean": 1, "sd": 0.1}}, {"uniform": {"min": 2, "max": 1}},
            {"normal": {"mean": "a"}}, {"x": {"y": {"z": 1}}}, (1, 2), np.float32(1.5), np.int64(-3),
            np.array([1.0, 2.0]), np.array([[1]]), np.bool_(True), object(), b"bytes", 1j, {1, 2}, range(3)]
    return rng.choice(pool)


TEXTS = ["", "[", "[vehicle]\nmass_kg = -1", "[[vehicle]]", "vehicle = 1", "[run]\nprecision = 'quad'",
         "[dispersion]\n'vehicle.mass_kg' = 1", "\x00\x01", "[entry]\nposition_km = [1]", "a = 1\n" * 1000]


def one_call(rng, s, study):
    what = rng.randrange(9)
    if what == 0:
        s[rng.choice(KEYS)] = values(rng)
    elif what == 1:
        s[rng.choice(KEYS)]
    elif what == 2:
        del s[rng.choice(KEYS)]
    elif what == 3:
        s.update({rng.choice(KEYS): values(rng) for _ in range(rng.randrange(4))})
    elif what == 4:
        reentry.Scenario.from_toml(rng.choice(TEXTS + [values(rng)]))
    elif what == 5:
        reentry.Scenario(rng.choice([values(rng), {rng.choice(KEYS): values(rng)}]))
    elif what == 6:
        # Never a run count a study would start with: these are bad calls.
        reentry.dispersion(s, rng.choice([0, -1, -(10 ** 30), "5", 2.5, None, [3], np.float64(3)]),
                           seed=values(rng), threads=values(rng))
    elif what == 7:
        study.scenario_of(rng.choice([-1, 5, 2 ** 70, values(rng)]))
    else:
        reentry.Scenario.load(rng.choice(["/", "/dev/null", "/nonexistent", "\x00", str(STUDIES)]))


def test_random_bad_calls_raise_and_never_crash():
    rng = random.Random(20261215)
    study = reentry.dispersion(reentry.Scenario.load(STUDIES / "footprint.toml"), 5)
    s = reentry.Scenario.defaults()
    kinds = {}
    for _ in range(10_000):
        try:
            one_call(rng, s, study)
            kinds["none"] = kinds.get("none", 0) + 1
        except ALLOWED as e:
            kinds[type(e).__name__] = kinds.get(type(e).__name__, 0) + 1
        # Whatever was accepted is a scenario that reads back as itself.
        if rng.random() < 0.01:
            assert reentry.Scenario.from_toml(s.to_toml()) == s
    assert all(kinds.get(k, 0) > 100 for k in ("KeyError", "ValueError", "TypeError")), kinds
