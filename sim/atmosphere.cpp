/*
 * Evaluates two kinds of atmosphere behind the air_model interface. us76_air answers below
 * upper_start_km from seven hydrostatic layers, which lower_layers builds once. Above that
 * altitude it answers from the node table us76_upper_table. air_table answers from rows parsed out
 * of a CSV text, storing log density so that density is interpolated log-linearly, as in the node
 * table. Both keep their end intervals in force beyond their data, so any altitude gets an answer.
 */
#include "sim/atmosphere.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "sim/reference_tables.hpp"
#include "sim/us76_standard.hpp"
#include "sim/us76_upper_table.hpp"
#include "sim/csv_text.hpp"
#include "sim/digest.hpp"

namespace sim {
namespace {

using namespace us76;

// Below 86 km: base geopotential altitude (km'), molecular-scale temperature
// gradient (K/km') of each layer.
constexpr std::array<double, 7> layer_base = {0, 11, 20, 32, 47, 51, 71};
constexpr std::array<double, 7> layer_lapse = {-6.5, 0, 1.0, 2.8, 0, -2.8, -2.0};
constexpr double p_sea_level = 101325.0;
constexpr double t_sea_level = 288.15;
// Below this (km') the air is isothermal at the lowest layer's temperature
// there (the layer's own gradient would reach 0 K at -44 km').
constexpr double lowest_km = -5.0;

// M/M0 from 80 to 86 km geometric in 0.5 km steps (the standard's Table 8):
// the kinetic temperature is T_M M/M0 there.
constexpr std::array<double, 13> molar_mass_ratio = {1.000000, 0.999996, 0.999989, 0.999971, 0.999941,
                                                     0.999909, 0.999870, 0.999829, 0.999786, 0.999741,
                                                     0.999694, 0.999641, 0.999579};

double kinetic_over_molecular(double z_km) noexcept {
    if (z_km <= 80) return 1;
    // x counts half-kilometre steps above 80 km, capped at 12, and i is capped at 11 so that i + 1
    // stays inside the 13 entries. For example, 81.25 km gives x = 2.5, i = 2 and 0.999989 + 0.5
    // (0.999971 - 0.999989) = 0.999980. At or above 86 km, x = 12 and i = 11, which gives the last
    // entry.
    const double x = std::min((z_km - 80) / 0.5, 12.0);
    const std::size_t i = std::min(static_cast<std::size_t>(x), std::size_t{11});
    return molar_mass_ratio[i] + (x - static_cast<double>(i)) * (molar_mass_ratio[i + 1] - molar_mass_ratio[i]);
}

struct molecular_state {
    double temperature_k, pressure_pa;  // T_M, p
    // p M0 / (R* T_M) equals p M / (R* T), since T_M = T M0 / M.
    double density() const noexcept { return pressure_pa * m0 / (r_star * temperature_k); }
};

// The layers below 86 km, their base temperatures and pressures from the
// hydrostatic equation: in an isothermal layer ln p falls linearly, in a
// gradient one it is a power law of T_M (ln p linear in ln T_M), each exact.
class lower_layers {
public:
    lower_layers() noexcept {
        temperature_[0] = t_sea_level;
        ln_temperature_[0] = std::log(t_sea_level);
        ln_pressure_[0] = std::log(p_sea_level);
        // Each pass evaluates layer k at the next base to get layer k + 1's base values, so the
        // order matters: in_layer(k) reads the entries set by the pass before.
        for (std::size_t k = 0; k + 1 < layer_base.size(); ++k) {
            const molecular_state top = in_layer(k, layer_base[k + 1]);
            temperature_[k + 1] = top.temperature_k;
            ln_temperature_[k + 1] = std::log(top.temperature_k);
            ln_pressure_[k + 1] = std::log(top.pressure_pa);
        }
        // The state at -5 km' from the lowest layer's gradient, where the isothermal extension in
        // at starts.
        floor_ = in_layer(0, lowest_km);
    }

    molecular_state at(double h) const noexcept {
        if (h < lowest_km)
            return {floor_.temperature_k,
                    floor_.pressure_pa * std::exp(-gmr_per_km * (h - lowest_km) / floor_.temperature_k)};
        std::size_t k = 0;
        while (k + 1 < layer_base.size() && h >= layer_base[k + 1]) ++k;
        return in_layer(k, h);
    }

private:
    molecular_state in_layer(std::size_t k, double h) const noexcept {
        const double lapse = layer_lapse[k], tb = temperature_[k], dh = h - layer_base[k];
        const double tm = tb + lapse * dh;
        // In an isothermal layer, ln(p/pb) = -gmr dh / Tb. In a gradient layer it is the power law
        // in logs, -(gmr / lapse) ln(Tm/Tb), using the stored ln Tb to save one log per call.
        const double ln_ratio = lapse == 0 ? -gmr_per_km * dh / tb
                                           : -gmr_per_km / lapse * (std::log(tm) - ln_temperature_[k]);
        return {tm, std::exp(ln_pressure_[k] + ln_ratio)};
    }

