/*
 * Reads a trajectory file of fixed-width records, from a file descriptor in 64 KiB chunks or from
 * text in memory, and checks each line's length, layout, underscores and numbers, rejecting the
 * first bad line with its number. summarise pulls records through next() and keeps only running
 * extremes, the parachute crossing, repeated and fractional times and the swept angle.
 * print_report formats that summary, and copy_csv streams the same records out as CSV. A reader is
 * used once, front to back: layout() is fixed by the first line and line() counts lines consumed
 * so far.
 */
#include "io/flight_summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "sim/geometry.hpp"

namespace io {
namespace {

// Indexed by field number, so the order matches the values array in next() and the record members.
const char* const column_names[io::fields_per_record] = {"time", "x", "y", "vx", "vy", "altitude", "speed",
                                                          "acceleration"};

constexpr std::size_t chunk_size = 1 << 16;
// A record line without its LF: the longest layout and its CR.
constexpr std::size_t longest_line = io::max_record_length - 1;

// Subtracts the CR LF, giving the length a line has once its CR is stripped, which is what next()
// measures and reports.
std::string length_text(io::record_layout layout) { return std::to_string(io::record_length(layout) - 2); }

}  // namespace

trajectory_reader::trajectory_reader(const std::string& path) : name_(escaped(path, true)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The path was escaped once into name_, so every message names the file the same way.
    if (fd_ < 0) throw bad_input(name_ + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    // A directory can be opened read-only, so it is caught here; fd_ is closed by hand because a
    // throwing constructor never reaches the destructor. A failing fstat is not an error here.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        throw bad_input(name_ + ": is a directory");
    }
    buffer_.resize(chunk_size);
}

trajectory_reader::trajectory_reader(std::string name, std::string_view text)
    : name_(escaped(name, true)), text_(text) {}

trajectory_reader::~trajectory_reader() {
    if (fd_ >= 0) ::close(fd_);
}

void trajectory_reader::reject(const std::string& what) const {
    throw bad_input(name_ + ":" + std::to_string(line_) + ": " + what);
}

bool trajectory_reader::fill() {
    if (at_end_) return false;
    // The whole text is copied into the buffer once and text_ is emptied, so the second call finds
    // nothing and reports the end.
    if (fd_ < 0) {  // from memory: the whole text is one chunk
        // The comma expression sets at_end_ and returns false, so later calls return false at once
        // without reading again.
        if (text_.empty()) return at_end_ = true, false;
        buffer_.assign(text_.begin(), text_.end());
        text_ = {};
        begin_ = 0;
        end_ = buffer_.size();
        return true;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) return at_end_ = true, false;
        // A read interrupted by a signal is retried; any other error ends reading with the
        // system's message.
        if (errno != EINTR) throw bad_input(name_ + ": cannot read: " + std::strerror(errno));
    }
}

void trajectory_reader::reject_csv(std::string_view first_line) const {
    // A record's fields are blank-padded numbers: a comma says CSV, such as
    // reentry-sim's fall.csv or this program's own --csv output.
    if (first_line.find(',') != std::string_view::npos)
        reject("a CSV file, not a trajectory file of fixed-width records (fall.dat or fall_lv.dat)");
}

// A line may span chunks: each pass appends up to the next LF or to the chunk's end and refills
// until an LF or the end of input.
bool trajectory_reader::read_line() {
    line_text_.clear();
    terminated_ = false;
    bool any = false;
    for (;;) {
        // any is false only when the input ended before this line's first byte, which is how the
        // end of input differs from an unterminated last line.
        if (begin_ == end_ && !fill()) return any;
        any = true;
        const char* start = buffer_.data() + begin_;
        const void* lf = std::memchr(start, '\n', end_ - begin_);
        const std::size_t take = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start)
                                               : end_ - begin_;
        // Checked before appending, so an endless line costs no more than longest_line bytes of
        // memory; the CR is still in line_text_ here, so it counts toward the limit.
        if (line_text_.size() + take > longest_line) {
            ++line_;
            // line_ is advanced here because next() never sees this line; on the first line a
            // comma gives the CSV message instead of the length one.
            if (line_ == 1) reject_csv(std::string_view(start, take));
            reject("line is longer than " + std::to_string(longest_line) + " characters; a record has " +
                   length_text(io::record_layout::plain) + " (or " + length_text(io::record_layout::underscored) +
                   " with underscores)");
        }
        line_text_.append(start, take);
        begin_ += take;
        if (lf != nullptr) {
            ++begin_;
            terminated_ = true;
            return true;
        }
    }
}

