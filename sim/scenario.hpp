// A scenario: every constant of the descent model and of the run, named with
// its unit.  The defaults are the legacy run's constants, so a
// default-constructed scenario is the built-in run.
//
// Where a legacy literal folds a unit conversion, the key's unit is chosen so
// that the legacy value is exact: the scale-height gravity is given in mm/s^2
// (9814 for 9.814 m/s^2, since the scale height is wanted in km), and the
// gravitational constant in m^3/(kg s^2) with the 1e-9 to km^3 kept in the
// formula.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "sim/aero.hpp"
#include "sim/atmosphere.hpp"

namespace sim {

enum class precision { single_, double_ };  // TOML: "single" / "double"

// How the descent is integrated.  legacy: the rkf45 protocol lands on every
// output time, and the parachute and the ground are tested at the records.
// free: the dense-output solver steps as its error control wants, records
// are interpolated, and the parachute and the ground are events located
// exactly.  TOML: "legacy" / "free".
enum class stepping_mode { legacy, free };

// The flight model.  planar: a point mass in a plane through the centre of a
// non-rotating sphere.  spherical: a point mass in three dimensions over a
// rotating, oblate planet with J2 gravity, lift and bank, integrated in a
// planet-centred inertial frame whose axes coincide with the planet's at
// t = 0 (x through longitude 0 on the equator, z along the spin axis).
// TOML: "planar" / "spherical".
enum class flight_model { planar, spherical };

// The frame the entry's speed, flight-path angle and heading are given in:
// relative to the rotating planet (the convention of entry-interface data) or
// inertial.  TOML: "rotating" / "inertial".
enum class entry_frame { rotating, inertial };

// What a bank schedule's first column is: none (the constant bank angle),
// the time since the entry (s), or the speed relative to the air (km/s).
enum class bank_variable { none, time, relative_speed };

// A bank angle table, linear between rows and held beyond the first and the
// last.  Fixed capacity, so that a scenario copies without allocating.
struct bank_schedule {
    static constexpr std::size_t capacity = 64;
    bank_variable against = bank_variable::none;
    std::size_t size = 0;
    std::array<std::array<double, 2>, capacity> rows{};  // (variable, bank deg), first column increasing
};

// One parachute of a [[parachute]] sequence: a drogue, a main or a cluster
// of them counted as one (its area is the cluster's).  A stage is armed once
// the stage before it is fully inflated (the first at the entry); it opens at
// the first moment, from then on, at which every condition it gives holds:
// the altitude at or below deploy_altitude_km and, when given, the Mach
// number and the dynamic pressure at or below theirs and the time at least
// deploy_delay_s after the stage before it opened.  A stage whose conditions
// already hold when it is armed opens at that instant.  Its drag area grows
// from zero to area_m2 over inflation_time_s as
// ((t - t_open) / inflation_time_s)^inflation_exponent (0 s: at once).
// Fixed size, so that a scenario copies without allocating.
struct parachute_stage {
    static constexpr std::size_t name_capacity = 31;
    std::array<char, name_capacity + 1> name{};  // for the reports; NUL-terminated
    double drag_coefficient = 0;
    double area_m2 = 0;
    double deploy_altitude_km = 0;
    std::optional<double> deploy_mach;
    std::optional<double> deploy_dynamic_pressure_pa;
    double deploy_delay_s = 0;
    double inflation_time_s = 0;
    double inflation_exponent = 2;
    bool release_previous = false;  // the stages open before it are cut away when it opens

