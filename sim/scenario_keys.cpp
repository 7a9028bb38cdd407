/*
 * Holds the schema of a scenario file as two compile-time tables. The first lists each top-level
 * key with its unit, its description, an accessor that reaches the scenario field the key reads or
 * writes, and its allowed range. The second lists the same for the keys of one [[parachute]]
 * stage. Lookups scan these tables by exact name, and the list of table names is built from the
 * key table's order when the program is compiled. The remaining helpers produce message text: the
 * unknown-key phrase, the printed interval of a range, and words_beyond, which measures how a
 * partial name matches a key's words.
 */
#include "sim/scenario_keys.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "sim/csv_text.hpp"
#include "sim/scenario.hpp"

namespace sim {
namespace {

using namespace key_access;

// The word accessors below turn these positions into enum values, so the order here is the value
// order. The precision getter returns the bool precision::double_ == prec as index 0 or 1, and the
// setter maps index 1 to double_, so "double" must stay second.
constexpr std::string_view precision_words[] = {"single", "double"};
constexpr std::string_view stepping_words[] = {"legacy", "free"};
constexpr std::string_view model_words[] = {"planar", "spherical"};
constexpr std::string_view frame_words[] = {"rotating", "inertial"};
// The preset is applied before the other keys (scenario_toml.cpp) and is
// written out as the values it gives: it reads as "none".
constexpr std::string_view preset_words[] = {"none", "earth", "mars", "venus", "titan"};
// In the order of air_model_kind.
constexpr std::string_view air_model_words[] = {"exponential", "us76", "table", "mars", "venus", "titan"};
// Indexed by a direct cast to and from radiative_heating_model, so "earth-air" stays at 0 and
// "none" at 1, as in the enum.
constexpr std::string_view radiative_words[] = {"earth-air", "none"};

// Only low and high are passed, so the key_range open flags keep their defaults. positive() and
// below_light() set the flags explicitly to make an end open.
constexpr key_range closed(double low, double high) { return {low, high}; }
// The speed of light bounds every speed.
constexpr double speed_of_light_km_s = 299792.458;
// The speed of light itself is refused, while low is allowed. entry.speed_km_s uses
// below_light(0), so 0 km/s passes and 299792.458 km/s fails.
constexpr key_range below_light(double low) { return {low, speed_of_light_km_s, false, true}; }
// Zero is excluded and high included. run.rel_tol uses positive(1e-2), so 0 is refused and exactly
// 0.01 is accepted. A zero tolerance would leave the integrator no error to allow.
constexpr key_range positive(double high) { return {0, high, true, false}; }  // (0, high]

// clang-format off
constexpr scenario_key keys[] = {
    {"planet.radius_km", "km", "radius of the planet (its equatorial radius with a flattening)",
     number{[](scenario& s) -> double& { return s.planet.radius_km; }}, closed(1, 1e6)},
    {"planet.gravitational_constant_m3_kg_s2", "m^3/(kg s^2)", "gravitational constant",
     number{[](scenario& s) -> double& { return s.planet.gravitational_constant_m3_kg_s2; }}, closed(1e-13, 1e-8)},
    {"planet.mass_kg", "kg", "mass of the planet",
     number{[](scenario& s) -> double& { return s.planet.mass_kg; }}, closed(1e12, 1e32)},
    {"planet.gravitational_parameter_km3_s2", "km^3/s^2",
     "gravitational parameter; when given it replaces constant times mass",
     optional_number{[](scenario& s) -> std::optional<double>& { return s.planet.gravitational_parameter_km3_s2; }}, closed(1e-8, 1e12)},
    // The spherical model's planet.
    {"planet.preset", "",
     "\"earth\", \"mars\", \"venus\" or \"titan\": the planet's radius, flattening, GM, J2, rotation rate and "
     "its air (model, gas values); keys given beside it override it",
     word{preset_words, [](const scenario&) -> std::size_t { return 0; }, [](scenario&, std::size_t) {}}},
    {"planet.j2", "", "second zonal harmonic of the gravity, radius_km its reference (spherical model)",
     number{[](scenario& s) -> double& { return s.planet.j2; }}, closed(-0.1, 0.1)},
    {"planet.rotation_rate_rad_s", "rad/s", "rotation rate about the z axis, positive eastwards (spherical model)",
     number{[](scenario& s) -> double& { return s.planet.rotation_rate_rad_s; }}, closed(-0.1, 0.1)},
    {"planet.flattening", "", "flattening (a - b) / a, radius_km being a (spherical model)",
     number{[](scenario& s) -> double& { return s.planet.flattening; }}, key_range{0, 1, false, true}},
    {"atmosphere.surface_pressure_pa", "Pa", "air pressure at zero altitude",
     number{[](scenario& s) -> double& { return s.atmosphere.surface_pressure_pa; }}, closed(1e-3, 1e9)},
    {"atmosphere.molar_mass_kg_kmol", "kg/kmol", "molar mass of the air",
     number{[](scenario& s) -> double& { return s.atmosphere.molar_mass_kg_kmol; }}, closed(1, 1000)},
    {"atmosphere.gas_constant_j_kmol_k", "J/(kmol K)", "universal gas constant",
     number{[](scenario& s) -> double& { return s.atmosphere.gas_constant_j_kmol_k; }}, closed(100, 1e5)},
    {"atmosphere.temperature_k", "K", "temperature of the isothermal air",
     number{[](scenario& s) -> double& { return s.atmosphere.temperature_k; }}, closed(1, 1e4)},
    {"atmosphere.scale_height_gravity_mm_s2", "mm/s^2",
     "gravity in the scale height (in mm/s^2, so that the scale height comes out in km); left out, the planet's "
     "GM/R^2 (9814 on the default planet)",
     number{[](scenario& s) -> double& { return s.atmosphere.scale_height_gravity_mm_s2; }}, closed(1e-6, 1e12)},
    {"atmosphere.density_factor", "", "multiplier on the air density (1: the model as it is)",
     number{[](scenario& s) -> double& { return s.atmosphere.density_factor; }}, closed(0, 1000)},
    {"atmosphere.heat_capacity_ratio", "",
     "ratio of specific heats, for the speed of sound (the standard atmosphere keeps its own 1.4)",
     number{[](scenario& s) -> double& { return s.atmosphere.heat_capacity_ratio; }}, closed(1, 2)},
    {"atmosphere.sutton_graves_constant", "kg^0.5/m",
     "k of the stagnation-point heat flux k sqrt(rho / nose radius) V^3 (SI; 1.7415e-4 for Earth air)",
     number{[](scenario& s) -> double& { return s.atmosphere.sutton_graves_constant; }}, closed(1e-6, 1e-2)},
    {"atmosphere.radiative_heating", "",
     "radiative stagnation-point heat flux: \"earth-air\" (Tauber-Sutton 1991, zero below 9 km/s, f(V) held "
     "above 16 km/s) or \"none\" (another planet's air)",
     word{radiative_words,
          [](const scenario& s) -> std::size_t { return static_cast<std::size_t>(s.atmosphere.radiative_heating); },
          [](scenario& s, std::size_t c) { s.atmosphere.radiative_heating = static_cast<radiative_heating_model>(c); }}},
    {"atmosphere.model", "",
     "\"exponential\" (isothermal, from the keys above), \"us76\" (U.S. Standard Atmosphere 1976, 0 to 1000 km), "
     "\"table\" (the CSV profile of table_file), or a reference atmosphere compiled in: \"mars\", \"venus\", "
     "\"titan\"",
     word{air_model_words, [](const scenario& s) -> std::size_t { return static_cast<std::size_t>(s.atmosphere.model); },
          [](scenario& s, std::size_t c) { s.atmosphere.model = static_cast<air_model_kind>(c); }}},
    {"atmosphere.table_file", "",
     "CSV profile for model \"table\" (altitude_km,density_kg_m3, then temperature_k or speed_of_sound_m_s), "
     "relative to the scenario file",
     text{[](scenario& s) -> std::string& { return s.atmosphere_file.name; }}},
    {"vehicle.mass_kg", "kg", "mass of the vehicle",
     number{[](scenario& s) -> double& { return s.vehicle.mass_kg; }}, closed(1e-6, 1e9)},
    {"vehicle.drag_coefficient", "", "drag coefficient (0: no drag)",
     number{[](scenario& s) -> double& { return s.vehicle.drag_coefficient; }}, closed(0, 10)},
    // The drag coefficient's alternatives: one of them, or the constant.
    {"vehicle.ballistic_coefficient_kg_m2", "kg/m^2",
     "ballistic coefficient mass / (Cd A), A the drag area of reference_radius_m: instead of drag_coefficient",
     optional_number{[](scenario& s) -> std::optional<double>& { return s.vehicle.ballistic_coefficient_kg_m2; }}, closed(1e-2, 1e6)},
    {"vehicle.drag_coefficient_mach", "Mach, -",
     "drag coefficient against the Mach number instead of drag_coefficient: rows [mach, cd], Mach increasing, "
     "linear between rows, held beyond the first and last",
     mach_rows{[](scenario& s) -> mach_table& { return s.vehicle.drag_coefficient_mach; }, "drag_coefficient"}},
    {"vehicle.aero_file", "",
     "CSV file of the Mach tables instead of the inline rows: header mach, then drag_coefficient, lift_to_drag or "
     "both; relative to the scenario file",
     text{[](scenario& s) -> std::string& { return s.aero_file.name; }}},
    {"vehicle.reference_radius_m", "m", "radius of the circular drag area",
     number{[](scenario& s) -> double& { return s.vehicle.reference_radius_m; }}, closed(1e-3, 1000)},
    {"vehicle.nose_radius_m", "m", "nose radius, for the stagnation-point heat flux",
     number{[](scenario& s) -> double& { return s.vehicle.nose_radius_m; }}, closed(1e-3, 1000)},
    // The spherical model's lift and bank.
    {"vehicle.lift_to_drag", "", "lift-to-drag ratio, 0 for a ballistic vehicle (bank 180 turns the lift down) (spherical model)",
     number{[](scenario& s) -> double& { return s.vehicle.lift_to_drag; }}, closed(0, 10)},
    {"vehicle.lift_to_drag_mach", "Mach, -",
     "lift-to-drag ratio against the Mach number instead of lift_to_drag: rows [mach, L/D], as "
     "drag_coefficient_mach (spherical model)",
     mach_rows{[](scenario& s) -> mach_table& { return s.vehicle.lift_to_drag_mach; }, "lift_to_drag"}},
    {"vehicle.bank_angle_deg", "deg",
     "constant bank: the lift rotated about the air-relative velocity, positive to the right of the direction "
     "of flight (spherical model)",
     number{[](scenario& s) -> double& { return s.vehicle.bank_angle_deg; }}, closed(-180, 180)},
    {"vehicle.bank_schedule_time_s", "s, deg",
     "bank schedule instead of the constant: rows [time, bank], times increasing, linear between rows",
     rows{static_cast<int>(bank_variable::time)}},
    {"vehicle.bank_schedule_relative_speed_km_s", "km/s, deg",
     "bank schedule against the air-relative speed: rows [speed, bank], speeds increasing",
     rows{static_cast<int>(bank_variable::relative_speed)}},
    {"parachute.enabled", "", "whether the vehicle has a parachute",
     flag{[](scenario& s) -> bool& { return s.parachute.enabled; }}},
    {"parachute.radius_m", "m", "radius of the drag area once the parachute is open",
     number{[](scenario& s) -> double& { return s.parachute.radius_m; }}, closed(1e-2, 1000)},
    {"parachute.deploy_altitude_km", "km", "the parachute opens at or below this altitude",
     number{[](scenario& s) -> double& { return s.parachute.deploy_altitude_km; }}, closed(0, 1e4)},
    {"entry.altitude_km", "km", "altitude at t = 0",
     number{[](scenario& s) -> double& { return s.entry.altitude_km; }}, closed(-1000, 1e6)},
    {"entry.speed_km_s", "km/s", "speed at t = 0",
     number{[](scenario& s) -> double& { return s.entry.speed_km_s; }}, below_light(0)},
    {"entry.flight_path_angle_deg", "deg", "angle of the velocity below the local horizontal",
     number{[](scenario& s) -> double& { return s.entry.flight_path_angle_deg; }}, key_range{-90, 90, true, true}},
    {"entry.position_km", "km", "position from the centre, x and y in the orbital plane",
     pair{[](scenario& s) -> std::optional<std::array<double, 2>>& { return s.entry.position_km; }}, closed(-1e7, 1e7)},
    {"entry.velocity_km_s", "km/s", "velocity",
     pair{[](scenario& s) -> std::optional<std::array<double, 2>>& { return s.entry.velocity_km_s; }}, key_range{-speed_of_light_km_s, speed_of_light_km_s, true, true}},
    // The spherical model's entry point and heading.
    {"entry.latitude_deg", "deg", "geodetic latitude (spherical model)",
     number{[](scenario& s) -> double& { return s.entry.latitude_deg; }}, closed(-90, 90)},
    {"entry.longitude_deg", "deg", "longitude, positive east (spherical model)",
     number{[](scenario& s) -> double& { return s.entry.longitude_deg; }}, closed(-360, 360)},
    {"entry.heading_deg", "deg",
     "azimuth of the velocity from north, clockwise towards east (spherical model)",
     number{[](scenario& s) -> double& { return s.entry.heading_deg; }}, closed(-360, 360)},
    {"entry.frame", "",
     "\"rotating\" (speed and angles relative to the rotating planet) or \"inertial\" (spherical model)",
     word{frame_words, [](const scenario& s) -> std::size_t { return s.entry.frame == entry_frame::inertial; },
          [](scenario& s, std::size_t c) { s.entry.frame = c == 1 ? entry_frame::inertial : entry_frame::rotating; }}},
    {"run.precision", "", "\"single\" (the legacy arithmetic) or \"double\"",
     word{precision_words, [](const scenario& s) -> std::size_t { return s.run.prec == precision::double_; },
          [](scenario& s, std::size_t c) { s.run.prec = c == 1 ? precision::double_ : precision::single_; }}},
    {"run.stepping", "",
     "\"legacy\" (lands on every output time) or \"free\" (dense output; parachute and ground as exact events)",
     word{stepping_words, [](const scenario& s) -> std::size_t { return s.run.stepping == stepping_mode::free; },
          [](scenario& s, std::size_t c) { s.run.stepping = c == 1 ? stepping_mode::free : stepping_mode::legacy; }}},
    {"run.model", "",
     "\"planar\" (a plane through a non-rotating sphere) or \"spherical\" (3-D over a rotating, oblate planet; "
     "double precision, free stepping)",
     word{model_words, [](const scenario& s) -> std::size_t { return s.run.model == flight_model::spherical; },
          [](scenario& s, std::size_t c) { s.run.model = c == 1 ? flight_model::spherical : flight_model::planar; }}},
    {"run.rel_tol", "", "relative error tolerance of the integrator",
     number{[](scenario& s) -> double& { return s.run.rel_tol; }}, positive(1e-2)},
    {"run.abs_tol", "", "absolute error tolerance of the integrator (km, km/s)",
     number{[](scenario& s) -> double& { return s.run.abs_tol; }}, positive(1)},
    {"run.output_interval_s", "s", "simulated time between records",
     number{[](scenario& s) -> double& { return s.run.output_interval_s; }}, closed(1e-6, 1e7)},
    {"run.max_records", "", "largest number of passes of the output loop (records)",
     integer{[](scenario& s) -> long& { return s.run.max_records; }}, closed(1, 1e8)},
    {"run.stop_altitude_km", "km", "the run ends at the first pass at or below this altitude",
     number{[](scenario& s) -> double& { return s.run.stop_altitude_km; }}, closed(-1000, 1e6)},
};
// clang-format on

using namespace stage_access;
// Each row gives the key's bare name inside a [[parachute]] table, its unit, its description, an
// accessor on one parachute_stage, a sample value as TOML text, and a flag. The flag is true only
// for drag_coefficient, area_m2 and deploy_altitude_km, the three whose descriptions give no
// default. Some rows add a range.
constexpr stage_key stage_keys[] = {
    {"name", "", "a name for the reports (up to 31 characters)", stage_access::name{}, "\"drogue\"", false},
    {"drag_coefficient", "", "drag coefficient of the canopy, on area_m2",
     stage_access::number{[](parachute_stage& p) -> double& { return p.drag_coefficient; }}, "0.55", true, positive(10)},
    {"area_m2", "m^2", "reference area of the canopy (of all canopies of a cluster) once open",
     stage_access::number{[](parachute_stage& p) -> double& { return p.area_m2; }}, "30.0", true, positive(1e5)},
    {"deploy_altitude_km", "km", "it may open at or below this altitude",
     stage_access::number{[](parachute_stage& p) -> double& { return p.deploy_altitude_km; }}, "7.0", true, closed(-1000, 1e4)},
    {"deploy_mach", "", "and only at or below this Mach number (optional)",
     stage_access::optional_number{[](parachute_stage& p) -> std::optional<double>& { return p.deploy_mach; }}, "0.8",
     false, positive(100)},
    {"deploy_dynamic_pressure_pa", "Pa", "and only at or below this dynamic pressure (optional)",
     stage_access::optional_number{
         [](parachute_stage& p) -> std::optional<double>& { return p.deploy_dynamic_pressure_pa; }},
     "10000.0", false, positive(1e8)},
    {"deploy_delay_s", "s", "and no sooner than this after the stage before it opened (the first: the entry); default 0",
     stage_access::number{[](parachute_stage& p) -> double& { return p.deploy_delay_s; }}, "0.0", false, closed(0, 1e7)},
    {"inflation_time_s", "s", "time from opening to full drag area; default 0: at once",
     stage_access::number{[](parachute_stage& p) -> double& { return p.inflation_time_s; }}, "2.0", false, closed(0, 1e4)},
    {"inflation_exponent", "",
     "n of the drag area's growth, area_m2 ((t - t_open) / inflation_time_s)^n while it inflates; default 2",
     stage_access::number{[](parachute_stage& p) -> double& { return p.inflation_exponent; }}, "2.0", false, positive(10)},
    {"release_previous", "", "whether the stages open before it are cut away (their drag removed) when it opens; default false",
     stage_access::flag{[](parachute_stage& p) -> bool& { return p.release_previous; }}, "false", false},
};

// Collects, in first-appearance order, the table of each key in keys. Only a repeat of the name
// just added is skipped. A table's keys must therefore stay contiguous in keys, or its name is
// listed twice. The capacity equals the key count, which is enough even if every key had its own
// table.
struct table_list {
    std::array<std::string_view, std::size(keys)> names{};
    std::size_t size = 0;
    // Runs during constant evaluation because tables is constexpr. Any fault in the loop is a
    // compile error, not a run-time one.
    constexpr table_list() {
        for (const scenario_key& k : keys)
            if (size == 0 || names[size - 1] != k.table()) names[size++] = k.table();
    }
};
// Built once at compile time. Only its first size entries are filled; the rest stay empty views
// and are never exposed.
constexpr table_list tables;

}  // namespace

// The whole key table, in the order it is written, which is the schema order.
std::span<const scenario_key> scenario_keys() { return keys; }

// The phrase names the full dotted key, quoted the way quoted_field quotes it.
std::string unknown_key(std::string_view dotted) { return "unknown key " + quoted_field(dotted); }

// Splits both names into words at every '.' and '_'. Every word of name must be a word of key, in
// any position, or the result is nullopt. Otherwise the result is how many more words key has.
// Example: key "run.rel_tol" has run, rel, tol. Name "run.tol" has run, tol, both found, giving 3
// - 2 = 1. Name "run.abs" gives nullopt because "abs" is not a word of the key. Repeated words are
// each matched against the same key word, so "tol.tol" also gives 1.
std::optional<std::size_t> words_beyond(std::string_view key, std::string_view name) {
    const auto words = [](std::string_view text) {
        std::vector<std::string_view> out;
        // When find_first_of finds no separator, end becomes npos and substr takes the rest of the
        // text as the last word. The loop condition then ends the loop. Adjacent separators and a
        // trailing separator each yield an empty word, and "" yields one empty word.
        for (std::size_t start = 0, end = 0; end != std::string_view::npos; start = end + 1) {
            end = text.find_first_of("._", start);
            out.push_back(text.substr(start, end - start));
        }
        return out;
    };
    const std::vector<std::string_view> known = words(key), named = words(name);
    // An empty word (of "vehicle." or "a__b") is no word of a key.
    for (const std::string_view w : named)
        if (w.empty() || std::find(known.begin(), known.end(), w) == known.end()) return std::nullopt;
    // The min keeps the unsigned subtraction from wrapping when name has more words than key. That
    // can happen through repeated words, and the result is then 0.
    return known.size() - std::min(known.size(), named.size());
}

// Prints a key_range as an interval for messages, with '(' or ')' on an open end. Examples:
// closed(1e-13, 1e-8) prints "[1e-13, 1e-8]", and positive(1e-2) prints "(0, 0.01]".
std::string range_text(const key_range& r) {
    // The shortest digits, the exponent without its sign and zeros: 1e6, 1e-13.
    // Built by appending: g++ 12 at -O3 takes "(" + string for an overlapping copy.
    const auto bound = [](double v) {
        // The shortest round-trip text of a double is far below 64 characters, so to_chars always
        // fits. Only its end pointer is used.
        char buf[64];
        std::string t(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        // Plain decimal text, with no 'e', is returned unchanged. Examples are "0.01" and
        // "299792.458".
        const std::size_t e = t.find('e');
        if (e == std::string::npos) return t;
        // to_chars writes the exponent with a sign and at least two digits, as in "1e+06" or
        // "1e-08". This code keeps the minus sign, drops '+' and leading zeros, and rebuilds the
        // text, so "1e+06" becomes "1e6" and "1e-08" becomes "1e-8".
        std::string exponent = t.substr(e + 1);
        const bool negative = exponent[0] == '-';
        exponent.erase(0, exponent.find_first_not_of("+-0"));
        // Cuts t back to the mantissa and the 'e' before the cleaned exponent is appended.
        t.resize(e + 1);
        if (negative) t += '-';
        t += exponent;
        return t;
    };
    // The text is built by appending piece by piece, per the note above bound. The low bracket
    // follows low_open and the high bracket follows high_open.
    std::string text(1, r.low_open ? '(' : '[');
    text += bound(r.low);
    text += ", ";
    text += bound(r.high);
    text += r.high_open ? ')' : ']';
    return text;
}

// Indexes air_model_words by the enum's value. That array is written in the order of
// air_model_kind.
std::string_view air_model_name(air_model_kind k) noexcept {
    const auto i = static_cast<std::size_t>(k);
    // A value outside the enum's listed range gives an empty view instead of reading past the
    // array.
    return i < std::size(air_model_words) ? air_model_words[i] : std::string_view();
}

// A linear scan over the key table by the full dotted name, with exact, case-sensitive comparison.
// It returns null when no key matches, and the pointer refers into the static table.
const scenario_key* find_scenario_key(std::string_view dotted) {
    for (const scenario_key& k : keys)
        if (k.dotted == dotted) return &k;
    return nullptr;
}

// Only the filled part of tables, so the span's length is the number of distinct tables in schema
// order.
std::span<const std::string_view> scenario_tables() { return {tables.names.data(), tables.size}; }

// The stage keys in the order written, which is the order of a [[parachute]] table's schema.
std::span<const stage_key> parachute_stage_keys() { return stage_keys; }

// Matches the bare key name within one [[parachute]] table, such as "area_m2", with no table
// prefix. It returns null for an unknown name, and the pointer refers into the static table.
const stage_key* find_stage_key(std::string_view name) {
    for (const stage_key& k : stage_keys)
        if (k.name == name) return &k;
    return nullptr;
}

}  // namespace sim
