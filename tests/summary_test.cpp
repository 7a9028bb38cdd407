// The flight summary: on the standard run's real files, and on small fixtures
// for the layouts and every kind of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sim/descent.hpp"
#include "sim/record_format.hpp"
#include "test_support.hpp"
#include "tools/flight_summary.hpp"

namespace {

std::string record_text(const float (&values)[sim::fields_per_record], sim::record_layout layout) {
    char out[sim::max_record_length];
    return std::string(out, sim::format_record(values, layout, out));
}

const float first[sim::fields_per_record] = {1.0f, 6577.9f, 7.8f, -0.1f, 7.8f, 199.9f, 7788.5f, 9.2f};
const float second[sim::fields_per_record] = {2.0f, 6577.8f, 15.6f, -0.11f, 7.79f, 4.5f, 7788.6f, 12.5f};

TEST(Summary, StandardRunFiguresMatchTheFile) {
    test_support::scratch_dir dir;
    sim::run_report report;
    ASSERT_EQ(sim::run_descent(dir.fd(), &report), 0);
    const tools::trajectory plain = tools::read_trajectory(dir.file("fall.dat"));
    const tools::trajectory underscored = tools::read_trajectory(dir.file("fall_lv.dat"));
    EXPECT_EQ(plain.layout, sim::record_layout::plain);
    EXPECT_EQ(underscored.layout, sim::record_layout::underscored);
    ASSERT_EQ(plain.records.size(), 5170u);
    EXPECT_EQ(plain.lines, underscored.lines);

    const tools::summary s = tools::summarise(plain);
    const auto& r = plain.records;
    const auto peak = std::max_element(r.begin(), r.end(), [](auto& a, auto& b) { return a.accel < b.accel; });
    EXPECT_EQ(s.peak_accel, static_cast<std::size_t>(peak - r.begin()));
    EXPECT_EQ(s.chute + 1, report.parachute_record);
    EXPECT_GT(r[static_cast<std::size_t>(s.chute) - 1].alt, 5.0);
    EXPECT_EQ(s.repeated_times.front(), 109u);  // line 110 repeats the time of line 109
    EXPECT_LT(s.first_off_grid, s.chute);
    // More than half a turn: the swept angle, not the angle between the ends.
    const double ends = std::atan2(std::abs(r.front().x * r.back().y - r.front().y * r.back().x),
                                   r.front().x * r.back().x + r.front().y * r.back().y);
    EXPECT_NEAR(s.downrange_km, (2 * 3.14159265358979 - ends) * tools::earth_radius_km, 1.0);

    std::ostringstream text;
    tools::print_report(text, plain, s);
    EXPECT_NE(text.str().find("  records                   5170\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("g at t"), std::string::npos);
}

TEST(Summary, ReadsTheUnderscoredLayoutAndWritesCsv) {
    const std::string content = record_text(first, sim::record_layout::underscored) +
                                record_text(second, sim::record_layout::underscored);
    const tools::trajectory flight = tools::parse_trajectory("fixture", content);
    ASSERT_EQ(flight.records.size(), 2u);
    EXPECT_EQ(flight.layout, sim::record_layout::underscored);
    EXPECT_DOUBLE_EQ(flight.records[1].alt, 4.5);
    EXPECT_EQ(tools::summarise(flight).chute, 1);

    std::ostringstream csv;
    tools::print_csv(csv, flight);
    EXPECT_EQ(csv.str(),
              "t_s,x_km,y_km,vx_km_s,vy_km_s,alt_km,speed_m_s,accel_m_s2\n"
              "1.00000,6577.89990,7.80000,-0.10000,7.80000,199.89999,7788.50000,9.20000\n"
              "2.00000,6577.79980,15.60000,-0.11000,7.79000,4.50000,7788.60010,12.50000\n");
}

TEST(Summary, BadInputNamesFileLineAndFault) {
    const std::string good = record_text(first, sim::record_layout::plain);
    const auto with_field = [&](int index, const char* text) {
        std::string line = good;
        line.replace(static_cast<std::size_t>(index) * 15, 15, text);
        return good + line;
    };
    struct row {
        const char* what;
        std::string content;
        const char* message;
    };
    const row rows[] = {
        {"empty file", "", "fixture: the file is empty"},
        {"short first line", good.substr(0, 100) + "\r\n", "fixture:1: line is 100 characters long"},
        {"short later line", good + good.substr(0, 119) + "\r\n", "fixture:2: line is 119 characters long; expected 120"},
        {"layouts mixed", good + record_text(first, sim::record_layout::underscored),
         "fixture:2: line is 128 characters long; expected 120"},
        {"not a number", with_field(2, "      12x.00000"), "fixture:2: y field is not a number: '      12x.00000'"},
        {"asterisks", with_field(6, "***************"), "fixture:2: speed field is out of range (asterisks)"},
        {"NaN", with_field(5, "            NaN"), "fixture:2: altitude field is NaN"},
        {"infinity", with_field(7, "      -Infinity"), "fixture:2: acceleration field is infinite"},
        {"four decimals", with_field(0, "        1.0000 "), "fixture:2: time field is not a number"},
        {"missing underscore",
         record_text(first, sim::record_layout::underscored).replace(31, 1, " "),
         "fixture:1: no underscore after the x field"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        try {
            tools::parse_trajectory("fixture", r.content);
            ADD_FAILURE() << "accepted";
        } catch (const tools::bad_input& e) {
            EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(tools::read_trajectory("/nonexistent/fall.dat"), tools::bad_input);
}

TEST(RecordFormat, FieldsReadBackAsWritten) {
    for (float v : {0.0f, -0.0f, 6578.0f, -1234.56789f, 999999936.0f, -99999992.0f, 1.0f / 64, -3e-6f}) {
        char text[sim::field_width + 1] = {};
        sim::format_field(v, text);
        const sim::parsed_field parsed = sim::parse_field(std::string_view(text, sim::field_width));
        ASSERT_EQ(parsed.status, sim::field_status::number) << text;
        EXPECT_EQ(parsed.value, std::strtod(text, nullptr)) << text;
    }
}

}  // namespace