bool trajectory_reader::next(record& out) {
    if (!read_line()) {
        // No line was ever read, so the input had no bytes at all.
        if (line_ == 0) throw bad_input(name_ + ": the file is empty");
        return false;
    }
    ++line_;
    std::string_view line(line_text_);
    // Every record ends in CR LF: a last line without it was cut short.
    if (!terminated_) reject("torn last record: the file ends without its CR LF");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto layout = io::layout_of_line(line.size());
    if (line_ == 1) {
        if (!layout) reject_csv(line);
        if (!layout)
            reject("line is " + std::to_string(line.size()) + " characters long; a record has " +
                   length_text(io::record_layout::plain) + " (or " + length_text(io::record_layout::underscored) +
                   " with underscores)");
        layout_ = *layout;
    } else if (layout != layout_) {
        reject("line is " + std::to_string(line.size()) + " characters long; expected " + length_text(layout_));
    }

    double values[io::fields_per_record];
    csv_.clear();
    for (int f = 0; f < io::fields_per_record; ++f) {
        const std::string_view field = io::field_text(line, layout_, f);
        // Reads the character right after the field's width in the line, where the underscored
        // layout puts its separator.
        if (layout_ == io::record_layout::underscored && field.data()[io::field_width] != '_')
            reject(std::string("no underscore after the ") + column_names[f] + " field");
        const io::parsed_field parsed = io::parse_field(field);
        const std::string column = std::string(column_names[f]) + " field";
        // reject never returns, so the cases after number do not fall through into one another.
        switch (parsed.status) {
        case io::field_status::number: break;
        case io::field_status::asterisks: reject(column + " is out of range (asterisks)");
        case io::field_status::not_a_number: reject(column + " is NaN");
        case io::field_status::infinity: reject(column + " is infinite");
        case io::field_status::malformed: reject(column + " is not a number: '" + escaped(field) + "'");
        }
        values[f] = parsed.value;
        if (f > 0) csv_ += ',';
        // Leading blanks are dropped but the digits are kept as written, so the CSV copy has the
        // file's own precision.
        csv_ += field.substr(field.find_first_not_of(' '));
    }
    // out changes only once all eight fields are valid, so a rejected line leaves the caller's
    // record as it was.
    out = {values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]};
    return true;
}

bool summary::ends_near_ground() const noexcept {
    // Position dotted with velocity is negative when the craft moves toward the centre, e.g. x
    // 6400, vx -0.1, y and vy 0 gives -640.
    const bool falling = last.x * last.vx + last.y * last.vy < 0;  // radial velocity
    // records > 0 guards the zero-initialised last, whose altitude 0 would otherwise count as
    // below the parachute altitude.
    return records > 0 && last.alt <= parachute_altitude_km && falling;
}

summary summarise(trajectory_reader& in, double parachute_altitude_km) {
    summary s;
    s.name = in.name();
    s.parachute_altitude_km = parachute_altitude_km;
    record r{}, previous{};
    // The central angle swept from the first to the last position, summed
    // record by record so that a path of more than half a turn counts whole.
    double swept = 0;
    while (in.next(r)) {
        if (s.records == 0) {
            s.layout = in.layout();
            s.first = s.peak_accel = s.max_speed = r;
        } else {
            // Strict > keeps the earliest record when a later one only ties.
            if (r.accel > s.peak_accel.accel) s.peak_accel = r;
            if (r.speed > s.max_speed.speed) s.max_speed = r;
            if (r.t == previous.t) {
                // Only the first max_listed line numbers are kept, but every repeat is counted, so
                // the report can say how many more.
                if (s.repeated_lines.size() < summary::max_listed) s.repeated_lines.push_back(in.line());
                ++s.repeated_count;
            }
            // Successive angles are summed rather than first-to-last, so a path beyond half a turn
            // keeps its full length.
            swept += sim::central_angle(previous.x, previous.y, r.x, r.y);
        }
        // The first record is also tested, so a file that starts below the parachute altitude
        // reports its first record.
        if (!s.chute && r.alt <= parachute_altitude_km) {
            s.chute = true;
            s.chute_record = r;
        }
        if (s.first_off_grid_line == 0 && r.t != std::floor(r.t)) {
            s.first_off_grid_line = in.line();
            s.first_off_grid_t = r.t;
        }
        previous = r;
        ++s.records;
    }
    s.last = previous;
    // The absolute value makes the distance independent of the direction of travel; e.g. a sweep
    // of 0.01 with a radius of 6371 km gives 63.71 km.
    s.downrange_km = std::abs(swept) * earth_radius_km();
    return s;
}

