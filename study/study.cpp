#include "study/study.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <utility>

#include "io/escape.hpp"
#include "io/file_set.hpp"
#include "sim/digest.hpp"

#include "study/footprint.hpp"
#include "study/plot_text.hpp"
#include "study/text.hpp"

namespace study {

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();


// Mean and variance in one pass (Welford), over the finite values, in run
// order: the same sums for any split of the work.
struct moments {
    std::uint64_t n = 0;
    double mean = 0, m2 = 0;
    double min = nan_, max = nan_;

    void add(double x) {
        if (!std::isfinite(x)) return;
        ++n;
        const double d = x - mean;
        mean += d / static_cast<double>(n);
        m2 += d * (x - mean);
        if (n == 1 || x < min) min = x;
        if (n == 1 || x > max) max = x;
    }
    double sd() const { return n > 1 ? std::sqrt(m2 / static_cast<double>(n - 1)) : nan_; }
};

// Order-preserving map of doubles to unsigned integers (negative zero below
// positive zero), and back.
std::uint64_t order_key(double x) {
    const auto u = std::bit_cast<std::uint64_t>(x);
    return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}
double from_order_key(std::uint64_t k) {
    return std::bit_cast<double>((k >> 63) != 0 ? k & ~(std::uint64_t{1} << 63) : ~k);
}

inline constexpr std::array<unsigned, 3> percentiles = {1, 50, 99};

// Reads a file of runs.csv's layout one line at a time (without its LF) and
// hands each to `take(line, end_offset)`; a last line without LF is not
// handed over.
template <class Take>
void scan_lines(const std::string& path, Take&& take) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw study_error(path + ": cannot reopen: " + std::strerror(errno));
    std::vector<char> buf(1 << 16);
    std::string line;
    std::uint64_t offset = 0;
    std::size_t got;
    bool more = true;
    while (more && (got = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < got && more; ++i) {
            if (buf[i] != '\n') continue;
            line.append(buf.data() + from, i - from);
            more = take(std::string_view(line), offset + i + 1);
            line.clear();
            from = i + 1;
        }
        line.append(buf.data() + from, got - from);
        offset += got;
    }
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) throw study_error(path + ": cannot read back");
}

// Hands the numbers of the statistics columns of every row of runs.csv to
// `take(statistic, value)` (NaN for an empty field).
template <class Take>
void scan_rows(const std::string& path, const study_columns& columns, Take&& take) {
    bool header = true;
    scan_lines(path, [&](std::string_view text, std::uint64_t) {
        if (std::exchange(header, false)) return true;
        std::size_t field = 0, start = 0;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != ',') continue;
            if (const auto stat = columns.statistic(field)) {
                double v = nan_;
                if (i > start) std::from_chars(text.data() + start, text.data() + i, v);
                take(*stat, v);
            }
            ++field;
            start = i + 1;
        }
        return true;
    });
}

// The landing points of runs.csv, a pass over the file per call.
landing_scan landing_points(const std::string& path, const study_columns& layout, std::size_t n_vars) {
    return [path, layout, n_vars](const std::function<void(geo_point)>& take) {
        double latitude = nan_;
        scan_rows(path, layout, [&](std::size_t c, double v) {
            if (c == n_vars + latitude_figure) latitude = v;
            if (c == n_vars + longitude_figure && std::isfinite(latitude) && std::isfinite(v)) take({latitude, v});
        });
    };
}

