/*
 * Defines the scenario's defaults and planet presets, and the checks and text built around them.
 * Keys are reached by dotted name: find_stage_row resolves "parachute[i].key" against the stage
 * key table, and numeric_row resolves the other keys and a pair's components. set_numeric,
 * get_numeric and find_key_range build on those two. find_fault runs every name from numeric_keys
 * through get_numeric before its structural checks and returns only the first fault, which
 * validate throws. to_toml prints every key in table order with its unit, meaning and range, and
 * suggestion ranks known names against a mistyped one. A reference air is usable only after
 * attach_air_profile, and a planet preset does not attach it.
 */
#include "sim/overloaded.hpp"
#include "sim/scenario.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <variant>
#include <vector>

#include "sim/geometry.hpp"
#include "sim/scenario_keys.hpp"

namespace sim {

// The defaults are the legacy constants: each converts to the same float as the
// legacy literal, so the single-precision run keeps its bits.
static_assert(static_cast<float>(scenario::planet_t{}.radius_km) == 6378.0f);
static_assert(static_cast<float>(scenario::planet_t{}.gravitational_constant_m3_kg_s2) == 6.67408e-11f);
static_assert(static_cast<float>(scenario::planet_t{}.mass_kg) == 5.9722e24f);
static_assert(static_cast<float>(scenario::atmosphere_t{}.surface_pressure_pa) == 101000.0f);
static_assert(static_cast<float>(scenario::atmosphere_t{}.molar_mass_kg_kmol) == 29.0f);
static_assert(static_cast<float>(scenario::atmosphere_t{}.gas_constant_j_kmol_k) == 8314.0f);
static_assert(static_cast<float>(scenario::atmosphere_t{}.temperature_k) == 300.0f);
static_assert(static_cast<float>(scenario::atmosphere_t{}.scale_height_gravity_mm_s2) == 9814.0f);
static_assert(static_cast<float>(scenario::vehicle_t{}.mass_kg) == 2800.0f);
static_assert(static_cast<float>(scenario::vehicle_t{}.drag_coefficient) == 0.47f);
static_assert(static_cast<float>(scenario::entry_t{}.speed_km_s) == 7.788408f);
static_assert(static_cast<float>(scenario::entry_t{}.flight_path_angle_deg) == 0.7f);
static_assert(static_cast<float>(scenario::run_t{}.rel_tol) == 1e-8f);
static_assert(static_cast<float>(scenario::run_t{}.abs_tol) == 1e-8f);

// A value-initialised scenario, so every member takes its in-class default, the legacy run.
scenario builtin_scenario() { return scenario{}; }

// Returns an empty string for an acceptable name, otherwise the reason that follows the key.
// Characters are counted as non-continuation bytes, so "é" is 2 bytes but 1 character. The byte
// bound keeps at least one zero byte in name after set_name's copy.
std::string stage_name_fault(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // C2 followed by 80..9F is the UTF-8 form of U+0080 to U+009F, the C1 control characters.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (byte < 0x20 || byte == 0x7F || c1) return "must not contain a control character";
        characters += (byte & 0xC0) != 0x80;  // a continuation byte is no character of its own
    }
    // The bytes' bound holds for UTF-8 within the characters' one.
    if (characters > parachute_stage::name_capacity || text.size() >= sizeof parachute_stage::name)
        return "is longer than " + std::to_string(parachute_stage::name_capacity) + " characters";
    return {};
}

// On a fault it returns false and leaves the old name. Otherwise it clears every byte first, so a
// shorter name leaves no tail of the old one.
bool parachute_stage::set_name(std::string_view text) noexcept {
    if (!stage_name_fault(text).empty()) return false;
    name.fill('\0');
    std::copy(text.begin(), text.end(), name.begin());
    return true;
}

// Any value other than double_ reads "single".
const char* precision_name(precision p) noexcept { return p == precision::double_ ? "double" : "single"; }
// Null for the exponential air, which is computed from the keys. Also null for a table or
// reference air whose table is not yet read or attached, so callers must test the result.
const air_model* air_model_of(const scenario& s) noexcept {
    switch (s.atmosphere.model) {
        case air_model_kind::exponential: return nullptr;
        case air_model_kind::us76: return &us76_atmosphere();
        case air_model_kind::table:
        case air_model_kind::mars:
        case air_model_kind::venus:
        case air_model_kind::titan: return s.atmosphere_file.table.get();
    }
    // Reached only for a value outside the enumerators.
    return nullptr;
}

namespace {
std::optional<reference_air> reference_of(air_model_kind k) noexcept {
    switch (k) {
        case air_model_kind::mars: return reference_air::mars;
        case air_model_kind::venus: return reference_air::venus;
        case air_model_kind::titan: return reference_air::titan;
        default: return std::nullopt;
    }
}
}  // namespace

// Replaces the table of a Mars, Venus or Titan air with the compiled-in profile, parsed with the
// heat capacity ratio and the specific gas constant R/M. With the default 8314 and the Mars
// preset's 43.34, that is about 191.8. Run it after the preset and the air keys are set, because a
// later change to them does not reach the table. Other models are left untouched.
void attach_air_profile(scenario& s) {
    const auto r = reference_of(s.atmosphere.model);
    if (!r) return;
    const auto& air = s.atmosphere;
    const air_table::gas gas{air.heat_capacity_ratio, air.gas_constant_j_kmol_k / air.molar_mass_kg_kmol};
    s.atmosphere_file.table = air_table::parse(std::string(reference_air_text(*r)), reference_air_file(*r), gas);
}

std::string air_model_description(const scenario& s) {
    switch (s.atmosphere.model) {
        case air_model_kind::exponential: return "the isothermal exponential air of the keys above";
        case air_model_kind::us76: return "the U.S. Standard Atmosphere 1976";
        case air_model_kind::table: return "the profile of " + s.atmosphere_file.name;
        case air_model_kind::mars: return "the Mars reference atmosphere (data/mars.csv, compiled in)";
        case air_model_kind::venus: return "the Venus reference atmosphere (data/venus.csv, compiled in)";
        case air_model_kind::titan: return "the Titan reference atmosphere (data/titan.csv, compiled in)";
    }
    return {};
}

// Requires exact equality with the defaults and no GM given. Every preset sets GM, so no preset
// counts as the default planet, not even the Earth's.
bool default_planet(const scenario& s) noexcept {
    const scenario::planet_t p = s.planet, d{};
    return p.radius_km == d.radius_km && p.gravitational_constant_m3_kg_s2 == d.gravitational_constant_m3_kg_s2 &&
           p.mass_kg == d.mass_kg && !p.gravitational_parameter_km3_s2;
}

