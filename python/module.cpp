// The Python module's native part: scenarios, runs and studies over the same
// libraries as reentry-sim, results as NumPy arrays.  The package around it
// (python/reentry/__init__.py) shapes them into Python objects.
//
// Nothing here names a scenario key, a CSV column or a figure: keys, types
// and messages come from the scenario file reader, columns from the CSV row
// writer, figures from the study's row.  A key or column added there comes
// through as it is.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <sstream>
#include <thread>
#include <toml++/toml.h>

#include "io/escape.hpp"
#include "io/json_report.hpp"
#include "io/run_output.hpp"
#include "sim/engine.hpp"
#include "sim/flight.hpp"
#include "sim/plausibility.hpp"
#include "sim/scenario.hpp"
#include "sim/scenario_file.hpp"
#include "sim/scenario_keys.hpp"
#include "study/count_options.hpp"
#include "study/scenario_study.hpp"
#include "study/study.hpp"

namespace py = pybind11;

namespace {

// ---- errors -------------------------------------------------------------------

// The command's message for a fault in an edited scenario, without the
// position in a text the user never saw: "NAME:LINE:COLUMN: " or "NAME: ".
std::string without_position(const std::string& message, const std::string& name) {
    if (message.rfind(name + ":", 0) != 0) return message;
    std::size_t i = name.size() + 1;
    const std::size_t after_line = message.find_first_not_of("0123456789:", i);
    if (after_line != std::string::npos && after_line > i && message[after_line] == ' ') i = after_line;
    return message.substr(message.find_first_not_of(' ', i));
}

// A message as the command's one line: control bytes escaped as it escapes
// them, and bytes that are not UTF-8 (a file's name may hold any) as \xHH,
// so that it is text.
std::string message_line(const std::string& message) {
    const std::string line = io::escaped(message, true);
    PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "backslashreplace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text).cast<std::string>();
}

// A text that holds a file's name as given (a report, the name itself): a
// str whose bytes that are not UTF-8 come back with
// encode("utf-8", "surrogateescape"), as Python's own file names do.
py::str name_text(const std::string& text) {
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (str == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

// An unknown key is a KeyError, any other fault a ValueError; the text is
// the command's line.
[[noreturn]] void raise_fault(const std::string& raw) {
    const std::string message = message_line(raw);
    const std::size_t rule = message.find("unknown key '");
    const bool unknown_key =
        rule != std::string::npos && (rule == 0 || message.compare(rule - 2, 2, ": ") == 0);
    if (unknown_key) throw py::key_error(message);
    throw py::value_error(message);
}

// ---- TOML and Python values ------------------------------------------------------

py::object to_python(const toml::node& node) {
    if (const auto* t = node.as_table()) {
        py::dict d;
        for (auto&& [key, value] : *t) d[py::str(std::string(key.str()))] = to_python(value);
        return d;
    }
    if (const auto* a = node.as_array()) {
        py::list l;
        for (const toml::node& value : *a) l.append(to_python(value));
        return l;
    }
    if (const auto* f = node.as_floating_point()) return py::float_(f->get());
    if (const auto* i = node.as_integer()) return py::int_(i->get());
    if (const auto* b = node.as_boolean()) return py::bool_(b->get());
    if (const auto* w = node.as_string()) return py::str(w->get());
    return py::none();
}

// Appends the TOML value of a Python one to `out`: bool, int, float, str, a
// sequence (array) or a mapping (table); NumPy scalars and arrays too.
void append_python(toml::array& out, py::handle v, const std::string& key) {
    const py::module_ np = py::module_::import("numpy");
    if (py::isinstance<py::bool_>(v) || py::isinstance(v, np.attr("bool_"))) {
        out.push_back(v.cast<bool>());
    } else if (py::isinstance<py::int_>(v) || py::isinstance(v, np.attr("integer"))) {
        int overflow = 0;
        const py::int_ i(py::reinterpret_borrow<py::object>(v));
        const long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow != 0) throw py::value_error(message_line(key + " must fit in a 64-bit integer"));
        out.push_back(static_cast<std::int64_t>(n));
    } else if (py::isinstance<py::float_>(v) || py::isinstance(v, np.attr("floating"))) {
        out.push_back(v.cast<double>());
    } else if (py::isinstance<py::str>(v)) {
        out.push_back(v.cast<std::string>());
    } else if (py::isinstance(v, np.attr("ndarray"))) {
        append_python(out, v.attr("tolist")(), key);
    } else if (py::isinstance<py::dict>(v)) {
        toml::table t;
        for (auto&& [k, value] : v.cast<py::dict>()) {
            if (!py::isinstance<py::str>(k)) throw py::type_error(message_line(key + ": table keys are str"));
            const std::string name = k.cast<std::string>();
            toml::array one;
            append_python(one, value, key + "." + name);
            one.get(0)->visit([&](auto&& node) { t.insert_or_assign(name, std::move(node)); });
        }
        out.push_back(std::move(t));
    } else if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
        toml::array a;
        for (py::handle item : v) append_python(a, item, key);
        out.push_back(std::move(a));
    } else {
        throw py::type_error(message_line(key + " cannot hold a value of type " +
                                          std::string(py::str(v.get_type().attr("__name__")))));
    }
}

std::string toml_text(const toml::table& t) {
    std::ostringstream out;
    out << toml::toml_formatter(t);
    return out.str();
}

// "vehicle.mass_kg" -> {"vehicle", "mass_kg"}.  Under [dispersion] the rest
// is one key: the study's table is keyed by dotted scenario keys.
std::vector<std::string> key_path(const std::string& dotted) {
    std::vector<std::string> path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = dotted.find('.', start);
        if (path.size() == 1 && path[0] == "dispersion") {
            path.push_back(dotted.substr(start));
            return path;
        }
        path.push_back(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return path;
        start = dot + 1;
    }
}

const toml::node* find(const toml::table& root, const std::vector<std::string>& path) {
    const toml::node* at = &root;
    for (const std::string& part : path) {
        const toml::table* t = at->as_table();
        if (t == nullptr || (at = t->get(part)) == nullptr) return nullptr;
    }
    return at;
}

// ---- scenarios ------------------------------------------------------------------

// A scenario as a user gives it: the keys set (a TOML table, [dispersion]
// included) and the scenario they resolve to.  Every edit goes back through
// the scenario file reader: same keys, same rules, same messages.
class scenario_doc {
public:
    scenario_doc() : scenario_doc(read([] { return sim::parse_scenario_file("", edited_name); })) {}