    std::array<double, 7> temperature_{}, ln_temperature_{}, ln_pressure_{};
    molecular_state floor_{};
};

const lower_layers& layers() noexcept {
    // Built once, on the first call, as a function-local static, and shared by us76_air and
    // us76_below_86km.
    static const lower_layers l;
    return l;
}

// Below 86 km the layers, evaluated; above, the table the build integrated
// (log-linear density and pressure, linear temperature and speed of sound
// between its nodes, the end interval extended beyond 1000 km).
class us76_air final : public air_model {
public:
    us76_air() noexcept : lower_(layers()) {}

    double density_kg_m3(double z) const noexcept override {
        if (z < upper_start_km) return lower_.at(geopotential_km(z)).density();
        const double from_start = z - upper_start_km;
        const std::size_t i = index(from_start);
        const upper_node& n = us76_upper_table[i];
        // Log-linear from node i using the node's stored ln density and slope per km, so only one
        // exp is needed. Past the last interval the same slope continues.
        return std::exp(n.ln_density + (from_start - upper_step_km * static_cast<double>(i)) * n.slope);
    }

    air_properties at(double z) const noexcept override {
        // us76_below_86km evaluates the same layers as lower_.
        if (z < upper_start_km) return us76_below_86km(z);
        const std::size_t i = index(z - upper_start_km);
        const upper_node &a = us76_upper_table[i], &b = us76_upper_table[i + 1];
        const double za = upper_start_km + upper_step_km * static_cast<double>(i);
        const double zb = upper_start_km + upper_step_km * static_cast<double>(i + 1);
        // f leaves [0, 1] only above the table's last node, where the lerps extrapolate the end
        // interval.
        const double f = (z - za) / (zb - za);
        const auto lerp = [f](double u, double v) { return u + f * (v - u); };
        // Density comes from density_kg_m3, using the node's slope, and pressure from interpolated
        // ln pressure, so both are log-linear.
        return {density_kg_m3(z), std::exp(lerp(a.ln_pressure, b.ln_pressure)), lerp(a.temperature_k, b.temperature_k),
                lerp(a.sound_m_s, b.sound_m_s)};
    }

private:
    // The table's interval holding `from_start` (km above 86); the end
    // interval extends beyond the table.
    static std::size_t index(double from_start) noexcept {
        const double x = from_start * (1 / upper_step_km);
        // !(x > 0) catches zero, negative and NaN alike, all of which give the first interval.
        if (!(x > 0)) return 0;  // NaN too
        // Through a signed integer: one instruction, where an unsigned one takes a branch.
        const auto i = static_cast<std::ptrdiff_t>(std::min(x, static_cast<double>(upper_nodes)));
        return std::min(static_cast<std::size_t>(i), upper_nodes - 2);
    }