// A given GM in km^3/s^2 takes precedence over G·M, which the factor 1e-9 takes from m^3/s^2 to
// km^3/s^2. With the defaults, 6.67408e-11 × 5.9722e24 × 1e-9 ≈ 398587, and dividing by 6378^2
// gives about 0.0097984 km/s^2, or 9798.4 mm/s^2. A zero radius yields infinity or NaN.
double planet_gravity_mm_s2(const scenario& s) noexcept {
    const auto& p = s.planet;
    const double mu = p.gravitational_parameter_km3_s2 ? *p.gravitational_parameter_km3_s2
                                                       : p.gravitational_constant_m3_kg_s2 * p.mass_kg * 1e-9;
    return mu / (p.radius_km * p.radius_km) * 1e6;  // km/s^2 to mm/s^2
}

double derived_scale_height_gravity_mm_s2(const scenario& s) noexcept {
    const double legacy = scenario::atmosphere_t{}.scale_height_gravity_mm_s2;
    const double g = planet_gravity_mm_s2(s);
    // A planet that validation refuses keeps the legacy value, so that the
    // fault is reported on the planet's key, not on this one.
    const bool usable = std::isfinite(g) && g > 0 && g < 1e30;
    // The default planet keeps the legacy 9814 rather than its computed 9798.4, so the legacy run
    // is unchanged. The Mars preset gives 42828.37 / 3396.19^2 ≈ 3713 mm/s^2.
    return default_planet(s) || !usable ? legacy : g;
}

// Without a ballistic coefficient, the Cd key stands. Otherwise Cd = m / (β π r^2): 2800 kg, β =
// 400 kg/m^2 and r = 2 m give 2800 / (400 × 12.566) ≈ 0.557.
double drag_coefficient_of(const scenario& s) noexcept {
    const auto& v = s.vehicle;
    if (!v.ballistic_coefficient_kg_m2) return v.drag_coefficient;
    const double area = std::numbers::pi * (v.reference_radius_m * v.reference_radius_m);
    return v.mass_kg / (*v.ballistic_coefficient_kg_m2 * area);
}

namespace {
// Where a Mach table comes from, for messages.
std::string table_source(const scenario& s, std::string_view inline_key) {
    // When aero_file is named, the Mach tables came from it, so a message names that key instead
    // of the inline one.
    return s.aero_file.name.empty() ? std::string(inline_key) : "vehicle.aero_file";
}
}  // namespace

// Returns the replacing key, or nullopt when the key stands. A given Cd Mach table replaces both
// the constant Cd and the ballistic coefficient. Without that table, a ballistic coefficient
// replaces the constant Cd. An L/D table replaces the constant L/D. toml_line uses this to comment
// a replaced key out.
std::optional<std::string> key_replaced(const scenario& s, std::string_view dotted) {
    const auto& v = s.vehicle;
    const auto by = [](const std::string& key) { return "is replaced by " + key; };
    if (dotted == "vehicle.drag_coefficient" || dotted == "vehicle.ballistic_coefficient_kg_m2") {
        if (v.drag_coefficient_mach.given()) return by(table_source(s, "vehicle.drag_coefficient_mach"));
        if (dotted == "vehicle.drag_coefficient" && v.ballistic_coefficient_kg_m2)
            return by("vehicle.ballistic_coefficient_kg_m2");
    }
    if (dotted == "vehicle.lift_to_drag" && v.lift_to_drag_mach.given())
        return by(table_source(s, "vehicle.lift_to_drag_mach"));
    return std::nullopt;
}

// Each value other than the one tested falls to the other name.
const char* stepping_name(stepping_mode m) noexcept { return m == stepping_mode::free ? "free" : "legacy"; }
const char* model_name(flight_model m) noexcept { return m == flight_model::spherical ? "spherical" : "planar"; }
const char* frame_name(entry_frame f) noexcept { return f == entry_frame::inertial ? "inertial" : "rotating"; }

namespace {

// A planet and its air.  Sources (docs/guide/atmospheres.md has the table):
// radii and rotation rates from the IAU working group's 2009 report
// (Archinal et al. 2011), GM from the gravity-field solutions, J2 as NASA's
// planetary fact sheets list it; the air's gas values and surface state are
// those of its reference atmosphere (data/*.csv).
struct planet_preset {
    // The fields follow the order of the initialisers below. A negative rotation rate is
    // retrograde, and sutton_graves goes to atmosphere.sutton_graves_constant.
    std::string_view name;
    double radius_km, flattening, gm_km3_s2, j2, rotation_rate_rad_s;
    air_model_kind air;
    double heat_capacity_ratio, sutton_graves, molar_mass_kg_kmol, surface_pressure_pa, temperature_k;
    // The radiative correlation is Earth air's: none for another gas.
    radiative_heating_model radiative;
};

// Looked up by exact, case-sensitive name. Each preset also chooses its planet's air model and
// radiative model.
constexpr planet_preset presets[] = {
    // WGS-84 defining constants (NIMA TR8350.2, 3rd edition, table 3.1):
    // semi-major axis, flattening, GM with the atmosphere, rotation rate; J2
    // = -sqrt(5) C20 from the normalised EGM96 C20 = -0.484166774985e-3 (the
    // same report, table 3.4).  The exponential air's keys stay the legacy
    // run's.
    {"earth", 6378.137, 1 / 298.257223563, 398600.4418, 1.08262982131e-3, 7.292115e-5, air_model_kind::us76,
     1.4, 1.7415e-4, 29.0, 101000.0, 300.0, radiative_heating_model::earth_air},
    // Radii 3396.19 / 3376.20 km; rotation 350.891982 deg/day; GM
    // (Konopliv et al. 2011); CO2-rich air of molar mass 43.34.
    {"mars", 3396.19, (3396.19 - 3376.20) / 3396.19, 42828.37, 1.96045e-3, 7.088218061e-5, air_model_kind::mars,
     1.33, 1.9027e-4, 43.34, 699.0, 242.1, radiative_heating_model::none},
    // Radius 6051.8 km, a sphere; rotation -1.4813688 deg/day (retrograde);
    // GM (Konopliv et al. 1999); 96.5 % CO2, 3.5 % N2.
    {"venus", 6051.8, 0, 324858.59, 4.458e-6, -2.99244942e-7, air_model_kind::venus,
     1.30, 1.9027e-4, 43.45, 9.2e6, 735.3, radiative_heating_model::none},
    // Radius 2574.73 km (Zebker et al. 2009); synchronous rotation
    // 22.5769768 deg/day; GM (Jacobson et al. 2006); J2 (Iess et al. 2010);
    // nitrogen with a little methane.
    {"titan", 2574.73, 0, 8978.14, 3.1808e-5, 4.560678013e-6, air_model_kind::titan,
     1.4, 1.7407e-4, 28.0, 146700.0, 93.65, radiative_heating_model::none},
};

}  // namespace