// Exact nearest-rank percentiles of every column with memory independent of
// N: a radix selection over the order keys, 11 or 10 bits per pass, one pass
// over the file each.  Rank ceil(p N / 100) of the N finite values.
std::vector<std::array<double, 3>> exact_percentiles(const std::string& path, const study_columns& layout,
                                                     const std::vector<moments>& m) {
    const std::size_t columns = m.size();
    struct selection {
        std::uint64_t prefix = 0, rank = 0;
        std::vector<std::uint64_t> hist;
    };
    std::vector<std::array<selection, 3>> sel(columns);
    for (std::size_t c = 0; c < columns; ++c)
        for (std::size_t q = 0; q < 3; ++q)
            sel[c][q].rank = std::max<std::uint64_t>(1, (percentiles[q] * m[c].n + 99) / 100);

    constexpr std::array<unsigned, 6> pass_bits = {11, 11, 11, 11, 10, 10};
    unsigned done = 0;
    for (const unsigned bits : pass_bits) {
        for (auto& s3 : sel)
            for (auto& s : s3) s.hist.assign(std::size_t{1} << bits, 0);
        const unsigned shift = 64 - done - bits;
        const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        scan_rows(path, layout, [&](std::size_t c, double v) {
            if (!std::isfinite(v)) return;
            const std::uint64_t k = order_key(v);
            for (auto& s : sel[c])
                if (done == 0 || (k >> (64 - done)) == s.prefix) ++s.hist[(k >> shift) & mask];
        });
        for (std::size_t c = 0; c < columns; ++c) {
            if (m[c].n == 0) continue;
            for (auto& s : sel[c]) {
                std::size_t b = 0;
                while (s.hist[b] < s.rank) s.rank -= s.hist[b++];
                s.prefix = (s.prefix << bits) | b;
            }
        }
        done += bits;
    }
    std::vector<std::array<double, 3>> out(columns);
    for (std::size_t c = 0; c < columns; ++c)
        for (std::size_t q = 0; q < 3; ++q) out[c][q] = m[c].n == 0 ? nan_ : from_order_key(sel[c][q].prefix);
    return out;
}

// Runs done, rate and time left, redrawn in place at most five times a second.
class progress_bar {
public:
    progress_bar(std::uint64_t total, std::uint64_t done)
        : total_(total), first_(done), start_(clock::now()), last_(start_) {}
    void update(std::uint64_t done) {
        const auto now = clock::now();
        if (done < total_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done - first_) / seconds : 0;
        const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
        constexpr int width = 30;
        const int filled = static_cast<int>(static_cast<double>(width) * static_cast<double>(done) /
                                            static_cast<double>(total_));
        std::fprintf(stderr, "\r[%.*s%*s] %llu/%llu runs  %.0f runs/s  %.0f s left ", filled,
                     "##############################", width - filled, "",
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), rate, left);
        if (done == total_) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    using clock = std::chrono::steady_clock;
    std::uint64_t total_, first_;  // first_: the rows a resume found
    clock::time_point start_, last_;
};

constexpr const char* partial_name = unfinished_rows_file;
constexpr const char* resume_name = unfinished_identity_file;
constexpr const char* sums_name = unfinished_checksums_file;
// A row's checksum in the checksums file: sixteen hexadecimal digits and LF.
constexpr std::size_t checksum_line_size = 17;

// Why the file at `path` is no file of a study's ("" if it may be one): only
// a regular file of this user with one link is opened, never followed.
std::string unusable(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "something other than a regular file";
    if (st.st_uid != ::geteuid()) return "another user's file";
    if (st.st_nlink != 1) return "a file with other links";
    return {};
}

// A small file of this user that is no link, whole; nullopt if missing.
// Opened without blocking: a FIFO planted at the name would wait for a writer.
std::optional<std::string> read_own_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw study_error(path + ": cannot open: " + std::strerror(errno));
    }
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size < (1 << 24);
    char buf[4096];
    for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) throw study_error(path + ": not a readable file of this user");
    return text;
}

// Whether a running study holds the lock on its rows file `dir/name`.  Under
// the directory's lock, as the file is created and adopted: a file just
// created is found locked, and this look never holds it from its writer.
bool in_use(const std::string& dir, const std::string& name) {
    const io::directory_lock lock(dir);
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// The first line where two texts differ, for a message.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t start = 0;
    while (start < a.size() && start < b.size()) {
        const std::size_t end_a = a.find('\n', start), end_b = b.find('\n', start);
        if (a.compare(start, end_a - start, b, start, end_b - start) != 0 || end_a != end_b)
            return "\"" + a.substr(start, end_a - start) + "\" there, \"" + b.substr(start, end_b - start) + "\" here";
        if (end_a == std::string::npos) break;
        start = end_a + 1;
    }
    return "a different length";
}

}  // namespace

std::optional<run_status> status_named(std::string_view name) {
    for (std::size_t i = 0; i < status_names.size(); ++i)
        if (status_names[i] == name) return static_cast<run_status>(i);
    return std::nullopt;
}

std::size_t study_columns::figure(std::string_view name) const {
    for (std::size_t f = 0; f < figures(); ++f)
        if (figure_name(f) == name) return figure(f);
    throw std::logic_error("no figure " + std::string(name));
}

