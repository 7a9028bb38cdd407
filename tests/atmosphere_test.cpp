// Atmospheres: the U.S. Standard Atmosphere 1976 against the standard's
// printed table and against its own layered formulas; profiles from CSV
// files and their faults; the planet presets' reference atmospheres against
// their published values; a descent in either that sees its air.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/atmosphere.hpp"
#include "sim/engine.hpp"
#include "sim/model.hpp"
#include "sim/scenario.hpp"
#include "test_support.hpp"

namespace {

// U.S. Standard Atmosphere, 1976 (NOAA-S/T 76-1562, NASA-TM-X-74335),
// Part 4, Table I (geometric altitude, metric units), as printed: the page
// is given per row.  Temperature and pressure are compared where the row's
// transcription of them has a named source (0 if not: only the density).
struct table_row {
    double altitude_km, temperature_k, pressure_pa, density_kg_m3;
    int page;
    bool t_and_p;
};
constexpr table_row us76_printed[] = {
    {0, 288.15, 101325.0, 1.225, 53, true},       {5, 255.676, 54048.0, 0.73643, 55, true},
    {10, 223.252, 26499.0, 0.41351, 57, true},    {20, 216.65, 5529.3, 0.08891, 61, true},
    {30, 226.509, 1197.0, 0.01841, 63, true},     {40, 250.35, 287.14, 0.0039957, 65, true},
    {50, 270.65, 79.779, 0.0010269, 65, true},    {60, 247.021, 21.958, 0.00030968, 67, true},
    {70, 219.585, 5.2209, 8.2829e-05, 67, true},  {80, 198.639, 1.0524, 1.8458e-05, 67, true},
    {86, 186.87, 0.37338, 6.958e-06, 68, true},   {90, 0, 0, 3.416e-06, 68, false},
    {100, 195.08, 0.032011, 5.604e-07, 68, true}, {120, 0, 0, 2.222e-08, 68, false},
    {150, 0, 0, 2.076e-09, 69, false},            {200, 854.56, 8.4736e-05, 2.541e-10, 69, true},
    {300, 0, 0, 1.916e-11, 70, false},            {500, 0, 0, 5.215e-13, 72, false},
    {1000, 1000.0, 7.5138e-09, 3.561e-15, 73, true},
};

TEST(Us76, MatchesThePrintedTable) {
    const sim::air_model& air = sim::us76_atmosphere();
    for (const table_row& r : us76_printed) {
        SCOPED_TRACE("altitude " + std::to_string(r.altitude_km) + " km, Table I p. " + std::to_string(r.page));
        const sim::air_properties p = air.at(r.altitude_km);
        // Printed to 4-5 figures; below 86 km the model is closed-form, above
        // it our integration of the diffusion equations (within 1e-3 of the
        // printed densities; 9e-4 at 1000 km, 3e-4 below).
        const double density_tol = r.altitude_km <= 86 ? 1e-4 : 1.5e-3;
        EXPECT_NEAR(p.density_kg_m3 / r.density_kg_m3, 1, density_tol);
        EXPECT_NEAR(air.density_kg_m3(r.altitude_km) / r.density_kg_m3, 1, density_tol);
        if (!r.t_and_p) continue;
        EXPECT_NEAR(p.temperature_k / r.temperature_k, 1, 5e-5);
        EXPECT_NEAR(p.pressure_pa / r.pressure_pa, 1, r.altitude_km <= 86 ? 1e-4 : 1.5e-3);
    }
    // Speed of sound at sea level and at 50 km: Table I prints 340.29 and 329.80 m/s.
    EXPECT_NEAR(air.at(0).speed_of_sound_m_s, 340.29, 0.005);
    EXPECT_NEAR(air.at(50).speed_of_sound_m_s, 329.80, 0.005);
}

// Below 86 km the air is the standard's defining equations, not a table:
// T_M linear in geopotential altitude with each layer's gradient, and
// hydrostatic, d ln p / dh = -g0' M0 / (R* T_M), so that the density's
// gradient is -(g0' M0 / R* + L) / T_M on either side of every layer base
// and jumps there only (a table interpolated log-linearly has a constant
// gradient per interval and a kink at every node).
TEST(Us76, LayersFollowTheDefiningEquationsExactly) {
    const sim::air_model& air = sim::us76_atmosphere();
    constexpr double r0 = 6356.766, gmr = 9.80665 * 28.9644 / 8314.32 * 1000.0;  // K per km'
    const auto z_of = [](double h) { return r0 * h / (r0 - h); };                  // geometric km
    const auto ln_p = [&](double h) { return std::log(sim::us76_below_86km(z_of(h)).pressure_pa); };
    const auto ln_rho = [&](double h) { return std::log(air.density_kg_m3(z_of(h))); };
    const struct {
        double base, top, lapse;  // km', km', K/km'
    } layers[] = {{-5, 11, -6.5}, {11, 20, 0}, {20, 32, 1.0}, {32, 47, 2.8}, {47, 51, 0}, {51, 71, -2.8}, {71, 84.852, -2.0}};
    double t_base = 288.15 + 6.5 * 5;  // at -5 km'
    for (const auto& layer : layers) {
        SCOPED_TRACE("layer from " + std::to_string(layer.base) + " km'");
        for (const double f : {0.01, 0.3, 0.77, 0.99}) {
            const double h = layer.base + f * (layer.top - layer.base), dh = 1e-3;
            const double tm = t_base + layer.lapse * (h - layer.base);
            // The kinetic temperature is T_M up to 80 km; its M/M0 factor above.
            if (z_of(h) <= 80) {
                EXPECT_NEAR(air.at(z_of(h)).temperature_k, tm, 1e-11 * tm);
            }
            // Central differences: exact to O(dh^2) for a smooth profile.
            EXPECT_NEAR((ln_p(h + dh) - ln_p(h - dh)) / (2 * dh), -gmr / tm, 1e-8);
            EXPECT_NEAR((ln_rho(h + dh) - ln_rho(h - dh)) / (2 * dh), -(gmr + layer.lapse) / tm, 1e-8);
        }
        // Continuous at the layer's top: no jump in density or pressure.
        const double top = layer.top, eps = 1e-10;  // the gradients move ln rho by < 4e-11
        if (top < 84) {
            EXPECT_NEAR(ln_rho(top + eps), ln_rho(top - eps), 1e-10);
            EXPECT_NEAR(ln_p(top + eps), ln_p(top - eps), 1e-10);
        }
        t_base += layer.lapse * (layer.top - layer.base);
    }
    EXPECT_NEAR(t_base, 186.946, 1e-9);  // T_M at 86 km, as the standard gives it
    // Decreasing everywhere, no jump where the two segments meet (86 km), and
    // beyond the ends still positive and decreasing.
    double last = std::numeric_limits<double>::infinity();
    for (double z = -10; z <= 1200; z += 0.05) {
        const double rho = air.density_kg_m3(z);
        ASSERT_TRUE(rho > 0 && rho < last) << z;
        last = rho;
    }
    // Above 86 km the density starts from the standard's species number
    // densities at 86 km, which give its layered density there to 8e-6.
    EXPECT_NEAR(air.density_kg_m3(86 - 1e-9) / air.density_kg_m3(86), 1, 1e-5);
    EXPECT_TRUE(std::isnan(air.density_kg_m3(std::numeric_limits<double>::quiet_NaN())));
}

// ---- profiles from CSV --------------------------------------------------------------

const sim::air_table::gas air_gas{1.4, 8314.32 / 28.9644};

TEST(AirTable, InterpolatesLogLinearInDensityAndLinearInTemperature) {
    const auto t = sim::air_table::parse(
        "# a made-up profile\n"
        "altitude_km,density_kg_m3,temperature_k\n"
        "0, 1.0, 300\n"
        "\n"
        "10,1e-2,200   \n"
        "20,1e-4,200\n",
        "air.csv", air_gas);
    ASSERT_EQ(t->rows(), 3u);
    EXPECT_NEAR(t->density_kg_m3(5), 0.1, 1e-15);
    EXPECT_NEAR(t->at(5).temperature_k, 250, 1e-12);
    EXPECT_NEAR(t->at(10).speed_of_sound_m_s, std::sqrt(1.4 * air_gas.specific_gas_constant_j_kg_k * 200), 1e-9);
    // Beyond the rows the end intervals go on.
    EXPECT_NEAR(t->density_kg_m3(30), 1e-6, 1e-18);
    EXPECT_NEAR(t->density_kg_m3(-10), 100, 1e-10);
    // Speed of sound given instead of temperature.
    const auto s = sim::air_table::parse("altitude_km,density_kg_m3,speed_of_sound_m_s\n0,0.02,240\n50,0.001,200\n",
                                         "mars.csv", air_gas);
    EXPECT_NEAR(s->at(25).speed_of_sound_m_s, 220, 1e-12);
}

TEST(AirTable, EveryFaultIsOneMessageNamingTheFileAndLine) {
    const std::string header = "altitude_km,density_kg_m3,temperature_k\n";
    const struct {
        std::string text, message;
    } cases[] = {
        {"", "air.csv: an atmosphere table needs at least two rows, found 0"},
        {header + "0,1,300\n", "air.csv: an atmosphere table needs at least two rows, found 1"},
        {"altitude,density,temperature\n0,1,300\n", "air.csv:1: the header must be"},
        {header + "0,1,300\n10,0.1\n", "air.csv:3: expected 3 values, found 2"},
        {header + "0,1,300\n10,0.1,250\n5,0.5,280\n", "air.csv:4: altitudes must increase strictly"},
        {header + "0,1,300\n0,0.5,280\n", "air.csv:3: altitudes must increase strictly"},
        {header + "0,1,300\n10,0,250\n", "air.csv:3: the density must be positive"},
        {header + "0,-1,300\n10,1,250\n", "air.csv:2: the density must be positive"},
        {header + "0,1,300\n10,nan,250\n", "air.csv:3: 'nan' is not a finite number"},
        {header + "0,1,300\n10,0.1,inf\n", "air.csv:3: 'inf' is not a finite number"},
        {header + "0,1,300\n10,0.1,1e999\n", "air.csv:3: '1e999' is not a finite number"},
        {header + "0,1,300\n10,0.1x,250\n", "air.csv:3: '0.1x' is not a finite number"},
        {header + "0,1,0\n10,0.1,250\n", "air.csv:2: the temperature must be positive"},
    };
    for (const auto& c : cases) {
        try {
            sim::air_table::parse(c.text, "air.csv", air_gas);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    for (const auto& [path, fault] : {std::pair{"/nonexistent/air.csv", ": cannot open"},
                                      std::pair{"/tmp", ": the atmosphere table is not a regular file"}}) {
        try {
            sim::air_table::load(path, air_gas);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string(path) + fault, 0), 0u) << e.what();
        }
    }
}

// ---- in a scenario and a descent --------------------------------------------------

TEST(Atmospheres, ScenarioReadsTheProfileOnceAndNamesItsFaults) {
    test_support::scratch_dir dir;
    std::ofstream(dir.file("air.csv")) << "altitude_km,density_kg_m3,temperature_k\n0,1.2,288\n100,5e-7,195\n";
    std::ofstream(dir.file("bad.csv")) << "altitude_km,density_kg_m3,temperature_k\n0,1.2,288\n100,-5e-7,195\n";
    const auto write = [&](const std::string& name, const std::string& table_file) {
        std::ofstream(dir.file(name)) << "[atmosphere]\nmodel = \"table\"\ntable_file = \"" << table_file << "\"\n";
        return dir.file(name);
    };
    const sim::scenario s = sim::load_scenario(write("good.toml", "air.csv"));  // relative to the scenario
    ASSERT_NE(s.atmosphere_file.table, nullptr);
    EXPECT_EQ(sim::air_model_of(s), s.atmosphere_file.table.get());
    sim::scenario copy = s;  // a study's runs share the profile
    EXPECT_EQ(copy.atmosphere_file.table, s.atmosphere_file.table);
    try {
        sim::load_scenario(write("bad.toml", "bad.csv"));
        ADD_FAILURE();
    } catch (const sim::scenario_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  dir.file("bad.toml") + ":3:14: atmosphere.table_file: " + dir.file("bad.csv") +
                      ":3: the density must be positive");
    }
    EXPECT_THROW(sim::parse_scenario("[atmosphere]\nmodel = \"table\"\n", "t.toml"), sim::scenario_error);
    EXPECT_THROW(sim::parse_scenario("[atmosphere]\nmodel = \"us67\"\n", "t.toml"), sim::scenario_error);
    EXPECT_THROW(sim::parse_scenario("[atmosphere]\ntable_file = 3\n", "t.toml"), sim::scenario_error);
    // The printed scenario reads back with its model and file.
    const sim::scenario back = sim::parse_scenario(sim::to_toml(s), dir.file("again.toml"));
    EXPECT_EQ(back.atmosphere.model, sim::air_model_kind::table);
    EXPECT_EQ(back.atmosphere_file.name, "air.csv");
}

