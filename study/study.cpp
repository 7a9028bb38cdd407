#include "study/study.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

namespace study {

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

std::string shortest(double x) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

// Six significant digits, as printf's %g, but the same on every library.
std::string six_digits(double x) {
    if (std::isnan(x)) return "-";
    char buf[48];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 6).ptr);
}

std::string pad_left(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}
std::string pad_right(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A file written under a temporary name in its directory and renamed over
// its real name when complete, so no reader ever sees half of it.
class atomic_file {
public:
    atomic_file(const std::string& dir, const std::string& name)
        : final_(dir + "/" + name), temp_(dir + "/." + name + "." + std::to_string(::getpid()) + ".tmp") {
        file_ = std::fopen(temp_.c_str(), "wb");
        if (file_ == nullptr) fail("cannot create");
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    }
    ~atomic_file() {
        if (file_ != nullptr) std::fclose(file_);
        if (!committed_) std::remove(temp_.c_str());
    }
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;

    void write(std::string_view text) {
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail("cannot write");
    }
    // Closes the file; it keeps its temporary name until commit().
    void close() {
        std::FILE* f = file_;
        file_ = nullptr;
        if (std::fclose(f) != 0) fail("cannot write");
    }
    void commit() {
        if (file_ != nullptr) close();
        if (std::rename(temp_.c_str(), final_.c_str()) != 0) fail("cannot rename into place");
        committed_ = true;
    }
    const std::string& temp_path() const { return temp_; }

private:
    [[noreturn]] void fail(const char* what) const {
        throw study_error(final_ + ": " + what + ": " + std::strerror(errno));
    }
    std::string final_, temp_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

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

// Reads runs.csv back one row at a time and hands the numbers of the
// statistics columns to `take(column, value)` (NaN for an empty field).
template <class Take>
void scan_rows(const std::string& path, std::size_t n_vars, Take&& take) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw study_error(path + ": cannot reopen: " + std::strerror(errno));
    std::vector<char> buf(1 << 16);
    std::string line;
    bool header = true;
    const auto row = [&](std::string_view text) {
        std::size_t field = 0, start = 0;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != ',') continue;
            // Field 0 is the run, n_vars + 1 the status.
            if (field >= 1 && field != n_vars + 1) {
                const std::size_t column = field <= n_vars ? field - 1 : field - 2;
                double v = nan_;
                if (i > start) std::from_chars(text.data() + start, text.data() + i, v);
                take(column, v);
            }
            ++field;
            start = i + 1;
        }
    };
    std::size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < got; ++i) {
            if (buf[i] != '\n') continue;
            line.append(buf.data() + from, i - from);
            if (!header) row(line);
            header = false;
            line.clear();
            from = i + 1;
        }
        line.append(buf.data() + from, got - from);
    }
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) throw study_error(path + ": cannot read back");
}

