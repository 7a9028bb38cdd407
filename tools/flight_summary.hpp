// Reading a trajectory file back and summarising the flight it records.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/record_format.hpp"

namespace tools {

// One record: t (s), x, y (km), vx, vy (km/s), altitude (km), speed (m/s),
// acceleration (m/s^2).
struct record {
    double t, x, y, vx, vy, alt, speed, accel;
};

struct trajectory {
    std::string name;
    sim::record_layout layout = sim::record_layout::plain;
    std::vector<record> records;
    std::vector<std::string> lines;  // the fields' text as written, for CSV
};

// Bad input: the message names the file, the line and what is wrong.
class bad_input : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a whole trajectory file of either layout (decided by its first line).
trajectory read_trajectory(const std::string& path);
// The same from text already in memory; `name` is used in messages.
trajectory parse_trajectory(const std::string& name, const std::string& content);

inline constexpr double earth_radius_km = 6378.0;
inline constexpr double standard_gravity = 9.80665;  // m/s^2
inline constexpr double chute_alt_km = 5.0;

struct summary {
    std::size_t records = 0;
    record first{}, last{};
    std::size_t peak_accel = 0;   // index of the largest acceleration
    std::size_t max_speed = 0;    // index of the largest speed
    long chute = -1;              // first index at chute_alt_km or below, or -1
    double downrange_km = 0;      // along the surface: central angle swept, first to last record
    std::vector<std::size_t> repeated_times;  // indices whose time repeats the previous one
    long first_off_grid = -1;     // first index whose time is not a whole second, or -1
};

summary summarise(const trajectory& flight);

// The aligned report, and the CSV with a header row.
void print_report(std::ostream& out, const trajectory& flight, const summary& s);
void print_csv(std::ostream& out, const trajectory& flight);

}  // namespace tools