// A descent in the standard atmosphere feels its density (times the density
// factor) and takes its Mach number from the local speed of sound.
template <class Real>
struct keep_records : sim::record_sink<Real> {
    std::vector<sim::flight_record<Real>> records;
    bool record(const sim::flight_record<Real>& r) override { return records.push_back(r), true; }
};

TEST(Atmospheres, DescentUsesTheLocalAirAndTheDensityFactor) {
    sim::scenario s = sim::builtin_scenario();
    s.run.prec = sim::precision::double_;
    s.run.stepping = sim::stepping_mode::free;
    s.run.rel_tol = s.run.abs_tol = 1e-10;
    s.atmosphere.model = sim::air_model_kind::us76;
    s.atmosphere.density_factor = 1.1;
    s.entry.flight_path_angle_deg = 2;  // at 0.7 it stays in orbit for hours in the thin upper air
    sim::validate(s);
    const sim::basic_model_params<double> p = sim::derive_model_params<double>(s);
    const std::array<double, 4> y{6378.0 + 70, 0, 0, 7};
    const sim::basic_acceleration<double> a = sim::accelerate(p, y.data());
    EXPECT_NEAR(a.rho / (1.1 * sim::us76_atmosphere().density_kg_m3(70)), 1, 1e-12);

    keep_records<double> sink;
    const sim::flight_figures f = sim::run_flight<double>(s, &sink);
    ASSERT_EQ(f.end, sim::outcome::landed);
    std::size_t checked = 0;
    for (const auto& r : sink.records) {
        const double sound = sim::us76_atmosphere().at(r.altitude_km).speed_of_sound_m_s;
        ASSERT_NEAR(r.mach, r.speed_m_s / sound, 1e-9 * r.mach) << r.altitude_km;
        ++checked;
    }
    EXPECT_GT(checked, 100u);
    // The standard atmosphere is several times thinner than the exponential
    // air at 60-80 km, so the peak deceleration comes lower down.
    sim::scenario e = s;
    e.atmosphere.model = sim::air_model_kind::exponential;
    e.atmosphere.density_factor = 1;
    s.atmosphere.density_factor = 1;
    EXPECT_LT(sim::simulate(s).peak_deceleration_altitude_km, sim::simulate(e).peak_deceleration_altitude_km);
}

