// Failure paths of the trajectory files, on real files in a scratch
// directory.  Each case runs the descent in a child process; permission cases
// run it as an unprivileged user, so they hold when the tests run as root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using test_support::child_options;
using test_support::exists;
using test_support::lines_of;
using test_support::read_file;
using test_support::run_descent_in_child;
using test_support::scratch_dir;
using test_support::write_file;

constexpr std::size_t plain_record = 122;
constexpr std::size_t underscored_record = 130;
constexpr std::size_t standard_records = 5170;

const std::string junk(1 << 20, 'x');  // longer than a whole run writes

struct fault {
    const char* what;
    std::function<void(const scratch_dir&)> arrange;
    child_options options;
    int exit_status;
    std::vector<std::string> diagnostic;  // pieces the standard error must hold
    std::function<void(const scratch_dir&)> check_files;
};

void make_dir(const scratch_dir& dir, const char* name) { ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0777), 0); }

child_options unprivileged() {
    child_options o;
    o.unprivileged = true;
    return o;
}

child_options file_size_limit(long bytes) {
    child_options o;
    o.file_size_limit = bytes;
    return o;
}

std::vector<fault> faults() {
    const std::string trace = "\n\nError termination. Backtrace:\n";
    return {
        {"fall.dat is a directory: nothing is simulated",
         [](const scratch_dir& d) { make_dir(d, "fall.dat"); }, {}, 2,
         {"At line ", "(unit = 20)\n", "Runtime error: Cannot open file 'fall.dat': Is a directory" + trace},
         [](const scratch_dir& d) { EXPECT_FALSE(exists(d.file("fall_lv.dat"))); }},

        {"fall_lv.dat is a directory: fall.dat keeps its old content",
         [](const scratch_dir& d) {
             write_file(d.file("fall.dat"), "previous run\r\n");
             make_dir(d, "fall_lv.dat");
         },
         {}, 2, {"(unit = 21)\n", "Cannot open file 'fall_lv.dat': Is a directory" + trace},
         [](const scratch_dir& d) { EXPECT_EQ(read_file(d.file("fall.dat")), "previous run\r\n"); }},

        {"the working directory is not writable",
         [](const scratch_dir& d) { ::chmod(d.path().c_str(), 0555); }, unprivileged(), 2,
         {"(unit = 20)\n", "Cannot open file 'fall.dat': Permission denied" + trace},
         [](const scratch_dir& d) { EXPECT_FALSE(exists(d.file("fall.dat"))); }},

        {"fall_lv.dat may only be read: one record in fall.dat, the old one cut off",
         [](const scratch_dir& d) {
             write_file(d.file("fall.dat"), junk, 0666);
             write_file(d.file("fall_lv.dat"), "old content\n", 0444);
         },
         unprivileged(), 2,
         {"(unit = 21, file = 'fall_lv.dat')\n", "Runtime error: Cannot write to file opened for READ" + trace},
         [](const scratch_dir& d) {
             const std::string plain = read_file(d.file("fall.dat"));
             ASSERT_EQ(plain.size(), plain_record);
             EXPECT_EQ(plain.substr(0, 15), "        1.00000");
             EXPECT_EQ(plain.substr(120), "\r\n");
             EXPECT_EQ(read_file(d.file("fall_lv.dat")), "old content\n");
         }},

        {"fall.dat leads to a full device: the first record cannot be stored",
         [](const scratch_dir& d) { ASSERT_EQ(::symlink("/dev/full", d.file("fall.dat").c_str()), 0); }, {}, 2,
         {"(unit = 20, file = 'fall.dat')\n", "Runtime error: No space left on device" + trace},
         [](const scratch_dir& d) { EXPECT_EQ(read_file(d.file("fall_lv.dat")), ""); }},

        {"files may only be written: the last fallback opens them",
         [](const scratch_dir& d) {
             write_file(d.file("fall.dat"), junk, 0222);
             write_file(d.file("fall_lv.dat"), junk, 0222);
         },
         unprivileged(), 0, {},
         [](const scratch_dir& d) {
             ::chmod(d.file("fall.dat").c_str(), 0644);
             EXPECT_EQ(read_file(d.file("fall.dat")).size(), standard_records * plain_record);
         }},

        {"longer old files are cut to the new run",
         [](const scratch_dir& d) {
             write_file(d.file("fall.dat"), junk);
             write_file(d.file("fall_lv.dat"), junk);
         },
         {}, 0, {},
         [](const scratch_dir& d) {
             EXPECT_EQ(read_file(d.file("fall.dat")).size(), standard_records * plain_record);
             EXPECT_EQ(read_file(d.file("fall_lv.dat")).size(), standard_records * underscored_record);
             EXPECT_EQ(read_file(d.file("fall.dat")).find('x'), std::string::npos);
         }},

        {"the disk fills after some records: a later store fails, whole records stay",
         [](const scratch_dir&) {}, file_size_limit(100000), 2,
         {"(unit = 2", "Runtime error: File too large" + trace},
         [](const scratch_dir& d) {
             const std::string plain = read_file(d.file("fall.dat"));
             const std::string underscored = read_file(d.file("fall_lv.dat"));
             EXPECT_EQ(plain.size() % plain_record, 0u);
             EXPECT_EQ(underscored.size() % underscored_record, 0u);
             EXPECT_GT(lines_of(plain).size(), 100u);
             EXPECT_LT(lines_of(plain).size(), standard_records);
         }},
    };
}

TEST(TrajectoryFiles, FaultsEndWithStatusAndDiagnostic) {
    for (const fault& f : faults()) {
        SCOPED_TRACE(f.what);
        scratch_dir dir;
        f.arrange(dir);
        const auto run = run_descent_in_child(dir, f.options);
        ::chmod(dir.path().c_str(), 0777);
        EXPECT_EQ(run.exit_status, f.exit_status) << run.standard_error;
        EXPECT_EQ(run.standard_output, "");
        if (f.exit_status == 2) {
            EXPECT_EQ(run.standard_error.rfind("At line ", 0), 0u) << run.standard_error;
        }
        for (const std::string& piece : f.diagnostic)
            EXPECT_NE(run.standard_error.find(piece), std::string::npos) << "missing: " << piece << "\nin:\n"
                                                                         << run.standard_error;
        f.check_files(dir);
    }
}

}  // namespace