// "none" keeps the scenario as it is, and an unknown name returns false with nothing changed.
bool apply_planet_preset(scenario& s, std::string_view name) {
    if (name == "none") return true;
    const planet_preset* p = std::find_if(std::begin(presets), std::end(presets),
                                          [&](const planet_preset& q) { return q.name == name; });
    if (p == std::end(presets)) return false;
    s.planet.radius_km = p->radius_km;
    s.planet.flattening = p->flattening;
    // GM is set explicitly, and planet_gravity_mm_s2 prefers it to G and mass, so those two keys
    // stay but no longer count. gas_constant_j_kmol_k and scale_height_gravity_mm_s2 are not
    // touched. A reference air still needs attach_air_profile, or atmosphere_fault reports
    // atmosphere.model.
    s.planet.gravitational_parameter_km3_s2 = p->gm_km3_s2;
    s.planet.j2 = p->j2;
    s.planet.rotation_rate_rad_s = p->rotation_rate_rad_s;
    auto& air = s.atmosphere;
    air.model = p->air;
    air.heat_capacity_ratio = p->heat_capacity_ratio;
    air.sutton_graves_constant = p->sutton_graves;
    air.molar_mass_kg_kmol = p->molar_mass_kg_kmol;
    air.surface_pressure_pa = p->surface_pressure_pa;
    air.temperature_k = p->temperature_k;
    air.radiative_heating = p->radiative;
    return true;
}

// Four machine epsilons: about 8.9e-16 for double and 4.77e-7 for single.
double free_stepping_rel_tol_floor(precision p) noexcept {
    return p == precision::double_ ? 4 * static_cast<double>(std::numeric_limits<double>::epsilon())
                                   : 4 * static_cast<double>(std::numeric_limits<float>::epsilon());
}

