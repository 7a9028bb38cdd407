// The standard run, checked on the files it really writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "io/legacy_run.hpp"
#include "test_support.hpp"

namespace {

using test_support::lines_of;
using test_support::numbers_of;
using test_support::read_file;

// Positions of the eight numbers in each record, used as indices into rows_.
enum column : std::size_t { time_s, px, py, vx, vy, alt_km, speed_m_s, accel_m_s2 };

// The descent runs once for the whole suite, and every test reads the same static results. Each
// test is therefore only an inspection of one shared run.
class StandardRun : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Allocated here and deleted in TearDownTestSuite, so the directory and its files outlive
        // every test of the suite.
        dir_ = new test_support::scratch_dir;
        status_ = io::run_descent(dir_->fd(), &report_);
        plain_ = read_file(dir_->file("fall.dat"));
        underscored_ = read_file(dir_->file("fall_lv.dat"));
        // Only fall.dat is parsed into numbers; fall_lv.dat is compared with it as text.
        for (const std::string& line : lines_of(plain_)) rows_.push_back(numbers_of(line));
    }
    static void TearDownTestSuite() { delete dir_; }

    static inline test_support::scratch_dir* dir_;
    static inline int status_;
    static inline io::run_report report_;
    static inline std::string plain_, underscored_;
    static inline std::vector<std::vector<double>> rows_;
};

TEST_F(StandardRun, EndsOnTheGroundWithTheKnownCounts) {
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(report_.records, 5170);
    EXPECT_EQ(report_.evaluations, 42117);
    for (int code = -2; code <= 8; ++code) {
        // Only return codes 2, 7 and 4 occur, with 5115 + 42 + 14 = 5171 returns in all.
        const int expected = code == 2 ? 5115 : code == 7 ? 42 : code == 4 ? 14 : 0;
        EXPECT_EQ(report_.returns_of(code), expected) << "return code " << code;
    }
    EXPECT_EQ(report_.parachute_record, 4689);
}

TEST_F(StandardRun, BothFilesHoldTheSameRecordsInTheirLayouts) {
    const std::vector<std::string> plain = lines_of(plain_), underscored = lines_of(underscored_);
    ASSERT_EQ(plain.size(), 5170u);
    ASSERT_EQ(underscored.size(), plain.size());
    // Both files end every line with CR LF, so lines_of must strip both characters.
    ASSERT_EQ(plain_.substr(plain_.size() - 2), "\r\n");
    ASSERT_EQ(underscored_.substr(underscored_.size() - 2), "\r\n");
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // The plain layout is eight fields of 15 characters (120). The underscored one puts '_'
        // after each field (16 per field, 128). Field 2, for example, occupies columns 32..46,
        // with its '_' at 47.
        ASSERT_EQ(plain[i].size(), 120u) << "line " << i + 1;
        ASSERT_EQ(underscored[i].size(), 128u) << "line " << i + 1;
        std::string stripped;
        for (std::size_t f = 0; f < 8; ++f) {
            ASSERT_EQ(underscored[i][16 * f + 15], '_');
            stripped += underscored[i].substr(16 * f, 15);
        }
        ASSERT_EQ(stripped, plain[i]) << "line " << i + 1;
    }
}

TEST_F(StandardRun, FirstRecordIsOneSecondAlongY) {
    ASSERT_FALSE(rows_.empty());
    // The time field is right-aligned to 15 characters with five decimals.
    EXPECT_EQ(lines_of(plain_)[0].substr(0, 15), "        1.00000");
    const float vy0 = sim::initial_state()[3];
    // After one second the y position should be close to the initial y velocity times one second.
    EXPECT_NEAR(rows_[0][py], vy0, 0.01);
    EXPECT_NEAR(rows_[0][alt_km], 199.9, 0.01);
}

TEST_F(StandardRun, OutputTimesShowTheEarlyReturns) {
    // Whole seconds without gaps until the first repeated time ...
    std::size_t first_repeat = 0;
    for (std::size_t i = 1; i < rows_.size() && first_repeat == 0; ++i) {
        // An equal time marks the first repeat and ends the loop. Until then record index i-1 must
        // hold time i, starting from 1 s.
        if (rows_[i][time_s] == rows_[i - 1][time_s]) first_repeat = i;
        else ASSERT_EQ(rows_[i - 1][time_s], static_cast<double>(i)) << "record " << i;
    }
    ASSERT_GT(first_repeat, 0u);
    EXPECT_LT(first_repeat, 200u);
    // ... where the first of the pair repeats the state of the record before it.
    for (column c : {px, py, vx, vy}) EXPECT_EQ(rows_[first_repeat - 1][c], rows_[first_repeat - 2][c]);

    // Later the times leave the whole seconds, before the parachute opens.
    std::size_t off_grid = 0;
    for (std::size_t i = 0; i < rows_.size() && off_grid == 0; ++i)
        if (rows_[i][time_s] != std::floor(rows_[i][time_s])) off_grid = i + 1;
    ASSERT_GT(off_grid, 0u);
    EXPECT_LT(off_grid, static_cast<std::size_t>(report_.parachute_record));
}