// Exact nearest-rank percentiles of every column with memory independent of
// N: a radix selection over the order keys, 11 or 10 bits per pass, one pass
// over the file each.  Rank ceil(p N / 100) of the N finite values.
std::vector<std::array<double, 3>> exact_percentiles(const std::string& path, std::size_t n_vars,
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
        scan_rows(path, n_vars, [&](std::size_t c, double v) {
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
    explicit progress_bar(std::uint64_t total) : total_(total), start_(clock::now()), last_(start_) {}
    void update(std::uint64_t done) {
        const auto now = clock::now();
        if (done < total_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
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
    std::uint64_t total_;
    clock::time_point start_, last_;
};

}  // namespace

struct study_writer::impl {
    settings s;
    std::vector<variable> vars;
    atomic_file runs;
    std::vector<moments> columns;  // the drawn values, then the figures
    std::array<std::uint64_t, status_names.size()> statuses{};
    std::uint64_t written = 0;
    std::string text;
    std::optional<progress_bar> bar;

    impl(const settings& st, std::vector<variable> v)
        : s(st), vars(std::move(v)), runs(st.dir, "runs.csv"), columns(vars.size() + n_figures) {
        if (s.progress) bar.emplace(s.runs);
        text = "run";
        for (const variable& var : vars) text += "," + var.key;
        text += ",status";
        for (const std::string_view f : figure_names) text += "," + std::string(f);
        text += "\n";
        runs.write(text);
    }

    std::string column_name(std::size_t c) const {
        return c < vars.size() ? vars[c].key : std::string(figure_names[c - vars.size()]);
    }
    std::string summary(const std::vector<std::array<double, 3>>& pct) const;
    std::string plot_script() const;
};

study_writer::study_writer(const settings& s, std::vector<variable> vars)
    : impl_(std::make_unique<impl>(s, std::move(vars))) {}
study_writer::~study_writer() = default;

void study_writer::add(std::uint64_t first, const double* rows, std::uint64_t count) {
    impl& w = *impl_;
    if (first != w.written) throw std::logic_error("study rows out of order");
    const std::size_t width = row_width(w.vars.size());
    std::string& t = w.text;
    for (std::uint64_t j = 0; j < count; ++j) {
        const double* row = rows + j * width;
        t.clear();
        t += std::to_string(first + j);
        for (std::size_t c = 0; c < width; ++c) {
            t += ',';
            const double x = row[c];
            if (c == w.vars.size()) {
                const auto status = static_cast<std::size_t>(x);
                t += status_names.at(status);
                ++w.statuses[status];
                continue;
            }
            w.columns[c < w.vars.size() ? c : c - 1].add(x);
            if (!std::isnan(x)) t += shortest(x);  // NaN: an empty field
        }
        t += '\n';
        w.runs.write(t);
    }
    w.written += count;
    if (w.bar) w.bar->update(w.written);
}

study_summary study_writer::finish() {
    impl& w = *impl_;
    if (w.written != w.s.runs) throw std::logic_error("study finished before its last row");
    w.runs.close();
    const auto pct = exact_percentiles(w.runs.temp_path(), w.vars.size(), w.columns);
    study_summary out;
    out.text = w.summary(pct);
    out.outcomes = w.statuses;
    for (std::size_t c = 0; c < w.columns.size(); ++c) {
        const moments& m = w.columns[c];
        out.columns.push_back({w.column_name(c), m.n, m.n > 0 ? m.mean : nan_, m.sd(), m.min, pct[c][0], pct[c][1],
                               pct[c][2], m.max});
    }
    atomic_file summary(w.s.dir, "summary.txt");
    summary.write(out.text);
    atomic_file plot(w.s.dir, "footprint.gp");
    plot.write(w.plot_script());
    w.runs.commit();
    summary.commit();
    plot.commit();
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
    t += "\nStatistics over the runs with a finite value (percentiles: nearest rank)\n  " + pad_right("", 30);
    for (const char* h : {"n", "mean", "sd", "min", "p1", "p50", "p99", "max"}) t += pad_left(h, h[0] == 'n' ? 10 : 13);
    t += "\n";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const moments& m = columns[c];
        t += "  " + pad_right(column_name(c), 30) + pad_left(std::to_string(m.n), 10);
        for (const double x : {m.n > 0 ? m.mean : nan_, m.sd(), m.min, pct[c][0], pct[c][1], pct[c][2], m.max})
            t += pad_left(six_digits(x), 13);
        t += "\n";
    }
    return t;
}

std::string study_writer::impl::plot_script() const {
    // Columns are 1-based: run, the drawn values, status, the figures.
    const auto figure_column = [&](std::string_view name) {
        for (std::size_t f = 0; f < n_figures; ++f)
            if (figure_names[f] == name) return std::to_string(vars.size() + 3 + f);
        return std::string("0");
    };
    const auto axis = [&](const plot_axis& a) {
        for (std::size_t v = 0; v < vars.size(); ++v)
            if (vars[v].key == a.key) return "(column(" + std::to_string(v + 2) + "))";
        return "(" + shortest(a.nominal) + ")";  // not drawn: every run has the nominal value
    };
    const auto not_drawn = [&](const plot_axis& a) {
        for (const variable& v : vars)
            if (v.key == a.key) return std::string();
        return " (" + a.key + " not drawn: all runs at " + shortest(a.nominal) + ")";
    };
    // A fixed abscissa gets a range around it rather than an empty one.
    const auto x_range = [&](const plot_axis& a) {
        if (not_drawn(a).empty()) return std::string("set autoscale x\n");
        const double half = a.nominal != 0 ? std::abs(a.nominal) / 100 : 1;
        return "set xrange [" + shortest(a.nominal - half) + ":" + shortest(a.nominal + half) + "]\n";
    };
    // The scatter plots show the landed runs: a run still in orbit at the
    // record limit has no entry peak, and its near-zero values would squash
    // the spread of the others.
    const std::string landed_only = "(strcol(" + std::to_string(vars.size() + 2) + ") eq \"landed\" ? column(";
    const moments& range = columns[vars.size() + 1];  // touchdown_downrange_km
    const double mean = range.n > 0 ? range.mean : 0, sd = range.n > 1 ? range.sd() : 0;
    double bin = (range.n > 0 ? range.max - range.min : 0) / 60;
    if (!(bin > 0)) bin = 1;
    std::string t;
    t += "# The footprint of a dispersion study, drawn from runs.csv in this directory:\n";
    t += "#   gnuplot footprint.gp      (writes footprint.png; set data= and out= with -e to change)\n";
    t += "if (!exists(\"data\")) data = \"runs.csv\"\n";
    t += "if (!exists(\"out\")) out = \"footprint.png\"\n";
    t += "mean = " + shortest(mean) + "    # km, touchdown downrange\n";
    t += "sd = " + shortest(sd) + "\n";
    t += "bin = " + shortest(bin) + "\n";
    t += "set datafile separator \",\"\n";
    t += "set datafile missing \"\"\n";
    t += "set encoding utf8\n";
    t += "set terminal pngcairo size 1500,500 font \",9\" noenhanced\n";
    t += "set output out\n";
    t += "set multiplot layout 1,3 title \"" + s.scenario_name + ": " + std::to_string(s.runs) + " runs, seed " +
         std::to_string(s.seed) + " (scatter plots: the landed runs)\" font \",12\"\n";
    t += "set grid\n";
    t += "set key top right\n";
    t += "set title sprintf(\"Touchdown downrange: mean %.1f km (solid), ±3 sd %.1f km (dashed)\", mean, 3*sd)\n";
    t += "set offsets 0, 0, graph 0.05, 0\n";
    t += "set xlabel \"downrange (km)\"\nset ylabel \"runs\"\n";
    t += "set style fill solid 0.5\n";
    t += "set boxwidth bin absolute\n";
    // The range shows the data and the three-sigma marks, whichever is wider.
    const double lo = std::min(range.n > 0 ? range.min : 0, mean - 3 * sd),
                 hi = std::max(range.n > 0 ? range.max : 0, mean + 3 * sd), pad = (hi - lo) / 20 + bin;
    t += "set xrange [" + shortest(lo - pad) + ":" + shortest(hi + pad) + "]\n";

    t += "set arrow 1 from mean, graph 0 to mean, graph 1 nohead front lw 2 lc rgb \"black\"\n";
    t += "set arrow 2 from mean - 3*sd, graph 0 to mean - 3*sd, graph 1 nohead front dt 2 lw 2 lc rgb \"red\"\n";
    t += "set arrow 3 from mean + 3*sd, graph 0 to mean + 3*sd, graph 1 nohead front dt 2 lw 2 lc rgb \"red\"\n";
    t += "plot data skip 1 using (bin * floor(column(" + figure_column("touchdown_downrange_km") +
         ") / bin) + bin / 2):(1) smooth freq with boxes lc rgb \"#4070a0\" notitle\n";
    t += "unset arrow\n";
    t += "set autoscale x\n";
    t += "set offsets 0, 0, 0, 0\n";
    t += "set title \"Peak deceleration before the parachute" + not_drawn(s.angle_axis) + "\"\n";
    t += x_range(s.angle_axis);
    t += "set xlabel \"" + s.angle_axis.label + "\"\nset ylabel \"peak deceleration (g)\"\n";
    t += "plot data skip 1 using " + axis(s.angle_axis) + ":" + landed_only + figure_column("peak_deceleration_g") +
         ") : NaN) with points pt 7 ps 0.3 lc rgb \"#a04040\" notitle\n";
    t += "set title \"Peak heat flux" + not_drawn(s.speed_axis) + "\"\n";
    t += x_range(s.speed_axis);
    t += "set xlabel \"" + s.speed_axis.label + "\"\nset ylabel \"peak heat flux (W/cm²)\"\n";
    t += "plot data skip 1 using " + axis(s.speed_axis) + ":" + landed_only + figure_column("peak_heat_flux_w_cm2") +
         ") : NaN) with points pt 7 ps 0.3 lc rgb \"#40a040\" notitle\n";
    t += "unset multiplot\n";
    return t;
}

}  // namespace study