    std::string_view name_view() const noexcept { return {name.data()}; }
    bool set_name(std::string_view text) noexcept;  // false: too long
};

struct parachute_stages {
    static constexpr std::size_t capacity = 8;
    std::size_t size = 0;
    std::array<parachute_stage, capacity> stage{};
    bool empty() const noexcept { return size == 0; }
};

// The air: the isothermal exponential model of the keys above it (the
// legacy run's), the U.S. Standard Atmosphere 1976, a profile read from a
// CSV file, or one of the reference atmospheres compiled in (the planet
// presets').  TOML: "exponential" / "us76" / "table" / "mars" / "venus" /
// "titan".
enum class air_model_kind { exponential, us76, table, mars, venus, titan };

// The radiative stagnation-point heating of the air: Earth air's by the
// Tauber-Sutton correlation (sim/heating.hpp), or none (another planet's
// air, for which the correlation does not hold).  TOML: "earth-air" / "none".
enum class radiative_heating_model { earth_air, none };

struct scenario {
    struct planet_t {
        double radius_km = 6378.0;
        double gravitational_constant_m3_kg_s2 = 6.67408e-11;
        double mass_kg = 5.9722e24;
        // Replaces G * mass when given.
        std::optional<double> gravitational_parameter_km3_s2;
        // Spherical model only; 0 in the defaults (a non-rotating sphere).
        double j2 = 0;                   // second zonal harmonic, radius_km its reference radius
        double rotation_rate_rad_s = 0;  // about the z axis, positive eastwards
        double flattening = 0;           // (a - b) / a of the ellipsoid, radius_km being a
    } planet;
    struct atmosphere_t {
        double surface_pressure_pa = 101000.0;
        double molar_mass_kg_kmol = 29.0;
        double gas_constant_j_kmol_k = 8314.0;
        double temperature_k = 300.0;
        // The gravity in the scale height, mm/s^2.  Read from a file without
        // the key, it is the planet's GM/R^2 unless the planet is the
        // default one (planet_gravity_mm_s2).
        double scale_height_gravity_mm_s2 = 9814.0;
        double density_factor = 1;                   // multiplier on rho, whatever the model
        // Gas values of the air: the ratio of specific heats (speed of sound of
        // the exponential air and of a profile given by temperature) and the
        // Sutton-Graves constant of the stagnation-point heat flux (SI,
        // kg^0.5/m; Earth air's by default).
        double heat_capacity_ratio = 1.4;
        double sutton_graves_constant = 1.7415e-4;
        air_model_kind model = air_model_kind::exponential;
        radiative_heating_model radiative_heating = radiative_heating_model::earth_air;
    } atmosphere;
    // The CSV profile of atmosphere.model "table" (key atmosphere.table_file)
    // or of a reference atmosphere, apart from the numbers above so that
    // they stay a literal type.
    struct atmosphere_file_t {
        std::string name;  // as the scenario gives it (empty for a reference atmosphere)
        // Read from it once, when the scenario is read; a study's runs share it.
        std::shared_ptr<const air_table> table;
    } atmosphere_file;
    struct vehicle_t {
        double mass_kg = 2800.0;
        double drag_coefficient = 0.47;
        double reference_radius_m = 2.0;  // radius of the circular drag area
        double nose_radius_m = 2.0;       // for the stagnation-point heating only
        // In place of drag_coefficient: mass / (Cd A) with A the drag area of
        // reference_radius_m; the coefficient is then mass / (beta A), for
        // the parachute's drag too.
        std::optional<double> ballistic_coefficient_kg_m2;
        // Against the Mach number (air-relative speed over the local speed
        // of sound), in place of drag_coefficient and lift_to_drag; read
        // inline or from aero_file.  The parachute's drag is its area times
        // the same coefficient, as with the constant.
        mach_table drag_coefficient_mach;
        mach_table lift_to_drag_mach;  // spherical model only
        // Spherical model only.  Lift is perpendicular to the air-relative
        // velocity, in the vertical plane through it at zero bank (upwards),
        // rotated about the velocity by the bank: a positive bank turns it to
        // the right of the direction of flight (looking forwards).
        double lift_to_drag = 0;        // 0: ballistic
        double bank_angle_deg = 0;      // constant bank, unless a schedule is given
        struct bank_schedule bank_schedule;
    } vehicle;
    // The CSV file of the Mach tables above (key vehicle.aero_file), read
    // once, when the scenario is read: a study's runs share the tables.
    struct aero_file_t {
        std::string name;  // as the scenario gives it; empty: the tables are inline, or none
    } aero_file;
    // One parachute that opens at once, its drag area replacing the
    // vehicle's (the legacy run's).  Not in force when stages are given.
    struct parachute_t {
        bool enabled = true;
        double radius_m = 20.0;            // radius of the drag area once open
        double deploy_altitude_km = 5.0;   // opens at or below this altitude
        bool operator==(const parachute_t&) const = default;
    } parachute;
    // [[parachute]]: stages that open in turn, their drag added to the
    // vehicle's (free stepping only).  Empty: the [parachute] table holds.
    parachute_stages parachutes;
    struct entry_t {
        double altitude_km = 200.0;
        double speed_km_s = 7.788408;
        double flight_path_angle_deg = 0.7;  // below the local horizontal
        // Given both, they replace the three above (x, y in the orbital plane).
        std::optional<std::array<double, 2>> position_km;
        std::optional<std::array<double, 2>> velocity_km_s;
        bool uses_vectors() const noexcept { return position_km.has_value(); }
        // Spherical model only: where the entry is (geodetic latitude and
        // longitude; the altitude above is then geodetic) and where it heads
        // (azimuth of the velocity from north, clockwise towards east).  The
        // flight-path angle and heading are measured from the geodetic
        // horizontal; `frame` says which velocity they and the speed describe.
        double latitude_deg = 0;
        double longitude_deg = 0;
        double heading_deg = 90;  // east: the planar model's direction of flight
        entry_frame frame = entry_frame::rotating;
    } entry;
    struct run_t {
        precision prec = precision::single_;
        stepping_mode stepping = stepping_mode::legacy;
        flight_model model = flight_model::planar;
        double rel_tol = 1e-8;
        double abs_tol = 1e-8;
        double output_interval_s = 1.0;
        long max_records = 20000;  // passes of the output loop, the landing pass included
        double stop_altitude_km = 0.0;
    } run;
};

scenario builtin_scenario();  // the legacy run

// Whether the [parachute] table's one parachute is in force: enabled, and no
// stages given in its place.
inline bool single_parachute(const scenario& s) noexcept { return s.parachute.enabled && s.parachutes.empty(); }

class scenario_error : public std::runtime_error { using std::runtime_error::runtime_error; };

// Parses a TOML file; throws scenario_error ("FILE:LINE:COL: ..." or naming the
// key) on any fault, validation included.  The top-level table [dispersion] is
// not part of the scenario and is left alone.  Defined in the `scenario`
// library target (it needs toml++); everything else here is in `sim`.
scenario load_scenario(const std::string& path);
// The same from text already read; `name` stands for the file in messages.
scenario parse_scenario(std::string_view text, const std::string& name);

// Throws scenario_error naming the key and the rule.
void validate(const scenario&);

// The first fault validate would report: (dotted key, rule and value).
std::optional<std::pair<std::string, std::string>> find_fault(const scenario&);

// Numeric keys by their dotted TOML name, in schema order.  The entry vectors
// are "entry.position_km[0]" .. "entry.velocity_km_s[1]"; setting one turns a
// scenario given by altitude, speed and angle into the equivalent vectors
// first.  "planet.gravitational_parameter_km3_s2" has no value unless given.
std::span<const std::string_view> numeric_keys();
bool set_numeric(scenario&, std::string_view dotted_key, double value);  // false: no such numeric key
std::optional<double> get_numeric(const scenario&, std::string_view dotted_key);

// Edits (insertions, deletions, substitutions) between two key names, for the
// "did you mean" of an unknown key.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The one answer to an unknown key: the nearest of `candidates` when it is
// near enough to be a slip (" (did you mean 'run.rel_tol'?)"), else every key
// valid where it stands (" (valid keys of [vehicle]: mass_kg, ...)", with
// `valid_label` "valid keys of [vehicle]").  `quote` encloses the suggestion.
std::string suggestion(std::string_view unknown, std::span<const std::string_view> candidates,
                       std::string_view valid_label, std::span<const std::string_view> valid, char quote = '\'');

// The scenario as a commented TOML file: every key with its unit and meaning.
// Reading it back gives the same scenario, bit for bit.
std::string to_toml(const scenario&);

// A number as TOML writes it: the shortest text that reads back to the same
// double, with a point or an exponent (inf and nan as TOML's words).
std::string toml_number_text(double);

const char* precision_name(precision) noexcept;  // "single" / "double"
const char* stepping_name(stepping_mode) noexcept;  // "legacy" / "free"
const char* model_name(flight_model) noexcept;      // "planar" / "spherical"
const char* frame_name(entry_frame) noexcept;       // "rotating" / "inertial"
std::string_view air_model_name(air_model_kind) noexcept;  // "exponential", "us76", ..., "titan"

// Fills the planet's keys and its air from a named preset ("earth", "mars",
// "venus", "titan"; "none" changes nothing); false for an unknown name.  Keys
// given beside the preset override it.  The reference atmosphere a preset
// chooses is attached by attach_air_profile.
bool apply_planet_preset(scenario&, std::string_view name);

// Parses the compiled-in profile of a reference atmosphere (model "mars",
// "venus", "titan") into atmosphere_file.table, with the scenario's gas
// values; nothing for another model.  The reader calls it; a scenario built
// in code calls it after choosing the model.
void attach_air_profile(scenario&);

// The drag coefficient of a scenario without a Mach table: the constant,
// or mass / (beta A) from the ballistic coefficient.
double drag_coefficient_of(const scenario&) noexcept;

// Why a numeric key has no effect in this scenario (another key replaces
// it): "vehicle.drag_coefficient is replaced by vehicle.ballistic_coefficient_kg_m2";
// nothing if it acts.  A study refuses to draw such a key, and the printed
// scenario shows it commented out.
std::optional<std::string> key_replaced(const scenario&, std::string_view dotted);

// The air model a scenario flies in, other than the exponential one: null for
// "exponential".
const air_model* air_model_of(const scenario&) noexcept;

// What the air is, in words, for `check` ("the Mars reference atmosphere
// (data/mars.csv, compiled in)").
std::string air_model_description(const scenario&);

// Whether the planet is the built-in one: radius, G and mass at their
// defaults and no GM given.
bool default_planet(const scenario&) noexcept;
// The gravity at the planet's radius, GM/R^2, in mm/s^2.
double planet_gravity_mm_s2(const scenario&) noexcept;
// The scale-height gravity a file without the key gets: the legacy 9814 on
// the default planet (so that the built-in run keeps its bits), else GM/R^2.
double derived_scale_height_gravity_mm_s2(const scenario&) noexcept;

// The smallest rel_tol free stepping accepts in the scenario's precision
// (below it the solver cannot meet the tolerance): 4 epsilon of the real type.
double free_stepping_rel_tol_floor(precision) noexcept;

}  // namespace sim