// The gas keys: the heat flux follows the Sutton-Graves constant, the Mach
// number the ratio of specific heats; the defaults are the built-in values.
TEST(Atmospheres, GasKeysScaleTheHeatFluxAndTheMachNumber) {
    sim::scenario s = sim::builtin_scenario();
    s.run.prec = sim::precision::double_;
    s.run.stepping = sim::stepping_mode::free;
    keep_records<double> base_records;
    const sim::flight_figures base = sim::run_flight<double>(s, &base_records);
    sim::scenario co2 = s;
    co2.atmosphere.sutton_graves_constant = 2 * s.atmosphere.sutton_graves_constant;
    co2.atmosphere.heat_capacity_ratio = 1.4 / 1.21;  // speed of sound / 1.1
    keep_records<double> co2_records;
    const sim::flight_figures f = sim::run_flight<double>(co2, &co2_records);
    EXPECT_EQ(f.peak_heat_flux_w_cm2, 2 * base.peak_heat_flux_w_cm2);
    EXPECT_NEAR(f.heat_load_j_cm2 / base.heat_load_j_cm2, 2, 1e-12);
    EXPECT_EQ(f.peak_deceleration_g, base.peak_deceleration_g);  // the trajectory is the same
    ASSERT_EQ(co2_records.records.size(), base_records.records.size());
    for (std::size_t i = 0; i < base_records.records.size(); i += 97)
        EXPECT_NEAR(co2_records.records[i].mach / base_records.records[i].mach, 1.1, 1e-12) << i;
}