    const lower_layers& lower_;
};

}  // namespace

air_properties us76_below_86km(double z_km) noexcept {
    const molecular_state m = layers().at(geopotential_km(z_km));
    // The reported temperature is kinetic: T_M times M/M0, which is 1 up to 80 km. The speed of
    // sound uses T_M with M0, which equals gamma R* T / M.
    return {m.density(), m.pressure_pa, m.temperature_k * kinetic_over_molecular(z_km),
            std::sqrt(gamma_air * r_star * m.temperature_k / m0)};
}

const air_model& us76_atmosphere() {
    static const us76_air air;
    return air;
}

// ---- air_table ---------------------------------------------------------------------

std::shared_ptr<const air_table> air_table::load(const std::string& path, gas g) {
    return parse(read_table_file(path, "the atmosphere table"), path, g);
}

std::shared_ptr<const air_table> air_table::parse(const std::string& text, const std::string& name, gas g) {
    auto t = std::make_shared<air_table>();
    // The digest covers the whole text, comments included, so any edit changes it.
    t->digest_ = digest_hex(sim::digest(text));
    std::istringstream lines(text);
    std::string raw;
    std::size_t line_no = 0;
    int third = 0;  // 1: temperature, 2: speed of sound
    while (std::getline(lines, raw)) {
        ++line_no;
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = csv_fields(line);
        if (third == 0) {
            if (f.size() != 3 || f[0] != "altitude_km" || f[1] != "density_kg_m3" ||
                (f[2] != "temperature_k" && f[2] != "speed_of_sound_m_s"))
                table_fault(name, line_no,
                            "the header must be altitude_km,density_kg_m3,temperature_k or "
                            "altitude_km,density_kg_m3,speed_of_sound_m_s");
            // The header fixes how the third column is read for every row after it.
            third = f[2] == "temperature_k" ? 1 : 2;
            continue;
        }
        if (f.size() != 3) table_fault(name, line_no, "expected 3 values, found " + std::to_string(f.size()));
        std::array<double, 3> v{};
        for (std::size_t c = 0; c < 3; ++c)
            if (!finite_number(f[c], v[c])) table_fault(name, line_no, quoted_field(f[c]) + " is not a finite number");
        // Strictly increasing altitudes keep every interval's width nonzero for the
        // interpolation's division.
        if (!t->altitude_.empty() && !(v[0] > t->altitude_.back()))
            table_fault(name, line_no, "altitudes must increase strictly from row to row");
        if (!(v[1] > 0)) table_fault(name, line_no, "the density must be positive");
        if (!(v[2] > 0)) table_fault(name, line_no, third == 1 ? "the temperature must be positive"
                                                               : "the speed of sound must be positive");
        t->altitude_.push_back(v[0]);
        // Density is stored as its log, so density_kg_m3 and at interpolate it log-linearly.
        t->ln_density_.push_back(std::log(v[1]));
        // Temperature and speed of sound are both stored, whichever column was given: T = a^2 /
        // (gamma R) or a = sqrt(gamma R T). Example: gamma 1.4, R 287 J/(kg K) and T 288.15 K give
        // a = sqrt(115778.7), about 340.3 m/s.
        const double temperature = third == 1 ? v[2] : v[2] * v[2] / (g.heat_capacity_ratio * g.specific_gas_constant_j_kg_k);
        t->temperature_.push_back(temperature);
        t->sound_.push_back(third == 2 ? v[2] : std::sqrt(g.heat_capacity_ratio * g.specific_gas_constant_j_kg_k * v[2]));
    }
    // Also reached when the text has no header at all, reporting zero rows. interval and the
    // interpolations need at least two rows.
    if (t->altitude_.size() < 2)
        table_fault(name, 0, "an atmosphere table needs at least two rows, found " + std::to_string(t->altitude_.size()));
    return t;
}

std::size_t air_table::interval(double z) const noexcept {
    // Searching only the interior altitudes clamps the result to [0, rows - 2]. Below the first
    // row i = 0, and at or above the last row i = rows - 2, so the end intervals extend. Example:
    // with altitudes 0, 10, 20, z = 15 gives the bound at index 2 and i = 1; z = 10 also gives i =
    // 1.
    const auto above = std::upper_bound(altitude_.begin() + 1, altitude_.end() - 1, z);
    return static_cast<std::size_t>(above - altitude_.begin()) - 1;
}

double air_table::density_kg_m3(double z) const noexcept {
    const std::size_t i = interval(z);
    const double f = (z - altitude_[i]) / (altitude_[i + 1] - altitude_[i]);
    // f is negative or above 1 outside the rows, extrapolating the end interval's log slope.
    return std::exp(ln_density_[i] + f * (ln_density_[i + 1] - ln_density_[i]));
}

air_properties air_table::at(double z) const noexcept {
    const std::size_t i = interval(z);
    const double f = (z - altitude_[i]) / (altitude_[i + 1] - altitude_[i]);
    // Pressure is NaN because the table has no pressure column.
    return {std::exp(ln_density_[i] + f * (ln_density_[i + 1] - ln_density_[i])),
            std::numeric_limits<double>::quiet_NaN(), temperature_[i] + f * (temperature_[i + 1] - temperature_[i]),
            sound_[i] + f * (sound_[i + 1] - sound_[i])};
}

// ---- reference atmospheres ----------------------------------------------------------

std::string_view reference_air_text(reference_air r) noexcept {
    const auto view = [](const auto& bytes) {
        // sizeof on the referenced array gives its full length in bytes.
        return std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes);
    };
    switch (r) {
        case reference_air::mars: return view(mars_csv);
        case reference_air::venus: return view(venus_csv);
        case reference_air::titan: return view(titan_csv);
    }
    // Reached only for a value outside the three enumerators, which gets an empty view.
    return {};
}

const char* reference_air_file(reference_air r) noexcept {
    switch (r) {
        case reference_air::mars: return "data/mars.csv";
        case reference_air::venus: return "data/venus.csv";
        case reference_air::titan: return "data/titan.csv";
    }
    // Reached only for a value outside the three enumerators, which gets an empty name.
    return "";
}

}  // namespace sim
