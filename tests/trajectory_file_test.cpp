// Failure paths of the trajectory files, on real files in a scratch directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.hpp"

namespace {

using test_support::exists;
using test_support::read_file;
using test_support::run_descent_in_child;
using test_support::scratch_dir;
using test_support::write_file;

constexpr std::size_t plain_record = 122;

const std::string junk(1 << 20, 'x');  // longer than a whole run writes

TEST(TrajectoryFiles, ReadOnlyUnderscoredFileEndsTheRunAfterOneRecord) {
    scratch_dir dir;
    write_file(dir.file("fall.dat"), junk, 0666);
    write_file(dir.file("fall_lv.dat"), "old content\n", 0444);
    const auto run = run_descent_in_child(dir, /*unprivileged=*/true);

    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_NE(run.standard_error.find("(unit = 21, file = 'fall_lv.dat')\n"), std::string::npos);
    EXPECT_NE(run.standard_error.find("Cannot write to file opened for READ\n\nError termination. Backtrace:\n"),
              std::string::npos)
        << run.standard_error;
    // The old content was cut off right after the first record.
    const std::string plain = read_file(dir.file("fall.dat"));
    ASSERT_EQ(plain.size(), plain_record);
    EXPECT_EQ(plain.substr(0, 15), "        1.00000");
    EXPECT_EQ(plain.substr(120), "\r\n");
    EXPECT_EQ(read_file(dir.file("fall_lv.dat")), "old content\n");
}

TEST(TrajectoryFiles, UnopenablePlainFileStopsBeforeAnything) {
    scratch_dir dir;
    ASSERT_EQ(::mkdir(dir.file("fall.dat").c_str(), 0777), 0);
    const auto run = run_descent_in_child(dir, false);

    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.standard_error.rfind("At line ", 0), 0u) << run.standard_error;
    EXPECT_NE(run.standard_error.find("(unit = 20)\n"), std::string::npos);
    EXPECT_NE(run.standard_error.find("Cannot open file 'fall.dat': Is a directory\n"), std::string::npos)
        << run.standard_error;
    EXPECT_FALSE(exists(dir.file("fall_lv.dat")));
}

TEST(TrajectoryFiles, FileKeepsItsContentWhenTheRunEndsBeforeTheFirstRecord) {
    scratch_dir dir;
    write_file(dir.file("fall.dat"), "previous run\r\n");
    ASSERT_EQ(::mkdir(dir.file("fall_lv.dat").c_str(), 0777), 0);
    const auto run = run_descent_in_child(dir, false);

    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.standard_error.find("(unit = 21)\n"), std::string::npos);
    EXPECT_NE(run.standard_error.find("Cannot open file 'fall_lv.dat': Is a directory"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("fall.dat")), "previous run\r\n");
}

TEST(TrajectoryFiles, LongerOldFilesAreCutToTheNewRun) {
    scratch_dir dir;
    write_file(dir.file("fall.dat"), junk);
    write_file(dir.file("fall_lv.dat"), junk);
    const auto run = run_descent_in_child(dir, false);

    EXPECT_EQ(run.exit_status, 0) << run.standard_error;
    EXPECT_EQ(read_file(dir.file("fall.dat")).size(), 5170 * plain_record);
    EXPECT_EQ(read_file(dir.file("fall_lv.dat")).size(), 5170 * (plain_record + 8));
    EXPECT_EQ(read_file(dir.file("fall.dat")).find('x'), std::string::npos);
}

TEST(TrajectoryFiles, WriteOnlyFilesAreWrittenThroughTheLastFallback) {
    // Read-write and read-only are both denied: the write-only open serves.
    scratch_dir dir;
    write_file(dir.file("fall.dat"), junk, 0222);
    write_file(dir.file("fall_lv.dat"), junk, 0222);
    const auto run = run_descent_in_child(dir, /*unprivileged=*/true);

    EXPECT_EQ(run.exit_status, 0) << run.standard_error;
    ::chmod(dir.file("fall.dat").c_str(), 0644);
    EXPECT_EQ(read_file(dir.file("fall.dat")).size(), 5170 * plain_record);
}

}  // namespace
