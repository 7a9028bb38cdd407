// The parachutes of a free-stepping flight, for either flight model: what
// each canopy adds to the drag, when it may open, and the events that find
// those moments on the solver's dense output.
//
// The drag: the vehicle's drag factor plus that of every open canopy, the
// inflating one's scaled by inflated_fraction (sim/model.hpp).  The
// [parachute] table's one parachute is a canopy that replaces the vehicle's
// drag area at once instead (the legacy run's meaning); with a drag table
// against Mach, the flight gives the table's coefficient its area.
//
// The sequence: the next stage is armed once the stage before it is fully
// inflated (the first at the entry).  While armed, each of its conditions
// (altitude, Mach number, dynamic pressure at or below its limit; the time
// at least its delay after the stage before it opened) is an event that
// stops the solver when it changes sign either way; at every stop the flight
// asks `ready`, which holds when all of them hold.  A stage whose conditions
// already hold when it is armed therefore opens at that very instant.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>

#include "ode/event.hpp"
#include "sim/constants.hpp"
#include "sim/model.hpp"
#include "sim/scenario.hpp"
#include "sim/solution_figures.hpp"

namespace sim {

// One canopy in the flight's real type; a condition of infinity is not given.
template <class Real>
struct canopy {
    Real k_drag = 0;  // the drag factor it adds once open (sets, when it replaces the vehicle's)
    Real altitude_km = 0;
    double mach = std::numeric_limits<double>::infinity();
    double dynamic_pressure_pa = std::numeric_limits<double>::infinity();
    double delay_s = 0;
    Real inflation_s = 0, exponent = 1;
    bool release_previous = false;
    bool replaces_vehicle = false;
};

template <class Real>
struct canopy_plan {
    std::array<canopy<Real>, parachute_stages::capacity> canopies{};
    std::size_t size = 0;
    bool staged = false;  // [[parachute]] stages, whose figures each flight keeps
};

// The scenario's canopies: its stages, or the [parachute] table's one, or none.
template <class Real>
canopy_plan<Real> plan_canopies(const scenario& s) noexcept {
    canopy_plan<Real> plan;
    if (single_parachute(s)) {
        plan.size = 1;
        plan.canopies[0].k_drag = derive_parachute_params<Real>(s).k_drag;  // 0 with a drag table: its area
        plan.canopies[0].altitude_km = static_cast<Real>(s.parachute.deploy_altitude_km);
        plan.canopies[0].replaces_vehicle = true;
        return plan;
    }
    plan.staged = !s.parachutes.empty();
    plan.size = std::min(s.parachutes.size, parachute_stages::capacity);
    for (std::size_t i = 0; i < plan.size; ++i) {
        const parachute_stage& p = s.parachutes.stage[i];
        canopy<Real>& c = plan.canopies[i];
        c.k_drag = drag_factor_of_area<Real>(s, p.drag_coefficient, p.area_m2);
        c.altitude_km = static_cast<Real>(p.deploy_altitude_km);
        if (p.deploy_mach) c.mach = *p.deploy_mach;
        if (p.deploy_dynamic_pressure_pa) c.dynamic_pressure_pa = *p.deploy_dynamic_pressure_pa;
        c.delay_s = p.deploy_delay_s;
        c.inflation_s = static_cast<Real>(p.inflation_time_s);
        c.exponent = static_cast<Real>(p.inflation_exponent);
        c.release_previous = p.release_previous;
    }
    return plan;
}

// The canopies' state over a flight and its events.  Model: the flight model
// as free stepping sees it, with above(y, level), air(t, y) and
// sound_m_s(altitude_km).
template <class Model>
class canopy_sequence {
public:
    using Real = typename Model::real;
    enum class event_kind { condition, inflated, ground };
    static constexpr std::size_t max_events = 6;  // inflation end, four conditions, ground

    canopy_sequence(const Model& model, const canopy_plan<Real>& plan, Real k_vehicle, Real ground_km) noexcept
        : model_(model), plan_(plan), k_vehicle_(k_vehicle), k_steady_(k_vehicle),
          ground_{this, condition_kind::altitude, static_cast<double>(ground_km)} {
        arm();
    }
    canopy_sequence(const canopy_sequence&) = delete;  // the events refer to this object
    canopy_sequence& operator=(const canopy_sequence&) = delete;

    std::span<const ode::event<Real>> events() const noexcept { return {events_.data(), count_}; }
    event_kind kind(int index) const noexcept { return kinds_[static_cast<std::size_t>(index)]; }

    // Whether the armed stage opens at (t, y): every one of its conditions holds.
    bool ready(Real t, const Real* y) const noexcept {
        if (!armed_) return false;
        for (std::size_t i = 0; i < conditions_count_; ++i)
            if (!(conditions_[i](t, y) <= 0)) return false;
        return true;
    }

