/*
 * Flies the fixed descent from the entry state: it derives the model parameters, opens both
 * trajectory files, then makes up to n_out passes of one output interval each through rkf45. The
 * drag switches to the parachute once the altitude reaches chute_alt, and the run stops at
 * ground_alt. Each record goes to both files, and run_report counts records, integrator returns
 * and evaluations.
 */
#include "sim/descent.hpp"

#include <cmath>
#include <cstdio>

#include "ode/rkf45.hpp"
#include "sim/fp_flags.hpp"
#include "sim/trajectory_file.hpp"

namespace sim {

float drag_factor(float r_ref) noexcept {
    using namespace descent;
    const float area = (r_ref * r_ref) * pi;
    // For r_ref = 2 m: area ≈ 12.566 m², times cd ≈ 5.906, times 500 ≈ 2953.1, over 2800 kg ≈
    // 1.0547; the chute's 20 m gives ≈ 105.47.
    return (500.0f * (area * cd)) / mass;
}

model_params initial_model_params() noexcept {
    using namespace descent;
    model_params p;
    // 6.67408e-11 × 5.9722e24 ≈ 3.986e14, so mu ≈ 398589.
    p.mu = (g_const * m_earth) * 1e-9f;  // m^3 to km^3
    p.r_earth = 6378.0f;
    p.rho0 = (p0 * molar_mass) / (r_gas * temp);
    p.inv_scale_height = (9814.0f * molar_mass) / (r_gas * temp);
    p.k_drag = drag_factor(r_ref_body);
    return p;
}

std::array<float, 4> initial_state() noexcept {
    using namespace descent;
    const double angle = static_cast<double>((pi * gamma0) / 180.0f);
    // 6578 km is r_earth plus 200 km along x; for 0.7° the velocity is about (-0.0951, 7.7878)
    // km/s, the negative x part pointing inward.
    return {6578.0f, 0.0f, -(static_cast<float>(std::sin(angle)) * v_init),
            static_cast<float>(std::cos(angle)) * v_init};
}

namespace {

// Both files, written in step.  On a failure the diagnostic is printed and
// both files are closed with everything stored so far.
struct trajectory_files {
    trajectory_file plain{"fall.dat", 20, record_layout::plain};
    trajectory_file underscored{"fall_lv.dat", 21, record_layout::underscored};

    // Close results are ignored because the run has already failed; 2 is the file-failure exit
    // status.
    int fail(const trajectory_file& failed) {
        print_failure(failed.failure());
        (void)plain.close();
        (void)underscored.close();
        return 2;
    }
};

}  // namespace

int run_descent(int dir_fd, run_report* report, const descent_settings& settings) {
    using namespace descent;
    clear_fp_flags();
    run_report local;
    // Without a caller's report the counts go to a local one, so the loop counts unconditionally.
    run_report& rep = report != nullptr ? *report : local;
    rep = run_report{};

    if (!prepare_process()) return 2;  // before any file is opened
    trajectory_files files;
    if (!files.plain.open(dir_fd)) return files.fail(files.plain);
    if (!files.underscored.open(dir_fd)) return files.fail(files.underscored);
    if (!files.underscored.distinct_from(files.plain)) return files.fail(files.underscored);

    model_params params = initial_model_params();
    std::array<float, 4> state = settings.state;
    float t = 0.0f;
    float tout = 0.0f;
    float rel = rel_tol;
    int flag = ode::start::interval;
    std::array<float, ode::work_size(4)> work{};  // contents before the first call do not matter
    std::array<int, ode::iwork_size> iwork{};

    const keplerf model{&params};
    const auto counted_model = [&model, &rep](float time, const float* y, float* deriv) {
        ++rep.evaluations;
        model(time, y, deriv);
    };

    int status = 0;
    for (int pass = 1; pass <= n_out; ++pass) {
        // Output times are t plus dt_out, built from the time rkf45 left in t.
        tout = t + dt_out;
        try {
            ode::rkf45(counted_model, 4, state.data(), t, tout, rel, settings.abs_tol, flag,
                       work.data(), iwork.data());
        } catch (const ode::integration_stopped& stop) {
            // The files keep what they hold and are closed as at any end; the
            // run failed, so it says why and does not end with success.
            std::fprintf(stderr, "%s\n", stop.what());
            status = 1;
            break;
        }
        // flag + 2 maps codes -2..8 to 0..10; other codes go uncounted.
        if (flag >= -2 && flag <= 8) ++rep.returns[static_cast<std::size_t>(flag + 2)];
        // Every early return is answered by carrying on in interval mode.
        if (flag != ode::status::reached) flag = ode::status::reached;

        const acceleration a = accelerate(params, state.data());
        const float accel = std::sqrt(a.ax * a.ax + a.ay * a.ay);

        if (a.alt <= chute_alt) {
            params.k_drag = drag_factor(r_ref_chute);
            // records + 1 is the number this pass's record would get; it is set only at the first
            // such pass.
            if (rep.parachute_record == 0) rep.parachute_record = rep.records + 1;
        }
        // Tested after the parachute switch and before writing, so no record at or below the
        // ground is written.
        if (a.alt <= ground_alt) break;

        const float record[fields_per_record] = {tout,  state[0], state[1], state[2],
                                                 state[3], a.alt, 1000.0f * a.speed, 1000.0f * accel};
        char fields[fields_text_length];
        format_fields(record, fields);
        if (!files.plain.write_record(fields)) return files.fail(files.plain);
        if (!files.underscored.write_record(fields)) return files.fail(files.underscored);
        ++rep.records;
    }

    // A close failure returns 2 even after an integrator stop.
    if (!files.plain.close()) return files.fail(files.plain);
    if (!files.underscored.close()) return files.fail(files.underscored);
    write_fp_note(stderr, raised_fp_flags());
    return status;
}

}  // namespace sim
