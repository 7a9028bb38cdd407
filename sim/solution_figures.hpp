// The figures of a descent taken from its continuous solution, for any
// flight model: the loads of a state (one formula each), what the figures
// need of a state (air_state), and the peaks and heat load located on the
// solver's dense output (solution_figures).  Shared by the planar model's
// free stepping (engine.cpp) and the spherical model's (spherical_flight.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "sim/constants.hpp"
#include "sim/engine.hpp"
#include "sim/heating.hpp"

namespace sim {

// The loads of a state, one formula each for the records and the figures.
// Sensed load: the aerodynamic acceleration (drag) in g; the drag is
// k_drag rho V^2 in km/s^2 with V in km/s.
inline double aero_load_g(double accel_km_s2) noexcept { return accel_km_s2 * km_to_m / standard_gravity_m_s2; }
inline double drag_load_g(double k_drag, double rho, double speed_km_s) noexcept {
    return aero_load_g(k_drag * rho * speed_km_s * speed_km_s);
}
inline double dynamic_pressure_pa(double rho, double v_m_s) noexcept { return 0.5 * rho * (v_m_s * v_m_s); }

// What the figures take from a state, whatever the model.
struct air_state {
    double altitude_km;
    double speed_km_s;        // relative to the air
    double density_kg_m3;
    double aero_accel_km_s2;  // the aerodynamic acceleration (drag, and lift where there is lift): felt
};

// A [[parachute]] stage opened: its figures at the opening state.
inline void stage_opened(flight_figures& fig, std::size_t stage, double t, double altitude_km, double speed_m_s,
                         double mach, double dynamic_pressure_pa) noexcept {
    stage_figures& f = fig.stages[stage];
    f.time_s = t;
    f.altitude_km = altitude_km;
    f.speed_m_s = speed_m_s;
    f.mach = mach;
    f.dynamic_pressure_pa = dynamic_pressure_pa;
    fig.stages_opened = static_cast<int>(stage) + 1;
}

// With stages, the parachute's opening load is the largest of their opening
// loads (what a study's column of it then holds).
inline void finish_stage_figures(flight_figures& fig) noexcept {
    if (fig.stages_opened == 0) return;
    double largest = flight_figures::none;
    for (std::size_t i = 0; i < static_cast<std::size_t>(fig.stages_opened); ++i)
        if (const double v = fig.stages[i].peak_load_g; std::isnan(largest) || std::isgreater(v, largest)) largest = v;
    fig.parachute_opening_g = largest;
}

// Peaks and heat load from the continuous solution (free stepping).  Every
// accepted step's dense output is sampled at the step's ends and at its three
// Gauss-Legendre nodes: the heat flux is integrated with their weights (exact
// for a quintic in time), and a quantity whose largest sample lies inside the
// step, or at an end it still rises into, has its maximum searched there by
// golden section on the dense output.  So no figure depends on the records.
// The convective and radiative heat fluxes are integrated apart, and the
// peaks of both and of their sum searched apart.
template <class Model>
class solution_figures {
public:
    using Real = typename Model::real;

    solution_figures(const Model& model, stagnation_heating heating, flight_figures& fig)
        : model_(model), heating_(heating), fig_(fig) {}

    // The solution over [a, b] as `at(t, y)` interpolates it, with the model
    // as it is now.
    template <class Interpolant>
    void segment(double a, double b, const Interpolant& at) {
        if (!(b > a)) return;
        const double mid = 0.5 * (a + b), half = 0.5 * (b - a);
        const sample_at<Interpolant> probe{this, &at};
        // The step's start is the last one's end, unless the drag changed there.
        const Real k_drag = model_.drag_factor();
        const bool continues = last_end_.t == a && last_k_drag_ == k_drag;
        const std::array<sample, 5> s{continues ? last_end_ : probe(a), probe(mid - gauss_node * half), probe(mid),
                                      probe(mid + gauss_node * half), probe(b)};
        last_end_ = s[4];
        last_k_drag_ = k_drag;
        for (std::size_t h = 0; h < heat_load_.size(); ++h) {
            const std::size_t q = h == 0 ? heat_flux : radiative_flux;
            heat_load_[h] += half * (5 * s[1].value[q] + 8 * s[2].value[q] + 5 * s[3].value[q]) / 9;
        }
        for (std::size_t q = 0; q < quantities; ++q)
            if (counts(q)) find_peak(q, s, probe);
    }