std::size_t study_columns::result_index(std::size_t f) const noexcept {
    if (f >= n_flight_) return n_flight_figures + (f - n_flight_);  // the stages'
    return globe_ || f < latitude_figure ? f : f + n_globe_figures;
}

std::string study_columns::figure_name(std::size_t f) const {
    const std::size_t i = result_index(f);
    if (i >= n_flight_figures) {
        const std::size_t k = i - n_flight_figures, stage = k / n_stage_figures;
        std::size_t nth = k % n_stage_figures;
        for (const io::stage_figure& g : io::stage_figure_table)
            if ((g.outputs & io::in_study) != 0 && nth-- == 0) return io::stage_figure_name(stage, g);
    }
    for (const io::flight_figure& x : io::flight_figure_table)
        if (x.study_column == static_cast<int>(i)) return std::string(x.name);
    throw std::logic_error("no figure " + std::to_string(f));
}

std::optional<std::size_t> study_columns::statistic(std::size_t column) const noexcept {
    if (column == run || column == status() || column >= count()) return std::nullopt;
    return column < status() ? column - 1 : column - 2;
}

struct study_writer::impl {
    settings s;
    std::vector<variable> vars;
    study_columns layout;
    io::output_file runs;
    io::output_file sums;  // a resumable study's row checksums
    std::vector<moments> columns;  // the drawn values, then the figures
    std::array<std::uint64_t, status_names.size()> statuses{};
    std::uint64_t written = 0;
    std::uint64_t identity_digest;
    std::string text;
    std::string failure;  // why a row could not be written; the rows stop there
    std::optional<progress_bar> bar;
    bool ended = false;  // finished or suspended

    impl(const settings& st, std::vector<variable> v)
        : s(st), vars(std::move(v)), layout(vars.size(), st.globe, st.stages), columns(vars.size() + layout.figures()) {
        identity_digest = sim::digest(identity());
        // What a study killed outright left (the names finish() puts in place).
        const std::string left = io::stale_temporaries_note(
            s.dir, io::remove_stale_temporaries(s.dir, {"runs.csv", "summary.txt", "footprint.gp", "footprint.csv",
                                                        "footprint.geojson", "footprint.kml", resume_name}));
        if (!left.empty() && s.note) s.note(left);
        if (s.resume) resume();
        else start();
        if (s.progress) bar.emplace(s.runs, written);
    }

    std::string column_name(std::size_t c) const {
        return c < vars.size() ? vars[c].key : layout.figure_name(c - vars.size());
    }
    std::string header() const {
        std::string t = "run";
        for (const variable& var : vars) t += "," + var.key;
        t += ",status";
        for (std::size_t f = 0; f < layout.figures(); ++f) t += "," + layout.figure_name(f);
        return t + "\n";
    }
    // What .study.resume holds: everything a row depends on.
    std::string identity() const {
        std::string t = "reentry dispersion study\nseed = " + std::to_string(s.seed) + "\n";
        for (const variable& v : vars) t += "drawn " + v.key + " = " + v.dist.describe() + "\n";
        return t + s.identity + "\n";
    }
    std::string dir_file(const char* name) const { return s.dir + "/" + name; }
    void check(bool ok) const {
        if (!ok) throw study_error(runs.error() + "; no file was replaced");
    }
    // A row's line in the checksums file: over its bytes and the identity.
    std::string checksum_line(std::string_view row) const {
        return sim::digest_hex(sim::digest(row, identity_digest)) + "\n";
    }
    // Writes the row in `text`, and its checksum when resumable.  The
    // checksums go out whenever the rows do: a study killed outright keeps
    // the checksums of all its rows stored.
    void put_row() {
        const std::size_t before = runs.buffered();
        const bool rows_out = runs.write(text) && runs.buffered() < before + text.size();
        if (runs.error().empty() &&
            (!s.resumable || (sums.write(checksum_line(text)) && (!rows_out || sums.flush()))))
            return;
        failure = (runs.error().empty() ? sums.error() : runs.error()) + "; no file was replaced";
        throw study_error(failure);
    }