namespace {

// TOML needs a point or an exponent in a float, so 400 prints as "400.0", while 1e20 prints as
// "1e+20" and is left as it is.
std::string number_text(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, r.ptr);
    // A TOML float needs a point or an exponent; inf and nan are TOML words.
    if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Vector form from the angle form, evaluated as the double run would.
void make_vectors(scenario& s) {
    // Converts the angle form's state once. After this the entry is in vector form, and the angle
    // keys no longer set it.
    if (s.entry.uses_vectors()) return;
    const std::array<double, 4> y =
        planar_entry_state(s.planet.radius_km, s.entry.altitude_km, s.entry.speed_km_s, s.entry.flight_path_angle_deg);
    s.entry.position_km = std::array<double, 2>{y[0], y[1]};
    s.entry.velocity_km_s = std::array<double, 2>{y[2], y[3]};
}

// ---- The spherical model's keys ---------------------------------------------

using key_fault = std::pair<std::string, std::string>;

// none falls to the time key, so callers test for none first.
const char* schedule_key(bank_variable v) noexcept {
    return v == bank_variable::relative_speed ? "vehicle.bank_schedule_relative_speed_km_s"
                                              : "vehicle.bank_schedule_time_s";
}

std::string got_text(double v) { return " (got " + number_text(v) + ")"; }

// Returns nullopt when no schedule is chosen. Otherwise it returns the first fault in row order,
// with rows numbered from 1: in [[0, 10], [50, 20], [50, 30]], row 3 fails because its 50 does not
// exceed 50.
std::optional<key_fault> schedule_fault(const bank_schedule& b) {
    if (b.against == bank_variable::none) return std::nullopt;
    const std::string key = schedule_key(b.against);
    if (b.size == 0 || b.size > bank_schedule::capacity)
        return key_fault{key, "must have 1 to " + std::to_string(bank_schedule::capacity) + " rows (got " +
                              std::to_string(b.size) + ")"};
    for (std::size_t i = 0; i < b.size; ++i) {
        const auto [x, bank] = b.rows[i];
        const std::string row = "row " + std::to_string(i + 1) + ": ";
        if (!std::isfinite(x) || !std::isfinite(bank))
            return key_fault{key, row + "must hold finite numbers (got " + number_text(x) + ", " + number_text(bank) + ")"};
        if (x < 0) return key_fault{key, row + "the first column must not be negative" + got_text(x)};
        // Each bank must lie in the range of the constant bank key, vehicle.bank_angle_deg.
        if (const key_range& r = *find_key_range("vehicle.bank_angle_deg"); !r.contains(bank))
            return key_fault{key, row + "the bank must lie in " + range_text(r) + got_text(bank)};
        if (i > 0 && !(x > b.rows[i - 1][0]))
            return key_fault{key, row + "the first column must increase from row to row (got " + number_text(x) +
                                  " after " + number_text(b.rows[i - 1][0]) + ")"};
    }
    return std::nullopt;
}

// A Mach table: 2 to capacity rows, Mach not negative and increasing
// strictly, the values finite, positive for a drag coefficient (`positive`)
// and not negative otherwise, and within the run's precision.
std::optional<key_fault> mach_table_fault(const scenario& s, const mach_table& t, const std::string& key,
                                          bool positive) {
    if (!t.given()) return std::nullopt;
    if (t.size < 2 || t.size > mach_table::capacity)
        return key_fault{key, "must have 2 to " + std::to_string(mach_table::capacity) + " rows (got " +
                              std::to_string(t.size) + ")"};
    // In a single-precision run a value must fit a float. A value above the float maximum, or a
    // non-zero one below the smallest normal float (about 1.18e-38), is refused, so 1e-40 fails.
    const bool single = s.run.prec == precision::single_;
    for (std::size_t i = 0; i < t.size; ++i) {
        const auto [mach, value] = t.rows[i];
        const std::string row = "row " + std::to_string(i + 1) + ": ";
        if (!std::isfinite(mach) || !std::isfinite(value))
            return key_fault{key, row + "must hold finite numbers (got " + number_text(mach) + ", " +
                                      number_text(value) + ")"};
        if (mach < 0) return key_fault{key, row + "the Mach number must not be negative" + got_text(mach)};
        // Written as !(a > b), so a repeated Mach number fails: rows [[0, 1.0], [0.8, 1.1], [0.8,
        // 1.2]] fail at row 3.
        if (i > 0 && !(mach > t.rows[i - 1][0]))
            return key_fault{key, row + "the Mach numbers must increase from row to row (got " + number_text(mach) +
                                      " after " + number_text(t.rows[i - 1][0]) + ")"};
        if (positive ? !(value > 0) : value < 0)
            return key_fault{key, row + (positive ? "the drag coefficient must be positive"
                                                  : "the lift-to-drag ratio must not be negative") +
                                      got_text(value)};
        if (single && (value > static_cast<double>(std::numeric_limits<float>::max()) ||
                       (value != 0 && value < static_cast<double>(std::numeric_limits<float>::min()))))
            return key_fault{key, row + "is out of range for a single-precision run" + got_text(value)};
        // Only the upper end of the key's range is checked here, because the sign rule above
        // covers the lower end.
        if (const key_range& r = *find_key_range("vehicle." + std::string(positive ? "drag_coefficient"
                                                                                : "lift_to_drag"));
            value > r.high)
            return key_fault{key, row + (positive ? "the drag coefficient" : "the lift-to-drag ratio") +
                                      " must lie in " + range_text(r) + got_text(value)};
    }
    return std::nullopt;
}

// The drag coefficient's alternatives and the Mach tables.
std::optional<key_fault> aero_fault(const scenario& s) {
    const auto& v = s.vehicle;
    // A named file with neither table filled means load_scenario has not read it yet.
    if (!s.aero_file.name.empty() && !v.drag_coefficient_mach.given() && !v.lift_to_drag_mach.given())
        return key_fault{"vehicle.aero_file", "was not read (load_scenario reads it)"};
    const std::string cd_key = table_source(s, "vehicle.drag_coefficient_mach");
    const std::string ld_key = table_source(s, "vehicle.lift_to_drag_mach");
    // The tables are checked first, so a bad row is reported before any conflict between keys.
    if (auto f = mach_table_fault(s, v.drag_coefficient_mach, cd_key, true)) return f;
    if (auto f = mach_table_fault(s, v.lift_to_drag_mach, ld_key, false)) return f;
    if (v.ballistic_coefficient_kg_m2 && v.drag_coefficient_mach.given())
        return key_fault{"vehicle.ballistic_coefficient_kg_m2", "cannot be given with " + cd_key + ": choose one"};
    if (v.lift_to_drag != 0 && v.lift_to_drag_mach.given())
        return key_fault{"vehicle.lift_to_drag", "cannot be given with " + ld_key + ": choose one"};
    return std::nullopt;
}

// A key of the spherical model set on a planar run: the first such, if any.
std::optional<std::string> spherical_key_on_planar(const scenario& s) {
    // The keys are tested in a fixed order, and the first one away from its default is named. The
    // heading's default is 90, so any other heading counts, and so does an inertial frame.
    const auto& p = s.planet;
    const auto& v = s.vehicle;
    const auto& e = s.entry;
    if (p.j2 != 0) return "planet.j2";
    if (p.rotation_rate_rad_s != 0) return "planet.rotation_rate_rad_s";
    if (p.flattening != 0) return "planet.flattening";
    if (v.lift_to_drag != 0) return "vehicle.lift_to_drag";
    if (v.bank_angle_deg != 0) return "vehicle.bank_angle_deg";
    if (v.lift_to_drag_mach.given()) return table_source(s, "vehicle.lift_to_drag_mach");
    if (v.bank_schedule.against != bank_variable::none) return schedule_key(v.bank_schedule.against);
    if (e.latitude_deg != 0) return "entry.latitude_deg";
    if (e.longitude_deg != 0) return "entry.longitude_deg";
    if (e.heading_deg != 90) return "entry.heading_deg";
    if (e.frame != entry_frame::rotating) return "entry.frame";
    return std::nullopt;
}

// The arithmetic the spherical model needs: checked before any rule that
// depends on the precision, which would name a key that is not at fault.
std::optional<key_fault> model_arithmetic_fault(const scenario& s) {
    if (s.run.model != flight_model::spherical) return std::nullopt;
    if (s.run.prec != precision::double_)
        return key_fault{"run.precision", "must be \"double\" with run.model = \"spherical\""};
    if (s.run.stepping != stepping_mode::free)
        return key_fault{"run.stepping", "must be \"free\" with run.model = \"spherical\" (the spherical model has "
                                     "no legacy stepping)"};
    return std::nullopt;
}

std::optional<key_fault> spherical_fault(const scenario& s) {
    // A planar run only refuses stray spherical keys. A spherical run refuses the vector entry,
    // then checks the bank schedule, then refuses a schedule alongside a non-zero constant bank.
    if (s.run.model == flight_model::planar) {
        if (const auto key = spherical_key_on_planar(s))
            return key_fault{*key, "applies to the spherical model only: set run.model = \"spherical\" (or leave the "
                               "key out)"};
        return std::nullopt;
    }
    if (s.entry.uses_vectors())
        return key_fault{"entry.position_km", "is planar: the spherical model's entry is latitude_deg, longitude_deg, "
                                          "heading_deg, altitude_km, speed_km_s and flight_path_angle_deg"};
    if (auto f = schedule_fault(s.vehicle.bank_schedule)) return f;
    if (s.vehicle.bank_schedule.against != bank_variable::none && s.vehicle.bank_angle_deg != 0)
        return key_fault{"vehicle.bank_angle_deg", "cannot be given with a bank schedule: choose one"};
    return std::nullopt;
}

// Model "table" without its profile, a file beside another model, a
// reference atmosphere not attached.
std::optional<key_fault> atmosphere_fault(const scenario& s) {
    const air_model_kind model = s.atmosphere.model;
    const auto& file = s.atmosphere_file;
    // Faults are checked in order. First, a file given for any model other than table. Then the
    // models that need no table, and any model whose table is attached, pass. A reference air
    // without its table names the model, and the table model names its file, which is either
    // unnamed or not yet read.
    if (model != air_model_kind::table && !file.name.empty())
        return key_fault{"atmosphere.table_file",
                         "applies to atmosphere.model = \"table\" only (the model is \"" +
                             std::string(air_model_name(model)) + "\"): set the model or leave the key out"};
    if (model == air_model_kind::exponential || model == air_model_kind::us76 || file.table) return std::nullopt;
    if (model != air_model_kind::table)
        return key_fault{"atmosphere.model", "has no profile attached (attach_air_profile attaches it)"};
    return key_fault{"atmosphere.table_file", file.name.empty()
                                                  ? "must name a CSV profile when atmosphere.model is \"table\""
                                                  : "was not read (load_scenario reads it)"};
}

// A bank schedule as a TOML array of rows, or the key commented out.
std::string schedule_text(const scenario& s, std::string_view dotted) {
    // A schedule prints only under the key of its own variable. The other schedule key, and both
    // keys when there is no schedule, show a commented example. The substr after the first '.'
    // strips the table name.
    const bank_schedule& b = s.vehicle.bank_schedule;
    if (b.against == bank_variable::none || schedule_key(b.against) != dotted)
        return "# " + std::string(dotted.substr(dotted.find('.') + 1)) + " = [[0.0, 0.0]]";
    std::string out = std::string(dotted.substr(dotted.find('.') + 1)) + " = [";
    // Also bounded by capacity, so an oversized row count reads no row past the array.
    for (std::size_t i = 0; i < b.size && i < bank_schedule::capacity; ++i)
        out += (i ? ", [" : "[") + number_text(b.rows[i][0]) + ", " + number_text(b.rows[i][1]) + "]";
    return out + "]";
}

// A Mach table as a TOML array of rows, or the key commented out with an
// example (also when the table comes from aero_file, which is printed).
std::string mach_table_text(const scenario& cs, const scenario_key& k, const key_access::mach_rows& m) {
    // The accessor takes a mutable scenario but only reads through it. A table from aero_file is
    // commented out here, because aero_file itself is printed and printing both would give the
    // table twice.
    const mach_table& t = m.get(const_cast<scenario&>(cs));  // read only
    const std::string name(k.name());
    if (!t.given() || !cs.aero_file.name.empty()) return "# " + name + " = [[0.0, 1.0], [2.0, 1.2]]";
    std::string out = name + " = [";
    for (std::size_t i = 0; i < t.size && i < mach_table::capacity; ++i)
        out += (i ? ", [" : "[") + number_text(t.rows[i][0]) + ", " + number_text(t.rows[i][1]) + "]";
    return out + "]";
}

// ---- [[parachute]] stages ------------------------------------------------------

// A stage's numeric key, "parachute[2].area_m2" (the index from 0).
struct stage_row {
    std::size_t index;
    // Points into the stage key table and owns nothing.
    const stage_key* key;
};

// Only number and optional_number stage keys can be drawn or set; flags and names cannot.
bool is_numeric(const stage_key& k) {
    return std::holds_alternative<stage_access::number>(k.value) ||
           std::holds_alternative<stage_access::optional_number>(k.value);
}

std::string stage_prefix(std::size_t i) { return std::string(parachute_stages_table) + "[" + std::to_string(i) + "]."; }

// "parachute[2].area_m2" gives index 2 and the area key. It refuses an empty index, a leading zero
// as in "parachute[01]", a sign or any other character, an index at or past capacity, and an
// unknown or non-numeric key. The index is not checked against the scenario's stage count, which
// callers do.
std::optional<stage_row> find_stage_row(std::string_view dotted) {
    const std::string_view open = "parachute[";
    if (!dotted.starts_with(open)) return std::nullopt;
    const std::size_t close = dotted.find("].", open.size());
    if (close == std::string_view::npos || close == open.size()) return std::nullopt;
    const std::string_view digits = dotted.substr(open.size(), close - open.size());
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (error != std::errc{} || end != digits.data() + digits.size() || index >= parachute_stages::capacity)
        return std::nullopt;
    const stage_key* key = find_stage_key(dotted.substr(close + 2));
    if (key == nullptr || !is_numeric(*key)) return std::nullopt;
    return stage_row{index, key};
}

// Only the structure is checked here: the count, [parachute] alongside stages, the stepping,
// release_previous and the names. The stages' numbers go through find_fault's loop.
std::optional<key_fault> stage_fault(const scenario& s) {
    const parachute_stages& p = s.parachutes;
    if (p.empty()) return std::nullopt;
    if (p.size > parachute_stages::capacity)
        return key_fault{"parachute", "has more than " + std::to_string(parachute_stages::capacity) + " stages"};
    // Any member of [parachute] away from its default counts as given.
    if (s.parachute != scenario::parachute_t{})
        return key_fault{"parachute", "[parachute] and [[parachute]] cannot both be given: choose one parachute "
                                      "that opens at once, or stages"};
    if (s.run.stepping != stepping_mode::free)
        return key_fault{"run.stepping", "must be \"free\" with [[parachute]] stages (the legacy stepping tests a "
                                         "parachute only at the records)"};
    for (std::size_t i = 0; i < p.size; ++i) {
        const parachute_stage& c = p.stage[i];
        const std::string at = stage_prefix(i);  // the numbers' ranges are checked with every number
        if (i == 0 && c.release_previous)
            return key_fault{at + "release_previous", "is true on the first stage, which has no stage before it"};
        if (std::string fault = stage_name_fault(c.name_view()); !fault.empty()) return key_fault{at + "name", fault};
    }
    return std::nullopt;
}

// The numeric keys with the components of each pair, "entry.position_km[0]"
// and so on, and those of every stage a scenario may have: what a study may
// draw.
struct numeric_key_list {
    // storage owns the names and names holds views into it. The views are taken only after storage
    // is full, because a push_back that reallocates would leave earlier views dangling.
    std::vector<std::string> storage;
    std::vector<std::string_view> names;
    numeric_key_list() {
        const auto keys = scenario_keys();
        // After the last key of the parachute table, every numeric stage key is added for every
        // index up to capacity, so the list follows the file's order. Names such as
        // "parachute[0].area_m2" are listed even for a scenario with no stages, and get_numeric
        // returns nothing for them.
        for (std::size_t row = 0; row < keys.size(); ++row) {
            const scenario_key& k = keys[row];
            // A pair gives its two components, and number, optional number and integer keys give
            // their own name. The other kinds are not numbers and are skipped.
            if (std::holds_alternative<key_access::pair>(k.value)) {
                for (const char* i : {"[0]", "[1]"}) storage.push_back(std::string(k.dotted) + i);
            } else if (!std::holds_alternative<key_access::flag>(k.value) &&
                       !std::holds_alternative<key_access::word>(k.value) &&
                       !std::holds_alternative<key_access::rows>(k.value) &&
                       !std::holds_alternative<key_access::mach_rows>(k.value) &&
                       !std::holds_alternative<key_access::text>(k.value)) {
                storage.emplace_back(k.dotted);
            }
            // The stages after the [parachute] table, as in the file.
            if (k.table() == parachute_stages_table &&
                (row + 1 == keys.size() || keys[row + 1].table() != parachute_stages_table))
                for (std::size_t i = 0; i < parachute_stages::capacity; ++i)
                    for (const stage_key& sk : parachute_stage_keys())
                        if (is_numeric(sk)) storage.push_back(stage_prefix(i) + std::string(sk.name));
        }
        for (const std::string& n : storage) names.emplace_back(n);
    }
};

const numeric_key_list& numeric_list() {
    // Built once, on first use. The language makes that first initialisation happen only once,
    // even when first calls are concurrent.
    static const numeric_key_list list;
    return list;
}

// "entry.position_km[1]": the pair's row and the component; else the row of the key.
std::pair<const scenario_key*, std::size_t> numeric_row(std::string_view dotted) {
    // "entry.position_km[1]" gives the pair's key and component 1. A bracket on a non-pair, an
    // index other than 0 or 1, or an unknown base gives null. So does a bare pair name, so a pair
    // is reached only through a component.
    if (dotted.size() > 3 && dotted.ends_with("]") && dotted[dotted.size() - 3] == '[') {
        const char i = dotted[dotted.size() - 2];
        const scenario_key* k = find_scenario_key(dotted.substr(0, dotted.size() - 3));
        if (k != nullptr && std::holds_alternative<key_access::pair>(k->value) && (i == '0' || i == '1'))
            return {k, static_cast<std::size_t>(i - '0')};
        return {nullptr, 0};
    }
    const scenario_key* k = find_scenario_key(dotted);
    if (k != nullptr && std::holds_alternative<key_access::pair>(k->value)) return {nullptr, 0};
    return {k, 0};
}

}  // namespace

