// Events of the free-stepping solver (ode/solver.hpp): a function g(t, y)
// whose sign changes the solver locates, in which direction, and whether the
// integration stops there.
#pragma once

#include <type_traits>

namespace ode {

enum class event_direction { rising, falling, both };

// A non-owning reference to a callable g(t, y) -> Real (or a plain function).
template <class Real>
class event_function {
public:
    using plain = Real (*)(Real, const Real*);

    event_function() = default;
    // A null pointer gives an unset reference, which start() rejects.
    event_function(plain fn) : fn_(fn), call_(fn != nullptr ? &call_plain : nullptr) {}
    template <class G>
        requires(std::is_class_v<G> && !std::is_same_v<G, event_function> &&
                 std::is_invocable_r_v<Real, const G&, Real, const Real*>)
    event_function(const G& g) : obj_(&g), call_(&call_object<G>) {}
    // The callable must outlive the reference: a temporary cannot be referred to.
    template <class G>
        requires(std::is_class_v<G> && !std::is_same_v<G, event_function>)
    event_function(const G&&) = delete;

    Real operator()(Real t, const Real* y) const { return call_(*this, t, y); }
    explicit operator bool() const { return call_ != nullptr; }

private:
    static Real call_plain(const event_function& e, Real t, const Real* y) { return e.fn_(t, y); }
    template <class G>
    static Real call_object(const event_function& e, Real t, const Real* y) {
        return (*static_cast<const G*>(e.obj_))(t, y);
    }

    const void* obj_ = nullptr;
    plain fn_ = nullptr;
    Real (*call_)(const event_function&, Real, const Real*) = nullptr;
};

template <class Real>
struct event {
    event_function<Real> g;
    event_direction direction = event_direction::both;
    bool stop = false;  // end the integration at this event
};

}  // namespace ode
