// Scenario text from anywhere: either one scenario_error, or a valid scenario
// that prints and reads back to itself and flies a few records without
// undefined behaviour.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/engine.hpp"
#include "sim/flight.hpp"
#include "sim/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes are viewed as text without a copy, so NUL and any other byte value reach the
    // parser.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    sim::scenario s;
    try {
        // Only scenario_error counts as a rejection; any other exception escapes and the fuzzer
        // reports it.
        s = sim::parse_scenario(text, "fuzz.toml");
    } catch (const sim::scenario_error&) {
        return 0;
    }
    // No catch here: if the printed text fails to parse, the exception ends the run as a finding.
    const sim::scenario again = sim::parse_scenario(sim::to_toml(s), "printed.toml");
    for (std::string_view key : sim::numeric_keys()) {
        const auto a = sim::get_numeric(s, key), b = sim::get_numeric(again, key);
        // Bitwise comparison makes a NaN equal to itself and tells -0 from +0, which == would not.
        if (a.has_value() != b.has_value() || (a && std::memcmp(&*a, &*b, sizeof(double)) != 0)) std::abort();
    }
    if (again.run.prec != s.run.prec || again.run.stepping != s.run.stepping || again.run.model != s.run.model ||
        again.entry.frame != s.entry.frame)
        std::abort();
    const sim::bank_schedule &b = s.vehicle.bank_schedule, &b2 = again.vehicle.bank_schedule;
    // Rows are compared only up to size, so slots past it may differ.
    if (b.against != b2.against || b.size != b2.size ||
        std::memcmp(b.rows.data(), b2.rows.data(), b.size * sizeof b.rows[0]) != 0)
        std::abort();
    // A pointer to member runs the same check over both Mach tables.
    for (auto table : {&sim::scenario::vehicle_t::drag_coefficient_mach, &sim::scenario::vehicle_t::lift_to_drag_mach}) {
        const sim::mach_table &t = s.vehicle.*table, &t2 = again.vehicle.*table;
        if (t.size != t2.size || std::memcmp(t.rows.data(), t2.rows.data(), t.size * sizeof t.rows[0]) != 0)
            std::abort();
    }
    if (again.atmosphere.radiative_heating != s.atmosphere.radiative_heating) std::abort();
    if (s.parachutes.size != again.parachutes.size) std::abort();
    for (std::size_t i = 0; i < s.parachutes.size; ++i)
        if (s.parachutes.stage[i].name_view() != again.parachutes.stage[i].name_view() ||
            s.parachutes.stage[i].release_previous != again.parachutes.stage[i].release_previous)
            std::abort();
    // Capping the records keeps each flight short; its result is dropped, so only a crash or a
    // sanitizer report counts.
    if (s.run.max_records > 20) s.run.max_records = 20;
    (void)sim::fly(s);
    return 0;
}