    // Opens the armed stage at t; returns its index.
    std::size_t open(Real t) noexcept {
        const canopy<Real>& c = plan_.canopies[next_];
        opened_at_ = static_cast<double>(t);
        armed_ = false;
        if (c.replaces_vehicle) {
            k_steady_ = c.k_drag;
        } else {
            if (c.release_previous) k_steady_ = k_vehicle_;
            // An inflation shorter than the time's resolution at t would end
            // where it starts, where no event can find its end: it is at once.
            if (t + c.inflation_s > t) {
                inflating_ = {true, c.k_drag, t, 1 / c.inflation_s, c.exponent};
                full_ = {this, condition_kind::until, static_cast<double>(t + c.inflation_s)};
            } else {
                k_steady_ = k_steady_ + c.k_drag;
            }
        }
        ++next_;
        if (!inflating_.active) arm();
        refresh();
        return next_ - 1;
    }

    // The inflating canopy is full: its drag is steady from now, and the next stage is armed.
    void inflated() noexcept {
        k_steady_ = k_steady_ + inflating_.k_full;
        inflating_.active = false;
        arm();
        refresh();
    }

    Real steady_drag_factor() const noexcept { return k_steady_; }
    const inflation<Real>& inflating() const noexcept { return inflating_; }
    std::size_t opened() const noexcept { return next_; }  // stages opened so far
    bool staged() const noexcept { return plan_.staged; }
    const canopy<Real>& stage(std::size_t i) const noexcept { return plan_.canopies[i]; }

private:
    enum class condition_kind { altitude, mach, dynamic_pressure, until };

    // Positive while the condition does not hold, zero or negative once it does.
    struct condition {
        const canopy_sequence* self;
        condition_kind what;
        double limit;
        Real operator()(Real t, const Real* y) const noexcept {
            const Model& m = self->model_;
            switch (what) {
                case condition_kind::altitude: return m.above(y, static_cast<Real>(limit));
                case condition_kind::until: return static_cast<Real>(limit) - t;
                default: break;
            }
            const air_state a = m.air(t, y);
            const double v_m_s = km_to_m * a.speed_km_s;
            const double value = what == condition_kind::mach ? v_m_s / m.sound_m_s(a.altitude_km)
                                                              : dynamic_pressure_pa(a.density_kg_m3, v_m_s);
            return static_cast<Real>(value - limit);
        }
    };

    // The next stage's conditions, if it is due.
    void arm() noexcept {
        conditions_count_ = 0;
        armed_ = next_ < plan_.size;
        if (!armed_) {
            refresh();
            return;
        }
        const canopy<Real>& c = plan_.canopies[next_];
        conditions_[conditions_count_++] = {this, condition_kind::altitude, static_cast<double>(c.altitude_km)};
        if (c.mach != std::numeric_limits<double>::infinity())
            conditions_[conditions_count_++] = {this, condition_kind::mach, c.mach};
        if (c.dynamic_pressure_pa != std::numeric_limits<double>::infinity())
            conditions_[conditions_count_++] = {this, condition_kind::dynamic_pressure, c.dynamic_pressure_pa};
        if (c.delay_s > 0) conditions_[conditions_count_++] = {this, condition_kind::until, opened_at_ + c.delay_s};
        refresh();
    }

    // The events in force, in the order ties are reported: the inflation's
    // end (so that the next stage is armed first), the conditions, the ground.
    void refresh() noexcept {
        count_ = 0;
        const auto add = [this](const condition& g, ode::event_direction d, event_kind k) {
            events_[count_] = {g, d, true};
            kinds_[count_++] = k;
        };
        if (inflating_.active) add(full_, ode::event_direction::falling, event_kind::inflated);
        if (armed_)
            for (std::size_t i = 0; i < conditions_count_; ++i)
                add(conditions_[i], ode::event_direction::both, event_kind::condition);
        add(ground_, ode::event_direction::falling, event_kind::ground);
    }

    const Model& model_;
    canopy_plan<Real> plan_;
    Real k_vehicle_, k_steady_;  // the vehicle's drag factor; with every canopy fully open
    inflation<Real> inflating_{};
    std::size_t next_ = 0;  // the next stage to open
    bool armed_ = false;
    double opened_at_ = 0;  // when the last stage opened (the entry before any)
    std::array<condition, 4> conditions_{};
    std::size_t conditions_count_ = 0;
    condition ground_;
    condition full_{};  // the inflating canopy's end
    std::array<ode::event<Real>, max_events> events_{};
    std::array<event_kind, max_events> kinds_{};
    std::size_t count_ = 0;
};

}  // namespace sim
