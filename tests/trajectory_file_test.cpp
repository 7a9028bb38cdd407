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

// Bytes of one fall.dat record including its CR LF, which the checks find at offset 120;
// fall_lv.dat records are the 130 bytes below.
constexpr std::size_t plain_record = 122;
constexpr std::size_t underscored_record = 130;
// Records of a complete run with the default settings: 5170 × 122 = 630 740 bytes of fall.dat and
// 5170 × 130 = 672 100 of fall_lv.dat, both below junk's 1 048 576.
constexpr std::size_t standard_records = 5170;

const std::string junk(1 << 20, 'x');  // longer than a whole run writes

// One failure case: arrange prepares the directory before the child starts, options shape the
// child, exit_status and diagnostic are what it must report, and check_files inspects the files
// afterwards.
struct fault {
    const char* what;
    std::function<void(const scratch_dir&)> arrange;
    child_options options;
    int exit_status;
    std::vector<std::string> diagnostic;  // pieces the standard error must hold
    // Runs after the directory is writable again, so it may read and chmod its files.
    std::function<void(const scratch_dir&)> check_files;
};

// ASSERT_EQ inside a void helper returns only from the helper; the failure is still recorded
// against the running test.
void make_dir(const scratch_dir& dir, const char* name) { ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0777), 0); }

child_options unprivileged() {
    child_options o;
    o.unprivileged = true;
    return o;
}

// Passing false leaves SIGXFSZ at its default action in the child.
child_options file_size_limit(long bytes, bool ignore_sigxfsz = true) {
    child_options o;
    o.file_size_limit = bytes;
    o.ignore_sigxfsz = ignore_sigxfsz;
    return o;
}

// A FIFO never has a reader here: a run that opens it waiting would hang.
child_options fifo_run(bool as_nobody) {
    child_options o;
    o.unprivileged = as_nobody;
    // Ten seconds bound such a hang; SIGALRM then ends the child, which reports -1 and the signal,
    // failing the status check.
    o.timeout_seconds = 10;
    return o;
}

child_options stderr_closed() {
    child_options o;
    o.close_stderr = true;
    return o;
}

void make_fifo(const scratch_dir& dir, const char* name, mode_t mode) {
    // mkfifo applies the umask to mode, hence the chmod that follows.
    ASSERT_EQ(::mkfifo(dir.file(name).c_str(), mode), 0);
    ::chmod(dir.file(name).c_str(), mode);  // past the umask
}