// The views point into the static list and stay valid for the program's life.
std::span<const std::string_view> numeric_keys() { return numeric_list().names; }

bool set_numeric(scenario& s, std::string_view dotted, double value) {
    if (const auto stage = find_stage_row(dotted)) {
        // A stage beyond the current count cannot be set, because setting a value adds no stages.
        if (stage->index >= s.parachutes.size) return false;
        parachute_stage& p = s.parachutes.stage[stage->index];
        if (const auto* f = std::get_if<stage_access::number>(&stage->key->value)) (*f)(p) = value;
        if (const auto* f = std::get_if<stage_access::optional_number>(&stage->key->value)) (*f)(p) = value;
        return true;
    }
    // Named locals, not a structured binding: clang 14 cannot capture one.
    const auto row = numeric_row(dotted);
    const scenario_key* const k = row.first;
    const std::size_t component = row.second;
    if (k == nullptr) return false;
    // Values are written without validation; callers run find_fault afterwards. For an integer
    // key, lround rounds halves away from zero (2.5 gives 3). Values of magnitude 1e15 or more,
    // and NaN or infinity, become 0.
    return std::visit(
        overloaded{
            [&](key_access::number f) { return f(s) = value, true; },
            [&](key_access::optional_number f) { return f(s) = value, true; },
            [&](key_access::integer f) {
                // Out of range or not finite: 0, which validation rejects.
                f(s) = std::isfinite(value) && std::fabs(value) < 1e15 ? std::lround(value) : 0;
                return true;
            },
            [&](key_access::pair f) {
                // First switches the entry to vector form, so the component not written holds the
                // state equivalent to the angle form.
                make_vectors(s);
                (*f(s))[component] = value;
                return true;
            },
            [](key_access::flag) { return false; },
            [](const key_access::word&) { return false; },
            [](key_access::rows) { return false; },
            [](key_access::text) { return false; },
            [](const key_access::mach_rows&) { return false; },
        },
        k->value);
}

