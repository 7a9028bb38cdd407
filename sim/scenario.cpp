#include "sim/scenario.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "sim/geometry.hpp"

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

scenario builtin_scenario() { return scenario{}; }

const char* precision_name(precision p) noexcept { return p == precision::double_ ? "double" : "single"; }
const char* stepping_name(stepping_mode m) noexcept { return m == stepping_mode::free ? "free" : "legacy"; }
const char* model_name(flight_model m) noexcept { return m == flight_model::spherical ? "spherical" : "planar"; }
const char* frame_name(entry_frame f) noexcept { return f == entry_frame::inertial ? "inertial" : "rotating"; }

bool apply_planet_preset(scenario& s, std::string_view name) {
    if (name != "earth") return false;
    // WGS-84 defining constants (NIMA TR8350.2, 3rd edition, table 3.1):
    // semi-major axis, flattening, GM with the atmosphere, rotation rate.
    s.planet.radius_km = 6378.137;
    s.planet.flattening = 1 / 298.257223563;
    s.planet.gravitational_parameter_km3_s2 = 398600.4418;
    s.planet.rotation_rate_rad_s = 7.292115e-5;
    // J2 = -sqrt(5) C20 from the normalised EGM96 C20 = -0.484166774985e-3
    // (the same report, table 3.4: J2 = 0.108262982131e-2).
    s.planet.j2 = 1.08262982131e-3;
    return true;
}

double free_stepping_rel_tol_floor(precision p) noexcept {
    return p == precision::double_ ? 4 * static_cast<double>(std::numeric_limits<double>::epsilon())
                                   : 4 * static_cast<double>(std::numeric_limits<float>::epsilon());
}

