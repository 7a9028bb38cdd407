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
#include "sim/csv_text.hpp"
#include "sim/digest.hpp"

namespace sim {
namespace {

// ---- the standard's constants ------------------------------------------------------
constexpr double g0 = 9.80665;          // m/s^2, g0'
constexpr double r_star = 8314.32;      // J/(kmol K)
constexpr double m0 = 28.9644;          // kg/kmol, sea-level mean molar mass
constexpr double r0_km = 6356.766;      // effective Earth radius
constexpr double boltzmann = 1.380622e-23;   // J/K
constexpr double avogadro = 6.022169e26;     // 1/kmol
constexpr double gamma_air = 1.4;
constexpr double gmr_per_km = g0 * m0 / r_star * 1000.0;  // K per km' of geopotential

double geopotential_km(double z_km) noexcept { return r0_km * z_km / (r0_km + z_km); }
double gravity(double z_km) noexcept { return g0 * (r0_km / (r0_km + z_km)) * (r0_km / (r0_km + z_km)); }

// Below 86 km: base geopotential altitude (km'), molecular-scale temperature
// gradient (K/km') of each layer.
constexpr std::array<double, 7> layer_base = {0, 11, 20, 32, 47, 51, 71};
constexpr std::array<double, 7> layer_lapse = {-6.5, 0, 1.0, 2.8, 0, -2.8, -2.0};
constexpr double top_geopotential_km = 84.852;  // 86 km geometric
constexpr double p_sea_level = 101325.0;
constexpr double t_sea_level = 288.15;

struct layer_bases {
    std::array<double, 7> temperature{}, pressure{};
    layer_bases() {
        temperature[0] = t_sea_level;
        pressure[0] = p_sea_level;
        for (std::size_t k = 0; k + 1 < layer_base.size(); ++k) {
            const double dh = layer_base[k + 1] - layer_base[k];
            temperature[k + 1] = temperature[k] + layer_lapse[k] * dh;
            pressure[k + 1] = layer_lapse[k] == 0
                                  ? pressure[k] * std::exp(-gmr_per_km * dh / temperature[k])
                                  : pressure[k] * std::pow(temperature[k] / temperature[k + 1],
                                                           gmr_per_km / layer_lapse[k]);
        }
    }
};

// M/M0 from 80 to 86 km geometric in 0.5 km steps (the standard's Table 8):
// the kinetic temperature is T_M M/M0 there.
constexpr std::array<double, 13> molar_mass_ratio = {1.000000, 0.999996, 0.999989, 0.999971, 0.999941,
                                                     0.999909, 0.999870, 0.999829, 0.999786, 0.999741,
                                                     0.999694, 0.999641, 0.999579};

double kinetic_over_molecular(double z_km) noexcept {
    if (z_km <= 80) return 1;
    const double x = std::min((z_km - 80) / 0.5, 12.0);
    const std::size_t i = std::min(static_cast<std::size_t>(x), std::size_t{11});
    return molar_mass_ratio[i] + (x - static_cast<double>(i)) * (molar_mass_ratio[i + 1] - molar_mass_ratio[i]);
}

// ---- above 86 km: temperature ------------------------------------------------------
constexpr double t7 = 186.8673;                    // K, 86 to 91 km
constexpr double tc = 263.1905, ea = -76.3232, eb = -19.9429;  // the ellipse, 91 to 110 km
constexpr double t9 = 240.0, l9 = 12.0;            // 110 to 120 km
constexpr double t10 = 360.0, t_inf = 1000.0;      // above 120 km
constexpr double lambda = l9 / (t_inf - t10);      // 1/km

struct temperature_slope {
    double t, dt_dz;  // K, K/km
};

temperature_slope upper_temperature(double z) noexcept {
    if (z < 91) return {t7, 0};
    if (z < 110) {
        const double x = (z - 91) / eb, root = std::sqrt(1 - x * x);
        return {tc + ea * root, -ea / eb * x / root};
    }
    if (z < 120) return {t9 + l9 * (z - 110), l9};
    const double xi = (z - 120) * (r0_km + 120) / (r0_km + z);
    const double e = std::exp(-lambda * xi);
    const double ratio = (r0_km + 120) / (r0_km + z);
    return {t_inf - (t_inf - t10) * e, lambda * (t_inf - t10) * e * ratio * ratio};
}

// ---- above 86 km: species ----------------------------------------------------------
// N2, O, O2, Ar, He: molar mass, number density at 86 km (1/m^3), diffusion
// coefficient a (1/(m s)) and exponent b, thermal diffusion factor, and the
// vertical transport term Q (Z - U)^2 exp(-W (Z - U)^3) + q (u - Z)^2
// exp(-w (u - Z)^3) (the second below u only), in 1/km.
struct species {
    double molar_mass, n86, a, b, alpha, q1, u1, w1, q2, u2, w2;
};
constexpr std::array<species, 5> heavy = {{
    {28.0134, 1.129794e20, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {15.9994, 8.6e16, 6.986e20, 0.750, 0, -5.809644e-4, 56.90311, 2.706240e-5, -3.416248e-3, 97.0, 5.008765e-4},
    {31.9988, 3.030898e19, 4.863e20, 0.750, 0, 1.366212e-4, 86.0, 8.333333e-5, 0, 0, 0},
    {39.948, 1.351400e18, 4.487e20, 0.870, 0, 9.434079e-5, 86.0, 8.333333e-5, 0, 0, 0},
    {4.0026, 7.5817e14, 1.700e21, 0.691, -0.40, -2.457369e-4, 86.0, 6.666667e-4, 0, 0, 0},
}};
// Hydrogen: from 150 km, with its density at 500 km and its escape flux.
constexpr species hydrogen = {1.00797, 0, 3.305e21, 0.500, -0.25, 0, 0, 0, 0, 0, 0};
constexpr double n_h_500 = 8.0e10;      // 1/m^3
constexpr double h_flux = 7.2e11;       // 1/(m^2 s)
constexpr double h_bottom_km = 150.0;

double eddy_diffusion(double z) noexcept {  // m^2/s
    constexpr double k7 = 1.2e2;
    if (z < 95) return k7;
    if (z < 115) return k7 * std::exp(1 - 400 / (400 - (z - 95) * (z - 95)));
    return 0;
}

// g M / (R* T) in 1/km.
double inverse_scale_height(double molar_mass, double z, double t) noexcept {
    return molar_mass * gravity(z) / (r_star * t) * 1000.0;
}

double diffusion(const species& s, double total, double t) noexcept {  // m^2/s
    return s.a / total * std::pow(t / 273.15, s.b);
}

// The mean molar mass the mixing acts with: M0 up to 100 km, N2's above.
double mixed_molar_mass(double z) noexcept { return z <= 100 ? m0 : heavy[0].molar_mass; }

// d ln n_i / dZ for the five heavy species at altitude z, with ln n given.
// The number density a species diffuses through: N2 for O and O2; N2, O and
// O2 together for Ar and He.
std::array<double, 5> heavy_slopes(double z, const std::array<double, 5>& ln_n) noexcept {
    const temperature_slope ts = upper_temperature(z);
    const double n2 = std::exp(ln_n[0]), n2_o_o2 = n2 + std::exp(ln_n[1]) + std::exp(ln_n[2]);
    const double k = eddy_diffusion(z), dlnt = ts.dt_dz / ts.t;
    const double mixed = inverse_scale_height(mixed_molar_mass(z), z, ts.t) + dlnt;
    std::array<double, 5> d{};
    d[0] = -mixed;
    for (std::size_t i = 1; i < heavy.size(); ++i) {
        const species& s = heavy[i];
        const double dif = diffusion(s, i <= 2 ? n2 : n2_o_o2, ts.t), share = dif / (dif + k);
        double transport = s.q1 * (z - s.u1) * (z - s.u1) * std::exp(-s.w1 * (z - s.u1) * (z - s.u1) * (z - s.u1));
        if (s.q2 != 0 && z < s.u2)
            transport += s.q2 * (s.u2 - z) * (s.u2 - z) * std::exp(-s.w2 * (s.u2 - z) * (s.u2 - z) * (s.u2 - z));
        d[i] = -(share * (inverse_scale_height(s.molar_mass, z, ts.t) + (1 + s.alpha) * dlnt) +
                 (1 - share) * mixed + transport);
    }
    return d;
}

template <class State, class Slope>
State rk4(double z, const State& y, double h, Slope&& f) {
    const auto add = [](const State& a, const State& b, double s) {
        State r = a;
        for (std::size_t i = 0; i < r.size(); ++i) r[i] += s * b[i];
        return r;
    };
    const State k1 = f(z, y), k2 = f(z + h / 2, add(y, k1, h / 2)), k3 = f(z + h / 2, add(y, k2, h / 2)),
                k4 = f(z + h, add(y, k3, h));
    State r = y;
    for (std::size_t i = 0; i < r.size(); ++i) r[i] += h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
    return r;
}

// ---- the table -----------------------------------------------------------------------
constexpr double step_km = 0.1;
constexpr double lower_start_km = -5.0;  // geopotential
constexpr std::size_t lower_nodes = 899 + 1;  // -5.0 .. 84.8 in 0.1 steps, then 84.852
constexpr double upper_start_km = 86.0;
constexpr std::size_t upper_nodes = 9141;  // 86.0 .. 1000.0

// A node's altitude is start + step i (the lower grid's last node excepted,
// which only ends the interval before it).
struct node {
    double ln_rho, slope;  // ln density at the node, d ln rho / dh to the next node
};

class us76_table final : public air_model {
public:
    us76_table() {
        std::vector<air_properties> lower(lower_nodes), upper(upper_nodes);
        std::vector<double> lower_h(lower_nodes), upper_h(upper_nodes);
        for (std::size_t i = 0; i < lower_nodes; ++i) {
            lower_h[i] = i + 1 == lower_nodes ? top_geopotential_km : lower_start_km + step_km * static_cast<double>(i);
            lower[i] = us76_below_86km(r0_km * lower_h[i] / (r0_km - lower_h[i]));
        }
        for (std::size_t i = 0; i < upper_nodes; ++i) upper_h[i] = upper_start_km + step_km * static_cast<double>(i);
        fill_upper(upper_h, upper);
        lower_ = nodes(lower_h, lower, lower_props_);
        upper_ = nodes(upper_h, upper, upper_props_);
        lower_h_ = lower_h;
        upper_h_ = upper_h;
    }

    double density_kg_m3(double z) const noexcept override {
        const bool low = z < upper_start_km;
        const double from_start = low ? geopotential_km(z) - lower_start_km : z - upper_start_km;
        const std::vector<node>& nodes = low ? lower_ : upper_;
        const std::size_t i = index(from_start, nodes.size());
        return std::exp(nodes[i].ln_rho + (from_start - step_km * static_cast<double>(i)) * nodes[i].slope);
    }

    air_properties at(double z) const noexcept override {
        const bool low = z < upper_start_km;
        const double h = low ? geopotential_km(z) : z;
        const std::vector<node>& nodes = low ? lower_ : upper_;
        const std::vector<air_properties>& props = low ? lower_props_ : upper_props_;
        const std::vector<double>& heights = low ? lower_h_ : upper_h_;
        const std::size_t i = index(h - heights[0], nodes.size());
        const double f = (h - heights[i]) / (heights[i + 1] - heights[i]);
        const auto lerp = [f](double a, double b) { return a + f * (b - a); };
        return {density_kg_m3(z),
                std::exp(lerp(std::log(props[i].pressure_pa), std::log(props[i + 1].pressure_pa))),
                lerp(props[i].temperature_k, props[i + 1].temperature_k),
                lerp(props[i].speed_of_sound_m_s, props[i + 1].speed_of_sound_m_s)};
    }

private:
    // The interval of a uniform grid (0.1 km) holding `from_start`; the end
    // intervals extend beyond the grid.  The last interval of the lower grid
    // is shorter (84.8 to 84.852 km').
    static std::size_t index(double from_start, std::size_t count) noexcept {
        const double x = from_start * (1 / step_km);
        if (!(x > 0)) return 0;  // NaN too
        // Through a signed integer: one instruction, where an unsigned one takes a branch.
        const auto i = static_cast<std::ptrdiff_t>(std::min(x, static_cast<double>(count)));
        return std::min(static_cast<std::size_t>(i), count - 2);
    }

    static std::vector<node> nodes(const std::vector<double>& h, const std::vector<air_properties>& p,
                                   std::vector<air_properties>& keep) {
        std::vector<node> out(h.size());
        for (std::size_t i = 0; i < h.size(); ++i) {
            out[i] = {std::log(p[i].density_kg_m3), 0};
            if (i > 0) out[i - 1].slope = (out[i].ln_rho - out[i - 1].ln_rho) / (h[i] - h[i - 1]);
        }
        out.back().slope = out[out.size() - 2].slope;
        keep = p;
        return out;
    }

    static void fill_upper(const std::vector<double>& z, std::vector<air_properties>& out);

    std::vector<node> lower_, upper_;
    std::vector<double> lower_h_, upper_h_;
    std::vector<air_properties> lower_props_, upper_props_;
};

void us76_table::fill_upper(const std::vector<double>& z, std::vector<air_properties>& out) {
    const std::size_t n = z.size();
    std::vector<std::array<double, 5>> ln_n(n);
    for (std::size_t s = 0; s < heavy.size(); ++s) ln_n[0][s] = std::log(heavy[s].n86);
    for (std::size_t i = 1; i < n; ++i) ln_n[i] = rk4(z[i - 1], ln_n[i - 1], z[i] - z[i - 1], heavy_slopes);
    // Hydrogen: its diffusion needs the total of the others at any altitude
    // (log-linear between nodes), integrated from 500 km both ways.
    std::vector<double> ln_total(n);
    for (std::size_t i = 0; i < n; ++i) {
        double t = 0;
        for (double l : ln_n[i]) t += std::exp(l);
        ln_total[i] = std::log(t);
    }
    const auto total_at = [&](double zz) {
        const double x = (zz - z[0]) / step_km;
        const std::size_t i = std::min(static_cast<std::size_t>(std::max(x, 0.0)), n - 2);
        return std::exp(ln_total[i] + (x - static_cast<double>(i)) * (ln_total[i + 1] - ln_total[i]));
    };
    const auto h_slope = [&](double zz, const std::array<double, 1>& y) {
        const temperature_slope ts = upper_temperature(zz);
        const double dif = diffusion(hydrogen, total_at(zz), ts.t);
        return std::array<double, 1>{
            -y[0] * (inverse_scale_height(hydrogen.molar_mass, zz, ts.t) + (1 + hydrogen.alpha) * ts.dt_dz / ts.t) -
            1000.0 * h_flux / dif};
    };
    std::vector<double> n_h(n, 0.0);
    const auto at_500 = static_cast<std::size_t>(std::lround((500.0 - z[0]) / step_km));
    const auto at_150 = static_cast<std::size_t>(std::lround((h_bottom_km - z[0]) / step_km));
    n_h[at_500] = n_h_500;
    for (std::size_t i = at_500; i > at_150; --i) n_h[i - 1] = rk4(z[i], std::array<double, 1>{n_h[i]}, z[i - 1] - z[i], h_slope)[0];
    for (std::size_t i = at_500 + 1; i < n; ++i) n_h[i] = rk4(z[i - 1], std::array<double, 1>{n_h[i - 1]}, z[i] - z[i - 1], h_slope)[0];
    for (std::size_t i = 0; i < n; ++i) {
        double total = n_h[i], mass = n_h[i] * hydrogen.molar_mass;
        for (std::size_t s = 0; s < heavy.size(); ++s) {
            const double ns = std::exp(ln_n[i][s]);
            total += ns;
            mass += ns * heavy[s].molar_mass;
        }
        const double t = upper_temperature(z[i]).t, molar = mass / total;
        out[i] = {mass / avogadro, total * boltzmann * t, t, std::sqrt(gamma_air * r_star * t / molar)};
    }
}

}  // namespace

air_properties us76_below_86km(double z_km) noexcept {
    static const layer_bases bases;
    const double h = geopotential_km(z_km);
    std::size_t k = 0;
    while (k + 1 < layer_base.size() && h >= layer_base[k + 1]) ++k;
    const double lapse = layer_lapse[k], tb = bases.temperature[k], dh = h - layer_base[k];
    const double tm = tb + lapse * dh;
    const double p = lapse == 0 ? bases.pressure[k] * std::exp(-gmr_per_km * dh / tb)
                                : bases.pressure[k] * std::pow(tb / tm, gmr_per_km / lapse);
    return {p * m0 / (r_star * tm), p, tm * kinetic_over_molecular(z_km), std::sqrt(gamma_air * r_star * tm / m0)};
}

const air_model& us76_atmosphere() {
    static const us76_table table;
    return table;
}

// ---- air_table ---------------------------------------------------------------------

std::shared_ptr<const air_table> air_table::load(const std::string& path, gas g) {
    return parse(read_table_file(path, "the atmosphere table"), path, g);
}

std::shared_ptr<const air_table> air_table::parse(const std::string& text, const std::string& name, gas g) {
    auto t = std::make_shared<air_table>();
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
            third = f[2] == "temperature_k" ? 1 : 2;
            continue;
        }
        if (f.size() != 3) table_fault(name, line_no, "expected 3 values, found " + std::to_string(f.size()));
        std::array<double, 3> v{};
        for (std::size_t c = 0; c < 3; ++c)
            if (!finite_number(f[c], v[c])) table_fault(name, line_no, quoted_field(f[c]) + " is not a finite number");
        if (!t->altitude_.empty() && !(v[0] > t->altitude_.back()))
            table_fault(name, line_no, "altitudes must increase strictly from row to row");
        if (!(v[1] > 0)) table_fault(name, line_no, "the density must be positive");
        if (!(v[2] > 0)) table_fault(name, line_no, third == 1 ? "the temperature must be positive"
                                                               : "the speed of sound must be positive");
        t->altitude_.push_back(v[0]);
        t->ln_density_.push_back(std::log(v[1]));
        const double temperature = third == 1 ? v[2] : v[2] * v[2] / (g.heat_capacity_ratio * g.specific_gas_constant_j_kg_k);
        t->temperature_.push_back(temperature);
        t->sound_.push_back(third == 2 ? v[2] : std::sqrt(g.heat_capacity_ratio * g.specific_gas_constant_j_kg_k * v[2]));
    }
    if (t->altitude_.size() < 2)
        table_fault(name, 0, "an atmosphere table needs at least two rows, found " + std::to_string(t->altitude_.size()));
    return t;
}