// ---- the planet presets' reference atmospheres --------------------------------------

sim::scenario preset_scenario(const char* preset) {
    sim::scenario s = sim::builtin_scenario();
    EXPECT_TRUE(sim::apply_planet_preset(s, preset));
    sim::attach_air_profile(s);
    return s;
}

// The published Mars curve fit (NASA Glenn; h in m, T in deg C, p in kPa).
struct mars_fit {
    double rho, t, p;
    explicit mars_fit(double z_km) {
        const double h = z_km * 1000;
        const double t_c = h > 7000 ? -23.4 - 0.00222 * h : -31 - 0.000998 * h;
        p = 0.699 * std::exp(-0.00009 * h);
        rho = p / (0.1921 * (t_c + 273.1));
        t = t_c + 273.1;
    }
};

// Spot values against the published ones, between the rows as well as on
// them.  Venus: the reference atmosphere's low-latitude table (its levels are
// rows, to the 4 digits printed).  Mars: the curve fit to 50 km (rows every
// 0.5 km; between them the log-linear interpolation of a fit whose log
// density is nearly linear).  Titan: the HASI surface state, tropopause,
// stratopause and mesopause temperatures; the density at the surface is the
// ideal gas's at the measured 1467 hPa and 93.65 K.
TEST(ReferenceAtmospheres, MatchTheirPublishedValues) {
    struct spot {
        const char* preset;
        double altitude_km, density_kg_m3, temperature_k, tolerance;
    };
    const mars_fit m0(0), m7(6.8), m21(21.3), m50(50);
    const spot spots[] = {
        {"venus", 0, 64.79, 735.3, 1e-6},       {"venus", 10, 37.72, 658.2, 1e-6},
        {"venus", 30, 10.15, 496.9, 1e-6},      {"venus", 50, 1.594, 350.5, 1e-6},
        {"venus", 60, 0.4694, 262.8, 1e-6},     {"venus", 70, 8.393e-2, 229.8, 1e-6},
        {"venus", 90, 1.151e-3, 169.4, 1e-6},   {"venus", 100, 7.890e-5, 175.4, 1e-6},
        {"mars", 0, m0.rho, m0.t, 1e-6},        {"mars", 6.8, m7.rho, m7.t, 2e-5},
        {"mars", 21.3, m21.rho, m21.t, 2e-5},   {"mars", 50, m50.rho, m50.t, 1e-6},
        {"titan", 0, 146700 * 28.0 / (8314.46 * 93.65), 93.65, 1e-6},
        {"titan", 44, 0, 70.43, 1e-6},          {"titan", 250, 0, 186.0, 1e-6},
        {"titan", 490, 0, 152.0, 1e-6},
    };
    for (const spot& x : spots) {
        SCOPED_TRACE(std::string(x.preset) + " at " + std::to_string(x.altitude_km) + " km");
        const sim::scenario s = preset_scenario(x.preset);
        const sim::air_properties a = sim::air_model_of(s)->at(x.altitude_km);
        if (x.density_kg_m3 > 0) {
            EXPECT_NEAR(a.density_kg_m3 / x.density_kg_m3, 1, x.tolerance);
        }
        EXPECT_NEAR(a.temperature_k / x.temperature_k, 1, x.tolerance);
    }
}