namespace {

enum class kind { number, optional_number, integer, boolean, word, vector_component, table_rows };

struct key_info {
    std::string_view dotted;
    std::string_view unit;  // empty: dimensionless or not a number
    std::string_view meaning;
    kind k;
    double* (*ref)(scenario&);  // numbers; null for the others
};

// clang-format off
constexpr key_info keys[] = {
    {"planet.radius_km", "km", "radius of the planet (its equatorial radius with a flattening)", kind::number,
     [](scenario& s) { return &s.planet.radius_km; }},
    {"planet.gravitational_constant_m3_kg_s2", "m^3/(kg s^2)", "gravitational constant", kind::number,
     [](scenario& s) { return &s.planet.gravitational_constant_m3_kg_s2; }},
    {"planet.mass_kg", "kg", "mass of the planet", kind::number,
     [](scenario& s) { return &s.planet.mass_kg; }},
    {"planet.gravitational_parameter_km3_s2", "km^3/s^2",
     "gravitational parameter; when given it replaces constant times mass", kind::optional_number, nullptr},
    {"planet.preset", "", "\"earth\": WGS-84 radius, flattening, GM and rotation rate, EGM96 J2 (keys given "
     "beside it override it)", kind::word, nullptr},
    {"planet.j2", "", "second zonal harmonic of the gravity, radius_km its reference (spherical model)",
     kind::number, [](scenario& s) { return &s.planet.j2; }},
    {"planet.rotation_rate_rad_s", "rad/s", "rotation rate about the z axis, positive eastwards (spherical model)",
     kind::number, [](scenario& s) { return &s.planet.rotation_rate_rad_s; }},
    {"planet.flattening", "", "flattening (a - b) / a, radius_km being a; in [0, 1) (spherical model)",
     kind::number, [](scenario& s) { return &s.planet.flattening; }},
    {"atmosphere.surface_pressure_pa", "Pa", "air pressure at zero altitude", kind::number,
     [](scenario& s) { return &s.atmosphere.surface_pressure_pa; }},
    {"atmosphere.molar_mass_kg_kmol", "kg/kmol", "molar mass of the air", kind::number,
     [](scenario& s) { return &s.atmosphere.molar_mass_kg_kmol; }},
    {"atmosphere.gas_constant_j_kmol_k", "J/(kmol K)", "universal gas constant", kind::number,
     [](scenario& s) { return &s.atmosphere.gas_constant_j_kmol_k; }},
    {"atmosphere.temperature_k", "K", "temperature of the isothermal air", kind::number,
     [](scenario& s) { return &s.atmosphere.temperature_k; }},
    {"atmosphere.scale_height_gravity_mm_s2", "mm/s^2",
     "gravity in the scale height (in mm/s^2, so that the scale height comes out in km)", kind::number,
     [](scenario& s) { return &s.atmosphere.scale_height_gravity_mm_s2; }},
    {"atmosphere.density_factor", "", "multiplier on the air density (1: the model as it is)", kind::number,
     [](scenario& s) { return &s.atmosphere.density_factor; }},
    {"vehicle.mass_kg", "kg", "mass of the vehicle", kind::number,
     [](scenario& s) { return &s.vehicle.mass_kg; }},
    {"vehicle.drag_coefficient", "", "drag coefficient (0: no drag)", kind::number,
     [](scenario& s) { return &s.vehicle.drag_coefficient; }},
    {"vehicle.reference_radius_m", "m", "radius of the circular drag area", kind::number,
     [](scenario& s) { return &s.vehicle.reference_radius_m; }},
    {"vehicle.nose_radius_m", "m", "nose radius, for the stagnation-point heat flux", kind::number,
     [](scenario& s) { return &s.vehicle.nose_radius_m; }},
    {"vehicle.lift_to_drag", "", "lift-to-drag ratio, 0 for a ballistic vehicle (spherical model)", kind::number,
     [](scenario& s) { return &s.vehicle.lift_to_drag; }},
    {"vehicle.bank_angle_deg", "deg",
     "constant bank: the lift rotated about the air-relative velocity, positive to the right of the direction "
     "of flight, in [-180, 180] (spherical model)",
     kind::number, [](scenario& s) { return &s.vehicle.bank_angle_deg; }},
    {"vehicle.bank_schedule_time_s", "s, deg",
     "bank schedule instead of the constant: rows [time, bank], times increasing, linear between rows",
     kind::table_rows, nullptr},
    {"vehicle.bank_schedule_relative_speed_km_s", "km/s, deg",
     "bank schedule against the air-relative speed: rows [speed, bank], speeds increasing", kind::table_rows,
     nullptr},
    {"parachute.enabled", "", "whether the vehicle has a parachute", kind::boolean, nullptr},
    {"parachute.radius_m", "m", "radius of the drag area once the parachute is open", kind::number,
     [](scenario& s) { return &s.parachute.radius_m; }},
    {"parachute.deploy_altitude_km", "km", "the parachute opens at or below this altitude", kind::number,
     [](scenario& s) { return &s.parachute.deploy_altitude_km; }},
    {"entry.altitude_km", "km", "altitude at t = 0", kind::number,
     [](scenario& s) { return &s.entry.altitude_km; }},
    {"entry.speed_km_s", "km/s", "speed at t = 0", kind::number,
     [](scenario& s) { return &s.entry.speed_km_s; }},
    {"entry.flight_path_angle_deg", "deg", "angle of the velocity below the local horizontal, in (-90, 90)",
     kind::number, [](scenario& s) { return &s.entry.flight_path_angle_deg; }},
    {"entry.position_km[0]", "km", "x of the position from the centre", kind::vector_component, nullptr},
    {"entry.position_km[1]", "km", "y of the position from the centre", kind::vector_component, nullptr},
    {"entry.velocity_km_s[0]", "km/s", "x of the velocity", kind::vector_component, nullptr},
    {"entry.velocity_km_s[1]", "km/s", "y of the velocity", kind::vector_component, nullptr},
    {"entry.latitude_deg", "deg", "geodetic latitude, in [-90, 90] (spherical model)", kind::number,
     [](scenario& s) { return &s.entry.latitude_deg; }},
    {"entry.longitude_deg", "deg", "longitude, positive east, in [-360, 360] (spherical model)", kind::number,
     [](scenario& s) { return &s.entry.longitude_deg; }},
    {"entry.heading_deg", "deg",
     "azimuth of the velocity from north, clockwise towards east, in [-360, 360] (spherical model)",
     kind::number, [](scenario& s) { return &s.entry.heading_deg; }},
    {"entry.frame", "",
     "\"rotating\" (speed and angles relative to the rotating planet) or \"inertial\" (spherical model)",
     kind::word, nullptr},
    {"run.precision", "", "\"single\" (the legacy arithmetic) or \"double\"", kind::word, nullptr},
    {"run.stepping", "",
     "\"legacy\" (lands on every output time) or \"free\" (dense output; parachute and ground as exact events)",
     kind::word, nullptr},
    {"run.model", "",
     "\"planar\" (a plane through a non-rotating sphere) or \"spherical\" (3-D over a rotating, oblate planet; "
     "double precision, free stepping)",
     kind::word, nullptr},
    {"run.rel_tol", "", "relative error tolerance of the integrator", kind::number,
     [](scenario& s) { return &s.run.rel_tol; }},
    {"run.abs_tol", "", "absolute error tolerance of the integrator (km, km/s)", kind::number,
     [](scenario& s) { return &s.run.abs_tol; }},
    {"run.output_interval_s", "s", "simulated time between records", kind::number,
     [](scenario& s) { return &s.run.output_interval_s; }},
    {"run.max_records", "", "largest number of passes of the output loop (records)", kind::integer, nullptr},
    {"run.stop_altitude_km", "km", "the run ends at the first pass at or below this altitude", kind::number,
     [](scenario& s) { return &s.run.stop_altitude_km; }},
};
// clang-format on

constexpr std::size_t count_numeric() {
    std::size_t n = 0;
    for (const key_info& k : keys)
        if (k.k != kind::boolean && k.k != kind::word && k.k != kind::table_rows) ++n;
    return n;
}

struct numeric_key_list {
    std::array<std::string_view, count_numeric()> names{};
    constexpr numeric_key_list() {
        std::size_t i = 0;
        for (const key_info& k : keys)
            if (k.k != kind::boolean && k.k != kind::word && k.k != kind::table_rows) names[i++] = k.dotted;
    }
};
constexpr numeric_key_list numeric_list;

const key_info* find_key(std::string_view dotted) {
    for (const key_info& k : keys)
        if (k.dotted == dotted) return &k;
    return nullptr;
}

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
    if (s.entry.uses_vectors()) return;
    const std::array<double, 4> y =
        planar_entry_state(s.planet.radius_km, s.entry.altitude_km, s.entry.speed_km_s, s.entry.flight_path_angle_deg);
    s.entry.position_km = std::array<double, 2>{y[0], y[1]};
    s.entry.velocity_km_s = std::array<double, 2>{y[2], y[3]};
}