TEST_F(StandardRun, ParachuteRecordKeepsTheAccelerationBeforeItOpened) {
    // parachute_record is 1-based, so this is the index of the parachute record in rows_.
    const std::size_t chute = static_cast<std::size_t>(report_.parachute_record) - 1;
    ASSERT_LT(chute + 1, rows_.size());
    EXPECT_GT(rows_[chute - 1][alt_km], 5.0);
    EXPECT_LE(rows_[chute][alt_km], 5.0);
    // Continuous with the record before; the next one feels a hundredfold drag area.
    EXPECT_NEAR(rows_[chute][accel_m_s2], rows_[chute - 1][accel_m_s2], 0.05);
    // The record after the opening shows more than five times the acceleration and under a fifth
    // of the speed.
    EXPECT_GT(rows_[chute + 1][accel_m_s2], 5 * rows_[chute][accel_m_s2]);
    EXPECT_LT(rows_[chute + 1][speed_m_s], 0.2 * rows_[chute][speed_m_s]);
}

TEST_F(StandardRun, LastRecordIsAboveTheGround) {
    ASSERT_FALSE(rows_.empty());
    EXPECT_GT(rows_.back()[alt_km], 0.0);
    EXPECT_LT(rows_.back()[alt_km], 0.1);
}

// ---------------------------------------------------------------------------
// Other ends of a run.  A NaN position gives a NaN altitude, which neither
// opens the parachute nor ends the run, and every attempt returns code 5.

TEST(RunEnds, NaNStateRunsToTheLimitOrIsStopped) {
    test_support::descent_settings poisoned;
    // A NaN first position component makes the altitude NaN from the first record on.
    poisoned.state[0] = std::numeric_limits<float>::quiet_NaN();
    struct row {
        const char* what;
        float abs_tol;
        int exit_status;
        std::size_t records;
        const char* first_error_line;
    };
    const row rows[] = {
        {"code 5 answered with a positive abs_tol: every pass writes, up to the limit", 1e-8f, 0,
         20000, nullptr},
        {"code 5 with abs_tol 0: the integrator stops the run after one record", 0.0f, 1, 1,
         "Integration stopped: an error scale is not positive (a solution component vanished under a "
         "pure relative error test, or the state is not finite); the absolute tolerance must be positive"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::scratch_dir dir;
        poisoned.abs_tol = r.abs_tol;
        test_support::child_options options;
        options.settings = poisoned;
        // Runs in a child process, so the stopped run's exit status and its output streams can be
        // checked without ending the test.
        const auto run = test_support::run_descent_in_child(dir, options);
        EXPECT_EQ(run.exit_status, r.exit_status);
        EXPECT_EQ(run.standard_output, "");
        const std::vector<std::string> plain = lines_of(read_file(dir.file("fall.dat")));
        EXPECT_EQ(plain.size(), r.records);
        EXPECT_EQ(lines_of(read_file(dir.file("fall_lv.dat"))).size(), r.records);
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(plain[0].substr(0, 30), "        1.00000            NaN");
        // Column 75 starts field 5 (5 x 15), the altitude.
        EXPECT_EQ(plain[0].substr(75, 15), "            NaN");  // the altitude
        // Only the reason and, possibly, the floating-point note.
        const std::string note = "Note: The following floating-point exceptions are signalling:";
        std::string err = run.standard_error;
        if (r.first_error_line != nullptr) {
            // rfind at position 0 is a prefix test. The matched first line is then erased, leaving
            // only what may follow it.
            ASSERT_EQ(err.rfind(std::string(r.first_error_line) + "\n", 0), 0u) << err;
            err.erase(0, err.find('\n') + 1);
        }
        // Anything left must be empty or exactly one line beginning with the floating-point note.
        EXPECT_TRUE(err.empty() || (err.rfind(note, 0) == 0 && err.find('\n') == err.size() - 1)) << err;
    }
}

}  // namespace
