/*
 * Reads a trajectory file whole, splits it into lines and parses each as a fixed-width record
 * whose layout is set by the length of the first line, keeping both the values and each field's
 * text. Any bad line throws bad_input naming the file and line. summarise scans the parsed records
 * once for extremes, the first record at chute altitude, repeated and fractional times, then sums
 * the angle swept between consecutive positions. print_report looks up records by the summary's
 * indices, so the summary must come from the same trajectory; print_csv writes the kept text under
 * a header.
 */
#include "tools/flight_summary.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace tools {
namespace {

// Column names in record order, used only to name the failing field in messages.
const char* const column_names[sim::fields_per_record] = {"time", "x", "y", "vx", "vy", "altitude", "speed",
                                                          "acceleration"};

// Marked noreturn so the switch cases in parse_trajectory can call it without a break.
[[noreturn]] void reject(const std::string& name, std::size_t line, const std::string& what) {
    throw bad_input(name + ":" + std::to_string(line) + ": " + what);
}

}  // namespace

trajectory read_trajectory(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw bad_input(path + ": cannot open: " + std::strerror(errno));
    std::ostringstream content;
    // Binary mode keeps any '\r', which parse_trajectory strips per line.
    content << in.rdbuf();
    return parse_trajectory(path, content.str());
}

trajectory parse_trajectory(const std::string& name, const std::string& content) {
    trajectory flight;
    flight.name = name;
    if (content.empty()) throw bad_input(name + ": the file is empty");

    std::size_t start = 0, number = 0;
    // A final newline adds no empty record: for "a\nb\n" (size 4) the second line ends at 3, start
    // becomes 4 and the loop stops.
    while (start < content.size()) {
        ++number;
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        // The layout is recognised from the line length alone.
        const auto layout = sim::layout_of_line(line.size());
        if (number == 1) {
            if (!layout)
                reject(name, number, "line is " + std::to_string(line.size()) + " characters long; a record has " +
                                         std::to_string(sim::record_length(sim::record_layout::plain) - 2) +
                                         " (or " +
                                         std::to_string(sim::record_length(sim::record_layout::underscored) - 2) +
                                         " with underscores)");
            flight.layout = *layout;
        } else if (layout != flight.layout) {
            reject(name, number, "line is " + std::to_string(line.size()) + " characters long; expected " +
                                     std::to_string(sim::record_length(flight.layout) - 2));
        }

        double values[sim::fields_per_record];
        std::string text;
        for (int f = 0; f < sim::fields_per_record; ++f) {
            const std::string_view field = sim::field_text(line, flight.layout, f);
            // In the underscored layout, the character just past the field's width must be '_'.
            if (flight.layout == sim::record_layout::underscored && field.data()[sim::field_width] != '_')
                reject(name, number, std::string("no underscore after the ") + column_names[f] + " field");
            const sim::parsed_field parsed = sim::parse_field(field);
            const std::string column = std::string(column_names[f]) + " field";
            // Every status other than number throws, so only parsed numbers reach the store below.
            switch (parsed.status) {
            case sim::field_status::number: break;
            case sim::field_status::asterisks: reject(name, number, column + " is out of range (asterisks)");
            case sim::field_status::not_a_number: reject(name, number, column + " is NaN");
            case sim::field_status::infinity: reject(name, number, column + " is infinite");
            case sim::field_status::malformed:
                reject(name, number, column + " is not a number: '" + std::string(field) + "'");
            }
            values[f] = parsed.value;
            if (f > 0) text += ',';
            // The CSV text keeps each field as written, minus leading spaces: "   12.5" becomes
            // "12.5".
            const std::size_t first = field.find_first_not_of(' ');
            text += field.substr(first);
        }
        flight.records.push_back({values[0], values[1], values[2], values[3], values[4], values[5], values[6],
                                  values[7]});
        flight.lines.push_back(std::move(text));
    }
    return flight;
}