    // One state on its own, with the model as it is now (where a parachute
    // opens: before and after its drag changes).
    void state(double t, const std::array<Real, Model::dimension>& y) {
        const auto at = [&y](Real, Real* out) { std::copy(y.begin(), y.end(), out); };
        const sample p = sample_at<decltype(at)>{this, &at}(t);
        for (std::size_t q = 0; q < quantities; ++q)
            if (counts(q)) offer(q, p);
    }

    // A canopy opened: the deceleration's peak (the entry's) ends, and from
    // now the sensed load's peak goes to `stage` (a [[parachute]] stage's
    // opening load; none: the [parachute] table's, which has no such figure).
    static constexpr int no_stage = -1;
    void canopy_opened(int stage) noexcept {
        decelerating_ = false;
        stage_ = stage;
    }

    // Convective, radiative.
    double heat_load() const noexcept { return heat_load_[0]; }
    double radiative_heat_load() const noexcept { return heat_load_[1]; }

private:
    // The sensed load counts as the entry's deceleration until a canopy
    // opens, then as the opening load of the stage that opened last.
    static constexpr std::size_t deceleration = 0, dynamic_pressure = 1, heat_flux = 2, opening_load = 3,
                                 radiative_flux = 4, total_flux = 5, quantities = 6;
    bool counts(std::size_t q) const noexcept {
        return q == deceleration ? decelerating_ : q == opening_load ? stage_ != no_stage : true;
    }
    static constexpr double gauss_node = 0.77459666924148337704;  // sqrt(3/5)
    static constexpr double inv_golden = 0.61803398874989484820;  // (sqrt(5) - 1) / 2

    struct sample {
        double t, altitude_km;
        std::array<double, quantities> value;
    };

    // The figures' quantities on the dense output at time t.
    template <class Interpolant>
    struct sample_at {
        const solution_figures* self;
        const Interpolant* at;
        sample operator()(double t) const {
            const Real tr = static_cast<Real>(t);
            std::array<Real, Model::dimension> y{};  // filled by the interpolant; zeroed so no compiler sees it read unset
            (*at)(tr, y.data());
            const air_state air = self->model_.air(tr, y.data());
            const double v_m_s = km_to_m * air.speed_km_s;
            const double load = aero_load_g(air.aero_accel_km_s2);
            const heat_fluxes h = self->heating_.at(air.density_kg_m3, v_m_s);
            return {static_cast<double>(tr), air.altitude_km,
                    {load, dynamic_pressure_pa(air.density_kg_m3, v_m_s), h.convective, load, h.radiative,
                     h.total()}};
        }
    };

    // The slope at either end (per unit of the step) of the quartic through
    // the five samples: its sign tells whether a quantity largest at an end
    // still rises into the step there.  Lagrange differentiation weights for
    // the samples at 0, (1 - c) / 2, 1 / 2, (1 + c) / 2 and 1.
    static std::array<std::array<double, 5>, 2> end_slope_weights() noexcept {
        const double x[5] = {0, (1 - gauss_node) / 2, 0.5, (1 + gauss_node) / 2, 1};
        std::array<std::array<double, 5>, 2> w{};
        for (std::size_t e = 0; e < 2; ++e) {
            const std::size_t i = e == 0 ? 0 : 4;
            for (std::size_t j = 0; j < 5; ++j) {
                if (j == i) {
                    for (std::size_t k = 0; k < 5; ++k)
                        if (k != i) w[e][j] += 1 / (x[i] - x[k]);
                    continue;
                }
                double l = 1 / (x[j] - x[i]);
                for (std::size_t k = 0; k < 5; ++k)
                    if (k != i && k != j) l *= (x[i] - x[k]) / (x[j] - x[k]);
                w[e][j] = l;
            }
        }
        return w;
    }
    static double end_slope(const std::array<sample, 5>& s, std::size_t q, std::size_t end) noexcept {
        static const std::array<std::array<double, 5>, 2> w = end_slope_weights();
        double slope = 0;
        for (std::size_t j = 0; j < 5; ++j) slope += w[end][j] * s[j].value[q];
        return slope;
    }