// ---- The spherical model's keys ---------------------------------------------

using fault = std::pair<std::string, std::string>;

// Signed or bounded both ways: checked by spherical_fault, not as positive numbers.
constexpr std::string_view spherical_numbers[] = {"planet.j2", "planet.rotation_rate_rad_s", "planet.flattening",
                                                  "vehicle.lift_to_drag", "vehicle.bank_angle_deg"};
bool is_spherical_number(std::string_view key) {
    return std::find(std::begin(spherical_numbers), std::end(spherical_numbers), key) != std::end(spherical_numbers);
}

const char* schedule_key(bank_variable v) noexcept {
    return v == bank_variable::relative_speed ? "vehicle.bank_schedule_relative_speed_km_s"
                                              : "vehicle.bank_schedule_time_s";
}

std::string range_text(double v) { return " (got " + number_text(v) + ")"; }

std::optional<fault> schedule_fault(const bank_schedule& b) {
    if (b.against == bank_variable::none) return std::nullopt;
    const std::string key = schedule_key(b.against);
    if (b.size == 0 || b.size > bank_schedule::capacity)
        return fault{key, "must have 1 to " + std::to_string(bank_schedule::capacity) + " rows (got " +
                              std::to_string(b.size) + ")"};
    for (std::size_t i = 0; i < b.size; ++i) {
        const auto [x, bank] = b.rows[i];
        const std::string row = "row " + std::to_string(i + 1) + ": ";
        if (!std::isfinite(x) || !std::isfinite(bank))
            return fault{key, row + "must hold finite numbers (got " + number_text(x) + ", " + number_text(bank) + ")"};
        if (x < 0) return fault{key, row + "the first column must not be negative" + range_text(x)};
        if (!(std::fabs(bank) <= 180)) return fault{key, row + "the bank must lie in [-180, 180]" + range_text(bank)};
        if (i > 0 && !(x > b.rows[i - 1][0]))
            return fault{key, row + "the first column must increase from row to row (got " + number_text(x) +
                                  " after " + number_text(b.rows[i - 1][0]) + ")"};
    }
    return std::nullopt;
}

