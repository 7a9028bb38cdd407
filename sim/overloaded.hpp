// A visitor from lambdas, one per alternative of a std::variant.
#pragma once

namespace sim {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;  // clang 14 deduces no aggregate without it

}  // namespace sim