// Returns nullopt for an unknown name, a stage beyond the current count, an unset optional, or a
// pair while the entry is in angle form. find_fault skips each of these.
std::optional<double> get_numeric(const scenario& cs, std::string_view dotted) {
    if (const auto stage = find_stage_row(dotted)) {
        if (stage->index >= cs.parachutes.size) return std::nullopt;
        parachute_stage& p = const_cast<parachute_stage&>(cs.parachutes.stage[stage->index]);  // read only
        if (const auto* f = std::get_if<stage_access::number>(&stage->key->value)) return (*f)(p);
        if (const auto* f = std::get_if<stage_access::optional_number>(&stage->key->value)) return (*f)(p);
        return std::nullopt;
    }
    // Named locals, not a structured binding: clang 14 cannot capture one.
    const auto row = numeric_row(dotted);
    const scenario_key* const k = row.first;
    const std::size_t component = row.second;
    if (k == nullptr) return std::nullopt;
    // The accessors take a mutable scenario; nothing is written through s.
    scenario& s = const_cast<scenario&>(cs);  // read only
    return std::visit(
        overloaded{
            [&](key_access::number f) -> std::optional<double> { return f(s); },
            [&](key_access::optional_number f) { return f(s); },
            [&](key_access::integer f) -> std::optional<double> { return static_cast<double>(f(s)); },
            [&](key_access::pair f) -> std::optional<double> {
                if (!cs.entry.uses_vectors() || !cs.entry.velocity_km_s) return std::nullopt;
                return (*f(s))[component];
            },
            [](key_access::flag) -> std::optional<double> { return std::nullopt; },
            [](const key_access::word&) -> std::optional<double> { return std::nullopt; },
            [](key_access::rows) -> std::optional<double> { return std::nullopt; },
            [](key_access::text) -> std::optional<double> { return std::nullopt; },
            [](const key_access::mach_rows&) -> std::optional<double> { return std::nullopt; },
        },
        k->value);
}

// A pair's component gets the pair's range, and an unknown name gets null.
const key_range* find_key_range(std::string_view dotted) {
    if (const auto stage = find_stage_row(dotted)) return &stage->key->range;
    const scenario_key* k = numeric_row(dotted).first;
    return k == nullptr ? nullptr : &k->range;
}

namespace {
// What a value outside its range must be: the sign where that is the fault.
std::string range_fault(const key_range& r, double v) {
    // A range starting at or above zero makes a non-positive value a sign fault. With low 0, -1
    // gives "must not be negative". With a low that excludes 0, 0 gives "must be positive". Any
    // other value outside gets the range.
    if (r.low >= 0 && v <= 0) return r.contains(0) ? "must not be negative" : "must be positive";
    return "must lie in " + range_text(r);
}
}  // namespace

