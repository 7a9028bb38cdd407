#!/usr/bin/python3
"""Writes the reference atmospheres of the planet presets, data/mars.csv,
data/venus.csv and data/titan.csv, from the published values stated below.

    tools/reference_atmospheres.py            rewrite the three files
    tools/reference_atmospheres.py --check    exit 1 if a file differs from what this writes

Every number printed is a function of the constants in this file, in IEEE
double, so the files are the same bytes wherever this runs.  Altitudes are
geometric, km; density kg/m^3; temperature K.  Gravity is the preset's
inverse-square field GM/r^2 (the planet's equatorial radius and GM, the same
values as the scenario presets).
"""
import math
import os
import sys

R_UNIVERSAL = 8314.46  # J/(kmol K)


def rows_text(rows):
    return "".join("%s,%.7g,%.6g\n" % (("%g" % z), rho, t) for z, rho, t in rows)


def isothermal(z0, p0, t, molar_mass, gm_km3_s2, radius_km, z_km):
    """Pressure at z_km over an isothermal layer from (z0, p0), exact for an
    inverse-square gravity: ln(p/p0) = -(GM M / (R T)) (1/r0 - 1/r)."""
    k = gm_km3_s2 * 1e9 * molar_mass / (R_UNIVERSAL * t)
    r0, r = (radius_km + z0) * 1e3, (radius_km + z_km) * 1e3
    return p0 * math.exp(-k * (1 / r0 - 1 / r))


def hydrostatic(z0, p0, temperature, molar_mass, gm_km3_s2, radius_km, z1, steps):
    """ln p integrated from z0 to z1 (km) by Simpson's rule on `steps`
    intervals, the temperature a function of altitude, inverse-square
    gravity: d ln p / dz = -g M / (R T)."""
    def slope(z):
        g = gm_km3_s2 * 1e9 / ((radius_km + z) * 1e3) ** 2
        return -g * molar_mass / (R_UNIVERSAL * temperature(z)) * 1e3  # per km
    h = (z1 - z0) / steps
    total = slope(z0) + slope(z1)
    for i in range(1, steps):
        total += (4 if i % 2 else 2) * slope(z0 + i * h)
    return p0 * math.exp(total * h / 3)


# ---- Mars ------------------------------------------------------------------------
MARS_GM, MARS_RADIUS = 42828.37, 3396.19
MARS_M = R_UNIVERSAL / 192.1  # the fit's own gas constant, 0.1921 kJ/(kg K)
MARS_FIT_TOP = 50.0


def mars_fit(z_km):
    """The published curve fit: T in deg C, p in kPa, h in m (two branches
    meeting at 7000 m; h > 7000 takes the upper one)."""
    h = z_km * 1000
    t_c = -23.4 - 0.00222 * h if h > 7000 else -31 - 0.000998 * h
    p_kpa = 0.699 * math.exp(-0.00009 * h)
    return p_kpa / (0.1921 * (t_c + 273.1)), t_c + 273.1, p_kpa * 1000


def mars_rows():
    rows = []
    for i in range(-16, int(MARS_FIT_TOP * 2) + 1):  # -8 to 50 km by 0.5 km
        z = i / 2
        rho, t, _ = mars_fit(z)
        rows.append((z, rho, t))
    _, t_top, p_top = mars_fit(MARS_FIT_TOP)
    for z in range(int(MARS_FIT_TOP) + 1, 151):
        p = isothermal(MARS_FIT_TOP, p_top, t_top, MARS_M, MARS_GM, MARS_RADIUS, z)
        rows.append((float(z), p * MARS_M / (R_UNIVERSAL * t_top), t_top))
    return rows


