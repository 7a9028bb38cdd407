// Aerodynamic tables against Mach, the ballistic coefficient and the
// radiative heating, against what they must agree with: the constant
// coefficient they generalise (to the bit), hand interpolation, the
// equivalent drag coefficient, the published correlation evaluated by hand,
// and an independent quadrature of a finely sampled run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "io/run_output.hpp"
#include "sim/flight.hpp"
#include "sim/heating.hpp"
#include "sim/model.hpp"
#include "sim/scenario.hpp"
#include "sim/spherical.hpp"
#include "test_support.hpp"

namespace {

using sim::scenario;
using test_support::scratch_dir;

// Every CSV column of every record, as bits.
template <class Real>
class column_bits final : public sim::record_sink<Real> {
public:
    std::vector<std::uint64_t> bits;
    bool record(const sim::flight_record<Real>& r) override {
        io::for_each_csv_value(r, [this](auto v) {
            const double d = static_cast<double>(v);
            std::uint64_t b;
            std::memcpy(&b, &d, sizeof b);
            bits.push_back(b);
        });
        return true;
    }
};

template <class Real>
std::vector<std::uint64_t> records_of(const scenario& s, sim::flight_figures& f) {
    column_bits<Real> sink;
    f = sim::fly<Real>(s, &sink);
    return sink.bits;
}

sim::mach_table constant_table(double value) {
    sim::mach_table t;
    t.size = 2;
    t.rows[0] = {0.0, value};
    t.rows[1] = {40.0, value};
    return t;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

scenario lifting_scenario() {
    scenario s = sim::builtin_scenario();
    s.run.model = sim::flight_model::spherical;
    s.run.prec = sim::precision::double_;
    s.run.stepping = sim::stepping_mode::free;
    EXPECT_TRUE(sim::apply_planet_preset(s, "earth"));
    // The entry was chosen for the exponential air: in the standard one,
    // thinner up high, it skips out.
    s.atmosphere.model = sim::air_model_kind::exponential;
    s.vehicle.lift_to_drag = 0.27;
    s.vehicle.bank_angle_deg = 55;
    s.entry.altitude_km = 121.92;
    s.entry.speed_km_s = 7.6;
    s.entry.flight_path_angle_deg = 1.3;
    return s;
}

// A constant table is the constant: every record and figure to the bit, in
// single precision on the legacy stepping (the legacy files' arithmetic),
// in double on free stepping, and over the globe with lift.
TEST(MachTable, ConstantTableFliesAsTheConstantBitForBit) {
    scenario single = sim::builtin_scenario();
    scenario free = single;
    free.run.prec = sim::precision::double_;
    free.run.stepping = sim::stepping_mode::free;
    free.run.rel_tol = free.run.abs_tol = 1e-10;
    const scenario lifting = lifting_scenario();
    for (const scenario& base : {single, free, lifting}) {
        scenario tabled = base;
        tabled.vehicle.drag_coefficient_mach = constant_table(base.vehicle.drag_coefficient);
        if (base.vehicle.lift_to_drag != 0) {
            tabled.vehicle.lift_to_drag_mach = constant_table(base.vehicle.lift_to_drag);
            tabled.vehicle.lift_to_drag = 0;
        }
        sim::validate(tabled);
        sim::flight_figures a, b;
        const bool in_single = base.run.prec == sim::precision::single_;
        const auto x = in_single ? records_of<float>(base, a) : records_of<double>(base, a);
        const auto y = in_single ? records_of<float>(tabled, b) : records_of<double>(tabled, b);
        ASSERT_EQ(a.end, sim::outcome::landed);
        EXPECT_TRUE(x == y) << sim::model_name(base.run.model) << " " << sim::precision_name(base.run.prec);
        for (auto [p, q] : {std::pair{a.touchdown_time_s, b.touchdown_time_s},
                            {a.peak_deceleration_g, b.peak_deceleration_g},
                            {a.parachute_opening_g, b.parachute_opening_g},
                            {a.heat_load_j_cm2, b.heat_load_j_cm2}})
            EXPECT_TRUE(same_bits(p, q)) << p << " vs " << q;
    }
}

// With [[parachute]] stages the canopies add their drag to the table's: a
// constant table flies the stages as the constant does (the sums are
// grouped differently once two canopies are open, so to rounding).
TEST(MachTable, StagesAddTheirDragToTheTables) {
    const scenario constant = sim::load_scenario(SCENARIOS_DIR "/drogue-and-main.toml");
    scenario tabled = constant;
    tabled.vehicle.drag_coefficient_mach = constant_table(constant.vehicle.drag_coefficient);
    sim::validate(tabled);
    const sim::flight_figures a = sim::fly(constant), b = sim::fly(tabled);
    ASSERT_EQ(b.end, sim::outcome::landed);
    ASSERT_EQ(b.stages_opened, 3);
    EXPECT_TRUE(same_bits(b.stages[0].peak_load_g, a.stages[0].peak_load_g));
    EXPECT_NEAR(b.touchdown_time_s, a.touchdown_time_s, 1e-9 * a.touchdown_time_s);
    EXPECT_NEAR(b.stages[2].peak_load_g, a.stages[2].peak_load_g, 1e-9 * a.stages[2].peak_load_g);
}

// The drag at a state against the coefficient interpolated by hand at its
// Mach number, with the exponential air's one speed of sound, and held
// beyond the table's ends.
TEST(MachTable, DragTakesTheCoefficientAtTheStatesMachNumber) {
    scenario s = sim::builtin_scenario();
    s.vehicle.drag_coefficient_mach.size = 3;
    s.vehicle.drag_coefficient_mach.rows[0] = {0.5, 1.0};
    s.vehicle.drag_coefficient_mach.rows[1] = {2.0, 1.5};
    s.vehicle.drag_coefficient_mach.rows[2] = {4.0, 1.3};
    const double sound = std::sqrt(1.4 * 8314.0 / 29.0 * 300.0);  // m/s, the built-in air's
    struct row {
        double mach, cd;
    };
    const row rows[] = {
        {0.2, 1.0},                             // held below the first row
        {1.25, 1.0 + 0.5 * (0.75 / 1.5)},       // between the first two
        {2.0, 1.5},                             // on a row
        {3.5, 1.5 - 0.2 * (1.5 / 2.0)},         // between the last two
        {9.0, 1.3},                             // held beyond the last
    };
    const auto tabled = sim::derive_model_params<double>(s);
    for (const row& r : rows) {
        scenario constant = sim::builtin_scenario();
        constant.vehicle.drag_coefficient = r.cd;
        const auto p = sim::derive_model_params<double>(constant);
        // 40 km up, moving along +y at the Mach number.
        const double speed = r.mach * sound / 1000;
        const std::array<double, 4> y{s.planet.radius_km + 40, 0, 0, speed};
        const auto with_table = sim::accelerate(tabled, y.data()), expected = sim::accelerate(p, y.data());
        EXPECT_NEAR(with_table.ay, expected.ay, 1e-14 * std::fabs(expected.ay)) << r.mach;
    }
}

// Over the globe the Mach number is the profile's: the standard atmosphere's
// printed speed of sound at 20 km is 295.07 m/s.
TEST(MachTable, SphericalModelTakesTheLocalSpeedOfSound) {
    scenario s = lifting_scenario();
    s.atmosphere.model = sim::air_model_kind::us76;
    s.vehicle.lift_to_drag = 0;
    s.vehicle.lift_to_drag_mach.size = 2;
    s.vehicle.lift_to_drag_mach.rows[0] = {1.0, 0.1};
    s.vehicle.lift_to_drag_mach.rows[1] = {3.0, 0.5};
    s.vehicle.drag_coefficient_mach = constant_table(1.2);
    sim::validate(s);
    const sim::spherical_params p = sim::derive_spherical_params(s);
    const double mach = 2.5, speed = mach * 295.07 / 1000;
    const sim::aero_coefficients c = sim::aero_at(p, 20.0, speed);
    EXPECT_NEAR(c.lift_to_drag, 0.1 + 0.4 * (1.5 / 2.0), 1e-5);
    EXPECT_NEAR(c.k_drag, 500 * std::numbers::pi * 4 * 1.2 / 2800, 1e-15);
}

// A ballistic coefficient flies as its drag coefficient, m / (beta A), the
// parachute's drag included.
TEST(BallisticCoefficient, FliesAsTheEquivalentDragCoefficient) {
    scenario cd = sim::builtin_scenario();
    cd.run.prec = sim::precision::double_;
    cd.run.stepping = sim::stepping_mode::free;
    cd.run.rel_tol = cd.run.abs_tol = 1e-10;
    cd.vehicle.drag_coefficient = 1.3;
    scenario beta = cd;
    beta.vehicle.ballistic_coefficient_kg_m2 = 2800 / (1.3 * std::numbers::pi * 4);
    sim::validate(beta);
    const sim::flight_figures a = sim::simulate(cd), b = sim::simulate(beta);
    ASSERT_EQ(b.end, sim::outcome::landed);
    EXPECT_NEAR(b.touchdown_time_s, a.touchdown_time_s, 1e-6);
    EXPECT_NEAR(b.touchdown_downrange_km, a.touchdown_downrange_km, 1e-6);
    EXPECT_NEAR(b.parachute_opening_g, a.parachute_opening_g, 1e-9 * a.parachute_opening_g);
    EXPECT_NEAR(b.peak_deceleration_g, a.peak_deceleration_g, 1e-9 * a.peak_deceleration_g);
}

// Tauber and Sutton's Earth correlation evaluated by hand (f(V) from the
// paper's table, linear between its rows; the exponent a capped at 1).
TEST(RadiativeHeating, EarthAirMatchesThePublishedCorrelation) {
    struct row {
        double rho, v, nose, f, flux;
    };
    const row rows[] = {
        {1e-4, 12000, 0.23, 359, 114.25150368200968},  // a = 0.4585, a table row
        {3e-4, 10100, 1.0, 43, 102.55765452507886},    // between rows: 35 + 0.4 (55 - 35)
        {1e-6, 9500, 0.5, 9.7, 0.010993941768614077},  // a = 3.2, capped at 1
        {2e-4, 17000, 0.3, 2040, 2359.7638531944353},  // above the table: held
        {1e-3, 8999, 1.0, 0, 0},                       // below 9 km/s: none
    };
    for (const row& r : rows) {
        EXPECT_NEAR(sim::earth_air_radiative_velocity_function(r.v), r.f, 1e-12) << r.v;
        EXPECT_NEAR(sim::earth_air_radiative_flux_w_cm2(r.rho, r.v, r.nose), r.flux, 1e-12 * r.flux + 1e-300) << r.v;
    }
    const sim::stagnation_heating none{0.23, 1.7415e-4, sim::radiative_heating_model::none};
    EXPECT_EQ(none.radiative_w_cm2(1e-4, 12000), 0);
}

// The heat loads are the fluxes integrated over the solution: against
// Simpson's rule over the records of the same flight 0.02 s apart.  The
// figures do not depend on the records, so the coarse run gives them too.
TEST(RadiativeHeating, HeatLoadsMatchAnIndependentQuadrature) {
    scenario s = sim::load_scenario(SCENARIOS_DIR "/sample-return-mach.toml");
    s.parachute.enabled = false;
    s.run.stop_altitude_km = 20;  // past the heating
    s.run.rel_tol = s.run.abs_tol = 1e-10;
    const sim::flight_figures coarse = sim::fly(s);
    s.run.output_interval_s = 0.02;
    s.run.max_records = 100000;
    struct fluxes final : sim::record_sink<double> {
        std::vector<double> t, convective, radiative;
        bool record(const sim::flight_record<double>& r) override {
            t.push_back(r.state_time_s);
            convective.push_back(r.heat_flux_w_cm2);
            radiative.push_back(r.radiative_heat_flux_w_cm2);
            return true;
        }
    } sink;
    const sim::flight_figures f = sim::fly<double>(s, &sink);
    ASSERT_EQ(f.end, sim::outcome::landed);
    // From the first record, Simpson over an even number of intervals, the
    // rest (less than one) trapezoidal; before it, [0, 0.02 s] at the first
    // record's flux (high in thin air, a few W/cm^2 there: 1e-7 of the load
    // at most in error).
    const auto quadrature = [&t = sink.t](const std::vector<double>& q) {
        double sum = q[0] * t[0];
        const std::size_t n = (t.size() - 1) / 2 * 2;
        for (std::size_t i = 0; i + 2 <= n; i += 2) sum += (t[i + 2] - t[i]) / 6 * (q[i] + 4 * q[i + 1] + q[i + 2]);
        for (std::size_t i = n; i + 1 < t.size(); ++i) sum += (t[i + 1] - t[i]) / 2 * (q[i] + q[i + 1]);
        return sum;
    };
    const double convective = quadrature(sink.convective), radiative = quadrature(sink.radiative);
    EXPECT_GT(radiative, 0.05 * convective);
    EXPECT_NEAR(f.heat_load_j_cm2, convective, 1e-6 * convective);
    EXPECT_NEAR(f.radiative_heat_load_j_cm2, radiative, 1e-4 * radiative);
    EXPECT_EQ(f.total_heat_load_j_cm2, f.heat_load_j_cm2 + f.radiative_heat_load_j_cm2);
    for (auto [a, b] : {std::pair{coarse.heat_load_j_cm2, f.heat_load_j_cm2},
                        {coarse.radiative_heat_load_j_cm2, f.radiative_heat_load_j_cm2},
                        {coarse.peak_radiative_heat_flux_w_cm2, f.peak_radiative_heat_flux_w_cm2},
                        {coarse.peak_total_heat_flux_w_cm2, f.peak_total_heat_flux_w_cm2}})
        EXPECT_EQ(a, b);
    // The peaks are the largest fluxes anywhere: above every record's, and
    // near the largest of records 0.02 s apart.
    double peak_radiative = 0, peak_total = 0;
    for (std::size_t i = 0; i < sink.t.size(); ++i) {
        peak_radiative = std::max(peak_radiative, sink.radiative[i]);
        peak_total = std::max(peak_total, sink.radiative[i] + sink.convective[i]);
    }
    EXPECT_GE(f.peak_radiative_heat_flux_w_cm2, peak_radiative);
    EXPECT_LT(f.peak_radiative_heat_flux_w_cm2, peak_radiative * (1 + 1e-5));
    EXPECT_GE(f.peak_total_heat_flux_w_cm2, peak_total);
    EXPECT_LT(f.peak_total_heat_flux_w_cm2, peak_total * (1 + 1e-5));
}

// One line naming the key, its place and the fault, for each way the new
// keys can be wrong.
TEST(AeroScenario, BadKeysAreNamedWithTheirFault) {
    const std::string spherical = "[run]\nmodel = \"spherical\"\nprecision = \"double\"\nstepping = \"free\"\n";
    struct row {
        std::string text, message;
    };
    const row rows[] = {
        {"[vehicle]\ndrag_coefficient_mach = [[0.0, 1.0], [2.0, 1.2], [1.0, 1.1]]\n",
         "f.toml:2:25: vehicle.drag_coefficient_mach row 3: the Mach numbers must increase from row to row (got 1.0 "
         "after 2.0)"},
        {"[vehicle]\ndrag_coefficient_mach = [[0.0, nan], [1.0, 1.0]]\n",
         "vehicle.drag_coefficient_mach row 1: must hold finite numbers (got 0.0, nan)"},
        {"[vehicle]\ndrag_coefficient_mach = [[0.0, 1.0]]\n",
         "vehicle.drag_coefficient_mach must have 2 to 128 rows (got 1)"},
        {"[vehicle]\ndrag_coefficient_mach = [[0.0, 0.0], [1.0, 1.0]]\n",
         "vehicle.drag_coefficient_mach row 1: the drag coefficient must be positive (got 0.0)"},
        {"[vehicle]\ndrag_coefficient_mach = [[-1.0, 1.0], [1.0, 1.0]]\n",
         "row 1: the Mach number must not be negative (got -1.0)"},
        {"[vehicle]\ndrag_coefficient_mach = [[0.0, 1e39], [1.0, 1.0]]\n",
         "row 1: is out of range for a single-precision run (got 1e+39)"},
        {"[vehicle]\ndrag_coefficient_mach = [1.0, 2.0]\n",
         "f.toml:2:26: vehicle.drag_coefficient_mach must be an array of rows [mach, drag_coefficient]"},
        {"[vehicle]\ndrag_coefficient = 1.0\ndrag_coefficient_mach = [[0.0, 1.0], [1.0, 1.0]]\n",
         "f.toml:2:20: vehicle.drag_coefficient cannot be given with vehicle.drag_coefficient_mach: choose one"},
        {"[vehicle]\ndrag_coefficient = 1.0\nballistic_coefficient_kg_m2 = 100\n",
         "f.toml:2:20: vehicle.drag_coefficient cannot be given with vehicle.ballistic_coefficient_kg_m2: choose one"},
        {"[vehicle]\nballistic_coefficient_kg_m2 = 100\ndrag_coefficient_mach = [[0.0, 1.0], [1.0, 1.0]]\n",
         "vehicle.ballistic_coefficient_kg_m2 cannot be given with vehicle.drag_coefficient_mach: choose one"},
        {"[vehicle]\nballistic_coefficient_kg_m2 = 0\n", "vehicle.ballistic_coefficient_kg_m2 must be positive (got 0.0)"},
        {"[vehicle]\nballistic_coefficient_kg_m2 = inf\n",
         "vehicle.ballistic_coefficient_kg_m2 must be a finite number (got inf)"},
        {"[vehicle]\nlift_to_drag_mach = [[0.0, 0.2], [1.0, 0.3]]\n",
         "vehicle.lift_to_drag_mach applies to the spherical model only"},
        {spherical + "[vehicle]\nlift_to_drag = 0.3\nlift_to_drag_mach = [[0.0, 0.2], [1.0, 0.3]]\n",
         "vehicle.lift_to_drag cannot be given with vehicle.lift_to_drag_mach: choose one"},
        {spherical + "[vehicle]\nlift_to_drag_mach = [[0.0, -0.2], [1.0, 0.3]]\n",
         "row 1: the lift-to-drag ratio must not be negative (got -0.2)"},
        {"[vehicle]\naero_file = \"aero.csv\"\ndrag_coefficient_mach = [[0.0, 1.0], [1.0, 1.0]]\n",
         "f.toml:2:13: vehicle.aero_file cannot be given with vehicle.drag_coefficient_mach: choose the file or the "
         "inline rows"},
        {"[vehicle]\naero_file = \"\"\n", "f.toml:2:13: vehicle.aero_file must name a CSV file"},
        {"[atmosphere]\nradiative_heating = \"mars\"\n",
         "atmosphere.radiative_heating must be \"earth-air\" or \"none\""},
    };
    for (const row& r : rows) {
        try {
            (void)sim::parse_scenario(r.text, "f.toml");
            ADD_FAILURE() << "accepted:\n" << r.text;
        } catch (const sim::scenario_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what() << "\n  wanted " << r.message;
        }
    }
}

// The tables from a file: what the inline rows give, and every fault with
// the file's line.
TEST(AeroScenario, TableFileGivesTheInlineRowsAndNamesItsFaultsByLine) {
    scratch_dir dir;
    const std::string head = "[run]\nmodel = \"spherical\"\nprecision = \"double\"\nstepping = \"free\"\n[vehicle]\n";
    // As a spreadsheet may write it: a byte-order mark, CR LF, blanks.
    test_support::write_file(dir.file("aero.csv"), "\xEF\xBB\xBF# illustrative\r\nmach, lift_to_drag, drag_coefficient\r\n"
                                                   "0.0, 0.1, 1.0\r\n\r\n3.0, 0.3, 1.4\r\n");
    test_support::write_file(dir.file("from-file.toml"), head + "aero_file = \"aero.csv\"\n");
    const scenario from_file = sim::load_scenario(dir.file("from-file.toml"));
    const scenario inline_rows = sim::parse_scenario(
        head + "drag_coefficient_mach = [[0.0, 1.0], [3.0, 1.4]]\nlift_to_drag_mach = [[0.0, 0.1], [3.0, 0.3]]\n",
        "inline.toml");
    const sim::flight_figures a = sim::fly(from_file), b = sim::fly(inline_rows);
    EXPECT_EQ(a.end, sim::outcome::landed);
    EXPECT_TRUE(same_bits(a.touchdown_time_s, b.touchdown_time_s));
    EXPECT_TRUE(same_bits(a.touchdown_crossrange_km, b.touchdown_crossrange_km));
    // Printed, the file is named and the rows left to it: it reads back the same.
    const std::string printed = sim::to_toml(from_file);
    EXPECT_NE(printed.find("\naero_file = \"aero.csv\""), std::string::npos);
    EXPECT_NE(printed.find("\n# drag_coefficient_mach = "), std::string::npos);
    test_support::write_file(dir.file("printed.toml"), printed);
    EXPECT_TRUE(same_bits(sim::fly(sim::load_scenario(dir.file("printed.toml"))).touchdown_time_s, a.touchdown_time_s));

    struct row {
        std::string csv, message;
    };
    const row rows[] = {
        {"speed,drag_coefficient\n0,1\n1,1\n",
         "aero.csv:1: the header must be mach, then drag_coefficient, lift_to_drag or both (got 'speed')"},
        {"mach,drag\n0,1\n1,1\n", "aero.csv:1: the header must be mach, then drag_coefficient, lift_to_drag or both "
                                   "(got 'drag')"},
        {"mach,drag_coefficient,drag_coefficient\n", "aero.csv:1: the column 'drag_coefficient' is given twice"},
        {"mach,drag_coefficient\n0,1\n# comment\n2,1.2\n1,1.1\n", "aero.csv:5: Mach numbers must increase strictly"},
        {"mach,drag_coefficient\n0,nan\n1,1\n", "aero.csv:2: 'nan' is not a finite number"},
        {"mach,drag_coefficient\n0,1\n1,0\n", "aero.csv:3: the drag coefficient must be positive"},
        {"mach,lift_to_drag\n0,0.1\n1,-0.1\n", "aero.csv:3: the lift-to-drag ratio must not be negative"},
        {"mach,drag_coefficient\n0,1,2\n", "aero.csv:2: expected 2 values, found 3"},
        {"mach,drag_coefficient\n0,1\n", "aero.csv: an aerodynamic table needs at least two rows, found 1"},
        {"# nothing\n", "aero.csv: no header"},
    };
    for (const row& r : rows) {
        test_support::write_file(dir.file("aero.csv"), r.csv);
        try {
            (void)sim::load_scenario(dir.file("from-file.toml"));
            ADD_FAILURE() << "accepted:\n" << r.csv;
        } catch (const sim::scenario_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("from-file.toml:6:13: vehicle.aero_file: "), std::string::npos) << text;
            EXPECT_NE(text.find(r.message), std::string::npos) << text << "\n  wanted " << r.message;
        }
    }
    std::string many = "mach,drag_coefficient\n";
    for (int i = 0; i <= 128; ++i) many += std::to_string(i) + ",1\n";
    test_support::write_file(dir.file("aero.csv"), many);
    EXPECT_THROW((void)sim::load_scenario(dir.file("from-file.toml")), sim::scenario_error);
    std::remove(dir.file("aero.csv").c_str());
    try {
        (void)sim::load_scenario(dir.file("from-file.toml"));
        ADD_FAILURE();
    } catch (const sim::scenario_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open the aerodynamic table"), std::string::npos) << e.what();
    }
}

// A study that draws the drag coefficient of a scenario whose ballistic
// coefficient replaces it is refused, and writes nothing.
TEST(AeroScenario, StudyRefusesToDrawAReplacedKey) {
    scratch_dir dir;
    test_support::write_file(dir.file("study.toml"),
                             "[vehicle]\nballistic_coefficient_kg_m2 = 400\n[dispersion]\n"
                             "\"vehicle.drag_coefficient\" = { normal = { mean = 0.47, sd = 0.02 } }\n");
    const auto r = test_support::run_program(
        REENTRY_SIM_PATH, {"dispersion", dir.file("study.toml"), "--runs", "4", "-o", dir.file("out")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.standard_error.find("[dispersion] draws vehicle.drag_coefficient, which has no effect here: it is "
                                    "replaced by vehicle.ballistic_coefficient_kg_m2 (draw that instead)"),
              std::string::npos)
        << r.standard_error;
    EXPECT_FALSE(test_support::exists(dir.file("out")));
}

}  // namespace