void print_report(std::ostream& out, const summary& s) {
    constexpr int label_width = 26;
    // Two spaces of indent plus the label width, so wrapped line numbers line up under the values.
    const std::string continuation(2 + label_width, ' ');
    const auto row = [&out](const std::string& label) -> std::ostream& {
        return out << "  " << std::left << std::setw(label_width) << label << std::right;
    };
    const auto state = [](const record& x) {
        std::ostringstream o;
        o << std::fixed << std::setprecision(1) << "t " << x.t << " s, altitude " << std::setprecision(3) << x.alt
          << " km, speed " << std::setprecision(1) << x.speed << " m/s";
        return o.str();
    };
    std::ostringstream chute_alt;
    // Formatted before std::fixed is set on out, with the default stream format.
    chute_alt << s.parachute_altitude_km << " km";
    const std::string chute_label = "parachute (<= " + chute_alt.str() + ")";

    // std::fixed stays on out for every row after this; each row sets only its precision.
    out << std::fixed;
    out << "Flight recorded in " << s.name << " ("
        << (s.layout == io::record_layout::plain ? "plain" : "underscored") << " layout)\n";
    row("records") << s.records << "\n";
    row("time span") << std::setprecision(1) << s.last.t - s.first.t << " s, first record to last\n";
    row("first record") << state(s.first) << "\n";
    row("last record") << state(s.last) << "\n";
    if (s.ends_near_ground())
        row("end") << "touchdown approach: falling below " << chute_alt.str() << "\n";
    else
        row("end") << "no touchdown recorded: the last record is not falling below " << chute_alt.str() << "\n";
    const record& peak = s.peak_accel;
    row("peak acceleration") << std::setprecision(2) << peak.accel << " m/s^2 = " << peak.accel / standard_gravity
                             << " g at t " << std::setprecision(1) << peak.t << " s, altitude "
                             << std::setprecision(3) << peak.alt << " km\n";
    row("maximum speed") << std::setprecision(1) << s.max_speed.speed << " m/s at t " << s.max_speed.t << " s\n";
    if (s.chute)
        row(chute_label) << state(s.chute_record) << "\n";
    else
        row(chute_label) << "never\n";
    row("downrange distance") << std::setprecision(1) << s.downrange_km << " km along the surface\n";
    row("repeated times") << s.repeated_count << (s.repeated_count == 1 ? " record" : " records");
    if (!s.repeated_lines.empty()) {
        out << " at lines";
        for (std::size_t i = 0; i < s.repeated_lines.size(); ++i)
            out << (i % 10 == 0 ? "\n" + continuation : " ") << s.repeated_lines[i];
        if (s.repeated_count > s.repeated_lines.size())
            out << "\n" << continuation << "and " << s.repeated_count - s.repeated_lines.size() << " more";
    }
    out << "\n";
    row("times leave the seconds");
    if (s.first_off_grid_line > 0)
        out << "line " << s.first_off_grid_line << ", t " << std::setprecision(5) << s.first_off_grid_t << " s\n";
    else
        out << "none\n";
}

void copy_csv(trajectory_reader& in, std::ostream& out) {
    out << "t_s,x_km,y_km,vx_km_s,vy_km_s,alt_km,speed_m_s,accel_m_s2\n";
    record r{};
    while (out && in.next(r)) out << in.csv_fields() << '\n';
}

}  // namespace io