// A key of the spherical model set on a planar run: the first such, if any.
std::optional<std::string> spherical_key_on_planar(const scenario& s) {
    const auto& p = s.planet;
    const auto& v = s.vehicle;
    const auto& e = s.entry;
    if (p.j2 != 0) return "planet.j2";
    if (p.rotation_rate_rad_s != 0) return "planet.rotation_rate_rad_s";
    if (p.flattening != 0) return "planet.flattening";
    if (v.lift_to_drag != 0) return "vehicle.lift_to_drag";
    if (v.bank_angle_deg != 0) return "vehicle.bank_angle_deg";
    if (v.bank_schedule.against != bank_variable::none) return schedule_key(v.bank_schedule.against);
    if (e.latitude_deg != 0) return "entry.latitude_deg";
    if (e.longitude_deg != 0) return "entry.longitude_deg";
    if (e.heading_deg != 90) return "entry.heading_deg";
    if (e.frame != entry_frame::rotating) return "entry.frame";
    return std::nullopt;
}

std::optional<fault> spherical_fault(const scenario& s) {
    if (s.run.model == flight_model::planar) {
        if (const auto key = spherical_key_on_planar(s))
            return fault{*key, "applies to the spherical model only: set run.model = \"spherical\" (or leave the "
                               "key out)"};
        return std::nullopt;
    }
    if (s.run.prec != precision::double_)
        return fault{"run.precision", "must be \"double\" with run.model = \"spherical\""};
    if (s.run.stepping != stepping_mode::free)
        return fault{"run.stepping", "must be \"free\" with run.model = \"spherical\" (the spherical model has "
                                     "no legacy stepping)"};
    if (s.entry.uses_vectors())
        return fault{"entry.position_km", "is planar: the spherical model's entry is latitude_deg, longitude_deg, "
                                          "heading_deg, altitude_km, speed_km_s and flight_path_angle_deg"};
    const auto bounded = [](std::string_view key, double v, int limit) -> std::optional<fault> {
        if (std::fabs(v) <= limit) return std::nullopt;
        const std::string l = std::to_string(limit);
        return fault{std::string(key), "must lie in [-" + l + ", " + l + "]" + range_text(v)};
    };
    if (!(s.planet.flattening >= 0 && s.planet.flattening < 1))
        return fault{"planet.flattening", "must lie in [0, 1)" + range_text(s.planet.flattening)};
    if (s.vehicle.lift_to_drag < 0)
        return fault{"vehicle.lift_to_drag", "must not be negative (bank 180 turns the lift down)" +
                                                 range_text(s.vehicle.lift_to_drag)};
    if (auto f = bounded("vehicle.bank_angle_deg", s.vehicle.bank_angle_deg, 180)) return f;
    if (auto f = bounded("entry.latitude_deg", s.entry.latitude_deg, 90)) return f;
    if (auto f = bounded("entry.longitude_deg", s.entry.longitude_deg, 360)) return f;
    if (auto f = bounded("entry.heading_deg", s.entry.heading_deg, 360)) return f;
    if (auto f = schedule_fault(s.vehicle.bank_schedule)) return f;
    if (s.vehicle.bank_schedule.against != bank_variable::none && s.vehicle.bank_angle_deg != 0)
        return fault{"vehicle.bank_angle_deg", "cannot be given with a bank schedule: choose one"};
    return std::nullopt;
}

// The text of a word key.
std::string word_of(const scenario& s, std::string_view dotted) {
    if (dotted == "run.stepping") return stepping_name(s.run.stepping);
    if (dotted == "run.precision") return precision_name(s.run.prec);
    if (dotted == "run.model") return model_name(s.run.model);
    if (dotted == "entry.frame") return frame_name(s.entry.frame);
    return "earth";  // planet.preset: written out as its values
}

// A bank schedule as a TOML array of rows, or the key commented out.
std::string schedule_text(const scenario& s, std::string_view dotted) {
    const bank_schedule& b = s.vehicle.bank_schedule;
    if (b.against == bank_variable::none || schedule_key(b.against) != dotted)
        return "# " + std::string(dotted.substr(dotted.find('.') + 1)) + " = [[0.0, 0.0]]";
    std::string out = std::string(dotted.substr(dotted.find('.') + 1)) + " = [";
    for (std::size_t i = 0; i < b.size && i < bank_schedule::capacity; ++i)
        out += (i ? ", [" : "[") + number_text(b.rows[i][0]) + ", " + number_text(b.rows[i][1]) + "]";
    return out + "]";
}

}  // namespace

std::span<const std::string_view> numeric_keys() { return numeric_list.names; }