// Returns only the first fault, as a (key, reason) pair. The spherical arithmetic comes first,
// then every number, the tolerance floor, the record limit and the stop altitude. After those come
// the entry's form and altitude, and last the air, the aero keys, the stages and the spherical
// keys.
std::optional<std::pair<std::string, std::string>> find_fault(const scenario& s) {
    using fault = std::pair<std::string, std::string>;
    const bool single = s.run.prec == precision::single_;
    const auto got = [](double v) { return " (got " + number_text(v) + ")"; };
    if (auto f = model_arithmetic_fault(s)) return f;
    // Every number: finite, and finite in float for a single-precision run.
    for (std::string_view name : numeric_keys()) {
        const std::optional<double> v = get_numeric(s, name);
        // Unset values are skipped, and so are most stage names, which refer to stages that do not
        // exist.
        if (!v) continue;
        if (!std::isfinite(*v)) return fault{std::string(name), "must be a finite number" + got(*v)};
        if (single && std::fabs(*v) > static_cast<double>(std::numeric_limits<float>::max()))
            return fault{std::string(name), "is out of range for a single-precision run" + got(*v)};
        // A value the run's arithmetic would hold as zero or a denormal: an
        // output interval that does not move the time, a planet of no size.
        const double smallest = single ? static_cast<double>(std::numeric_limits<float>::min())
                                       : std::numeric_limits<double>::min();
        // In single precision, 1e-39 lies below the smallest normal float, about 1.18e-38, and
        // fails. Zero itself passes.
        if (*v != 0 && std::fabs(*v) < smallest)
            return fault{std::string(name), std::string("is too small for a ") + precision_name(s.run.prec) +
                                                "-precision run (it would be zero or a denormal)" + got(*v)};
        // Its physical range; the record limit's own message shows it unrounded.
        const key_range* range = find_key_range(name);
        if (range != nullptr && !range->contains(*v) && name != "run.max_records")
            return fault{std::string(name), range_fault(*range, *v) + got(*v)};
    }
    if (s.run.stepping == stepping_mode::free) {
        // The solver's floor, on the tolerance as the run's real type holds it.
        const double floor = free_stepping_rel_tol_floor(s.run.prec);
        // For a single run the tolerance is rounded to float first, since that is the value the
        // solver holds. 1e-8 stays near 1e-8 and fails the single-precision floor of about
        // 4.77e-7.
        const double rel = single ? static_cast<double>(static_cast<float>(s.run.rel_tol)) : s.run.rel_tol;
        if (rel < floor)
            return fault{"run.rel_tol", "must be at least " + number_text(floor) + " (4 epsilon of " +
                                            precision_name(s.run.prec) + " precision) with free stepping" +
                                            got(s.run.rel_tol)};
    }
    // The record limit is an integer, so its message prints it with to_string rather than as a
    // float.
    if (const key_range& r = *find_key_range("run.max_records"); !r.contains(static_cast<double>(s.run.max_records)))
        return fault{"run.max_records", "must lie in " + range_text(r) + " (got " +
                                            std::to_string(s.run.max_records) + ")"};
    // With a radius of 6378 km, the stop altitude must exceed -6378 km.
    if (s.run.stop_altitude_km <= -s.planet.radius_km)
        return fault{"run.stop_altitude_km", "must be above the centre of the planet" + got(s.run.stop_altitude_km)};
    // One vector without the other is refused here, so later checks can read the two vectors as
    // present together.
    if (s.entry.position_km.has_value() != s.entry.velocity_km_s.has_value())
        return fault{s.entry.position_km ? "entry.velocity_km_s" : "entry.position_km",
                     "is missing: the vector form needs both position_km and velocity_km_s"};
    double entry_altitude = s.entry.altitude_km;
    std::string altitude_key = "entry.altitude_km";
    if (s.entry.uses_vectors()) {
        // In vector form the altitude is |position| minus the radius: [6578, 0] with a radius of
        // 6378 gives 200 km.
        entry_altitude = std::hypot((*s.entry.position_km)[0], (*s.entry.position_km)[1]) - s.planet.radius_km;
        altitude_key = "entry.position_km";
    }
    // Written as !(a > b), so equal altitudes and a NaN altitude also fail.
    if (!(entry_altitude > s.run.stop_altitude_km))
        return fault{altitude_key, "gives an entry altitude of " + number_text(entry_altitude) +
                                       " km, not above run.stop_altitude_km (" +
                                       number_text(s.run.stop_altitude_km) + " km)"};
    if (auto f = atmosphere_fault(s)) return f;
    if (auto f = aero_fault(s)) return f;
    if (auto f = stage_fault(s)) return f;
    return spherical_fault(s);
}

// The message joins the key and its reason with a space, as in "run.rel_tol must be at least ...".
void validate(const scenario& s) {
    if (const auto f = find_fault(s)) throw scenario_error(f->first + " " + f->second);
}

namespace {

// "  # meaning [unit]; in [low, high]": the range last, after the unit, for
// a number that has one.
std::string comment_text(std::string_view unit, std::string_view meaning, const key_range& range) {
    std::string c = "  # ";
    c += meaning;
    if (!unit.empty()) {
        c += " [";
        c += unit;
        c += "]";
    }
    // The range is appended only when it differs from a default key_range, which is treated as
    // unbounded.
    if (constexpr key_range unbounded{}; range.low != unbounded.low || range.high != unbounded.high)
        c += "; in " + range_text(range);
    return c;
}

std::string comment(const scenario_key& k, std::string_view meaning) {
    return comment_text(k.unit, meaning, k.range);
}

// A TOML basic string.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            constexpr char hex[] = "0123456789ABCDEF";
            out += "\\u00";
            out += hex[(c >> 4) & 0xF];
            out += hex[c & 0xF];
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The key's line in the printed scenario; a key without a value is shown
// commented out, with an example.
std::string toml_line(const scenario& cs, const scenario_key& k) {
    // The accessors take a mutable scenario; nothing is written through s.
    scenario& s = const_cast<scenario&>(cs);  // read only
    const std::string key = std::string(k.name()) + " = ";
    return std::visit(
        overloaded{
            [&](key_access::number f) {
                // The angle form is shown commented out when the vectors replace it, and so is a
                // key another replaces.
                const std::optional<std::string> replaced = key_replaced(cs, k.dotted);
                // Angle-form entry keys are commented out once the vector form is in use. A
                // replaced key is commented out too, with key_replaced's reason appended to its
                // comment.
                const std::string prefix = (k.table() == "entry" && cs.entry.uses_vectors()) || replaced ? "# " : "";
                return prefix + key + number_text(f(s)) +
                       comment(k, replaced ? std::string(k.meaning) + "; " + *replaced : std::string(k.meaning)) +
                       "\n";
            },
            [&](key_access::optional_number f) {
                // An unset optional is shown commented out with an example value. 398600.0 serves
                // every optional key except the ballistic coefficient.
                const char* example = k.dotted == "vehicle.ballistic_coefficient_kg_m2" ? "400.0" : "398600.0";
                return f(s) ? key + number_text(*f(s)) + comment(k, k.meaning) + "\n"
                            : "# " + key + example + comment(k, k.meaning) + "\n";
            },
            [&](key_access::integer f) { return key + std::to_string(f(s)) + comment(k, k.meaning) + "\n"; },
            [&](key_access::flag f) { return key + (f(s) ? "true" : "false") + comment(k, k.meaning) + "\n"; },
            [&](const key_access::word& w) {
                // A word is stored as an index into its choices.
                return key + "\"" + std::string(w.choices[w.get(cs)]) + "\"" + comment(k, k.meaning) + "\n";
            },
            [&](key_access::text f) -> std::string {
                const char* example = k.dotted == "vehicle.aero_file" ? "\"aero.csv\"" : "\"air.csv\"";
                if (f(s).empty()) return "# " + key + example + comment(k, k.meaning) + "\n";
                return key + quoted(f(s)) + comment(k, k.meaning) + "\n";
            },
            [&](key_access::pair f) -> std::string {
                // In vector form both pairs are printed. In angle form the position key gives a
                // two-line commented example and the velocity key one line.
                if (cs.entry.uses_vectors()) {
                    const auto& xy = *f(s);
                    return key + "[" + number_text(xy[0]) + ", " + number_text(xy[1]) + "]" +
                           comment(k, k.meaning) + "\n";
                }
                // The built-in entry state, rounded, as an example of the other form.
                if (k.dotted == "entry.position_km")
                    return "# Instead of the three keys above, the state as vectors (x, y in the orbital plane):\n"
                           "# position_km = [6578.0, 0.0]  # position from the centre [km]\n";
                return "# " + key + "[-0.0951, 7.7878]" + comment(k, k.meaning) + "\n";
            },
            [&](key_access::rows) { return schedule_text(cs, k.dotted) + comment(k, k.meaning) + "\n"; },
            [&](const key_access::mach_rows& m) { return mach_table_text(cs, k, m) + comment(k, k.meaning) + "\n"; },
        },
        k.value);
}

}  // namespace