// The tables' hydrostatic parts against an integration here: between two
// rows, the fall of the pressure p = rho R T / M must be the weight of the
// air between them, integral of rho g dz over the table's own density
// (trapezoids on 1/100 of the interval).  Mars above the fit's 50 km; Venus
// within a published 10 km interval (whose hydrostatic shape is scaled to
// meet the published densities: within that scaling's slope) and above
// 100 km; Titan from the surface to the mesopause (within the rounding of
// its printed rows, coarser on 5 km rows).
TEST(ReferenceAtmospheres, AreHydrostatic) {
    struct stretch {
        const char* preset;
        double molar_mass, gm_km3_s2, radius_km, from_km, to_km, row_km, tolerance;
    };
    const stretch stretches[] = {
        {"mars", 8314.46 / 192.1, 42828.37, 3396.19, 50, 150, 1, 1e-4},
        {"venus", 43.44, 324858.59, 6051.8, 50, 60, 1, 0.02},
        {"venus", 43.44, 324858.59, 6051.8, 100, 200, 1, 1e-4},
        {"titan", 28.0, 8978.14, 2574.73, 0, 100, 1, 3e-4},
        {"titan", 28.0, 8978.14, 2574.73, 100, 490, 5, 3e-4},
    };
    for (const stretch& x : stretches) {
        SCOPED_TRACE(std::string(x.preset) + " from " + std::to_string(x.from_km) + " km");
        const sim::scenario s = preset_scenario(x.preset);
        const sim::air_model& air = *sim::air_model_of(s);
        const auto pressure = [&](double z) {
            const sim::air_properties a = air.at(z);
            return a.density_kg_m3 * 8314.46 * a.temperature_k / x.molar_mass;
        };
        const auto weight = [&](double z) {  // rho g, Pa per km
            const double r = (x.radius_km + z) * 1000;
            return air.density_kg_m3(z) * x.gm_km3_s2 * 1e9 / (r * r) * 1000;
        };
        double worst = 0;
        for (double z = x.from_km; z < x.to_km - x.row_km / 2; z += x.row_km) {
            const double dz = x.row_km / 100;
            double column = 0;
            for (int i = 0; i < 100; ++i) column += dz * (weight(z + i * dz) + weight(z + (i + 1) * dz)) / 2;
            worst = std::max(worst, std::fabs((pressure(z) - pressure(z + x.row_km)) / column - 1));
        }
        EXPECT_LT(worst, x.tolerance);
    }
}