    static scenario_doc from_text(const std::string& text, const std::string& name) {
        return scenario_doc(read([&] { return sim::parse_scenario_file(text, name); }));
    }
    static scenario_doc load(const std::string& path) {
        try {
            return scenario_doc(sim::read_scenario_file(path));  // read once: a pipe has no second reading
        } catch (const sim::scenario_error& e) {
            // A file that cannot be opened or read is the system's fault: OSError, as open() raises.
            const std::string what = e.what();
            if (what.rfind(path + ": cannot open: ", 0) == 0 || what.rfind(path + ": cannot read: ", 0) == 0) {
                PyErr_SetString(PyExc_OSError, message_line(what).c_str());
                throw py::error_already_set();
            }
            raise_fault(what);
        }
    }
    static scenario_doc of(const sim::scenario& s) { return from_text(sim::to_toml(s), edited_name); }

    const sim::scenario& resolved() const noexcept { return resolved_; }
    const std::string& name() const noexcept { return name_; }

    py::object get(const std::string& dotted) const {
        const std::vector<std::string> path = key_path(dotted);
        const toml::node* n = path[0] == "dispersion" ? find(doc(), path) : find(view_, path);
        if (n != nullptr) return to_python(*n);
        for (std::size_t i = 1; i < path.size(); ++i) {  // below a value, not a table
            const toml::node* above = find(view_, {path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i)});
            if (above != nullptr && !above->is_table()) throw py::key_error(message_line(sim::unknown_key(dotted)));
        }
        // Not in the resolved scenario: a key without a value (an optional
        // one), or no key at all, which the reader names with its suggestion.
        scenario_doc probe = *this;
        try {
            probe.set(dotted, py::int_(0));
        } catch (const py::key_error&) {
            throw;
        } catch (const py::error_already_set&) {
        } catch (const std::exception&) {
        }
        if (path[0] == "dispersion") throw py::key_error(dotted + " is not drawn");
        return py::none();
    }

