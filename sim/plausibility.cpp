/*
 * Turns values that pass validation but are likely slips into readable warnings, and never stops a
 * run. scenario_warnings calls one checker per part of the scenario in a fixed order, and each
 * checker appends to one shared vector, so the messages come out in that order. flight_warnings
 * does the same for the Mach numbers that only a finished flight reports. Altitude thresholds are
 * Earth altitudes. For a Mars, Venus or Titan reference air whose table is attached, each
 * threshold is first carried to the altitude of equal density in that air, by a bisection against
 * the 1976 standard atmosphere.
 */
#include "sim/plausibility.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "sim/heating.hpp"
#include "sim/model.hpp"

namespace sim {

namespace {

// Gives the shortest text that reads back to the same double, so a quoted key shows exactly the
// value given. 32 bytes hold any double in this form.
std::string text(double v) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A derived value quoted in a message, to `digits` significant digits.
std::string rounded(double v, int digits = 6) {
    // General format with `digits` significant digits, so a derived value such as a computed speed
    // does not print seventeen digits.
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits).ptr);
}

// Three significant digits, so 0.2 rad reads "11.5 degrees".
std::string as_degrees(double radians) { return rounded(radians * 180 / std::numbers::pi, 3) + " degrees"; }

// The thresholds in altitude are the Earth's.  In another planet's reference
// air, an Earth altitude stands for the altitude where that air is as thin as
// the standard atmosphere there.
bool other_planet_air(const scenario& s) {
    // Only a reference air whose table is attached counts. Without the table, the thresholds stay
    // in Earth kilometres.
    const air_model_kind m = s.atmosphere.model;
    return (m == air_model_kind::mars || m == air_model_kind::venus || m == air_model_kind::titan) &&
           air_model_of(s) != nullptr;
}

// Returns earth_km unchanged unless other_planet_air holds. Otherwise it returns the altitude at
// which this air is as thin as the US76 air at earth_km.
double earth_equivalent_km(const scenario& s, double earth_km) {
    if (!other_planet_air(s)) return earth_km;
    const air_model& air = *air_model_of(s);
    const double thin = us76_atmosphere().density_kg_m3(earth_km);
    // The bounds rest on density falling with altitude across the whole interval, as the comment
    // says.
    double low = 0, high = 20000;  // the reference airs thin out monotonically, their ends extended
    // Bisection: the midpoint replaces low while the air there is still denser than the target,
    // and replaces high otherwise. Sixty halvings of 20000 km leave an interval of about 2e-14 km,
    // and low ends as the highest altitude found still denser.
    for (int i = 0; i < 60; ++i) (air.density_kg_m3((low + high) / 2) > thin ? low : high) = (low + high) / 2;
    return low;
}

// For another planet's air, both altitudes are quoted, so the reader sees which Earth altitude the
// threshold came from.
std::string earth_equivalent_text(const scenario& s, double earth_km) {
    if (!other_planet_air(s)) return text(earth_km) + " km";
    return rounded(earth_equivalent_km(s, earth_km), 4) + " km (where this air is as thin as the Earth's at " +
           text(earth_km) + " km)";
}