    void format_row(std::uint64_t run, const double* row, std::string& t) const {
        t.clear();
        t += std::to_string(run);
        for (std::size_t c = 0; c < layout.row_width(); ++c) {
            t += ',';
            const double x = row[c];
            if (layout.of_row_value(c) == layout.status()) t += status_names.at(static_cast<std::size_t>(x));
            else if (!std::isnan(x)) t += shortest(x);  // NaN: an empty field
        }
        t += '\n';
    }
    void account(const double* row) {
        for (std::size_t c = 0; c < layout.row_width(); ++c) {
            const std::size_t column = layout.of_row_value(c);
            if (column == layout.status()) ++statuses.at(static_cast<std::size_t>(row[c]));
            else columns[*layout.statistic(column)].add(row[c]);
        }
        ++written;
    }

    void start();
    void claim_rows();
    std::string unresumable(std::string& id) const;
    void resume();
    void open_unfinished();
    void keep_checked_rows();
    bool parse_row(std::string_view line, std::vector<double>& row) const;
    void stop_unfinished() noexcept;
    std::string summary(const std::vector<std::array<double, 3>>& pct) const;
    std::string plot_script() const;
    double histogram_bin() const;
    std::string histogram_panel(double mean, double sd) const;
    std::string scatter_panel(const plot_axis& a, const std::string& title, const std::string& ylabel,
                              std::string_view figure, std::size_t colour) const;
    static constexpr std::size_t n_figure_panels = 2;
    std::string figure_panels() const;
};

void study_writer::impl::start() {
    if (!s.resumable) {
        check(runs.open(s.dir, "runs.csv") && runs.write(header()));
        return;
    }
    claim_rows();
    // What identifies the study is in place before its first row; until
    // then the claim alone is this study's, and goes on a failure.
    io::output_file id;
    if (!id.open(s.dir, resume_name) || !id.write(identity()) || !id.commit()) {
        runs.discard();
        throw study_error(id.error() + "; no file was replaced");
    }
    // Checksums without rows are a finished study's, killed as it cleared up.
    ::unlink(dir_file(sums_name).c_str());
    if (!sums.open_named(s.dir, sums_name, sums_name)) {
        runs.discard();
        ::unlink(dir_file(resume_name).c_str());
        throw study_error(sums.error() + "; no file was replaced");
    }
    check(runs.write(header()));
}

// Creates the rows file, locked: the claim on DIR.  Of two studies started
// there at once, one gets it; the other says who has it.
void study_writer::impl::claim_rows() {
    if (runs.open_named(s.dir, "runs.csv", partial_name)) return;
    const std::string rows = dir_file(partial_name);
    struct stat st {};
    if (::lstat(rows.c_str(), &st) != 0) check(false);  // not there: it could not be made
    if (const std::string what = unusable(rows); !what.empty())
        throw study_error(rows + " is " + what + ", not a study's rows: remove it to start a study in " + s.dir +
                          "; no file was replaced");
    if (in_use(s.dir, partial_name)) throw directory_busy(s.dir);
    std::string id;
    if (const std::string why = unresumable(id); !why.empty()) throw study_error(why);
    throw study_error(s.dir + " holds an unfinished study (" + partial_name +
                      "): continue it with --resume, or remove " + partial_name + " and " + resume_name +
                      " to start again");
}

// Reads .study.resume into `id`; returns why the rows beside it cannot be
// resumed ("" when it is a study's identity).
std::string study_writer::impl::unresumable(std::string& id) const {
    const std::string id_path = dir_file(resume_name);
    const std::string start_again =
        ": they cannot be resumed; remove " + std::string(partial_name) + " and " + resume_name + " to start again";
    struct stat st {};
    if (::lstat(id_path.c_str(), &st) != 0)
        return dir_file(partial_name) + " is there without " + resume_name +
               ", which says what study the rows belong to: they cannot be resumed; remove " + partial_name +
               " to start again";
    if (const std::string what = unusable(id_path); !what.empty())
        return id_path + " is " + what + ", not what a study wrote, so nothing says what study the rows in " +
               partial_name + " belong to" + start_again;
    id = read_own_file(id_path).value_or("");
    if (id.empty())
        return id_path + " is empty, so nothing says what study the rows in " + partial_name + " belong to" +
               start_again;
    return {};
}

