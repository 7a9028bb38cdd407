// The one simulation engine: a descent described by a scenario, in float or
// double, with its events and extremes.  The legacy program, reentry-sim and
// the studies all run through it.
#pragma once

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

#include "sim/constants.hpp"
#include "sim/scenario.hpp"

namespace sim {

// record_limit: max_records records were written.  evaluation_limit: the
// run spent its evaluations (max_records passes of the output loop, an
// evaluation-limit return being one) with fewer records.  time_stalled: the
// evaluations up to an evaluation-limit return left the time where it was
// (a state whose acceleration is infinite, a step that cannot grow).
enum class outcome {
    landed,
    record_limit,
    integrator_stopped,
    non_finite_state,
    output_failed,
    evaluation_limit,
    time_stalled
};
const char* outcome_name(outcome);  // "landed", "record_limit", ..., "evaluation_limit", "time_stalled"

// Whether the evaluations from one evaluation-limit return to the next moved
// the time from `before` to `after` by less than a part in 1e12 of the
// larger of the time and the output interval: in float nothing at all, in
// double a few thousand roundings, where a physical run moves by whole steps.
inline bool time_stalled(double before, double after, double interval) noexcept {
    const double scale = before < 0 ? -before : before;
    return !(after - before > 1e-12 * (scale > interval ? scale : interval));
}

// How a run that neither landed nor stopped otherwise ended when its passes
// ran out: at the record limit only if it wrote that many records.
inline outcome pass_limit_outcome(long records, long max_records) noexcept {
    return records >= max_records ? outcome::record_limit : outcome::evaluation_limit;
}

// Why the integrator stopped a run (outcome::integrator_stopped).
enum class stop_reason {
    none,
    scale_not_positive,    // an error scale vanished under a pure relative test (abs_tol 0), e.g. a NaN state
    accuracy_unreachable,  // the tolerance cannot be met at the smallest step the precision allows
    invalid,               // the integrator rejected its arguments
    no_progress,           // legacy stepping: the output time does not advance (t + interval rounds to t)
};
// The message for a user: the legacy program's own words where it has them.
const char* stop_reason_text(stop_reason);

// One [[parachute]] stage's figures: where it opened, when it was full, and
// its opening load: the largest sensed load (aerodynamic, in g) from its
// opening, with its drag, until the next stage opens or the landing, taken
// on the continuous solution.  NaN where it did not open.
struct stage_figures {
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();
    double time_s = none, altitude_km = none, speed_m_s = none, mach = none, dynamic_pressure_pa = none;
    double inflated_time_s = none;  // the drag area full
    double peak_load_g = none, peak_load_time_s = none, peak_load_altitude_km = none;
};

struct flight_figures {  // NaN where a figure does not exist (e.g. no parachute)
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();
    outcome end = outcome::landed;
    // Legacy stepping: located between the last record above the stop altitude
    // and the pass below it by cubic Hermite interpolation of the altitude (and
    // of the swept angle) on the states and their derivatives.  Free stepping:
    // the ground event, written as the last record.
    double touchdown_time_s = none, touchdown_downrange_km = none;
    double parachute_time_s = none, parachute_altitude_km = none;
    double parachute_speed_m_s = none, parachute_mach = none, parachute_dynamic_pressure_pa = none;
    // The drag deceleration in g with the parachute's drag factor at the state
    // where it opens: the model opens it at once, so this is the opening shock.
    // With [[parachute]] stages the parachute figures are the first stage's,
    // and the opening load the largest of the stages' peak opening loads.
    double parachute_opening_g = none;
    // [[parachute]] stages, in their order; `stages_opened` of them opened.
    std::array<stage_figures, parachute_stages::capacity> stages{};
    int stages_opened = 0;
    // Peaks, the entry state included.  Free stepping takes them from the
    // continuous solution: each one located on the dense output between the
    // steps, so that no figure depends on how often the records fall.  Legacy
    // stepping samples them at the entry and the records.  Deceleration: the
    // aerodynamic acceleration in g (what a crew feels), over the flight up to
    // the state where the parachute opens (with the drag before it there), so
    // that the entry peak does not depend on whether a record falls just after
    // the opening.
    double peak_deceleration_g = none, peak_deceleration_time_s = none, peak_deceleration_altitude_km = none;
    double peak_dynamic_pressure_pa = none, peak_dynamic_pressure_time_s = none,
           peak_dynamic_pressure_altitude_km = none;
    // The stagnation point's heat flux: convective (Sutton-Graves; the
    // figures without a prefix), radiative (atmosphere.radiative_heating)
    // and their sum, each with its own peak.
    double peak_heat_flux_w_cm2 = none, peak_heat_flux_time_s = none, peak_heat_flux_altitude_km = none;
    double peak_radiative_heat_flux_w_cm2 = none, peak_radiative_heat_flux_time_s = none,
           peak_radiative_heat_flux_altitude_km = none;
    double peak_total_heat_flux_w_cm2 = none, peak_total_heat_flux_time_s = none,
           peak_total_heat_flux_altitude_km = none;
    // Free stepping: each heat flux integrated over the solution (three-point
    // Gauss-Legendre on the dense output of every step).  Legacy stepping:
    // trapezoidal over the entry state and the records.
    double heat_load_j_cm2 = none, radiative_heat_load_j_cm2 = none, total_heat_load_j_cm2 = none;
    double flight_time_s = none;    // touchdown time, or the time of the last state
    // Spherical model: the landing point (geodetic, longitude planet-fixed in
    // [-180, 180]) and its place relative to the entry's geodesic (the one
    // leaving the entry point along the ground heading there): the distance
    // along it and the distance across it, positive to the right.  NaN on the
    // planar model, whose touchdown_downrange_km is then the only range.  On
    // the spherical model touchdown_downrange_km is the ground track's length.
    double touchdown_latitude_deg = none, touchdown_longitude_deg = none;
    double touchdown_crossrange_km = none, touchdown_geodesic_downrange_km = none;
    long evaluations = 0;           // derivative evaluations
    long steps = 0, rejected_steps = 0;  // free stepping: accepted and rejected steps

