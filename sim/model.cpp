/*
 * Turns a scenario into the model's parameters and entry state for float and for double.
 * real<Real> rounds each scenario value to the real type before any arithmetic, so the float
 * instantiation computes in float throughout. The explicit instantiations below supply the only
 * templates the header declares. derived_values_text reports the double values as TOML comments,
 * and the functions at the end derive the built-in scenario in float.
 */
#include "sim/model.hpp"

#include "sim/geometry.hpp"

namespace sim {

namespace {
// m^3 to km^3 in G times mass.
template <class Real>
inline constexpr Real m3_to_km3 = static_cast<Real>(1e-9);

template <class Real>
inline Real real(double v) noexcept { return static_cast<Real>(v); }

// The circular drag area of a radius (m), m^2.
template <class Real>
inline Real drag_area(double r_m) noexcept {
    const Real r = real<Real>(r_m);
    // Squares before multiplying by pi; the grouping fixes the float rounding.
    return (r * r) * pi_of<Real>;
}
}  // namespace

template <class Real>
Real drag_factor(const scenario& s, double r_ref_m) noexcept {
    return drag_factor_of(drag_area<Real>(r_ref_m), real<Real>(drag_coefficient_of(s)), real<Real>(s.vehicle.mass_kg));
}

template <class Real>
Real drag_factor_of_area(const scenario& s, double drag_coefficient, double area_m2) noexcept {
    return drag_factor_of(real<Real>(area_m2), real<Real>(drag_coefficient), real<Real>(s.vehicle.mass_kg));
}

template <class Real>
basic_model_params<Real> derive_model_params(const scenario& s) noexcept {
    const auto& air = s.atmosphere;
    const Real molar_mass = real<Real>(air.molar_mass_kg_kmol);
    const Real r_t = real<Real>(air.gas_constant_j_kmol_k) * real<Real>(air.temperature_k);
    basic_model_params<Real> p;
    // A gravitational parameter given directly wins; otherwise G times M in m^3/s^2 is scaled to
    // km^3/s^2, e.g. 3.986e14 becomes 3.986e5.
    p.mu = s.planet.gravitational_parameter_km3_s2
               ? real<Real>(*s.planet.gravitational_parameter_km3_s2)
               : (real<Real>(s.planet.gravitational_constant_m3_kg_s2) * real<Real>(s.planet.mass_kg)) *
                     m3_to_km3<Real>;
    p.r_earth = real<Real>(s.planet.radius_km);
    // Ideal gas: rho0 = p M / (R T), with R per kmol and M per kmol so the kmol cancels.
    p.rho0 = (real<Real>(air.surface_pressure_pa) * molar_mass) / r_t;
    // g M / (R T) comes out per metre for g in m/s^2; with g in mm/s^2 it is a thousand times
    // larger, i.e. per km.
    p.inv_scale_height = (real<Real>(air.scale_height_gravity_mm_s2) * molar_mass) / r_t;
    p.density_factor = real<Real>(air.density_factor);
    p.air = air_model_of(s);
    // With a drag table the vehicle's drag is the table's; k_drag is what
    // the canopies add.
    if (s.vehicle.drag_coefficient_mach.given()) p.drag_table = &s.vehicle.drag_coefficient_mach;
    p.k_drag = p.drag_table != nullptr ? Real(0) : drag_factor<Real>(s, s.vehicle.reference_radius_m);
    // Set even without a table; drag_factor_at uses it only when a drag table is present.
    p.drag_area_m2 = drag_area<Real>(s.vehicle.reference_radius_m);
    p.mass_kg = real<Real>(s.vehicle.mass_kg);
    p.sound_m_s = speed_of_sound_m_s(s);
    return p;
}

template <class Real>
basic_model_params<Real> derive_parachute_params(const scenario& s) noexcept {
    basic_model_params<Real> p = derive_model_params<Real>(s);
    // With a drag table only the area changes, so drag_factor_at then scales the table's
    // coefficient by the parachute's area while k_drag stays 0.
    if (p.drag_table == nullptr) p.k_drag = drag_factor<Real>(s, s.parachute.radius_m);
    p.drag_area_m2 = drag_area<Real>(s.parachute.radius_m);
    return p;
}

template <class Real>
std::array<Real, 4> entry_state(const scenario& s) noexcept {
    const auto& e = s.entry;
    // The vectors are used only when both are given, and only their first two components enter the
    // planar state.
    if (e.position_km && e.velocity_km_s)
        return {real<Real>((*e.position_km)[0]), real<Real>((*e.position_km)[1]),
                real<Real>((*e.velocity_km_s)[0]), real<Real>((*e.velocity_km_s)[1])};
    return planar_entry_state(real<Real>(s.planet.radius_km), real<Real>(e.altitude_km), real<Real>(e.speed_km_s),
                              real<Real>(e.flight_path_angle_deg));
}

double speed_of_sound_m_s(const scenario& s) noexcept {
    const auto& air = s.atmosphere;
    // sqrt(gamma (R/M) T): for example, 1.4, 8314/28.96 and 288 K give about 340 m/s.
    return std::sqrt(air.heat_capacity_ratio * (air.gas_constant_j_kmol_k / air.molar_mass_kg_kmol) *
                     air.temperature_k);
}

double speed_of_sound_m_s(const scenario& s, double altitude_km) noexcept {
    const air_model* air = air_model_of(s);
    return air == nullptr ? speed_of_sound_m_s(s) : air->at(altitude_km).speed_of_sound_m_s;
}

namespace {
// A Mach table's extent, for `check`.
void mach_table_lines(std::string& out, std::string_view what, const mach_table& t) {
    // A table that is not given adds no line.
    if (!t.given()) return;
    const auto& first = t.rows[0];
    const auto& last = t.rows[t.size - 1];
    out += "#   ";
    out += what;
    // Column 0 of a row is the Mach number and column 1 the value, which the first row holds below
    // its Mach and the last row above.
    out += " against Mach: " + std::to_string(t.size) + " rows, " + toml_number_text(first[1]) + " up to Mach " +
           toml_number_text(first[0]) + ", " + toml_number_text(last[1]) + " from Mach " + toml_number_text(last[0]) +
           " on\n";
}
}  // namespace

std::string derived_values_text(const scenario& s) {
    const basic_model_params<double> p = derive_model_params<double>(s);
    const std::array<double, 4> y = entry_state<double>(s);
    std::string out = "# Derived by the model (in double):\n";
    const auto line = [&out](std::string_view what, double v, std::string_view unit) {
        out += "#   ";
        out += what;
        out += " = ";
        out += toml_number_text(v);
        // Without a unit the line ends at the value, with no trailing space.
        if (!unit.empty()) out += " ";
        out += unit;
        out += "\n";
    };
    out += "#   air: " + air_model_description(s) + "\n";
    line("gravitational parameter", p.mu, "km^3/s^2");
    // The exponential air is described by its surface density and scale height, a profile by its
    // density at zero altitude.
    if (p.air == nullptr) {
        line("surface density", p.rho0, "kg/m^3");
        line("scale height", 1 / p.inv_scale_height, "km");
    } else {
        line("density at zero altitude", p.air->density_kg_m3(0), "kg/m^3");
    }
    const char* const k_unit = "(km/s^2)/((kg/m^3) (km/s)^2)";
    const auto& v = s.vehicle;
    if (v.ballistic_coefficient_kg_m2) line("drag coefficient (from the ballistic coefficient)", drag_coefficient_of(s), "");
    if (v.drag_coefficient_mach.given() || v.lift_to_drag_mach.given()) {
        out += "#   Mach tables: linear between rows, the first and last rows held beyond them; Mach from the\n"
               "#   air-relative speed and the local speed of sound\n";
        mach_table_lines(out, "drag coefficient", v.drag_coefficient_mach);
        mach_table_lines(out, "lift-to-drag ratio", v.lift_to_drag_mach);
    }
    if (v.drag_coefficient_mach.given()) {
        // With a drag table the coefficient varies with Mach, so only the factor per unit
        // coefficient can be given.
        line("drag factor per unit drag coefficient before the parachute", drag_factor_of(p.drag_area_m2, 1.0, p.mass_kg), k_unit);
    } else {
        line("drag factor before the parachute", p.k_drag, k_unit);
        if (single_parachute(s)) line("drag factor with the parachute", drag_factor<double>(s, s.parachute.radius_m), k_unit);
    }
    for (std::size_t i = 0; i < s.parachutes.size; ++i) {
        const parachute_stage& c = s.parachutes.stage[i];
        line("drag factor parachute[" + std::to_string(i) + "] adds once open",
             drag_factor_of_area<double>(s, c.drag_coefficient, c.area_m2), k_unit);
    }
    line(p.air == nullptr ? "speed of sound" : "speed of sound at zero altitude", speed_of_sound_m_s(s, 0), "m/s");
    if (s.run.model == flight_model::spherical) return out;  // its entry is a 3-D state from the geodesy
    line("entry x", y[0], "km");
    line("entry y", y[1], "km");
    line("entry vx", y[2], "km/s");
    line("entry vy", y[3], "km/s");
    return out;
}

// The header only declares these templates, so every float and double use elsewhere links against
// these instantiations.
template float drag_factor_of_area<float>(const scenario&, double, double) noexcept;
template double drag_factor_of_area<double>(const scenario&, double, double) noexcept;
template float drag_factor<float>(const scenario&, double) noexcept;
template double drag_factor<double>(const scenario&, double) noexcept;
template basic_model_params<float> derive_model_params<float>(const scenario&) noexcept;
template basic_model_params<double> derive_model_params<double>(const scenario&) noexcept;
template basic_model_params<float> derive_parachute_params<float>(const scenario&) noexcept;
template basic_model_params<double> derive_parachute_params<double>(const scenario&) noexcept;
template std::array<float, 4> entry_state<float>(const scenario&) noexcept;
template std::array<double, 4> entry_state<double>(const scenario&) noexcept;

// Each helper below derives the built-in scenario in float, the single-precision arithmetic of
// model_params.
float drag_factor(float r_ref) noexcept { return drag_factor<float>(builtin_scenario(), static_cast<double>(r_ref)); }

model_params initial_model_params() noexcept { return derive_model_params<float>(builtin_scenario()); }

std::array<float, 4> initial_state() noexcept { return entry_state<float>(builtin_scenario()); }

}  // namespace sim