// Warns on a climbing entry, an angle that looks like radians, an altitude that is an orbit, and a
// speed far beyond escape. The vector form and the angle form are read separately.
void entry_warnings(const scenario& s, std::vector<std::string>& out) {
    const auto& e = s.entry;
    double altitude = e.altitude_km, speed = e.speed_km_s;
    bool climbs = false;
    if (e.uses_vectors()) {
        const auto& p = *e.position_km;
        const auto& v = *e.velocity_km_s;
        // The vector form has no altitude or speed key, so both come from the lengths of the two
        // vectors. A positive dot product p·v means the radial velocity points outward.
        altitude = std::hypot(p[0], p[1]) - s.planet.radius_km;
        speed = std::hypot(v[0], v[1]);
        climbs = p[0] * v[0] + p[1] * v[1] > 0;
        if (climbs)
            out.push_back("entry.velocity_km_s points away from the planet's centre: the vehicle climbs at entry");
    } else {
        // The angle form can climb or look like radians. A negative angle of small magnitude, such
        // as -0.1, gets both warnings.
        const double angle = e.flight_path_angle_deg;
        if (angle < 0)
            out.push_back("entry.flight_path_angle_deg = " + text(angle) +
                          " climbs: the angle is measured below the horizontal, so an entry descends at a "
                          "positive angle (" + text(-angle) + ")");
        // The bound is exclusive and zero is exempt: 0.2 warns, while 0.21 and 0 do not.
        if (angle != 0 && std::fabs(angle) < radian_looking_angle)
            out.push_back("entry.flight_path_angle_deg = " + text(angle) +
                          " looks like radians: so shallow an entry is all but tangential, while " + text(angle) +
                          " rad would be " + as_degrees(angle) + " (the key is in degrees)");
    }
    // The threshold is the Earth's 1000 km, or the altitude of equal density in a reference air.
    if (altitude > earth_equivalent_km(s, implausible_entry_altitude_km))
        out.push_back("the entry altitude, " + rounded(altitude) + " km, is above " +
                      earth_equivalent_text(s, implausible_entry_altitude_km) +
                      ": an orbit, not an entry (is the value the distance from the centre?)");
    const double radius = s.planet.radius_km + altitude;
    // Escape speed sqrt(2 mu / r) at the entry radius, compared with the entry speed in the same
    // units.
    const double escape = std::sqrt(2 * derive_model_params<double>(s).mu / radius);
    // As a product of roots, so that no square overflows for a huge speed.
    const double excess = speed > escape ? std::sqrt(speed - escape) * std::sqrt(speed + escape) : 0;
    if (excess > implausible_hyperbolic_excess_km_s)
        out.push_back("the entry speed, " + rounded(speed) + " km/s, is above the escape speed at the entry, " +
                      rounded(escape) + " km/s, by a hyperbolic excess of " + rounded(excess, 3) +
                      " km/s: faster than any return from the Moon, a planet or a comet (m/s given as km/s?)");
}

// A bank, or a whole bank schedule, whose angles are all within pi of zero.
void bank_warnings(const scenario::vehicle_t& v, std::vector<std::string>& out) {
    // Zero means no bank, so it never looks like radians. The bound is inclusive, so 3.1416 itself
    // still does.
    const auto radian_like = [](double bank) { return bank != 0 && std::fabs(bank) <= radian_looking_bank; };
    const auto& schedule = v.bank_schedule;
    // With no schedule, only the constant bank is judged.
    if (schedule.size == 0) {
        if (radian_like(v.bank_angle_deg))
            out.push_back("vehicle.bank_angle_deg = " + text(v.bank_angle_deg) +
                          " looks like radians: so small a bank barely turns the lift, while " +
                          text(v.bank_angle_deg) + " rad would be " + as_degrees(v.bank_angle_deg) +
                          " (the key is in degrees)");
        return;
    }
    double largest = 0;
    // Takes the largest magnitude in the bank column: if even that lies within 3.1416, every angle
    // does. Rows with banks 0.5 and -1.2 give 1.2, quoted as "68.8 degrees". An all-zero schedule
    // gives 0 and no warning.
    for (std::size_t i = 0; i < schedule.size; ++i) largest = std::max(largest, std::fabs(schedule.rows[i][1]));
    if (radian_like(largest))
        out.push_back("the bank schedule's angles are all within " + text(largest) +
                      " degrees of zero and look like radians: so small a bank barely turns the lift, while " +
                      text(largest) + " rad would be " + as_degrees(largest) + " (the angles are in degrees)");
}