summary summarise(const trajectory& flight) {
    summary s;
    const auto& r = flight.records;
    s.records = r.size();
    // With no records, only the count is set and first and last stay zeroed.
    if (r.empty()) return s;
    s.first = r.front();
    s.last = r.back();
    for (std::size_t i = 0; i < r.size(); ++i) {
        // Strict comparisons keep the earliest index when values tie.
        if (r[i].accel > r[s.peak_accel].accel) s.peak_accel = i;
        if (r[i].speed > r[s.max_speed].speed) s.max_speed = i;
        if (s.chute < 0 && r[i].alt <= chute_alt_km) s.chute = static_cast<long>(i);
        // Exact equality with the previous time; the later index of the pair is recorded.
        if (i > 0 && r[i].t == r[i - 1].t) s.repeated_times.push_back(i);
        if (s.first_off_grid < 0 && r[i].t != std::floor(r[i].t)) s.first_off_grid = static_cast<long>(i);
    }
    // The central angle swept from the first to the last position, summed
    // record by record so that a path of more than half a turn counts whole.
    double swept = 0;
    for (std::size_t i = 1; i < r.size(); ++i) {
        // Cross and dot of consecutive position vectors give the signed angle between them via
        // atan2, whatever their lengths: (1,0) to (0,1) gives cross 1, dot 0, angle pi/2.
        const double cross = r[i - 1].x * r[i].y - r[i - 1].y * r[i].x;
        const double dot = r[i - 1].x * r[i].x + r[i - 1].y * r[i].y;
        swept += std::atan2(cross, dot);
    }
    // A net quarter turn gives pi/2 * 6378, about 10018.5 km.
    s.downrange_km = std::abs(swept) * earth_radius_km;
    return s;
}

void print_report(std::ostream& out, const trajectory& flight, const summary& s) {
    constexpr int label_width = 26;
    // Two spaces of indent plus the label width, so wrapped values line up under the first value.
    const std::string continuation(2 + label_width, ' ');
    const auto& r = flight.records;
    // Pads the label on the left-aligned side, then restores right alignment for the numbers that
    // follow.
    const auto row = [&out](const char* label) -> std::ostream& {
        return out << "  " << std::left << std::setw(label_width) << label << std::right;
    };
    const auto state = [](const record& x) {
        std::ostringstream o;
        o << std::fixed << std::setprecision(1) << "t " << x.t << " s, altitude " << std::setprecision(3) << x.alt
          << " km, speed " << std::setprecision(1) << x.speed << " m/s";
        return o.str();
    };
    // Fixed notation is set once; each row sets its own precision, which stays on the stream.
    out << std::fixed;
    out << "Flight recorded in " << flight.name << " ("
        << (flight.layout == sim::record_layout::plain ? "plain" : "underscored") << " layout)\n";
    row("records") << s.records << "\n";
    row("duration") << std::setprecision(1) << s.last.t << " s\n";
    row("start") << state(s.first) << "\n";
    row("end, touchdown approach") << state(s.last) << "\n";
    const record& peak = r[s.peak_accel];
    // Converted to g by dividing by standard gravity: 98.0665 m/s^2 prints 10.00 g.
    row("peak acceleration") << std::setprecision(2) << peak.accel << " m/s^2 = " << peak.accel / standard_gravity
                             << " g at t " << std::setprecision(1) << peak.t << " s, altitude "
                             << std::setprecision(3) << peak.alt << " km\n";
    const record& fastest = r[s.max_speed];
    row("maximum speed") << std::setprecision(1) << fastest.speed << " m/s at t " << fastest.t << " s\n";
    if (s.chute >= 0) {
        const record& c = r[static_cast<std::size_t>(s.chute)];
        row("parachute (<= 5 km)") << state(c) << "\n";
    } else {
        row("parachute (<= 5 km)") << "never\n";
    }
    row("downrange distance") << std::setprecision(1) << s.downrange_km << " km along the surface\n";
    row("repeated times") << s.repeated_times.size() << (s.repeated_times.size() == 1 ? " record" : " records");
    if (!s.repeated_times.empty()) {
        out << " at lines";
        for (std::size_t i = 0; i < s.repeated_times.size(); ++i)
            out << (i % 10 == 0 ? "\n" + continuation : " ") << s.repeated_times[i] + 1;
    }
    out << "\n";
    row("times leave the seconds");
    if (s.first_off_grid >= 0)
        out << "line " << s.first_off_grid + 1 << ", t " << std::setprecision(5)
            << r[static_cast<std::size_t>(s.first_off_grid)].t << " s\n";
    else
        out << "none\n";
}

void print_csv(std::ostream& out, const trajectory& flight) {
    // The rows are the kept field text, so values appear as the file wrote them.
    out << "t_s,x_km,y_km,vx_km_s,vy_km_s,alt_km,speed_m_s,accel_m_s2\n";
    for (const std::string& line : flight.lines) out << line << "\n";
}

}  // namespace tools
