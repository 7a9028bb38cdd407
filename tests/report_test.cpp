// The run's report, as text and as JSON, on figures made up to reach its
// corners: sizes no flight has, figures that do not exist, the two steppings'
// ways of counting the integrator's work, a landing more than half a
// circumference away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "io/json_report.hpp"
#include "io/number_text.hpp"
#include "io/run_output.hpp"
#include "sim/scenario.hpp"

namespace {

using nlohmann::json;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

std::string line_of(const std::string& text, const std::string& label) {
    const std::size_t at = text.find("\n  " + label);
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Every value prints as text a terminal shows as it is, and the JSON parses
// (no bare inf or nan) and reads back the value, or null where it is not finite.
TEST(Report, FiguresOfAnySizeAreReadableTextAndValidJson) {
    const struct {
        double value;
        std::string text;  // to two decimals
    } cases[] = {
        {7.3849, "7.38"},  {1e70, "1e+70"},  {-1e300, "-1e+300"}, {6.982950845398185e33, "6.982950845398185e+33"},
        {inf, "inf"},      {-inf, "-inf"},   {nan_, "NaN"},       {-1e-300, "0.00"},
        {-0.0, "0.00"},    {-0.004, "0.00"}, {-0.005, "-0.01"},   {1e30, "1e+30"},
    };
    const sim::scenario s = sim::builtin_scenario();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        sim::flight_figures f;
        f.touchdown_time_s = f.touchdown_downrange_km = f.flight_time_s = c.value;
        f.peak_deceleration_g = f.peak_deceleration_time_s = f.peak_deceleration_altitude_km = c.value;
        f.peak_dynamic_pressure_pa = f.peak_heat_flux_w_cm2 = f.heat_load_j_cm2 = c.value;
        const std::string text = io::report_text(s, "s.toml", f);
        EXPECT_EQ(line_of(text, "peak deceleration").rfind("  peak deceleration       " + c.text + " g at t ", 0), 0u)
            << text;
        const auto printable = [](char ch) { return ch == '\n' || (ch >= 0x20 && ch < 0x7f); };
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), printable)) << text;

        const json j = json::parse(io::run_report_json(s, "s.toml", f));  // throws on inf or nan
        const json& peak = j["figures"]["peak_deceleration_g"];
        if (std::isfinite(c.value)) EXPECT_EQ(peak.get<double>(), c.value);
        else EXPECT_TRUE(peak.is_null()) << peak;
    }
    // The formatters themselves, where the fixed form would not fit.
    EXPECT_EQ(io::fixed_text(1e70, 0), "1e+70");
    EXPECT_EQ(io::fixed_text(-123.456, 1), "-123.5");
    EXPECT_EQ(io::general_text(1e300, 6), "1e+300");
    EXPECT_EQ(io::shortest_text(-2.2250738585072014e-308).size(), io::max_shortest_length);
}

// What the text says, the JSON says, and neither reports a figure that does
// not exist or a sign of nothing.
TEST(Report, TextAndJsonSayTheSame) {
    using setup = std::function<void(sim::scenario&, sim::flight_figures&)>;
    const auto spherical_landing = [](double ground_track_km, double along_km, double across_km) {
        return [=](sim::scenario& s, sim::flight_figures& f) {
            s.run.model = sim::flight_model::spherical;
            s.run.stepping = sim::stepping_mode::free;
            f.touchdown_time_s = f.flight_time_s = 5000;
            f.touchdown_downrange_km = ground_track_km;
            f.touchdown_geodesic_downrange_km = along_km;
            f.touchdown_crossrange_km = across_km;
            f.touchdown_latitude_deg = f.touchdown_longitude_deg = 10;
        };
    };
    const struct {
        const char* what;
        setup set;
        std::string text;                     // a part of the text
        std::function<bool(const json&)> ok;  // of the JSON
    } cases[] = {
        {"free stepping at the evaluation limit",
         [](sim::scenario& s, sim::flight_figures& f) {
             s.run.stepping = sim::stepping_mode::free;
             f.work_limit_returns = 3;
         },
         "; evaluation-limit returns: 3\n",
         [](const json& j) {
             return j["integrator"]["evaluation_limit_returns"] == 3 && !j["integrator"].contains("returns");
         }},
        {"legacy stepping at the evaluation limit (code 4)",
         [](sim::scenario&, sim::flight_figures& f) { f.returns[4 + 2] = f.work_limit_returns = 3; },
         "; returns other than 2: 3 x 4\n",
         [](const json& j) {
             return j["integrator"]["returns"] == json{{"4", 3}} &&
                    !j["integrator"].contains("evaluation_limit_returns");
         }},
        {"no radiative heating",
         [](sim::scenario&, sim::flight_figures& f) {
             f.peak_radiative_heat_flux_w_cm2 = f.peak_radiative_heat_flux_time_s = 0;
             f.peak_radiative_heat_flux_altitude_km = 121.99999999999909;
         },
         "  radiative heating       zero",
         [](const json& j) {
             return j["figures"]["peak_radiative_heat_flux_w_cm2"] == 0 &&
                    j["figures"]["peak_radiative_heat_flux_time_s"].is_null() &&
                    j["figures"]["peak_radiative_heat_flux_altitude_km"].is_null();
         }},
        {"radiative heating",
         [](sim::scenario&, sim::flight_figures& f) {
             f.peak_radiative_heat_flux_w_cm2 = 12.5;
             f.peak_radiative_heat_flux_time_s = 300;
             f.peak_radiative_heat_flux_altitude_km = 61;
         },
         "  peak radiative flux     12.50 W/cm^2 at t 300.0 s, altitude 61.000 km\n",
         [](const json& j) { return j["figures"]["peak_radiative_heat_flux_time_s"] == 300; }},
        {"a crossrange that rounds to zero from the left", spherical_landing(4598.8, 4583.04, -0.04),
         "downrange 4583.0 km along the entry's geodesic, crossrange 0.0 km (positive: right of it)\n",
         [](const json& j) { return j["figures"]["touchdown_crossrange_km"] == -0.04; }},
        {"a ground track past half a circumference", spherical_landing(29830.04, -10245.46, 12.3),
         "downrange -10245.5 km along the entry's geodesic (the nearer way round: the ground track, 29830.0 km, is "
         "longer than half a circumference), crossrange 12.3 km",
         [](const json& j) { return j["figures"]["touchdown_geodesic_downrange_km"] == -10245.46; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::scenario s = sim::builtin_scenario();
        sim::flight_figures f;
        c.set(s, f);
        const std::string text = io::report_text(s, "s.toml", f);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        const json j = json::parse(io::run_report_json(s, "s.toml", f));
        EXPECT_TRUE(c.ok(j)) << j.dump(2);
    }
}

}  // namespace