bool study_writer::impl::parse_row(std::string_view line, std::vector<double>& row) const {
    std::size_t field = 0, start = 0;
    row.assign(layout.row_width(), nan_);
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] != ',') continue;
        if (field >= layout.count()) return false;
        const std::string_view f = line.substr(start, i - start);
        if (field == layout.status()) {
            const auto st = status_named(f);
            if (!st) return false;
            row[field - 1] = static_cast<double>(*st);
        } else if (field != layout.run && !f.empty()) {
            const auto r = std::from_chars(f.data(), f.data() + f.size(), row[field - 1]);
            if (r.ec != std::errc{} || r.ptr != f.data() + f.size()) return false;
        }
        ++field;
        start = i + 1;
    }
    // Only a row exactly as this study writes it: same run, same bytes.
    std::string again;
    format_row(written, row.data(), again);
    return field == layout.count() && again.size() == line.size() + 1 && again.compare(0, line.size(), line) == 0;
}

void study_writer::impl::resume() {
    open_unfinished();
    // The checksums are ours, locked with the rows; without them no row
    // counts.
    struct stat st {};
    const bool have_sums = ::lstat(dir_file(sums_name).c_str(), &st) == 0;
    if (have_sums ? !sums.adopt(s.dir, sums_name, sums_name) : !sums.open_named(s.dir, sums_name, sums_name))
        throw study_error(sums.error() + "; not resumed");
    keep_checked_rows();
}

// Takes over the rows of the unfinished study in DIR, locked, once its
// identity is this study's; otherwise says what is there, changing nothing.
void study_writer::impl::open_unfinished() {
    const std::string rows = dir_file(partial_name), id_path = dir_file(resume_name);
    struct stat st {};
    const bool have_id = ::lstat(id_path.c_str(), &st) == 0;
    if (::lstat(rows.c_str(), &st) != 0)
        throw study_error(s.dir + " holds no unfinished study to resume" +
                          (have_id ? std::string(" (") + resume_name + " is there, without the rows " +
                                         partial_name + ")"
                                   : std::string()));
    if (const std::string what = unusable(rows); !what.empty())
        throw study_error(rows + " is " + what + ", not a study's rows; not resumed");
    // The rows are ours, locked, before anything reads or cuts them: a study
    // still writing them is left alone.
    if (!runs.adopt(s.dir, "runs.csv", partial_name)) {
        if (runs.busy()) throw directory_busy(s.dir);
        throw study_error(runs.error() + "; not resumed");
    }
    std::string id;
    if (const std::string why = unresumable(id); !why.empty()) throw study_error(why);
    if (id != identity())
        throw study_error(s.dir + ": the unfinished study there is another one (" + first_difference(id, identity()) +
                          "); not resumed");
}

// Counts every whole row that reads back to the same bytes and matches its
// checksum; from the first that does not (torn, damaged, changed, or
// another study's) the rows are cut off, to be run again.
void study_writer::impl::keep_checked_rows() {
    const std::string rows = dir_file(partial_name);
    std::FILE* checks = std::fopen(dir_file(sums_name).c_str(), "rb");
    if (checks == nullptr) throw study_error(dir_file(sums_name) + ": cannot reopen: " + std::strerror(errno));
    std::uint64_t keep = 0;
    bool header_ok = false;
    std::optional<std::uint64_t> changed;  // the first row that failed its checksum
    std::vector<double> row;
    char sum[checksum_line_size];
    scan_lines(rows, [&](std::string_view line, std::uint64_t end) {
        if (!header_ok) {
            header_ok = std::string(line) + "\n" == header();
        } else {
            if (std::fread(sum, 1, sizeof sum, checks) != sizeof sum) return false;  // stored before its checksum
            if (std::string_view(sum, sizeof sum) != checksum_line(std::string(line) + "\n") ||
                !parse_row(line, row)) {
                changed = written;
                return false;
            }
            if (written >= s.runs)
                throw study_error(rows + ": holds more rows than --runs " + std::to_string(s.runs) + "; not resumed");
            account(row.data());
        }
        keep = end;
        return header_ok;
    });
    std::fclose(checks);
    // Killed before its header was stored: the study starts from its first row.
    struct stat st {};
    const bool no_header = keep == 0 && ::lstat(rows.c_str(), &st) == 0 &&
                           st.st_size <= static_cast<off_t>(header().size()) &&
                           header().starts_with(read_own_file(rows).value_or("-"));
    if (!header_ok && !no_header) throw study_error(rows + ": not the rows of this study; not resumed");
    check(runs.cut(keep));
    if (!sums.cut(written * checksum_line_size)) throw study_error(sums.error() + "; not resumed");
    if (no_header) check(runs.write(header()));
    if (changed && s.note)
        s.note(rows + ": the row of run " + std::to_string(*changed) +
               " does not match its checksum (changed since it was written, or another study's): it and the "
               "rows after it are run again");
}