    // None removes the key: it takes its built-in value again.
    void set(const std::string& dotted, py::handle value) {
        toml::table doc = file_.root;
        put(doc, dotted, value);
        try {
            commit(std::move(doc));
        } catch (const py::value_error& e) {
            // A study may draw only numeric keys: any other is unknown there.
            const std::vector<std::string> path = key_path(dotted);
            const auto numeric = sim::numeric_keys();
            if (path[0] == "dispersion" && path.size() == 2 &&
                std::find(numeric.begin(), numeric.end(), path[1]) == numeric.end())
                throw py::key_error(e.what());
            throw;
        }
    }

    // Several keys at once, checked together.
    void update(const py::dict& values) {
        toml::table doc = file_.root;
        for (auto&& [k, v] : values) put(doc, py::str(k), v);
        commit(std::move(doc));
    }

    // Every key with a value, in the key table's order (to_toml's), then
    // the drawn ones.
    py::list keys() const {
        py::list out;
        for (const sim::scenario_key& k : sim::scenario_keys())
            if (find(view_, key_path(std::string(k.dotted))) != nullptr) out.append(std::string(k.dotted));
        if (const toml::node* d = doc().get("dispersion"); d != nullptr && d->is_table())
            for (auto&& [drawn, unused] : *d->as_table()) out.append("dispersion." + std::string(drawn.str()));
        return out;
    }

    py::dict to_dict() const {
        py::dict d = to_python(view_);
        if (const toml::node* n = doc().get("dispersion")) d["dispersion"] = to_python(*n);
        return d;
    }

    std::string to_toml() const {
        std::string out = sim::to_toml(resolved_);
        if (const toml::node* n = doc().get("dispersion"))
            out += "\n" + toml_text(toml::table{{"dispersion", *n}});
        return out;
    }

    std::vector<study::variable> variables() const {
        try {
            return study::parse_dispersion(file_, sim::numeric_keys());
        } catch (const study::study_error& e) {
            fault(e.what(), file_.name);
        }
    }

private:
    static constexpr const char* edited_name = "<scenario>";

    // The reader's faults as the command words them; an edited scenario's
    // without a position in a text the user never saw.
    [[noreturn]] static void fault(const std::string& message, const std::string& name) {
        raise_fault(name == edited_name ? without_position(message, name) : message);
    }
    template <class Read>
    static sim::scenario_file read(Read&& r) {
        try {
            return r();
        } catch (const sim::scenario_error& e) {
            fault(e.what(), edited_name);
        }
    }

    // Resolves the file: its keys, and the scenario they describe.
    explicit scenario_doc(sim::scenario_file file) : file_(std::move(file)), name_(file_.name) {
        try {
            resolved_ = sim::scenario_of(file_);
        } catch (const sim::scenario_error& e) {
            fault(e.what(), file_.name);
        }
        view_ = toml::parse(sim::to_toml(resolved_));
    }
    const toml::table& doc() const noexcept { return file_.root; }

    static void put(toml::table& doc, const std::string& dotted, py::handle value) {
        const std::vector<std::string> path = key_path(dotted);
        toml::table* t = &doc;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            toml::node* n = t->get(path[i]);
            if (n == nullptr || !n->is_table()) n = &t->insert_or_assign(path[i], toml::table{}).first->second;
            t = n->as_table();
        }
        if (value.is_none()) {
            t->erase(path.back());
            return;
        }
        toml::array one;
        append_python(one, value, dotted);
        one.get(0)->visit([&](auto&& node) { t->insert_or_assign(path.back(), std::move(node)); });
    }

    void commit(toml::table doc) {
        const std::string text = toml_text(doc);
        scenario_doc next(read([&] { return sim::parse_scenario_file(text, edited_name); }));
        if (next.doc().get("dispersion") != nullptr) (void)next.variables();
        next.name_ = name_;
        *this = std::move(next);
    }

    sim::scenario_file file_;  // the keys given, [dispersion] included, as the reader read them
    sim::scenario resolved_;
    toml::table view_;         // to_toml(resolved_) read back: every key with its value
    std::string name_;         // the source a report names
};