    int records = 0;                  // records passed to the sink
    int parachute_record = 0;         // the first record at or below the deploy altitude (0: none)
    // Legacy stepping: the rkf45 protocol's return codes -2 .. 8, at [code + 2].
    std::array<int, 11> returns{};
    int work_limit_returns = 0;  // returns at the evaluation limit, either stepping
    stop_reason stop = stop_reason::none;
    int returns_of(int code) const noexcept { return returns[static_cast<std::size_t>(code + 2)]; }
};

// One record: the eight legacy columns and the derived quantities.
template <class Real>
struct flight_record {
    Real time;                 // the output time asked for (legacy column 1)
    std::array<Real, 4> state; // x, y km; vx, vy km/s
    Real altitude_km;
    Real speed_m_s;
    Real acceleration_m_s2;    // gravity plus drag, magnitude
    double state_time_s;       // the time the state belongs to (differs after an early return)
    double downrange_km;       // along the surface: accumulated central angle times the radius
    double flight_path_angle_deg;  // below the local horizontal
    double dynamic_pressure_pa;
    double mach;
    double heat_flux_w_cm2;    // convective
    double heat_load_j_cm2;    // convective, trapezoidal over the records up to this one
    double g_load;             // sensed load: the aerodynamic acceleration in g (drag; gravity is not felt)
    double radiative_heat_flux_w_cm2 = std::numeric_limits<double>::quiet_NaN();
    double radiative_heat_load_j_cm2 = std::numeric_limits<double>::quiet_NaN();  // as heat_load_j_cm2
    double total_heat_flux_w_cm2() const noexcept { return heat_flux_w_cm2 + radiative_heat_flux_w_cm2; }
    double total_heat_load_j_cm2() const noexcept { return heat_load_j_cm2 + radiative_heat_load_j_cm2; }
    // Spherical model (NaN on the planar one): geodetic latitude, planet-fixed
    // longitude, heading of the air-relative velocity from north (clockwise),
    // and the distance from the entry's geodesic, positive to its right.
    double latitude_deg = std::numeric_limits<double>::quiet_NaN();
    double longitude_deg = std::numeric_limits<double>::quiet_NaN();
    double heading_deg = std::numeric_limits<double>::quiet_NaN();
    double crossrange_km = std::numeric_limits<double>::quiet_NaN();

    // Whether every column is finite: those of the figures when computed
    // (`figures`), the spherical model's when it is one.
    bool finite(bool figures, bool spherical) const noexcept {
        const auto all = [](std::initializer_list<double> v) {
            for (const double x : v)
                if (!std::isfinite(x)) return false;
            return true;
        };
        const bool base = all({static_cast<double>(time), static_cast<double>(state[0]), static_cast<double>(state[1]),
                               static_cast<double>(state[2]), static_cast<double>(state[3]),
                               static_cast<double>(altitude_km), static_cast<double>(speed_m_s),
                               static_cast<double>(acceleration_m_s2), state_time_s});
        return base &&
               (!figures || all({downrange_km, flight_path_angle_deg, dynamic_pressure_pa, mach, heat_flux_w_cm2,
                                 heat_load_j_cm2, g_load, radiative_heat_flux_w_cm2, radiative_heat_load_j_cm2})) &&
               (!spherical || all({latitude_deg, longitude_deg, heading_deg, crossrange_km}));
    }
};

// Whether a figure of a run is infinite (NaN marks a figure that does not
// exist), or its heat load, which every run has, is not finite.
bool figures_overflow(const flight_figures& fig) noexcept;

// Why a run that neither landed nor was stopped by the integrator ended, and
// what it wrote: "the run ended before the ground (evaluation_limit: ...)".
std::string ending_text(const flight_figures& fig);

struct engine_options;
// The outcome of a run that nothing else ended (fig.end still record_limit):
// landed, or at the record or the evaluation limit; then non_finite_state if
// a figure overflowed.
void settle_outcome(flight_figures& fig, bool landed, long max_records, const engine_options& options) noexcept;

// Receives the records of a run as they come.
template <class Real>
class record_sink {
public:
    virtual ~record_sink() = default;
    // false: the output failed; the run ends with outcome::output_failed.
    virtual bool record(const flight_record<Real>& r) = 0;
    // The integrator stopped the run.
    virtual void stopped(stop_reason) {}
    // The records' crossrange (a geodesic search per record, most of a
    // spherical run's cost): a sink that shows none lets the flight skip it,
    // and its records then carry 0.
    virtual bool shows_crossrange() const { return true; }
};

struct engine_options {
    // A non-finite state, record or figure ends the run (non_finite_state),
    // and so does a time that stops (time_stalled).  The legacy program
    // carries on instead, writing its records up to the limit.
    bool stop_on_non_finite = true;
    // The loads, heating, downrange and peaks (records and figures).  Without
    // them a run computes only what its eight legacy columns need; the
    // legacy program goes without.
    bool figures = true;
};

// One descent.  Thread-safe (no globals, no shared mutable state);
// allocation-free; same scenario, same bits, on any thread.  The scenario is
// taken as valid (see validate).
template <class Real>
flight_figures run_flight(const scenario& s, record_sink<Real>* sink, const engine_options& options = {});

// One descent with no files and no output, in the scenario's precision.
flight_figures simulate(const scenario&);

}  // namespace sim