namespace {

// The stages as [[parachute]] tables; none: one commented out, as an example.
std::string stages_text(const scenario& s) {
    // With no stages, this prints a commented template listing each stage key with its example,
    // and "required" for the required ones.
    const parachute_stages& p = s.parachutes;
    if (p.empty()) {
        std::string out = "\n# [[parachute]]\n"
                          "# Instead of [parachute]: stages that open in turn (e.g. a drogue, then the mains), each\n"
                          "# a [[parachute]] table, its drag added to the vehicle's (free stepping only).\n";
        for (const stage_key& k : parachute_stage_keys())
            out += "# " + std::string(k.name) + " = " + std::string(k.example) +
                   comment_text(k.unit, std::string(k.meaning) + (k.required ? "; required" : ""), k.range) + "\n";
        return out;
    }
    std::string out;
    for (std::size_t i = 0; i < p.size && i < parachute_stages::capacity; ++i) {
        // A copy, because the stage accessors take a mutable stage and the scenario must not be
        // touched.
        parachute_stage c = p.stage[i];
        out += "\n[[parachute]]  # parachute[" + std::to_string(i) + "]\n";
        for (const stage_key& k : parachute_stage_keys()) {
            const std::string key = std::string(k.name) + " = ";
            const std::string note = comment_text(k.unit, k.meaning, k.range);
            std::visit(overloaded{
                           [&](stage_access::number f) { out += key + number_text(f(c)) + note + "\n"; },
                           [&](stage_access::optional_number f) {
                               out += f(c) ? key + number_text(*f(c)) + note + "\n"
                                           : "# " + key + std::string(k.example) + note + "\n";
                           },
                           [&](stage_access::flag f) { out += key + (f(c) ? "true" : "false") + note + "\n"; },
                           [&](stage_access::name) {
                               // An empty name is shown commented out with the example.
                               out += c.name_view().empty() ? "# " + key + std::string(k.example) + note + "\n"
                                                            : key + quoted(std::string(c.name_view())) + note + "\n";
                           },
                       },
                       k.value);
        }
    }
    return out;
}

}  // namespace

// Walks the key table in order and prints a "[table]" header whenever the table changes. When
// stages exist, the [parachute] header and its keys are left out, since validation refuses both
// forms together. After the last key of that table come the stages, or the commented template when
// there are none.
std::string to_toml(const scenario& s) {
    std::string out =
        "# reentry-sim scenario.  Every key carries its unit in its name; a key left out\n"
        "# takes the value shown here, which is the built-in (legacy) run.\n";
    std::string_view table;
    const auto keys = scenario_keys();
    for (std::size_t row = 0; row < keys.size(); ++row) {
        const scenario_key& k = keys[row];
        const bool stages_here = k.table() == parachute_stages_table;
        if (k.table() != table) {
            table = k.table();
            if (!(stages_here && !s.parachutes.empty())) out += "\n[" + std::string(table) + "]\n";
        }
        if (!(stages_here && !s.parachutes.empty())) out += toml_line(s, k);
        if (stages_here && (row + 1 == keys.size() || keys[row + 1].table() != table)) out += stages_text(s);
    }
    return out;
}

std::string toml_number_text(double v) { return number_text(v); }

// Levenshtein distance, where each insertion, deletion or substitution costs 1, kept in one row of
// |b| + 1 entries. diagonal keeps the previous row's value at j − 1 before it is overwritten. "cd"
// against "run" costs 3.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string suggestion(std::string_view unknown, std::span<const std::string_view> candidates,
                       std::string_view valid_label, std::span<const std::string_view> valid, char quote) {
    // A third of the name may be mistyped; a short name gets one edit, so
    // that "cd" does not turn into "run".  A key holding every word of the
    // name comes first, however far; of several, the one with the fewest
    // other words ("drag": drag_coefficient, not lift_to_drag).
    const std::size_t slip = std::max<std::size_t>(1, unknown.size() / 3);
    constexpr std::size_t no_words = std::numeric_limits<std::size_t>::max();
    std::string_view best;
    std::pair<std::size_t, std::size_t> best_rank;  // (words beyond the name's, edits)
    for (std::string_view c : candidates) {
        // A candidate for which words_beyond gives no count ranks as no_words, behind any
        // candidate that gets one.
        const std::size_t beyond = words_beyond(c, unknown).value_or(no_words);
        // The lengths' difference is the least distance: a long name is not compared in vain.
        if (beyond == no_words && std::max(c.size(), unknown.size()) - std::min(c.size(), unknown.size()) > slip)
            continue;
        // Pairs compare by extra words first, then by edits. The strict < keeps the earliest
        // candidate on a tie.
        const std::pair<std::size_t, std::size_t> rank{beyond, edit_distance(unknown, c)};
        if (best.empty() || rank < best_rank) {
            best = c;
            best_rank = rank;
        }
    }
    // slip is a third of the name's length, at least 1: "cd" allows 1 edit and "mas_kg" 2. A word
    // match is always offered; otherwise only a candidate within slip edits. If neither exists,
    // the valid names are listed under their label.
    if (!best.empty() && (best_rank.first != no_words || best_rank.second <= slip))
        return std::string(" (did you mean ") + quote + std::string(best) + quote + "?)";
    std::string text = " (" + std::string(valid_label) + ": ";
    for (std::size_t i = 0; i < valid.size(); ++i) text += (i == 0 ? "" : ", ") + std::string(valid[i]);
    return text + ")";
}

}  // namespace sim