void study_writer::impl::stop_unfinished() noexcept {
    if (s.resumable) {
        // A torn last row, or one without its checksum, is cut off by the resume.
        (void)runs.flush();
        (void)sums.flush();
        runs.keep();
        sums.keep();
    } else {
        runs.discard();
    }
}

study_writer::study_writer(const settings& s, std::vector<variable> vars)
    : impl_(std::make_unique<impl>(s, std::move(vars))) {}

study_writer::~study_writer() {
    if (!impl_->ended) impl_->stop_unfinished();
}

std::uint64_t study_writer::rows_written() const noexcept { return impl_->written; }

void study_writer::add(std::uint64_t first, const double* rows, std::uint64_t count) {
    impl& w = *impl_;
    // After a failed write the rows stop for good, and every later call says
    // why: the next chunk, handed on by another thread meanwhile, must not
    // hide the cause behind its order.
    if (!w.failure.empty()) throw study_error(w.failure);
    if (first != w.written) throw std::logic_error("study rows out of order");
    const std::size_t width = w.layout.row_width();
    for (std::uint64_t j = 0; j < count; ++j) {
        const double* row = rows + j * width;
        w.format_row(first + j, row, w.text);
        w.put_row();
        w.account(row);
    }
    if (w.bar) w.bar->update(w.written);
}

std::uint64_t study_writer::suspend() {
    impl_->ended = true;
    impl_->stop_unfinished();
    return impl_->s.resumable ? impl_->written : 0;
}

study_summary study_writer::finish() {
    impl& w = *impl_;
    if (w.written != w.s.runs) throw std::logic_error("study finished before its last row");
    w.check(w.runs.complete());
    const auto pct = exact_percentiles(w.runs.temp_path(), w.layout, w.columns);
    // Over a globe: the landing footprint, its points and its maps.
    std::optional<footprint> foot;
    io::output_file points, geojson, kml;
    const auto put = [&](io::output_file& file, const char* name, const std::string& text) {
        if (!file.open(w.s.dir, name) || !file.write(text)) throw study_error(file.error());
    };
    // Written as they are made: a piece a landing point.
    const auto writer_to = [](io::output_file& file) {
        return [&file](std::string_view t) {
            if (!file.write(t.data(), t.size())) throw study_error(file.error());
        };
    };
    if (w.s.globe) {
        put(points, "footprint.csv", "");
        const landing_scan scan = landing_points(w.runs.temp_path(), w.layout, w.vars.size());
        foot = landing_footprint_of(w.s, scan, writer_to(points));
        put(geojson, "footprint.geojson", "");
        put(kml, "footprint.kml", "");
        write_footprint_maps(w.s, scan, foot->ellipse, writer_to(geojson), writer_to(kml));
    }
    study_summary out;
    out.text = w.summary(pct) + (foot ? foot->summary_text : "");
    out.outcomes = w.statuses;
    for (std::size_t c = 0; c < w.columns.size(); ++c) {
        const moments& m = w.columns[c];
        out.columns.push_back({w.column_name(c), m.n, m.n > 0 ? m.mean : nan_, m.sd(), m.min, pct[c][0], pct[c][1],
                               pct[c][2], m.max});
    }
    io::output_file summary, plot;
    std::string error;
    put(summary, "summary.txt", out.text);
    put(plot, "footprint.gp",
        foot ? globe_plot_script(w.s, w.vars, *foot, w.figure_panels(), impl::n_figure_panels) : w.plot_script());
    const bool committed = foot ? io::commit_set(w.s.dir, {&w.runs, &summary, &plot, &points, &geojson, &kml}, error)
                                : io::commit_set(w.s.dir, {&w.runs, &summary, &plot}, error);
    if (!committed) throw study_error(error);
    w.ended = true;
    if (w.s.resumable) {
        ::unlink(w.dir_file(resume_name).c_str());
        w.sums.discard();
    }
    return out;
}