std::size_t air_table::interval(double z) const noexcept {
    const auto above = std::upper_bound(altitude_.begin() + 1, altitude_.end() - 1, z);
    return static_cast<std::size_t>(above - altitude_.begin()) - 1;
}

double air_table::density_kg_m3(double z) const noexcept {
    const std::size_t i = interval(z);
    const double f = (z - altitude_[i]) / (altitude_[i + 1] - altitude_[i]);
    return std::exp(ln_density_[i] + f * (ln_density_[i + 1] - ln_density_[i]));
}

air_properties air_table::at(double z) const noexcept {
    const std::size_t i = interval(z);
    const double f = (z - altitude_[i]) / (altitude_[i + 1] - altitude_[i]);
    return {std::exp(ln_density_[i] + f * (ln_density_[i + 1] - ln_density_[i])),
            std::numeric_limits<double>::quiet_NaN(), temperature_[i] + f * (temperature_[i + 1] - temperature_[i]),
            sound_[i] + f * (sound_[i + 1] - sound_[i])};
}

// ---- reference atmospheres ----------------------------------------------------------

std::string_view reference_air_text(reference_air r) noexcept {
    const auto view = [](const auto& bytes) {
        return std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes);
    };
    switch (r) {
        case reference_air::mars: return view(mars_csv);
        case reference_air::venus: return view(venus_csv);
        case reference_air::titan: return view(titan_csv);
    }
    return {};
}

const char* reference_air_file(reference_air r) noexcept {
    switch (r) {
        case reference_air::mars: return "data/mars.csv";
        case reference_air::venus: return "data/venus.csv";
        case reference_air::titan: return "data/titan.csv";
    }
    return "";
}

}  // namespace sim
