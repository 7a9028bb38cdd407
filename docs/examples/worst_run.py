#!/usr/bin/env python3
"""The worst run of a dispersion study, flown again and drawn.

Flies the footprint study's nominal scenario, runs a 1000-run study of it,
takes the run with the highest peak deceleration, re-runs that run alone
from its exact scenario, and draws altitude against speed coloured by the
heat flux, beside the landing points of every run.

    PYTHONPATH=build/dev/python MPLBACKEND=Agg /usr/bin/python3 docs/examples/worst_run.py -o worst_run.png
"""

import argparse
import pathlib

import matplotlib

matplotlib.use("Agg")  # headless: a PNG, no window
import matplotlib.pyplot as plt
import numpy as np

import reentry

STUDY = pathlib.Path(__file__).resolve().parents[2] / "studies" / "footprint.toml"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", default="worst_run.png", help="the PNG to write")
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    scenario = reentry.Scenario.load(STUDY)
    nominal = reentry.run(scenario)
    study = reentry.dispersion(scenario, args.runs, seed=args.seed)

    runs = study.runs
    landed = runs[runs["status"] == "landed"]
    worst = landed[np.argmax(landed["peak_deceleration_g"])]
    again = reentry.run(study.scenario_of(int(worst["run"])))
    # The re-run is the study's run, bit for bit.
    for name, value in again.figures.items():
        assert np.array_equal(value, worst[name], equal_nan=True), name

    print(study.summary["text"])
    print("worst run: %d, peak deceleration %.2f g (nominal %.2f g)"
          % (worst["run"], worst["peak_deceleration_g"], nominal.figures["peak_deceleration_g"]))
    for key in study.variables:
        print("  %-30s %.6g (nominal %.6g)" % (key, worst[key], scenario[key]))
    draw(args.output, scenario, nominal, study, landed, worst, again)
    print("wrote", args.output)


def draw(path, scenario, nominal, study, landed, worst, again):
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.5), constrained_layout=True)
    fig.suptitle("%s: %d runs, seed %d; the run with the highest peak deceleration, flown again"
                 % (STUDY.name, len(study), study.seed))

    # Altitude against speed: the nominal run, and the worst coloured by its heat flux.
    left.plot(nominal.speed_m_s / 1000, nominal.altitude_km, color="0.6", lw=1, label="nominal")
    points = left.scatter(again.speed_m_s / 1000, again.altitude_km, c=again.heat_flux_w_cm2, s=4,
                          cmap="inferno")
    left.plot([], [], "o", ms=4, color=points.cmap(0.8), label="run %d, coloured by heat flux" % worst["run"])
    fig.colorbar(points, ax=left, label="stagnation-point heat flux (W/cm²)")
    peak = np.nanargmax(again.heat_flux_w_cm2)
    left.annotate("peak %.1f W/cm²" % again.heat_flux_w_cm2[peak],
                  (again.speed_m_s[peak] / 1000, again.altitude_km[peak]), xytext=(-120, 30),
                  textcoords="offset points", arrowprops={"arrowstyle": "->"})
    left.set_xlabel("speed (km/s)")
    left.set_ylabel("altitude (km)")
    left.set_ylim(0, 130)
    left.set_title("Altitude against speed below 130 km")
    left.legend(loc="upper left")
    left.grid(alpha=0.3)

    # Landing points: where and when each landed run touched down.
    cloud = right.scatter(landed["touchdown_downrange_km"], landed["touchdown_time_s"],
                          c=landed["peak_deceleration_g"], s=6, cmap="viridis")
    fig.colorbar(cloud, ax=right, label="peak deceleration (g)")
    right.plot(nominal.figures["touchdown_downrange_km"], nominal.figures["touchdown_time_s"], "k+", ms=14,
               mew=2, label="nominal")
    right.plot(worst["touchdown_downrange_km"], worst["touchdown_time_s"], "r*", ms=16,
               label="run %d: %.2f g" % (worst["run"], worst["peak_deceleration_g"]))
    right.set_xlabel("touchdown downrange (km)")
    right.set_ylabel("touchdown time (s)")
    right.set_title("Landing points of the %d landed runs" % len(landed))
    right.legend(loc="best")
    right.grid(alpha=0.3)
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
