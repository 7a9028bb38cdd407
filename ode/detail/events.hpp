// The free-stepping solver's event bookkeeping: for each event the value of
// g at the last step end, the last nonzero sign seen, and a crossing found
// but not yet reported; the search for a crossing on the interpolant.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "ode/event.hpp"

namespace ode::detail {

template <class Real>
inline Real sign_of(Real g) { return g > 0 ? Real(1) : g < 0 ? Real(-1) : Real(0); }

// a is at or before b in the direction dir (+1 forward, -1 backward, 0 not yet known: forward).
template <class Real>
inline bool before_or_at(int dir, Real a, Real b) { return dir >= 0 ? a <= b : a >= b; }

template <class Real>
class event_tracker {
public:
    static constexpr std::size_t reals_per_event = 3;

    // The tracker's arrays at p: reals_per_event reals per event.
    void layout(Real* p, std::span<const event<Real>> events) {
        events_ = events;
        next_ = events.size();
        g_end_ = p;
        g_sign_ = g_end_ + events.size();
        t_root_ = g_sign_ + events.size();
    }

    std::size_t size() const { return events_.size(); }
    const event<Real>& operator[](std::size_t i) const { return events_[i]; }

    // g of every event at the start (t0, y0); nothing pending.  False if a g
    // is NaN.
    bool start(Real t0, const Real* y0) {
        next_ = events_.size();
        for (std::size_t i = 0; i < events_.size(); ++i) {
            const Real g = events_[i].g(t0, y0);
            if (std::isnan(g)) return false;
            g_end_[i] = g;
            g_sign_[i] = sign_of(g);
            t_root_[i] = no_root();
        }
        return true;
    }

    // A step has been accepted: its events are to be scanned.
    void step_accepted() { next_ = 0; }
    // Whether the scan of the last accepted step is unfinished (a g threw).
    bool scanning() const { return next_ < events_.size(); }

    // Scans the accepted step [tp, t] ending at y, from the first event not
    // yet scanned: every event whose sign has changed since its last nonzero
    // value gets its crossing located on the interpolant, interpolate(x, out),
    // with `scratch` (n reals) to hold it.  An event's state changes only
    // once its scan is complete, so after a g that throws the scan can simply
    // be continued.  False if a g gave NaN (the scan stops there).
    template <class Interpolate>
    bool scan(Real tp, Real t, const Real* y, int dir, Real tolerance, Real* scratch,
              const Interpolate& interpolate) {
        for (; next_ < events_.size(); ++next_) {
            const std::size_t i = next_;
            const Real g = events_[i].g(t, y);
            if (std::isnan(g)) return false;
            const Real before = g_sign_[i];
            const Real after = sign_of(g);
            if (before != 0 && after != 0 && after != before && wanted(events_[i], before)) {
                const Real root = locate(events_[i].g, tp, t, g_end_[i], g, before, dir, tolerance, scratch, interpolate);
                if (std::isnan(root)) return false;
                t_root_[i] = root;
            }
            g_end_[i] = g;
            if (after != 0) g_sign_[i] = after;
        }
        return true;
    }

    // The earliest crossing found and not yet reported at or before `limit`
    // (ties: the lowest index), or size() if none.
    std::size_t earliest(Real limit, int dir) const {
        const std::size_t none = events_.size();
        std::size_t best = none;
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (std::isnan(t_root_[i]) || !before_or_at(dir, t_root_[i], limit)) continue;
            if (best == none || (t_root_[i] != t_root_[best] && before_or_at(dir, t_root_[i], t_root_[best])))
                best = i;
        }
        return best;
    }

    Real root(std::size_t i) const { return t_root_[i]; }
    void reported(std::size_t i) { t_root_[i] = no_root(); }
    void forget_all() {
        for (std::size_t i = 0; i < events_.size(); ++i) t_root_[i] = no_root();
    }

private:
    static Real no_root() { return std::numeric_limits<Real>::quiet_NaN(); }

    static bool wanted(const event<Real>& e, Real from_sign) {
        switch (e.direction) {
        case event_direction::rising: return from_sign < 0;
        case event_direction::falling: return from_sign > 0;
        case event_direction::both: return true;
        }
        return true;
    }

    // Illinois' regula falsi on the interpolant over [a, b]; g has the sign
    // `before` (or is zero) at a and the opposite sign at b.  Returns the end
    // of the final bracket on the far side of the crossing (NaN if g gave NaN).
    template <class Interpolate>
    static Real locate(const event_function<Real>& g, Real a, Real b, Real ga, Real gb, Real before, int dir,
                       Real tolerance, Real* scratch, const Interpolate& interpolate) {
        const Real eps = std::numeric_limits<Real>::epsilon();
        int kept = 0;  // which end the last two steps kept (Illinois)
        for (int iteration = 0; iteration < 200; ++iteration) {
            const Real width = std::abs(b - a);
            const Real tol = std::max(tolerance, Real(4) * eps * std::max(std::abs(a), std::abs(b)));
            if (width <= tol) break;
            Real x = b - gb * ((b - a) / (gb - ga));
            const bool inside = dir > 0 ? (x > a && x < b) : (x < a && x > b);
            if (!inside) x = a + (b - a) / 2;
            if (x == a || x == b) break;  // no representable point between them
            interpolate(x, scratch);
            const Real gx = g(x, scratch);
            if (std::isnan(gx)) return gx;
            if (sign_of(gx) == -before) {
                b = x;
                gb = gx;
                if (kept == 1) ga = ga / 2;
                kept = 1;
            } else {
                a = x;
                ga = gx;
                if (kept == -1) gb = gb / 2;
                kept = -1;
            }
        }
        return b;
    }

    std::span<const event<Real>> events_;
    std::size_t next_ = 0;  // the first event the scan of the last step has not finished
    Real *g_end_ = nullptr, *g_sign_ = nullptr, *t_root_ = nullptr;
};

}  // namespace ode::detail