MARS_HEADER = """\
# Mars reference atmosphere for the "mars" preset (atmosphere.model = "mars").
# Source, 0 to 50 km (and below 0 to -8 km): the NASA Glenn Research Center
# Mars atmosphere model, a curve fit to Mars Global Surveyor measurements of
# April 1996 (NASA Glenn "Mars Atmosphere Model - Metric Units"):
#   h > 7000 m:  T = -23.4 - 0.00222 h  (deg C)
#   h <= 7000 m: T = -31 - 0.000998 h   (deg C)
#   p = 0.699 exp(-0.00009 h)  (kPa);  rho = p / (0.1921 (T + 273.1))
# Rows every 0.5 km are the fit's values (7 significant digits).  The two
# branches meet at 7 km with a 0.95 K step; the row at 7 km is the lower one.
# 50 to 150 km: NOT from the fit, whose temperature line falls below CO2's
# frost point near 59 km.  This project's extension: isothermal at the fit's
# 50 km temperature (138.7 K), hydrostatic from its 50 km pressure in the
# inverse-square gravity of GM 42828.37 km^3/s^2, radius 3396.19 km, with the
# fit's gas constant (molar mass 43.28 kg/kmol).  It gives 1e-7 kg/m^3 near
# 110 km, the order of the densities met by orbiters aerobraking there.
# Regenerate: tools/reference_atmospheres.py
altitude_km,density_kg_m3,temperature_k
"""

# ---- Venus -----------------------------------------------------------------------
VENUS_GM, VENUS_RADIUS = 324858.59, 6051.8
VENUS_M = 43.44
# The reference atmosphere's low-latitude table (latitudes below 30 deg),
# every 10 km: altitude km, T K, rho kg/m^3 (its pressures are not used).
VIRA = [
    (0, 735.3, 64.79),
    (10, 658.2, 37.72),
    (20, 580.7, 20.39),
    (30, 496.9, 10.15),
    (40, 417.6, 4.404),
    (50, 350.5, 1.594),
    (60, 262.8, 0.4694),
    (70, 229.8, 8.393e-2),
    (80, 197.1, 1.186e-2),
    (90, 169.4, 1.151e-3),
    (100, 175.4, 7.890e-5),
]


def venus_segment(lower, upper):
    """The rows from one published level up to (not including) the next, and
    the factor the hydrostatic shape is off by at the upper level."""
    (z0, t0, rho0), (z1, t1, rho1) = lower, upper
    def temperature(z):
        return t0 + (t1 - t0) * (z - z0) / (z1 - z0)
    p0 = rho0 * R_UNIVERSAL * t0 / VENUS_M
    def density(z):
        p = hydrostatic(z0, p0, temperature, VENUS_M, VENUS_GM, VENUS_RADIUS, z, 200) if z > z0 else p0
        return p * VENUS_M / (R_UNIVERSAL * temperature(z))
    miss = math.log(rho1 / density(z1))
    rows = [(float(z), density(z) * math.exp(miss * (z - z0) / (z1 - z0)), temperature(z)) for z in range(z0, z1)]
    return rows, math.exp(miss)


def venus_rows():
    rows = []
    for lower, upper in zip(VIRA, VIRA[1:]):
        rows += venus_segment(lower, upper)[0]
    z_top, t_top, rho_top = VIRA[-1]
    p_top = rho_top * R_UNIVERSAL * t_top / VENUS_M
    for z in range(z_top, 201):
        p = isothermal(z_top, p_top, t_top, VENUS_M, VENUS_GM, VENUS_RADIUS, z)
        rows.append((float(z), p * VENUS_M / (R_UNIVERSAL * t_top), t_top))
    return rows


def venus_scaling():
    """The largest scaling, in per cent, that the hydrostatic shape needs."""
    return 100 * max(abs(venus_segment(a, b)[1] - 1) for a, b in zip(VIRA, VIRA[1:]))


VENUS_HEADER = """\
# Venus reference atmosphere for the "venus" preset (atmosphere.model = "venus").
# Source, 0 to 100 km: the Venus International Reference Atmosphere, its table
# for latitudes below 30 degrees (Seiff, Schofield, Kliore, Taylor, Limaye,
# Revercomb, Sromovsky, Kerzhanovich, Moroz, Marov, "Models of the structure
# of the atmosphere of Venus from the surface to 100 kilometers altitude",
# Adv. Space Res. 5(11), 3-58, 1985): T, p, rho every 10 km.
# Rows at 0, 10, ..., 100 km are the published density and temperature.
# Between them: the temperature linear in altitude, the density the shape of
# an ideal-gas hydrostatic integration (molar mass 43.44 kg/kmol, gravity of
# GM 324858.59 km^3/s^2 over radius 6051.8 km) up from the published density
# at the level below, scaled in log, linearly in altitude, to meet the
# published density at the level above; the scaling is at most %.1f%%.
# 100 to 200 km: NOT from the table.  This project's extension: isothermal at
# the 100 km temperature (175.4 K), hydrostatic.  The real upper atmosphere
# varies with the local time (far warmer by day); its drag on an entry is
# negligible (below 1e-9 kg/m^3 above 140 km here).
# Regenerate: tools/reference_atmospheres.py
altitude_km,density_kg_m3,temperature_k
"""