std::string study_writer::impl::summary(const std::vector<std::array<double, 3>>& pct) const {
    std::string t = "Dispersion study of " + s.scenario_name + ": " + std::to_string(s.runs) + " runs, seed " +
                    std::to_string(s.seed) + "\n\nDrawn values\n";
    if (vars.empty()) t += "  (none)\n";
    for (const variable& v : vars) t += "  " + pad_right(v.key, 32) + v.dist.describe() + "\n";
    t += "\nOutcomes\n";
    for (std::size_t i = 0; i < status_names.size(); ++i)
        t += "  " + pad_right(std::string(status_names[i]), 32) + pad_left(std::to_string(statuses[i]), 10) + "\n";
    // 30 columns for the names, wider when a name needs it.
    std::size_t name_width = 30;
    for (std::size_t c = 0; c < columns.size(); ++c) name_width = std::max(name_width, column_name(c).size() + 1);
    t += "\nStatistics over the runs with a finite value (percentiles: nearest rank)\n  " + pad_right("", name_width);
    for (const char* h : {"n", "mean", "sd", "min", "p1", "p50", "p99", "max"}) t += pad_left(h, h[0] == 'n' ? 10 : 13);
    t += "\n";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const moments& m = columns[c];
        t += "  " + pad_right(column_name(c), name_width) + pad_left(std::to_string(m.n), 10);
        for (const double x : {m.n > 0 ? m.mean : nan_, m.sd(), m.min, pct[c][0], pct[c][1], pct[c][2], m.max})
            t += pad_left(six_digits(x), 13);
        t += "\n";
    }
    return t;
}

namespace {

// gnuplot counts columns from 1.
std::string gnuplot_column(std::size_t column) { return std::to_string(column + 1); }

}  // namespace

// Sixty bins over the touchdown downranges.
double study_writer::impl::histogram_bin() const {
    const moments& range = columns[*layout.statistic(layout.figure("touchdown_downrange_km"))];
    const double bin = (range.max - range.min) / 60;
    return bin > 0 ? bin : 1;
}

std::string study_writer::impl::histogram_panel(double mean, double sd) const {
    const moments& range = columns[*layout.statistic(layout.figure("touchdown_downrange_km"))];
    if (range.n == 0) return empty_panel("Touchdown downrange", "No run landed: no touchdown to draw");
    const double bin = histogram_bin(), pad = (range.max - range.min) / 20 + bin;
    const double lo = range.min - pad, hi = range.max + pad;
    // The range is the data's: a ±3 sd mark outside it is left out (a skewed
    // spread would put it where no run is).
    std::string marks, said;
    for (const auto& [x, what] : {std::pair{mean - 3 * sd, "-3 sd"}, std::pair{mean + 3 * sd, "+3 sd"}}) {
        if (!(x > lo && x < hi)) continue;
        marks += "set arrow " + std::to_string(marks.empty() ? 2 : 3) + " from " + shortest(x) + ", graph 0 to " +
                 shortest(x) + ", graph 1 nohead front dt 2 lw 2 lc " + io::plot_colour(1) + "\n";
        said += said.empty() ? what : std::string(", ") + what;
    }
    std::string t = "set title sprintf(\"Touchdown downrange: mean %.1f km (solid), ±3 sd %.1f km" +
                    (said.empty() ? std::string(" (outside the data)") : " (dashed: " + said + ")") +
                    "\", mean, 3*sd)\n";
    t += "set offsets 0, 0, graph 0.05, 0\n";
    t += "set xlabel \"downrange (km)\"\nset ylabel \"runs\"\n";
    t += "set style fill solid 0.5\n";
    t += "set boxwidth bin absolute\n";
    t += "set xrange [" + shortest(lo) + ":" + shortest(hi) + "]\n";
    t += "set arrow 1 from mean, graph 0 to mean, graph 1 nohead front lw 2 lc rgb \"black\"\n" + marks;
    t += "plot data skip 1 using (bin * floor(column(" + gnuplot_column(layout.figure("touchdown_downrange_km")) +
         ") / bin) + bin / 2):(1) smooth freq with boxes lc " + io::plot_colour(0) + " notitle\n";
    t += "unset arrow\nset offsets 0, 0, 0, 0\n";
    return t;
}