bool set_numeric(scenario& s, std::string_view dotted, double value) {
    const key_info* k = find_key(dotted);
    if (k == nullptr) return false;
    switch (k->k) {
        case kind::number: *k->ref(s) = value; return true;
        case kind::optional_number: s.planet.gravitational_parameter_km3_s2 = value; return true;
        case kind::integer:
            // Out of range or not finite: 0, which validation rejects.
            s.run.max_records = std::isfinite(value) && std::fabs(value) < 1e15 ? std::lround(value) : 0;
            return true;
        case kind::vector_component: {
            make_vectors(s);
            const bool velocity = dotted.starts_with("entry.velocity");
            const std::size_t i = dotted[dotted.size() - 2] == '1' ? 1 : 0;  // ...[i]
            (velocity ? *s.entry.velocity_km_s : *s.entry.position_km)[i] = value;
            return true;
        }
        case kind::boolean:
        case kind::word:
        case kind::table_rows: return false;
    }
    return false;
}

std::optional<double> get_numeric(const scenario& cs, std::string_view dotted) {
    const key_info* k = find_key(dotted);
    if (k == nullptr) return std::nullopt;
    scenario& s = const_cast<scenario&>(cs);  // read only
    switch (k->k) {
        case kind::number: return *k->ref(s);
        case kind::optional_number: return cs.planet.gravitational_parameter_km3_s2;
        case kind::integer: return static_cast<double>(cs.run.max_records);
        case kind::vector_component: {
            if (!cs.entry.uses_vectors() || !cs.entry.velocity_km_s) return std::nullopt;
            const bool velocity = dotted.starts_with("entry.velocity");
            const std::size_t i = dotted[dotted.size() - 2] == '1' ? 1 : 0;  // ...[i]
            return (velocity ? *cs.entry.velocity_km_s : *cs.entry.position_km)[i];
        }
        case kind::boolean:
        case kind::word:
        case kind::table_rows: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> find_fault(const scenario& s) {
    const bool single = s.run.prec == precision::single_;
    const auto got = [](double v) { return " (got " + number_text(v) + ")"; };
    // Every number: finite, and finite in float for a single-precision run.
    for (std::string_view name : numeric_keys()) {
        const std::optional<double> v = get_numeric(s, name);
        if (!v) continue;
        if (!std::isfinite(*v)) return fault{std::string(name), "must be a finite number" + got(*v)};
        if (single && std::fabs(*v) > static_cast<double>(std::numeric_limits<float>::max()))
            return fault{std::string(name), "is out of range for a single-precision run" + got(*v)};
    }
    for (const key_info& k : keys) {
        if (k.k != kind::number) continue;
        const double v = *k.ref(const_cast<scenario&>(s));
        const std::string_view n = k.dotted;
        const bool may_be_zero = n == "atmosphere.density_factor" || n == "vehicle.drag_coefficient" ||
                                 n == "parachute.deploy_altitude_km";
        const bool signed_value =
            n.starts_with("entry.") || n == "run.stop_altitude_km" || is_spherical_number(n);
        if (signed_value) continue;
        if (may_be_zero ? v < 0 : v <= 0)
            return fault{std::string(n), (may_be_zero ? "must not be negative" : "must be positive") + got(v)};
    }
    if (s.run.stepping == stepping_mode::free) {
        // The solver's floor, on the tolerance as the run's real type holds it.
        const double floor = free_stepping_rel_tol_floor(s.run.prec);
        const double rel = single ? static_cast<double>(static_cast<float>(s.run.rel_tol)) : s.run.rel_tol;
        if (rel < floor)
            return fault{"run.rel_tol", "must be at least " + number_text(floor) + " (4 epsilon of " +
                                            precision_name(s.run.prec) + " precision) with free stepping" +
                                            got(s.run.rel_tol)};
    }
    if (s.planet.gravitational_parameter_km3_s2 && *s.planet.gravitational_parameter_km3_s2 <= 0)
        return fault{"planet.gravitational_parameter_km3_s2",
                     "must be positive" + got(*s.planet.gravitational_parameter_km3_s2)};
    if (s.run.max_records < 1 || s.run.max_records > 100000000)
        return fault{"run.max_records", "must be between 1 and 100000000 (got " +
                                            std::to_string(s.run.max_records) + ")"};
    if (s.run.stop_altitude_km <= -s.planet.radius_km)
        return fault{"run.stop_altitude_km", "must be above the centre of the planet" + got(s.run.stop_altitude_km)};
    if (s.entry.position_km.has_value() != s.entry.velocity_km_s.has_value())
        return fault{s.entry.position_km ? "entry.velocity_km_s" : "entry.position_km",
                     "is missing: the vector form needs both position_km and velocity_km_s"};
    double entry_altitude = s.entry.altitude_km;
    std::string altitude_key = "entry.altitude_km";
    if (s.entry.uses_vectors()) {
        entry_altitude = std::hypot((*s.entry.position_km)[0], (*s.entry.position_km)[1]) - s.planet.radius_km;
        altitude_key = "entry.position_km";
    } else {
        if (s.entry.speed_km_s < 0) return fault{"entry.speed_km_s", "must not be negative" + got(s.entry.speed_km_s)};
        const double angle = s.entry.flight_path_angle_deg;
        if (!(angle > -90 && angle < 90))
            return fault{"entry.flight_path_angle_deg", "must lie in (-90, 90)" + got(angle)};
    }
    if (!(entry_altitude > s.run.stop_altitude_km))
        return fault{altitude_key, "gives an entry altitude of " + number_text(entry_altitude) +
                                       " km, not above run.stop_altitude_km (" +
                                       number_text(s.run.stop_altitude_km) + " km)"};
    return spherical_fault(s);
}

void validate(const scenario& s) {
    if (const auto f = find_fault(s)) throw scenario_error(f->first + " " + f->second);
}

std::string to_toml(const scenario& s) {
    std::string out =
        "# reentry-sim scenario.  Every key carries its unit in its name; a key left out\n"
        "# takes the value shown here, which is the built-in (legacy) run.\n";
    std::string_view table;
    const auto comment = [](const key_info& k) {
        std::string c = "  # ";
        c += k.meaning;
        if (!k.unit.empty()) {
            c += " [";
            c += k.unit;
            c += "]";
        }
        return c;
    };
    bool vectors_done = false;
    for (const key_info& k : keys) {
        const std::string_view t = k.dotted.substr(0, k.dotted.find('.'));
        const std::string_view name = k.dotted.substr(k.dotted.find('.') + 1);
        if (t != table) {
            table = t;
            out += "\n[";
            out += t;
            out += "]\n";
        }
        const bool angle_key = k.k == kind::number && t == "entry";
        const std::string prefix = angle_key && s.entry.uses_vectors() ? "# " : "";
        const std::string key = std::string(name) + " = ";
        switch (k.k) {
            case kind::number:
                out += prefix + key + number_text(*k.ref(const_cast<scenario&>(s))) + comment(k) + "\n";
                break;
            case kind::optional_number:
                if (s.planet.gravitational_parameter_km3_s2)
                    out += key + number_text(*s.planet.gravitational_parameter_km3_s2) + comment(k) + "\n";
                else
                    out += "# " + key + "398600.0" + comment(k) + "\n";
                break;
            case kind::integer: out += key + std::to_string(s.run.max_records) + comment(k) + "\n"; break;
            case kind::boolean: out += key + (s.parachute.enabled ? "true" : "false") + comment(k) + "\n"; break;
            case kind::word:
                // The preset is written out as the values it gives.
                out += (k.dotted == "planet.preset" ? "# " : "") + key + "\"" + word_of(s, k.dotted) + "\"" +
                       comment(k) + "\n";
                break;
            case kind::table_rows: out += schedule_text(s, k.dotted) + comment(k) + "\n"; break;
            case kind::vector_component: {
                if (vectors_done) break;
                vectors_done = true;
                if (s.entry.uses_vectors()) {
                    const auto& p = *s.entry.position_km;
                    const auto& v = *s.entry.velocity_km_s;
                    out += "position_km = [" + number_text(p[0]) + ", " + number_text(p[1]) +
                           "]  # position from the centre, x and y in the orbital plane [km]\n";
                    out += "velocity_km_s = [" + number_text(v[0]) + ", " + number_text(v[1]) +
                           "]  # velocity [km/s]\n";
                } else {
                    out += "# Instead of the three keys above, the state as vectors (x, y in the orbital plane):\n"
                           "# position_km = [6578.0, 0.0]  # position from the centre [km]\n"
                           "# velocity_km_s = [-0.0951, 7.7878]  # velocity [km/s]\n";
                }
                break;
            }
        }
    }
    return out;
}

std::string toml_number_text(double v) { return number_text(v); }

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

}  // namespace sim