// Another planet flown in the legacy run's exponential air: its surface
// pressure, temperature and molar mass left at the Earth values.
void air_warnings(const scenario& s, std::vector<std::string>& out) {
    const scenario::atmosphere_t& a = s.atmosphere;
    // A default-constructed table holds the Earth values. The check goes on only when all three
    // air keys equal them exactly and the model is the exponential one.
    const scenario::atmosphere_t earth{};
    if (a.model != air_model_kind::exponential || a.surface_pressure_pa != earth.surface_pressure_pa ||
        a.temperature_k != earth.temperature_k || a.molar_mass_kg_kmol != earth.molar_mass_kg_kmol)
        return;
    const scenario::planet_t home{};
    // Gravity is taken from mm/s^2 to m/s^2 and compared with standard gravity.
    const double radius = s.planet.radius_km, gravity = planet_gravity_mm_s2(s) / 1000;
    const double earth_gravity = 9.80665;
    // Both ratios must lie within 10 % for the planet to count as the Earth. The default planet
    // gives about 9.798 m/s^2 and a radius ratio of 1, so it passes. A radius of 3396.19 km
    // differs by 47 % and warns.
    if (std::fabs(radius / home.radius_km - 1) <= other_planet_difference &&
        std::fabs(gravity / earth_gravity - 1) <= other_planet_difference)
        return;
    out.push_back("the planet (radius " + rounded(radius) + " km, surface gravity " + rounded(gravity, 4) +
                  " m/s^2) is not the Earth, but the air is Earth's exponential air (atmosphere.surface_pressure_pa, "
                  "temperature_k and molar_mass_kg_kmol at their defaults): give the planet's air, or a planet "
                  "preset, which chooses it");
}

void parachute_warnings(const scenario& s, std::vector<std::string>& out) {
    // Written as !(x > t), so a NaN altitude gives no warning here.
    if (!single_parachute(s) ||
        !(s.parachute.deploy_altitude_km > earth_equivalent_km(s, implausible_parachute_altitude_km)))
        return;
    out.push_back("parachute.deploy_altitude_km = " + text(s.parachute.deploy_altitude_km) + " is above " +
                  earth_equivalent_text(s, implausible_parachute_altitude_km) +
                  ": a parachute opened that high meets the entry's speed and heat and would not survive");
}

// An entry faster than the radiative correlation's table: its f(V) is held
// at the last row's value there.
void radiative_warnings(const scenario& s, std::vector<std::string>& out) {
    // Only the Earth-air correlation has this table. The presets for the other planets set the
    // radiative model to none.
    if (s.atmosphere.radiative_heating != radiative_heating_model::earth_air) return;
    const double speed = s.entry.uses_vectors() ? std::hypot((*s.entry.velocity_km_s)[0], (*s.entry.velocity_km_s)[1])
                                                : s.entry.speed_km_s;
    // The table's top speed is in m/s and the entry speed in km/s, hence the factor 1000.
    if (speed * 1000 > earth_air_radiative_highest_m_s)
        out.push_back("the entry speed, " + rounded(speed) + " km/s, is above the " +
                      text(earth_air_radiative_highest_m_s / 1000) +
                      " km/s of the radiative heating correlation's table (Tauber-Sutton 1991): its velocity "
                      "function is held at the table's last value there, so the radiative flux is an "
                      "extrapolation");
}

// For i = 2 this gives "parachute[2].deploy_altitude_km", with the index counted from 0, the form
// that find_stage_row parses.
std::string stage_key(std::size_t i, std::string_view key) {
    return "parachute[" + std::to_string(i) + "]." + std::string(key);
}