// ---- interruptible work -------------------------------------------------------------

// Runs `work` on a thread of its own while this one, holding the GIL only
// briefly, looks for signals (Ctrl-C) and calls `progress` every 0.1 s.  A
// signal sets `cancel`; the work must then end soon, and its Python
// exception is raised once it has.
template <class Work>
auto interruptible(Work&& work, std::atomic<bool>& cancel, const std::function<void()>& progress) {
    std::packaged_task<decltype(work())()> task(std::forward<Work>(work));
    auto result = task.get_future();
    std::optional<py::error_already_set> interrupted;
    {
        py::gil_scoped_release unlocked;
        std::thread worker(std::move(task));
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            py::gil_scoped_acquire locked;
            if (interrupted) continue;
            try {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                if (progress) progress();
            } catch (py::error_already_set& e) {
                interrupted.emplace(std::move(e));
                cancel = true;
            }
        }
        worker.join();
    }
    if (interrupted) throw std::move(*interrupted);
    return result.get();  // rethrows what the work threw
}

// ---- one run ------------------------------------------------------------------------

// Every CSV column of every record, in the row writer's order: the
// spherical model's after the others, as its fall.csv has them.
template <class Real>
class column_sink final : public sim::record_sink<Real> {
public:
    column_sink(const std::atomic<bool>& cancel, bool spherical) : cancel_(cancel), spherical_(spherical) {}
    std::vector<double> values;
    bool out_of_memory = false;

    bool record(const sim::flight_record<Real>& r) override {
        if (cancel_.load(std::memory_order_relaxed)) return false;
        try {
            const auto put = [this](auto v) { values.push_back(static_cast<double>(v)); };
            io::for_each_csv_value(r, put);
            if (spherical_) io::for_each_csv_spherical_value(r, put);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return false;
        }
        return true;
    }

    // Per column: whether it is the run's own arithmetic (a Real).
    static std::vector<bool> is_real(bool spherical) {
        std::vector<bool> out;
        const auto put = [&](auto v) { out.push_back(std::is_same_v<decltype(v), Real>); };
        io::for_each_csv_value(sim::flight_record<Real>{}, put);
        if (spherical) io::for_each_csv_spherical_value(sim::flight_record<Real>{}, put);
        return out;
    }

private:
    const std::atomic<bool>& cancel_;
    bool spherical_;
};

