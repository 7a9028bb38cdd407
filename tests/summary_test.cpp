// The flight summary: on the standard run's real files, on small fixtures for
// the layouts and every kind of bad input, and the built program's statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>
#include <sstream>
#include <string>

#include "io/legacy_run.hpp"
#include "io/record_format.hpp"
#include "test_support.hpp"
#include "io/flight_summary.hpp"

namespace {

// Formats one record into a stack buffer of io::max_record_length bytes and uses the length that
// format_record returns to build the string, so the text carries its own line end and no trailing
// bytes.
std::string record_text(const float (&values)[io::fields_per_record], io::record_layout layout) {
    char out[io::max_record_length];
    return std::string(out, io::format_record(values, layout, out));
}

// Fields run in CSV order: t, x, y, vx, vy, alt, speed, accel. The second record is one second
// later and at 4.5 km, below the parachute altitude, while the first is at 199.9 km.
const float first[io::fields_per_record] = {1.0f, 6577.9f, 7.8f, -0.1f, 7.8f, 199.9f, 7788.5f, 9.2f};
const float second[io::fields_per_record] = {2.0f, 6577.8f, 15.6f, -0.11f, 7.79f, 4.5f, 7788.6f, 12.5f};

// Keeps each parsed record beside its CSV text, so two files can be compared field by field
// without comparing floats.
struct read_back {
    std::vector<io::record> records;
    std::vector<std::string> csv;
    io::record_layout layout;
};

// Drains the reader to its end. The layout is read after the loop, once every line has been read.
read_back read_all(io::trajectory_reader& in) {
    read_back all;
    io::record r{};
    while (in.next(r)) {
        all.records.push_back(r);
        all.csv.push_back(in.csv_fields());
    }
    all.layout = in.layout();
    return all;
}

// "fixture" is the name the reader puts before each error message, as in "fixture:2: ...".
std::string report_of(const std::string& content) {
    io::trajectory_reader in("fixture", content);
    std::ostringstream text;
    io::print_report(text, io::summarise(in));
    return text.str();
}

// Runs the standard descent into a scratch directory, then checks the summary against figures
// worked out here from the raw records of fall.dat.
TEST(Summary, StandardRunFiguresMatchTheFile) {
    test_support::scratch_dir dir;
    io::run_report report;
    ASSERT_EQ(io::run_descent(dir.fd(), &report), 0);
    io::trajectory_reader plain_in(dir.file("fall.dat"));
    io::trajectory_reader underscored_in(dir.file("fall_lv.dat"));
    const read_back plain = read_all(plain_in);
    const read_back underscored = read_all(underscored_in);
    EXPECT_EQ(plain.layout, io::record_layout::plain);
    EXPECT_EQ(underscored.layout, io::record_layout::underscored);
    ASSERT_EQ(plain.records.size(), 5170u);
    // Equal CSV text means the plain and underscored files hold the same numbers, not just the
    // same count.
    EXPECT_EQ(plain.csv, underscored.csv);

    io::trajectory_reader in(dir.file("fall.dat"));
    const io::summary s = io::summarise(in);
    const auto& r = plain.records;
    // max_element returns the first of equal maxima, so the peak must be the earliest record with
    // the highest acceleration.
    const auto peak = std::max_element(r.begin(), r.end(), [](auto& a, auto& b) { return a.accel < b.accel; });
    EXPECT_EQ(s.peak_accel.t, peak->t);
    ASSERT_TRUE(s.chute);
    // parachute_record counts from 1, so subtracting one gives the index. The record before it
    // must still be above the chute altitude, which makes this the first crossing.
    const std::size_t chute = static_cast<std::size_t>(report.parachute_record - 1);
    EXPECT_EQ(s.chute_record.t, r[chute].t);
    EXPECT_GT(r[chute - 1].alt, io::chute_alt_km);
    EXPECT_EQ(s.repeated_lines.front(), 110u);  // line 110 repeats the time of line 109
    EXPECT_EQ(s.repeated_count, s.repeated_lines.size());
    // first_off_grid_line is a 1-based line number, and chute + 1 is the chute record's line, so
    // the first off-grid time must come before the chute opens.
    EXPECT_LT(s.first_off_grid_line, chute + 1);
    EXPECT_TRUE(s.ends_near_ground());
    // More than half a turn: the swept angle, not the angle between the ends.
    const double ends = std::atan2(std::abs(r.front().x * r.back().y - r.front().y * r.back().x),
                                   r.front().x * r.back().x + r.front().y * r.back().y);
    // atan2 of the cross product's size and the dot product gives the angle between the end
    // positions, in 0 to pi. Subtracting it from 2 pi gives the swept angle: for example, 3.0 rad
    // between the ends means 3.28 rad swept. Times the Earth's radius, that is the ground
    // distance, checked to within 1 km.
    EXPECT_NEAR(s.downrange_km, (2 * 3.14159265358979 - ends) * io::earth_radius_km(), 1.0);

    std::ostringstream text;
    io::print_report(text, s);
    // Each label is padded to a fixed column, so these pieces also pin the report's spacing.
    for (const char* piece : {"  records                   5170\n", "  time span                 5116.1 s,",
                              "  end                       touchdown approach", "g at t"})
        EXPECT_NE(text.str().find(piece), std::string::npos) << piece << "\nin:\n" << text.str();
}

// Underscored lines are 128 characters against 120 for plain ones. The CSV prints the
// single-precision values with five decimals, so 6577.9f comes out as 6577.89990.
TEST(Summary, ReadsTheUnderscoredLayoutAndWritesCsv) {
    const std::string content = record_text(first, io::record_layout::underscored) +
                                record_text(second, io::record_layout::underscored);
    io::trajectory_reader in("fixture", content);
    const read_back flight = read_all(in);
    ASSERT_EQ(flight.records.size(), 2u);
    EXPECT_EQ(flight.layout, io::record_layout::underscored);
    // 4.5 is exact in a float, so an exact double comparison holds.
    EXPECT_DOUBLE_EQ(flight.records[1].alt, 4.5);

    // A second reader is needed because read_all has already drained the first.
    io::trajectory_reader again("fixture", content);
    std::ostringstream csv;
    io::copy_csv(again, csv);
    EXPECT_EQ(csv.str(),
              "t_s,x_km,y_km,vx_km_s,vy_km_s,alt_km,speed_m_s,accel_m_s2\n"
              "1.00000,6577.89990,7.80000,-0.10000,7.80000,199.89999,7788.50000,9.20000\n"
              "2.00000,6577.79980,15.60000,-0.11000,7.79000,4.50000,7788.60010,12.50000\n");
}

// Touchdown is spoken of only when the file ends falling below the parachute altitude.
TEST(Summary, NamesTheEndForWhatItIs) {
    // Same place as the second record, but with vx and vy negated, so it moves outwards at the
    // same height below 5 km.
    float climbing[io::fields_per_record];
    std::copy(std::begin(second), std::end(second), climbing);
    climbing[3] = 0.11f;  // moving outwards
    climbing[4] = -7.79f;
    struct row {
        const char* what;
        std::string content;
        const char* end;
        const char* span;
    };
    // A single record spans 0.0 s; two records one second apart span 1.0 s.
    const row rows[] = {
        {"cut at 199.9 km", record_text(first, io::record_layout::plain), "no touchdown recorded", "0.0 s"},
        {"falling below 5 km", record_text(first, io::record_layout::plain) + record_text(second, io::record_layout::plain),
         "touchdown approach: falling below 5 km", "1.0 s"},
        {"climbing below 5 km", record_text(first, io::record_layout::plain) + record_text(climbing, io::record_layout::plain),
         "no touchdown recorded", "1.0 s"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string text = report_of(r.content);
        EXPECT_NE(text.find(std::string("  end                       ") + r.end), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("  time span                 ") + r.span), std::string::npos) << text;
        // "touchdown approach" must appear exactly when the expected end starts with it, so no
        // other line of the report may use the phrase.
        EXPECT_EQ(text.find("touchdown approach") != std::string::npos, r.end[0] == 't') << text;
    }
}

TEST(Summary, BadInputNamesFileLineAndFault) {
    const std::string good = record_text(first, io::record_layout::plain);
    const auto with_field = [&](int index, std::string_view text) {
        std::string line = good;
        line.replace(static_cast<std::size_t>(index) * 15, 15, text);
        return good + line;
    };
    using namespace std::string_literals;
    struct row {
        const char* what;
        std::string content;
        std::string message;
    };
    // Lengths leave out the CR LF: a plain record is 120 characters plus CR LF. Messages are
    // matched as prefixes.
    const row rows[] = {
        {"empty file", "", "fixture: the file is empty"},
        {"short first line", good.substr(0, 100) + "\r\n", "fixture:1: line is 100 characters long"},
        {"short later line", good + good.substr(0, 119) + "\r\n", "fixture:2: line is 119 characters long; expected 120"},
        {"layouts mixed", good + record_text(first, io::record_layout::underscored),
         "fixture:2: line is 128 characters long; expected 120"},
        {"not a number", with_field(2, "      12x.00000"), "fixture:2: y field is not a number: '      12x.00000'"},
        {"asterisks", with_field(6, "***************"), "fixture:2: speed field is out of range (asterisks)"},
        {"NaN", with_field(5, "            NaN"), "fixture:2: altitude field is NaN"},
        {"infinity", with_field(7, "      -Infinity"), "fixture:2: acceleration field is infinite"},
        {"four decimals", with_field(0, "        1.0000 "), "fixture:2: time field is not a number"},
        {"missing underscore",
         record_text(first, io::record_layout::underscored).replace(31, 1, " "),
         "fixture:1: no underscore after the x field"},
        {"control bytes are escaped", with_field(1, "\x1b[2J\a\r\0\xff" "1.00000"s),
         "fixture:2: x field is not a number: '\\x1b[2J\\x07\\x0d\\x00\\xff1.00000'"},
        {"a line longer than any record, without an end", std::string(1 << 20, '\0'),
         "fixture:1: line is longer than 129 characters; a record has 120 (or 128 with underscores)"},
        {"a long later line", good + std::string(130, '1') + "\r\n", "fixture:2: line is longer than 129 characters"},
        {"a last record without its CR LF", good + good.substr(0, good.size() - 2),
         "fixture:2: torn last record: the file ends without its CR LF"},
        {"a last record without its LF", good + good.substr(0, good.size() - 1), "fixture:2: torn last record"},
        {"a last record cut short", good + good.substr(0, 50), "fixture:2: torn last record"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        try {
            io::trajectory_reader in("fixture", r.content);
            (void)io::summarise(in);
            // Reached only if nothing was thrown. Exceptions other than bad_input are not caught
            // and fail the test.
            ADD_FAILURE() << "accepted";
        } catch (const io::bad_input& e) {
            // rfind at position 0 returns 0 only when the message starts with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << e.what();
        }
    }
}

// The built program: usage, statuses and the faults only a process shows.
TEST(Summary, ProgramStatusesAndMessages) {
    // REENTRY_SUMMARY is a macro holding the path of the built program.
    const std::string program = REENTRY_SUMMARY;
    test_support::scratch_dir dir;
    ::mkdir(dir.file("a directory").c_str(), 0777);
    test_support::write_file(dir.file("two.dat"), record_text(first, io::record_layout::plain) +
                                                      record_text(second, io::record_layout::plain));
    test_support::program_options to_full, stdout_closed;
    // Every write to /dev/full fails with ENOSPC, so both the report and the CSV path must check
    // their writes.
    to_full.output_path = "/dev/full";
    stdout_closed.close_stdout = true;
    struct row {
        const char* what;
        std::vector<std::string> args;
        test_support::program_options options;
        int status;
        const char* output;  // the start of standard output
        std::string error;   // a piece of standard error ("": none at all)
    };
    // Per these rows, usage faults exit with 2, input and output faults with 1, and success with
    // 0. -h prints help even with a file given.
    const row rows[] = {
        {"--help", {"--help"}, {}, 0, "usage: reentry-summary [--csv] [--parachute-altitude KM] [FILE]\n", ""},
        {"a parachute altitude that is no number", {"--parachute-altitude=5km"}, {}, 2, "",
         "reentry-summary: --parachute-altitude: not a number of km: '5km'\n"},
        {"a parachute altitude missing", {"--parachute-altitude"}, {}, 2, "", "needs a value in km"},
        {"-h", {"-h", "ignored.dat"}, {}, 0, "usage: reentry-summary", ""},
        {"an unknown option", {"--cvs"}, {}, 2, "", "usage: reentry-summary"},
        {"two files", {"a.dat", "b.dat"}, {}, 2, "", "usage: reentry-summary"},
        {"a directory", {dir.file("a directory")}, {}, 1, "",
         "reentry-summary: " + dir.file("a directory") + ": is a directory\n"},
        {"a missing file with control bytes in its name", {dir.file("no\x1b[1mfile")}, {}, 1, "",
         "no\\x1b[1mfile: cannot open: No such file or directory\n"},
        {"an endless stream of zero bytes", {"/dev/zero"}, {}, 1, "",
         "reentry-summary: /dev/zero:1: line is longer than 129 characters"},
        {"the report into a full device", {dir.file("two.dat")}, to_full, 1, "",
         "reentry-summary: cannot write the output: No space left on device\n"},
        {"the CSV into a full device", {"--csv", dir.file("two.dat")}, to_full, 1, "",
         "reentry-summary: cannot write the output: No space left on device\n"},
        {"standard output closed", {dir.file("two.dat")}, stdout_closed, 1, "",
         "reentry-summary: cannot write the output: standard output is closed\n"},
        {"a good file", {dir.file("two.dat")}, {}, 0, "Flight recorded in ", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto run = test_support::run_program(program, r.args, r.options);
        EXPECT_EQ(run.exit_status, r.status) << "signal " << run.signal << "\n" << run.standard_error;
        EXPECT_EQ(run.standard_output.rfind(r.output, 0), 0u) << run.standard_output;
        // An empty expected error means standard error must be wholly empty, not just free of some
        // text.
        if (r.error.empty()) EXPECT_EQ(run.standard_error, "");
        else EXPECT_NE(run.standard_error.find(r.error), std::string::npos) << run.standard_error;
    }
}

#ifndef REENTRY_SANITIZED  // the sanitizers' shadow memory does not fit in the limit
// A valid file far larger than the memory the program may use: it is streamed.
TEST(Summary, ProgramStreamsAFileLargerThanItsMemory) {
    test_support::scratch_dir dir;
    ASSERT_EQ(io::run_descent(dir.fd()), 0);
    const std::string run = test_support::read_file(dir.file("fall.dat"));
    {
        std::ofstream big(dir.file("big.dat"), std::ios::binary);
        // 80 copies of the 5170-record run give the 413600 records checked below.
        for (int i = 0; i < 80; ++i) big << run;  // about 50 MB
    }
    test_support::program_options small;
    // 64 << 20 bytes is 64 MiB of address space, which must hold the program as well as whatever
    // it keeps of the file.
    small.address_space_limit = 64L << 20;
    const auto report = test_support::run_program(REENTRY_SUMMARY, {dir.file("big.dat")}, small);
    EXPECT_EQ(report.exit_status, 0) << "signal " << report.signal << "\n" << report.standard_error;
    EXPECT_NE(report.standard_output.find("  records                   413600\n"), std::string::npos)
        << report.standard_output;
    EXPECT_NE(report.standard_output.find("\n                            and 3880 more\n"), std::string::npos)
        << report.standard_output;
}
#endif

// Each value is formatted into a zero-filled buffer one byte wider than a field, so strtod finds a
// terminator. parse_field must read back what strtod reads from the same text, including for the
// widest values, negative zero and small fractions.
TEST(RecordFormat, FieldsReadBackAsWritten) {
    for (float v : {0.0f, -0.0f, 6578.0f, -1234.56789f, 999999936.0f, -99999992.0f, 1.0f / 64, -3e-6f}) {
        char text[io::field_width + 1] = {};
        io::format_field(v, text);
        const io::parsed_field parsed = io::parse_field(std::string_view(text, io::field_width));
        ASSERT_EQ(parsed.status, io::field_status::number) << text;
        EXPECT_EQ(parsed.value, std::strtod(text, nullptr)) << text;
    }
}

}  // namespace