// Each [[parachute]] stage: opened too high, filling too slowly, or ordered
// so that it cannot open where it says.
void stage_warnings(const scenario& s, std::vector<std::string>& out) {
    // Each check runs on every stage independently, so one stage can collect several messages.
    const parachute_stages& p = s.parachutes;
    for (std::size_t i = 0; i < p.size; ++i) {
        const parachute_stage& c = p.stage[i];
        if (c.deploy_altitude_km > earth_equivalent_km(s, implausible_parachute_altitude_km))
            out.push_back(stage_key(i, "deploy_altitude_km") + " = " + text(c.deploy_altitude_km) + " is above " +
                          earth_equivalent_text(s, implausible_parachute_altitude_km) +
                          ": a parachute opened that high meets the entry's speed and heat and would not survive");
        // deploy_mach is optional, and an unset one is not judged.
        if (c.deploy_mach && *c.deploy_mach > implausible_parachute_mach)
            out.push_back(stage_key(i, "deploy_mach") + " = " + text(*c.deploy_mach) + " is above Mach " +
                          text(implausible_parachute_mach) + ": a parachute opened that fast would not survive");
        if (c.inflation_time_s > implausible_inflation_time_s)
            out.push_back(stage_key(i, "inflation_time_s") + " = " + text(c.inflation_time_s) + " is longer than " +
                          text(implausible_inflation_time_s) + " s: a canopy fills in seconds (is it in milliseconds?)");
        // Written as !(a > b), so equal altitudes and a NaN altitude also warn, because the run
        // stops at the stop altitude.
        if (!(c.deploy_altitude_km > s.run.stop_altitude_km))
            out.push_back(stage_key(i, "deploy_altitude_km") + " = " + text(c.deploy_altitude_km) +
                          " is not above run.stop_altitude_km (" + text(s.run.stop_altitude_km) +
                          " km): the stage can never open");
        // Only neighbouring stages are compared. Altitudes 5, 8 and 3 warn once, for stage 1 lying
        // above stage 0.
        if (i > 0 && c.deploy_altitude_km > p.stage[i - 1].deploy_altitude_km)
            out.push_back(stage_key(i, "deploy_altitude_km") + " = " + text(c.deploy_altitude_km) + " is above " +
                          stage_key(i - 1, "deploy_altitude_km") + " = " + text(p.stage[i - 1].deploy_altitude_km) +
                          ": a stage opens only after the one before it is full, so it cannot open that high (it "
                          "opens as soon as parachute[" + std::to_string(i - 1) + "] is full)");
    }
}

}  // namespace

// The order of the calls fixes the order of the messages. No checker stops the others, so one
// scenario may collect several warnings.
std::vector<std::string> scenario_warnings(const scenario& s) {
    std::vector<std::string> out;
    entry_warnings(s, out);
    air_warnings(s, out);
    parachute_warnings(s, out);
    stage_warnings(s, out);
    bank_warnings(s.vehicle, out);
    radiative_warnings(s, out);
    return out;
}

// Judges what only the flight shows: the Mach number at which each parachute opened, as given in
// the flight figures.
std::vector<std::string> flight_warnings(const scenario& s, const flight_figures& f) {
    std::vector<std::string> out;
    if (single_parachute(s) && f.parachute_mach > implausible_parachute_mach)
        out.push_back("the parachute opened at Mach " + rounded(f.parachute_mach, 3) + ", above Mach " +
                      text(implausible_parachute_mach) +
                      ": a parachute opened that fast would not survive (is parachute.deploy_altitude_km too high?)");
    // The loop is bounded by both the scenario's stage count and the figures' stage list, so a
    // flight that reported fewer stages is read only as far as its list goes.
    for (std::size_t i = 0; i < s.parachutes.size && i < f.stages.size(); ++i)
        if (f.stages[i].mach > implausible_parachute_mach)
            out.push_back("parachute[" + std::to_string(i) + "] opened at Mach " + rounded(f.stages[i].mach, 3) +
                          ", above Mach " + text(implausible_parachute_mach) +
                          ": a parachute opened that fast would not survive (is " + stage_key(i, "deploy_altitude_km") +
                          " too high, or deploy_mach missing?)");
    return out;
}

}  // namespace sim