// The column names of a CSV header, or of the spherical model's columns after it.
void append_names(std::string_view header, std::vector<std::string>& names) {
    if (!header.empty() && header.back() == '\n') header.remove_suffix(1);
    if (!header.empty() && header.front() == ',') header.remove_prefix(1);
    for (std::size_t start = 0;;) {
        const std::size_t comma = header.find(',', start);
        names.emplace_back(header.substr(start, comma - start));
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
}

std::vector<std::string> csv_columns(bool spherical) {
    std::vector<std::string> names;
    append_names(io::csv_header(), names);
    if (spherical) append_names(io::csv_spherical_header(), names);
    return names;
}

// The figures of runs.csv: the landing point's only over a globe, and each
// [[parachute]] stage's.
py::dict figures_dict(const study::run_result& r, const sim::scenario& s) {
    const study::study_columns layout(0, s.run.model == sim::flight_model::spherical, s.parachutes.size);
    py::dict d;
    for (std::size_t f = 0; f < layout.figures(); ++f)
        d[py::str(layout.figure_name(f))] = r.figures[layout.result_index(f)];
    return d;
}

// The records as NumPy arrays, one per column: a column of the run's own
// arithmetic in its type (float32 in single precision), any other float64.
template <class Real>
py::dict column_arrays(const column_sink<Real>& sink, bool spherical) {
    const std::vector<bool> is_real = column_sink<Real>::is_real(spherical);
    const std::vector<std::string> names = csv_columns(spherical);
    if (names.size() != is_real.size()) throw std::logic_error("the CSV header and row disagree");
    const std::size_t n_cols = names.size(), n_rows = sink.values.size() / n_cols;
    py::dict columns;
    for (std::size_t c = 0; c < n_cols; ++c) {
        const auto fill = [&](auto array) {
            auto out = array.template mutable_unchecked<1>();
            for (std::size_t i = 0; i < n_rows; ++i)
                out(static_cast<py::ssize_t>(i)) =
                    static_cast<typename decltype(array)::value_type>(sink.values[i * n_cols + c]);
            columns[py::str(names[c])] = array;
        };
        if (is_real[c] && std::is_same_v<Real, float>)
            fill(py::array_t<float>(static_cast<py::ssize_t>(n_rows)));
        else
            fill(py::array_t<double>(static_cast<py::ssize_t>(n_rows)));
    }
    return columns;
}

// One run of the scenario's model, as reentry-sim run flies it.
template <class Real>
py::dict run_in(const scenario_doc& sc, const std::function<void()>& progress) {
    // A copy: while the run goes on without the GIL, another thread may edit the scenario.
    const sim::scenario s = sc.resolved();
    const std::string name = sc.name();
    const bool spherical = s.run.model == sim::flight_model::spherical;
    std::atomic<bool> cancel{false};
    column_sink<Real> sink(cancel, spherical);
    const sim::flight_figures f = interruptible([&] { return sim::fly<Real>(s, &sink); }, cancel, progress);
    if (sink.out_of_memory) throw std::bad_alloc();

    const study::run_result row = study::result_of(f);
    py::dict out;
    out["columns"] = column_arrays(sink, spherical);
    out["figures"] = figures_dict(row, s);
    out["status"] = std::string(study::status_name(row.status));
    out["outcome"] = sim::outcome_name(f.end);
    out["report"] = name_text(io::report_text(s, name, f));
    out["report_json"] = name_text(io::run_report_json(s, name, f));
    // What the command warns of on its standard error.
    py::list warnings;
    for (const auto& found : {sim::scenario_warnings(s), sim::flight_warnings(s, f)})
        for (const std::string& w : found) warnings.append(message_line(w));
    out["warnings"] = warnings;
    return out;
}

py::dict run(const scenario_doc& sc) {
    return sc.resolved().run.prec == sim::precision::double_ ? run_in<double>(sc, {}) : run_in<float>(sc, {});
}

// ---- a study ------------------------------------------------------------------------

// A directory of one's own for the study's files, removed with everything in it.
class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "reentry-study-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), pattern);
        path_ = pattern;
    }
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

py::dict summary_dict(const study::study_summary& summary, std::uint64_t seed) {
    py::dict outcomes, statistics;
    std::uint64_t runs = 0;
    for (std::size_t i = 0; i < study::status_names.size(); ++i) {
        outcomes[py::str(std::string(study::status_names[i]))] = summary.outcomes[i];
        runs += summary.outcomes[i];
    }
    for (const study::column_statistics& c : summary.columns)
        statistics[py::str(c.name)] = py::dict(py::arg("n") = c.n, py::arg("mean") = c.mean, py::arg("sd") = c.sd,
                                               py::arg("min") = c.min, py::arg("p1") = c.p1, py::arg("p50") = c.p50,
                                               py::arg("p99") = c.p99, py::arg("max") = c.max);
    py::dict d;
    d["runs"] = runs;
    d["seed"] = seed;
    d["outcomes"] = outcomes;
    d["statistics"] = statistics;
    d["text"] = name_text(summary.text);
    return d;
}

// A Python int as the command reads the option's text: its range, its words.
std::uint64_t count_option(const char* option, py::handle value, study::count_range r) {
    const std::string text = py::str(value);
    if (const std::optional<std::uint64_t> v = study::count_of(text, r)) return *v;
    throw py::value_error(std::string(option) + ": " + study::count_fault(r, text));
}