    // The step's largest value of quantity q: at the largest sample unless
    // the quantity rises beyond it, then searched between its neighbours.
    // (Comparisons are the quiet ones: a NaN must not raise the invalid flag.)
    template <class Probe>
    void find_peak(std::size_t q, const std::array<sample, 5>& s, const Probe& probe) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < s.size(); ++i)
            if (std::isgreater(s[i].value[q], s[best].value[q]) || std::isnan(s[best].value[q])) best = i;
        const double v = s[best].value[q];
        if (!std::isfinite(v)) return;
        // Far below the peak so far: no point of this step can take it.
        if (std::isless(v, 0.5 * peak_value(q))) return;
        double lo, hi;
        if (best == 0) {
            if (!std::isgreater(end_slope(s, q, 0), 0)) return offer(q, s[0]);
            lo = s[0].t, hi = s[1].t;
        } else if (best == s.size() - 1) {
            if (!std::isless(end_slope(s, q, 1), 0)) return offer(q, s[best]);
            lo = s[best - 1].t, hi = s[best].t;
        } else {
            lo = s[best - 1].t, hi = s[best + 1].t;
        }
        offer(q, s[best]);
        // Golden section: the bracket shrinks by 0.618 per probe.
        double x1 = hi - inv_golden * (hi - lo), x2 = lo + inv_golden * (hi - lo);
        sample p1 = probe(x1), p2 = probe(x2);
        for (int i = 0; i < 80 && static_cast<Real>(x1) != static_cast<Real>(x2); ++i) {
            if (std::isgreaterequal(p1.value[q], p2.value[q])) {
                hi = x2, x2 = x1, p2 = p1;
                x1 = hi - inv_golden * (hi - lo), p1 = probe(x1);
            } else {
                lo = x1, x1 = x2, p1 = p2;
                x2 = lo + inv_golden * (hi - lo), p2 = probe(x2);
            }
            offer(q, std::isgreaterequal(p1.value[q], p2.value[q]) ? p1 : p2);
        }
    }

    // Where quantity q's peak, its time and its altitude go.
    struct peak_slot {
        double &value, &time, &altitude;
    };
    peak_slot slot(std::size_t q) noexcept {
        flight_figures& f = fig_;
        switch (q) {
            case deceleration:
                return {f.peak_deceleration_g, f.peak_deceleration_time_s, f.peak_deceleration_altitude_km};
            case dynamic_pressure:
                return {f.peak_dynamic_pressure_pa, f.peak_dynamic_pressure_time_s, f.peak_dynamic_pressure_altitude_km};
            case opening_load: return {stage().peak_load_g, stage().peak_load_time_s, stage().peak_load_altitude_km};
            case radiative_flux:
                return {f.peak_radiative_heat_flux_w_cm2, f.peak_radiative_heat_flux_time_s,
                        f.peak_radiative_heat_flux_altitude_km};
            case total_flux:
                return {f.peak_total_heat_flux_w_cm2, f.peak_total_heat_flux_time_s, f.peak_total_heat_flux_altitude_km};
            default: return {f.peak_heat_flux_w_cm2, f.peak_heat_flux_time_s, f.peak_heat_flux_altitude_km};
        }
    }
    double& peak_value(std::size_t q) noexcept { return slot(q).value; }
    stage_figures& stage() noexcept { return fig_.stages[static_cast<std::size_t>(stage_)]; }

    void offer(std::size_t q, const sample& p) {
        const peak_slot peak = slot(q);
        // isnan first: an ordered comparison with NaN would raise the invalid flag.
        if (!std::isfinite(p.value[q]) || !(std::isnan(peak.value) || std::isgreater(p.value[q], peak.value))) return;
        peak.value = p.value[q];
        peak.time = p.t;
        peak.altitude = p.altitude_km;
    }

    const Model& model_;
    stagnation_heating heating_;
    flight_figures& fig_;
    std::array<double, 2> heat_load_{};  // convective, radiative
    sample last_end_{flight_figures::none, 0, {}};  // the last step's end (NaN time: none yet)
    Real last_k_drag_ = 0;
    bool decelerating_ = true;  // no canopy open yet
    int stage_ = no_stage;
};

}  // namespace sim
