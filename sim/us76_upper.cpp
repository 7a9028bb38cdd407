// The standard's upper atmosphere (86 to 1000 km): four temperature
// segments and the number densities of N2, O, O2, Ar, He and H from its
// diffusion equations (diffusion and eddy-diffusion coefficients, vertical
// transport terms, the hydrogen escape flux), integrated on the table's
// nodes.  Built into the tool that writes the table at build time, not into
// the library.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "sim/us76_standard.hpp"

namespace sim::us76 {
namespace {

constexpr double boltzmann = 1.380622e-23;   // J/K
constexpr double avogadro = 6.022169e26;     // 1/kmol

double gravity(double z_km) noexcept { return g0 * (r0_km / (r0_km + z_km)) * (r0_km / (r0_km + z_km)); }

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

// The kinetic temperature, pressure, density and speed of sound at the nodes z.
void fill_upper(const std::vector<double>& z, std::vector<upper_node>& out) {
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
        const double x = (zz - z[0]) / upper_step_km;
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
    const auto at_500 = static_cast<std::size_t>(std::lround((500.0 - z[0]) / upper_step_km));
    const auto at_150 = static_cast<std::size_t>(std::lround((h_bottom_km - z[0]) / upper_step_km));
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
        out[i] = {std::log(mass / avogadro), 0, std::log(total * boltzmann * t), t, std::sqrt(gamma_air * r_star * t / molar)};
    }
}


}  // namespace

std::vector<upper_node> integrate_upper() {
    std::vector<double> z(upper_nodes);
    for (std::size_t i = 0; i < upper_nodes; ++i) z[i] = upper_start_km + upper_step_km * static_cast<double>(i);
    std::vector<upper_node> out(upper_nodes);
    fill_upper(z, out);
    for (std::size_t i = 0; i + 1 < upper_nodes; ++i)
        out[i].slope = (out[i + 1].ln_density - out[i].ln_density) / (z[i + 1] - z[i]);
    out.back().slope = out[upper_nodes - 2].slope;
    return out;
}

}  // namespace sim::us76