# ---- Titan -----------------------------------------------------------------------
TITAN_GM, TITAN_RADIUS = 8978.14, 2574.73
TITAN_M = 28.0
TITAN_SURFACE_PA = 146700.0
# Temperature nodes: altitude km, T K.
TITAN_NODES = [
    (0, 93.65),     # surface (HASI)
    (44, 70.43),    # tropopause (HASI)
    (100, 150.0),   # this project's estimate of the stratosphere's warming (see the header)
    (250, 186.0),   # stratopause (HASI)
    (490, 152.0),   # mesopause (HASI)
    (1500, 170.0),  # the thermosphere's mean (HASI), reached at the top
]


def titan_temperature(z):
    for (z0, t0), (z1, t1) in zip(TITAN_NODES, TITAN_NODES[1:]):
        if z <= z1:
            return t0 + (t1 - t0) * (z - z0) / (z1 - z0)
    return TITAN_NODES[-1][1]


def titan_rows():
    levels = [float(z) for z in range(0, 100)] + [float(z) for z in range(100, 1501, 5)]
    rows = []
    p, z_prev = TITAN_SURFACE_PA, 0.0
    for z in levels:
        if z > z_prev:
            # Piecewise linear: integrate each stretch within one segment.
            p = hydrostatic(z_prev, p, titan_temperature, TITAN_M, TITAN_GM, TITAN_RADIUS, z, 20)
        t = titan_temperature(z)
        rows.append((z, p * TITAN_M / (R_UNIVERSAL * t), t))
        z_prev = z
    return rows


TITAN_HEADER = """\
# Titan reference atmosphere for the "titan" preset (atmosphere.model = "titan").
# Source: the Huygens probe's HASI measurements (Fulchignoni et al., "In situ
# measurements of the physical characteristics of Titan's environment",
# Nature 438, 785-791, 2005): surface 93.65 K and 1467 hPa, tropopause 70.43 K
# at 44 km, stratopause 186 K at 250 km, mesopause 152 K at 490 km, and a
# thermosphere near 170 K on average.
# Method: the temperature linear in altitude between those levels (170 K
# reached at 1500 km), ideal gas of molar mass 28.0 kg/kmol (nitrogen with a
# little methane), hydrostatic from the surface pressure in the gravity of
# GM 8978.14 km^3/s^2 over radius 2574.73 km (Simpson's rule, 1 km steps).
# NOT from the source: one node, 150 K at 100 km, this project's estimate of
# the stratosphere's warming, which the published profiles put mostly below
# about 150 km; with the tropopause joined straight to the stratopause the
# air from 100 to 250 km comes out 2 to 3.5 times thinner, with the node the
# 1 mbar level falls near 200 km.  The thermosphere's waves are not modelled.
# Regenerate: tools/reference_atmospheres.py
altitude_km,density_kg_m3,temperature_k
"""


def files():
    return {
        "mars.csv": MARS_HEADER + rows_text(mars_rows()),
        "venus.csv": VENUS_HEADER % venus_scaling() + rows_text(venus_rows()),
        "titan.csv": TITAN_HEADER + rows_text(titan_rows()),
    }


def main():
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
    check = sys.argv[1:] == ["--check"]
    differ = []
    for name, text in files().items():
        path = os.path.join(data, name)
        if check:
            with open(path, encoding="ascii") as f:
                if f.read() != text:
                    differ.append(name)
        else:
            with open(path, "w", encoding="ascii", newline="\n") as f:
                f.write(text)
    if differ:
        print("differ from tools/reference_atmospheres.py: " + ", ".join(differ), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