std::vector<fault> faults() {
    // Every diagnostic that appends trace requires the message to be followed directly by this
    // backtrace header.
    const std::string trace = "\n\nError termination. Backtrace:\n";
    return {
        {"fall.dat is a directory: nothing is simulated",
         [](const scratch_dir& d) { make_dir(d, "fall.dat"); }, {}, 2,
         {"At line ", "(unit = 20)\n", "Runtime error: Cannot open file 'fall.dat': Is a directory" + trace},
         [](const scratch_dir& d) { EXPECT_FALSE(exists(d.file("fall_lv.dat"))); }},

        {"fall_lv.dat is a directory: fall.dat keeps its old content",
         [](const scratch_dir& d) {
             // The failure at unit 21 comes after fall.dat is named; the check requires its old
             // content to survive it.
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
             // fall.dat starts with a megabyte of junk but must end as exactly one 122-byte record
             // whose first field is "        1.00000", while the read-only fall_lv.dat keeps its
             // bytes.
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
             // Mode 0222 lets nobody write but not read these files; the run must still end with
             // status 0 and a complete fall.dat.
             write_file(d.file("fall.dat"), junk, 0222);
             write_file(d.file("fall_lv.dat"), junk, 0222);
         },
         unprivileged(), 0, {},
         [](const scratch_dir& d) {
             ::chmod(d.file("fall.dat").c_str(), 0644);
             // The chmod above lets the parent read fall.dat even when it does not run as root.
             EXPECT_EQ(read_file(d.file("fall.dat")).size(), standard_records * plain_record);
         }},

        {"longer old files are cut to the new run",
         [](const scratch_dir& d) {
             // Junk is longer than a whole run, so the exact sizes and the absence of any 'x' show
             // the old tails are gone.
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
             // 100 000 bytes hold at most 819 whole plain records (819 × 122 = 99 918), well short
             // of 5170; either file may reach the limit first, which is why the diagnostic only
             // matches "(unit = 2".
             const std::string plain = read_file(d.file("fall.dat"));
             const std::string underscored = read_file(d.file("fall_lv.dat"));
             EXPECT_EQ(plain.size() % plain_record, 0u);
             EXPECT_EQ(underscored.size() % underscored_record, 0u);
             EXPECT_GT(lines_of(plain).size(), 100u);
             EXPECT_LT(lines_of(plain).size(), standard_records);
         }},

        {"the size limit bites with SIGXFSZ at its default: a failure, not a kill",
         [](const scratch_dir&) {}, file_size_limit(100000, false), 2,
         {"(unit = 2", "Runtime error: File too large" + trace},
         [](const scratch_dir& d) {
             // At its default, SIGXFSZ would end a process that writes past the limit; the case
             // still requires exit status 2 and whole records in both files.
             EXPECT_EQ(read_file(d.file("fall.dat")).size() % plain_record, 0u);
             EXPECT_EQ(read_file(d.file("fall_lv.dat")).size() % underscored_record, 0u);
         }},

        {"the size limit is below one record: the old file keeps every byte",
         [](const scratch_dir& d) { write_file(d.file("fall.dat"), std::string(256000, 'o')); },
         file_size_limit(100), 2, {"(unit = 20, file = 'fall.dat')\n", "Runtime error: File too large" + trace},
         [](const scratch_dir& d) {
             // A 100-byte limit is below one 122-byte record; the check requires all 256 000 old
             // bytes to come through, with nothing cut.
             const std::string plain = read_file(d.file("fall.dat"));
             EXPECT_EQ(plain.size(), 256000u);
             EXPECT_EQ(plain.find_first_not_of('o'), std::string::npos);
             EXPECT_EQ(read_file(d.file("fall_lv.dat")), "");
         }},

        {"the size limit is below one record: a short old file keeps its bytes and size",
         [](const scratch_dir& d) { write_file(d.file("fall.dat"), "previous run\r\n"); },
         file_size_limit(100), 2, {"Runtime error: File too large" + trace},
         [](const scratch_dir& d) { EXPECT_EQ(read_file(d.file("fall.dat")), "previous run\r\n"); }},

        {"fall.dat is a FIFO only nobody may read: refused at opening, no hang",
         [](const scratch_dir& d) { make_fifo(d, "fall.dat", 0444); }, fifo_run(true), 2,
         {"(unit = 20)\n", "Runtime error: Cannot open file 'fall.dat': Not a file records can be stored in"},
         [](const scratch_dir& d) { EXPECT_FALSE(exists(d.file("fall_lv.dat"))); }},

        {"fall.dat is a FIFO only nobody may write: refused at opening, no hang",
         [](const scratch_dir& d) { make_fifo(d, "fall.dat", 0222); }, fifo_run(true), 2,
         {"(unit = 20)\n", "Runtime error: Cannot open file 'fall.dat': Not a file records can be stored in"},
         [](const scratch_dir&) {}},

        {"fall_lv.dat is a FIFO open to all: refused, fall.dat keeps its old content",
         [](const scratch_dir& d) {
             // fifo_run(false) keeps the parent's user, and mode 0666 lets that user open the FIFO
             // for reading or writing.
             write_file(d.file("fall.dat"), "previous run\r\n");
             make_fifo(d, "fall_lv.dat", 0666);
         },
         fifo_run(false), 2, {"(unit = 21)\n", "Cannot open file 'fall_lv.dat': Not a file records can be stored in"},
         [](const scratch_dir& d) { EXPECT_EQ(read_file(d.file("fall.dat")), "previous run\r\n"); }},

        {"standard error is closed: no trajectory file takes its place",
         [](const scratch_dir& d) {
             // With descriptor 2 closed, the next open would get 2; the old content of fall.dat
             // must stay, and no diagnostic is listed because nothing can be captured.
             write_file(d.file("fall.dat"), "previous run\r\n");
             make_dir(d, "fall_lv.dat");
         },
         stderr_closed(), 2, {},
         [](const scratch_dir& d) { EXPECT_EQ(read_file(d.file("fall.dat")), "previous run\r\n"); }},

        {"fall.dat leads to /dev/null: nothing to cut, the run ends well",
         [](const scratch_dir& d) { ASSERT_EQ(::symlink("/dev/null", d.file("fall.dat").c_str()), 0); }, {}, 0, {},
         [](const scratch_dir& d) {
             // /dev/null accepts every write; fall_lv.dat must still receive all 5170 records.
             EXPECT_EQ(read_file(d.file("fall_lv.dat")).size(), standard_records * underscored_record);
         }},

        {"fall_lv.dat is a second name of fall.dat: refused before anything is written",
         [](const scratch_dir& d) {
             // The hard link makes both names one file; the check requires its old content
             // untouched.
             write_file(d.file("fall.dat"), "previous run\r\n");
             ASSERT_EQ(::link(d.file("fall.dat").c_str(), d.file("fall_lv.dat").c_str()), 0);
         },
         {}, 2, {"(unit = 21)\n", "Cannot open file 'fall_lv.dat': It is the same file as 'fall.dat'" + trace},
         [](const scratch_dir& d) { EXPECT_EQ(read_file(d.file("fall.dat")), "previous run\r\n"); }},
    };
}

TEST(TrajectoryFiles, FaultsEndWithStatusAndDiagnostic) {
    for (const fault& f : faults()) {
        SCOPED_TRACE(f.what);
        // A fresh directory per case, removed at the end of each iteration.
        scratch_dir dir;
        f.arrange(dir);
        const auto run = run_descent_in_child(dir, f.options);
        ::chmod(dir.path().c_str(), 0777);
        // The signal and the captured standard error are printed so that a timeout or a kill shows
        // in the failure.
        EXPECT_EQ(run.exit_status, f.exit_status) << "signal " << run.signal << "\n" << run.standard_error;
        EXPECT_EQ(run.standard_output, "");
        // rfind from position 0 matches only at the start: any failing case whose standard error
        // is open must begin its diagnostic with "At line ".
        if (f.exit_status == 2 && !f.options.close_stderr) {
            EXPECT_EQ(run.standard_error.rfind("At line ", 0), 0u) << run.standard_error;
        }
        for (const std::string& piece : f.diagnostic)
            EXPECT_NE(run.standard_error.find(piece), std::string::npos) << "missing: " << piece << "\nin:\n"
                                                                         << run.standard_error;
        f.check_files(dir);
    }
}

}  // namespace