// `threads` None: every core, as without --threads.
py::dict dispersion(const scenario_doc& sc, py::object runs_value, py::object seed_value, py::object threads_value,
                    const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    // The command's checks, in its order, with its words.
    const std::uint64_t n = count_option("--runs", runs_value, study::runs_range);
    const std::uint64_t seed = count_option("--seed", seed_value, study::seed_range);
    const std::uint64_t threads =
        threads_value.is_none() ? 0 : count_option("--threads", threads_value, study::threads_range);
    const std::vector<study::variable> vars = sc.variables();
    const sim::scenario base = sc.resolved();

    study::cluster procs(nullptr, nullptr);
    if (procs.size() > 1) throw std::runtime_error("a study from Python runs in one process, not under MPI");
    scratch_dir dir;
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> done{0};
    study::settings s;
    s.scenario_name = sc.name();
    s.runs = n;
    s.seed = seed;
    s.threads = static_cast<unsigned>(threads);
    s.dir = dir.path();
    s.cancel = &cancel;
    study::describe_base(s, base);  // as the command: the same summary, over a globe its footprint too

    // A study over a globe carries the landing columns too, as runs.csv does.
    const study::study_columns layout(vars.size(), s.globe, s.stages);
    const std::size_t width = layout.row_width();
    // Every row is kept here: a count the memory cannot address is said so, not left to NumPy's words.
    if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / sizeof(double) / width) {
        PyErr_SetString(PyExc_MemoryError, ("a study of " + std::to_string(n) + " runs does not fit in memory (" +
                                            std::to_string(width) + " numbers a run)")
                                               .c_str());
        throw py::error_already_set();
    }
    py::array_t<double> rows({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(width)});
    double* const out = rows.mutable_data();
    // The row the study writes, kept here too: runs.csv's fields in memory.
    const auto runner = [&](std::uint64_t run, std::span<const double> values) {
        const study::run_result r = study::fly_drawn(base, vars, values);
        double* row = out + run * width;
        std::copy(values.begin(), values.end(), row);
        row[vars.size()] = static_cast<double>(r.status);
        layout.put_figures(r, row + vars.size() + 1);
        done.fetch_add(1, std::memory_order_relaxed);
        return r;
    };
    const std::function<void()> report = progress ? std::function<void()>([&] { progress(done.load(), n); })
                                                  : std::function<void()>();
    const std::optional<study::study_summary> summary =
        interruptible([&] { return study::run_study(s, vars, runner, procs); }, cancel, report);
    if (progress) progress(n, n);

    py::list keys, figures, statuses;
    for (const study::variable& v : vars) keys.append(v.key);
    for (std::size_t f = 0; f < layout.figures(); ++f) figures.append(layout.figure_name(f));
    for (std::string_view st : study::status_names) statuses.append(std::string(st));
    py::dict d;
    d["rows"] = rows;
    d["variables"] = keys;
    d["figures"] = figures;
    d["statuses"] = statuses;
    d["summary"] = summary_dict(*summary, seed);
    return d;
}

scenario_doc scenario_of(const scenario_doc& sc, std::uint64_t seed, py::object run_value, std::uint64_t runs) {
    const std::string text = py::str(run_value);
    const std::optional<std::uint64_t> run = study::count_of(text, {0, runs - 1});
    if (!run) throw py::index_error("run " + text + " is not " + study::runs_of_study(runs));
    return scenario_doc::of(study::scenario_of_run(sc.resolved(), sc.variables(), seed, *run));
}

}  // namespace

PYBIND11_MODULE(_reentry, m) {
    m.doc() = "The native part of the reentry package; use the package itself.";
    m.attr("__version__") = std::string(io::program_version());

    py::class_<scenario_doc>(m, "ScenarioDoc")
        .def(py::init<>())
        .def_static("from_text", &scenario_doc::from_text, py::arg("text"), py::arg("name"))
        .def_static("load", &scenario_doc::load, py::arg("path"))
        .def("get", &scenario_doc::get)
        .def("set", &scenario_doc::set)
        .def("update", &scenario_doc::update)
        .def("keys", &scenario_doc::keys)
        .def("to_dict", &scenario_doc::to_dict)
        .def("to_toml", &scenario_doc::to_toml)
        .def("copy", [](const scenario_doc& d) { return d; })
        .def_property_readonly("name", [](const scenario_doc& d) { return name_text(d.name()); });

    m.def("run", &run, py::arg("scenario"));
    m.def("dispersion", &dispersion, py::arg("scenario"), py::arg("runs"), py::arg("seed"),
          py::arg("threads").none(true), py::arg("progress") = nullptr);
    m.def("scenario_of", &scenario_of, py::arg("scenario"), py::arg("seed"), py::arg("run"), py::arg("runs"));
    m.def("csv_columns", &csv_columns, py::arg("spherical") = false);
}