// A figure against a drawn value.  The scatter plots show the landed runs: a
// run still in orbit at the record limit has no entry peak, and its
// near-zero values would squash the spread of the others.  When none landed
// they show every run, and a figure no run has leaves the panel empty.
std::string study_writer::impl::scatter_panel(const plot_axis& a, const std::string& title, const std::string& ylabel,
                                              std::string_view figure, std::size_t colour) const {
    std::string not_drawn = " (" + a.key + " not drawn: all runs at " + shortest(a.nominal) + ")";
    std::string x = "(" + shortest(a.nominal) + ")";  // not drawn: every run has the nominal value
    for (std::size_t v = 0; v < vars.size(); ++v) {
        if (vars[v].key != a.key) continue;
        not_drawn.clear();
        x = "(column(" + gnuplot_column(layout.drawn(v)) + "))";
    }
    std::string t;
    if (columns[*layout.statistic(layout.figure(figure))].n == 0)
        return t + "set autoscale x\n" + empty_panel(title + not_drawn, "No run has this figure");
    // A fixed abscissa gets a range around it rather than an empty one.
    const double half = a.nominal != 0 ? std::abs(a.nominal) / 100 : 1;
    t += not_drawn.empty() ? std::string("set autoscale x\n")
                           : "set xrange [" + shortest(a.nominal - half) + ":" + shortest(a.nominal + half) + "]\n";
    t += io::panel_labels(title + not_drawn, a.label, ylabel);
    const std::string y = statuses[static_cast<std::size_t>(run_status::landed)] == 0
                              ? "(column(" + gnuplot_column(layout.figure(figure)) + "))"
                              : "(strcol(" + gnuplot_column(layout.status()) + ") eq \"" +
                                    std::string(status_name(run_status::landed)) + "\" ? column(" +
                                    gnuplot_column(layout.figure(figure)) + ") : NaN)";
    return t + "plot data skip 1 using " + x + ":" + y + " with points pt 7 ps 0.3 lc " + io::plot_colour(colour) +
           " notitle\n";
}

// The loads and the heating against the entry's angle and speed, or, for
// one that is not drawn, against a key that is (a panel against a constant
// shows nothing): what a study of either model draws besides its landing.
std::string study_writer::impl::figure_panels() const {
    const auto drawn = [&](const plot_axis& a) {
        for (const variable& v : vars)
            if (v.key == a.key) return a;
        for (const plot_axis* other : {&s.angle_axis, &s.speed_axis})
            for (const variable& v : vars)
                if (v.key == other->key) return *other;
        return vars.empty() ? a : plot_axis{vars[0].key, vars[0].key, 0};
    };
    return scatter_panel(drawn(s.angle_axis), "Peak deceleration before the parachute", "peak deceleration (g)",
                         "peak_deceleration_g", 1) +
           scatter_panel(drawn(s.speed_axis), "Peak total heat flux (convective + radiative)",
                         "peak total heat flux (W/cm²)", "peak_total_heat_flux_w_cm2", 2);
}

std::string study_writer::impl::plot_script() const {
    const moments& range = columns[*layout.statistic(layout.figure("touchdown_downrange_km"))];
    const double mean = range.n > 0 ? range.mean : 0, sd = range.n > 1 ? range.sd() : 0;
    const bool none_landed = statuses[static_cast<std::size_t>(run_status::landed)] == 0;
    io::plot_page page;
    page.what = "The footprint of a dispersion study, drawn from runs.csv in this directory:";
    page.usage = "gnuplot footprint.gp      (writes footprint.png; set data= and out= with -e to change)";
    page.defaults = {{"data", "runs.csv"}, {"out", "footprint.png"}};
    std::tie(page.rows, page.columns) = io::panel_grid(1 + vars.size() + n_figure_panels, 3);
    page.title = s.scenario_name + ": " + std::to_string(s.runs) + " runs, seed " + std::to_string(s.seed) +
                 (none_landed ? " (no run landed: the scatter plots show every run)"
                              : " (scatter plots: the landed runs)");
    std::string t = plot_preamble(page);
    t += "mean = " + shortest(mean) + "    # km, touchdown downrange\n";
    t += "sd = " + shortest(sd) + "\n";
    if (range.n > 0) t += "bin = " + shortest(histogram_bin()) + "\n";
    t += "set key top right\n";
    t += histogram_panel(mean, sd);
    for (const variable& v : vars)
        t += scatter_panel({v.key, v.key, 0}, "Touchdown downrange against " + v.key, "touchdown downrange (km)",
                           "touchdown_downrange_km", 0);
    t += figure_panels();
    t += "unset multiplot\n";
    return t;
}

}  // namespace study