// Each preset sets its planet and its air, and a key beside it wins; the
// printed scenario reads back with the same air, and `check` names it.
TEST(ReferenceAtmospheres, PresetsChooseTheirAirAndKeysBesideThemOverride) {
    const std::string spherical = "[run]\nmodel = \"spherical\"\nprecision = \"double\"\nstepping = \"free\"\n";
    struct row {
        const char* preset;
        sim::air_model_kind air;
        double radius_km, gm_km3_s2, heat_capacity_ratio, sutton_graves;
    };
    const row rows[] = {
        {"earth", sim::air_model_kind::us76, 6378.137, 398600.4418, 1.4, 1.7415e-4},
        {"mars", sim::air_model_kind::mars, 3396.19, 42828.37, 1.33, 1.9027e-4},
        {"venus", sim::air_model_kind::venus, 6051.8, 324858.59, 1.30, 1.9027e-4},
        {"titan", sim::air_model_kind::titan, 2574.73, 8978.14, 1.4, 1.7407e-4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.preset);
        const sim::scenario s =
            sim::parse_scenario(spherical + "[planet]\npreset = \"" + r.preset + "\"\n", "p.toml");
        EXPECT_EQ(s.atmosphere.model, r.air);
        EXPECT_EQ(s.planet.radius_km, r.radius_km);
        EXPECT_EQ(s.planet.gravitational_parameter_km3_s2, r.gm_km3_s2);
        EXPECT_EQ(s.atmosphere.heat_capacity_ratio, r.heat_capacity_ratio);
        EXPECT_EQ(s.atmosphere.sutton_graves_constant, r.sutton_graves);
        // The exponential air's gravity, left out, is the planet's.
        EXPECT_EQ(s.atmosphere.scale_height_gravity_mm_s2, r.gm_km3_s2 / (r.radius_km * r.radius_km) * 1e6);
        const sim::scenario back = sim::parse_scenario(sim::to_toml(s), "printed");
        EXPECT_EQ(sim::to_toml(back), sim::to_toml(s));
        ASSERT_NE(sim::air_model_of(back), nullptr);
        EXPECT_EQ(sim::air_model_of(back)->density_kg_m3(7), sim::air_model_of(s)->density_kg_m3(7));
    }
    // Keys beside the preset: the gas values reach the table's speed of sound.
    const sim::scenario mars = sim::parse_scenario(spherical + "[planet]\npreset = \"mars\"\n", "m.toml");
    const sim::scenario hotter = sim::parse_scenario(
        spherical + "[planet]\npreset = \"mars\"\n[atmosphere]\nheat_capacity_ratio = 1.4\n", "m.toml");
    EXPECT_NEAR(sim::air_model_of(hotter)->at(10).speed_of_sound_m_s / sim::air_model_of(mars)->at(10).speed_of_sound_m_s,
                std::sqrt(1.4 / 1.33), 1e-12);
    const sim::scenario own = sim::parse_scenario(
        spherical + "[planet]\npreset = \"titan\"\n[atmosphere]\nmodel = \"exponential\"\n", "t.toml");
    EXPECT_EQ(sim::air_model_of(own), nullptr);
    EXPECT_EQ(own.atmosphere.temperature_k, 93.65);  // the preset's surface air, isothermal
    EXPECT_NE(sim::derived_values_text(mars).find("air: the Mars reference atmosphere (data/mars.csv"),
              std::string::npos);
    // On the planar model the preset's J2 is refused at the line that gave it;
    // its air and its sphere fly there once its spherical keys are set to 0.
    try {
        (void)sim::parse_scenario("[planet]\npreset = \"mars\"\n", "p.toml");
        ADD_FAILURE() << "accepted";
    } catch (const sim::scenario_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("p.toml:2:10: planet.preset = \"mars\" sets planet.j2, which applies to "
                                              "the spherical model only",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(sim::parse_scenario("[planet]\npreset = \"mars\"\nj2 = 0.0\nrotation_rate_rad_s = 0.0\nflattening = 0.0\n",
                                  "p.toml")
                  .atmosphere.model,
              sim::air_model_kind::mars);
}

// The exponential air's gravity: 9814 on the default planet whether given
// or not (the built-in run's bits), the planet's GM/R^2 when the planet is
// another and the key is left out, the key's value when given.
TEST(Atmospheres, ScaleHeightGravityFollowsThePlanetUnlessGiven) {
    EXPECT_EQ(sim::parse_scenario("", "d.toml").atmosphere.scale_height_gravity_mm_s2, 9814.0);
    EXPECT_EQ(sim::parse_scenario("[planet]\nradius_km = 6378.0\n", "d.toml").atmosphere.scale_height_gravity_mm_s2,
              9814.0);
    const std::string small = "[planet]\nradius_km = 3396.0\ngravitational_parameter_km3_s2 = 42828.0\n";
    EXPECT_EQ(sim::parse_scenario(small, "m.toml").atmosphere.scale_height_gravity_mm_s2,
              42828.0 / (3396.0 * 3396.0) * 1e6);
    EXPECT_EQ(sim::parse_scenario(small + "[atmosphere]\nscale_height_gravity_mm_s2 = 3700.0\n", "m.toml")
                  .atmosphere.scale_height_gravity_mm_s2,
              3700.0);
}

// A table file with a model that does not read one: refused, at the key.
TEST(Atmospheres, TableFileBesideAnotherModelIsOneError) {
    struct bad {
        std::string text, message;
    };
    const bad cases[] = {
        {"[atmosphere]\ntable_file = \"air.csv\"\n",
         "f.toml:2:14: atmosphere.table_file applies to atmosphere.model = \"table\" only (the model is "
         "\"exponential\")"},
        {"[atmosphere]\nmodel = \"us76\"\ntable_file = \"air.csv\"\n", "(the model is \"us76\")"},
        {"[run]\nmodel = \"spherical\"\nprecision = \"double\"\nstepping = \"free\"\n[planet]\npreset = \"mars\"\n"
         "[atmosphere]\ntable_file = \"air.csv\"\n",
         "(the model is \"mars\")"},
    };
    for (const bad& b : cases) {
        try {
            (void)sim::parse_scenario(b.text, "f.toml");
            ADD_FAILURE() << "accepted: " << b.text;
        } catch (const sim::scenario_error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace

