#include "io/legacy_run.hpp"

#include <cstdio>

#include "io/fp_flags.hpp"
#include "io/trajectory_file.hpp"
#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace io {

using namespace sim;

namespace {

// Both files, written in step.  On a failure the diagnostic is printed and
// both files are closed with everything stored so far.
class legacy_files final : public record_sink<float> {
public:
    trajectory_file plain{"fall.dat", 20, record_layout::plain};
    trajectory_file underscored{"fall_lv.dat", 21, record_layout::underscored};
    int status = 0;

    int fail(const trajectory_file& failed) {
        print_failure(failed.failure());
        (void)plain.close();
        (void)underscored.close();
        return status = 2;
    }

    bool record(const flight_record<float>& r) override {
        const float values[fields_per_record] = {r.time,     r.state[0],    r.state[1], r.state[2],
                                                 r.state[3], r.altitude_km, r.speed_m_s, r.acceleration_m_s2};
        char fields[fields_text_length];
        format_fields(values, fields);
        if (!plain.write_record(fields)) return fail(plain), false;
        if (!underscored.write_record(fields)) return fail(underscored), false;
        return true;
    }

    // The files keep what they hold and are closed as at any end; the run
    // failed, so it says why and does not end with success.
    void stopped(stop_reason why) override {
        std::fprintf(stderr, "%s\n", stop_reason_text(why));
        status = 1;
    }
};

}  // namespace

int run_descent(int dir_fd, run_report* report, const scenario& s) {
    clear_fp_flags();
    run_report local;
    run_report& rep = report != nullptr ? *report : local;
    rep = run_report{};

    if (!prepare_process()) return 2;  // before any file is opened
    legacy_files files;
    if (!files.plain.open(dir_fd)) return files.fail(files.plain);
    if (!files.underscored.open(dir_fd)) return files.fail(files.underscored);
    if (!files.underscored.distinct_from(files.plain)) return files.fail(files.underscored);

    engine_options options;
    options.stop_on_non_finite = false;  // NaN records up to the limit, as ever
    options.figures = false;             // nothing reads them
    const flight_figures fig = run_flight<float>(s, &files, options);
    rep.records = fig.records;
    rep.returns = fig.returns;
    rep.evaluations = fig.evaluations;
    rep.parachute_record = fig.parachute_record;
    if (fig.end == outcome::output_failed) return files.status;

    if (!files.plain.close()) return files.fail(files.plain);
    if (!files.underscored.close()) return files.fail(files.underscored);
    write_fp_note(stderr, raised_fp_flags());
    return files.status;
}

}  // namespace io
