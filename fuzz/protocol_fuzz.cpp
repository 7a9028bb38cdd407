// Fuzz target: a sequence of integrator calls chosen by the input -- flags,
// output points, tolerances, poisoned components, a derivative that throws --
// on a small linear system.
// Checks every return against an independent model of the call protocol
// (invalid / stop / integrate), the ranges of the workspace counters, and,
// with the workspace in its own exactly sized allocation, every access.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "ode/rkf45.hpp"

namespace {

class input {
public:
    input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    template <class T, std::size_t N>
    T pick(const T (&choices)[N]) { return choices[byte() % N]; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what, int detail) {
    std::fprintf(stderr, "protocol fuzz: %s (%d)\n", what, detail);
    std::abort();
}

constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// What the protocol must do with a call, from the caller's view alone: the
// arguments and what earlier calls returned.
enum class outcome { invalid, stop, integrate };

struct prediction {
    outcome what = outcome::invalid;
    int entry_flag = 0;  // the flag the body starts with (after a restore)
    int mode = 0;        // the mode the body runs in
};

struct model {
    int resume = 0;        // the early return still to be answered: 3, 4, 5, 6 or 0
    bool started = false;  // an initial step has been estimated
    int saved_flag = 0;    // the flag a restore brings back
    float saved_rel = 0, saved_abs = 0;

    prediction predict(int n, int flag, float rel, float abs, float t, float tout) const {
        prediction p;
        if (n <= 0 || rel < 0 || abs < 0 || !std::isfinite(t) || !std::isfinite(tout)) return p;
        const long long mode = flag < 0 ? -static_cast<long long>(flag) : flag;
        if (mode == 0 || mode > 8) return p;
        p.what = outcome::integrate;
        p.entry_flag = flag;
        p.mode = static_cast<int>(mode);
        if (mode == 1) return p;
        if (t == tout && resume != 3) {
            p.what = outcome::invalid;
            return p;
        }
        bool restore = false;
        if (mode == 2) {
            if (resume == 3 || !started) restore = true;
            else if ((resume == 5 && abs == 0) || (resume == 6 && rel <= saved_rel && abs <= saved_abs))
                p.what = outcome::stop;
        } else if (flag == 3 || flag == 4 || (flag == 5 && abs > 0)) {
            restore = true;
        } else {
            p.what = outcome::stop;
        }
        if (restore) {
            p.entry_flag = saved_flag;
            if (resume == 3) p.mode = saved_flag < 0 ? -saved_flag : saved_flag;
        }
        return p;
    }

    // A start rejected with 8 leaves a restart through the code-3 path.
    void rejected(int flag) {
        if (flag == 1 || flag == -1) {
            resume = 3;
            saved_flag = flag;
        }
    }

    // f threw inside the body: the next call starts afresh from (t, y).
    void thrown(const prediction& p) {
        resume = 3;
        saved_flag = p.entry_flag >= 0 ? 1 : -1;
    }

    // What a body call that returned `code` leaves behind.
    void record(const prediction& p, int code, float rel, float abs, float t_before, float tout) {
        saved_rel = rel;
        saved_abs = abs;
        resume = code >= 3 && code <= 6 ? code : 0;
        saved_flag = p.entry_flag;
        if (code == 3) return;  // returned before anything else
        const bool estimates = p.mode == 1 ? !(t_before == tout) : !started;
        if (p.mode == 1) started = false;
        if (estimates) {
            started = true;
            saved_flag = p.entry_flag >= 0 ? 2 : -2;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input in(data, size);
    const int n = 1 + in.byte() % 4;
    // Stiff systems far from t = 0 make the smallest step too coarse: code 6.
    const float stiffness[] = {1.0f, 1.0f, 1e3f, 1e7f};
    const float scale = in.pick(stiffness);
    std::vector<float> coupling(static_cast<std::size_t>(2 * n));
    for (float& c : coupling) c = static_cast<float>(static_cast<int>(in.byte() % 33) - 16) * 0.5f * scale;
    struct derivative_failed {
        int evaluation;
    };
    int throw_at = -1;  // evaluations of this call before f throws; -1: none
    const auto f = [&](float, const float* y, float* d) {
        if (throw_at >= 0 && throw_at-- == 0) throw derivative_failed{throw_at};
        for (int k = 0; k < n; ++k)
            d[k] = coupling[static_cast<std::size_t>(2 * k)] * y[k] +
                   coupling[static_cast<std::size_t>(2 * k + 1)] * y[(k + 1) % n];
    };

    // Exactly sized, separately allocated, uninitialised: an overrun is seen.
    std::unique_ptr<float[]> work(new float[static_cast<std::size_t>(ode::work_size(n))]);
    std::unique_ptr<int[]> iwork(new int[ode::iwork_size]);
    std::unique_ptr<float[]> y(new float[static_cast<std::size_t>(n)]);
    const float starts[] = {0.0f, 1.0f, -2.5f, 1e-3f, 100.0f};
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) y[k] = in.pick(starts);

    const float steps[] = {1.0f, -1.0f, 0.0f, 1e-6f, 0.25f, 10.0f, 1e4f, -0.5f, infinity, not_a_number, 1e-30f};
    const float rels[] = {1e-6f, 1e-4f, 0.0f, 1e-12f, 1e-3f, -1e-6f, not_a_number, 1.0f, 1e-6f};
    const float abss[] = {1e-6f, 0.0f, 1e-3f, 1e-9f, -1.0f, not_a_number, 1e-6f};
    const int wild_flags[] = {0, 9, -9, INT_MIN, INT_MAX, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8, 1, -1, 2, -2};

    const float origins[] = {0.0f, 0.0f, 1.0f, 1e8f};
    float t = in.pick(origins);
    float rel = in.pick(rels), abs = in.pick(abss);
    int flag = (in.byte() & 1) != 0 ? 1 : -1;
    model m;
    bool any_body = false;
    int calls = 0;
    int burst = 0;  // plain one-second calls still to make, enough to crowd
    while ((!in.empty() || burst > 0) && calls++ < 400) {
        if (burst == 0 && in.byte() == 0x7f) burst = 120;
        const bool plain = burst > 0;
        if (plain) --burst;
        const float tout = t + (plain ? 1.0f : in.pick(steps));
        const std::uint8_t choice = plain ? 0xff : in.byte();
        if ((choice & 3) == 0 && any_body) flag = in.pick(wild_flags);
        if ((choice & 12) == 0) rel = in.pick(rels);
        if ((choice & 48) == 0) abs = in.pick(abss);
        if (choice >= 0xf8 && !plain) y[static_cast<std::size_t>(in.byte() % n)] = (choice & 1) != 0 ? not_a_number : -infinity;
        throw_at = (choice & 0xc0) == 0x80 && !plain ? in.byte() % 24 : -1;

        const prediction expected = m.predict(n, flag, rel, abs, t, tout);
        const std::vector<float> work_before(work.get(), work.get() + ode::work_size(n));
        const std::vector<int> iwork_before(iwork.get(), iwork.get() + ode::iwork_size);
        const int passed = flag;
        const float t_before = t, rel_before = rel;
        const std::vector<float> y_before(y.get(), y.get() + n);
        bool stopped = false, threw = false;
        try {
            ode::rkf45(f, n, y.get(), t, tout, rel, abs, flag, work.get(), iwork.get());
        } catch (const derivative_failed&) {
            threw = true;
        } catch (const ode::integration_stopped& stop) {
            stopped = true;
            if (expected.what != outcome::stop) fail("unexpected stop", stop.code());
            if (flag != passed) fail("a stop changed the flag", flag);
            if (std::memcmp(work_before.data(), work.get(), work_before.size() * sizeof(float)) != 0 ||
                std::memcmp(iwork_before.data(), iwork.get(), iwork_before.size() * sizeof(int)) != 0)
                fail("a stop changed the workspace", stop.code());
        }
        if (stopped) {
            flag = 2;  // a caller that mends nothing keeps being stopped; carry on
            continue;
        }
        if (threw) {
            if (expected.what != outcome::integrate) fail("f called where the protocol forbids it", 0);
            m.thrown(expected);
            any_body = true;
            if (ode::resume_code(iwork.get()) != 3) fail("a throw did not mark the workspace", ode::resume_code(iwork.get()));
            flag = (in.byte() & 1) != 0 ? 2 : -2;  // go on from the last accepted point
            continue;
        }
        if (expected.what == outcome::stop) fail("no stop where the protocol requires one", flag);
        if (expected.what == outcome::invalid) {
            if (flag != 8) fail("expected code 8", flag);
            if (std::memcmp(&t, &t_before, sizeof t) != 0) fail("code 8 moved t", 0);
            if (std::memcmp(y.get(), y_before.data(), y_before.size() * sizeof(float)) != 0) fail("code 8 changed y", 0);
            m.rejected(passed);
            flag = any_body && (in.byte() & 1) != 0 ? 2 : 1;
            continue;
        }
        if (flag < -2 || flag == -1 || flag == 0 || flag == 1 || flag > 7) fail("impossible code from the body", flag);
        if (flag == -2 && expected.entry_flag > 0) fail("one-step return in interval mode", flag);
        const bool any_body_before = any_body;
        any_body = true;
        m.record(expected, flag, rel_before, abs, t_before, tout);

        // Workspace counters stay within their ranges.
        const ode::workspace<float> ws{work.get(), iwork.get(), n};
        const int evals = ode::evaluations(iwork.get()), crowd = ode::crowded_calls(iwork.get()),
                  started = ws.started(), resume = ode::resume_code(iwork.get());
        if (ws.saved_flag() != m.saved_flag) fail("saved_flag differs from the model", ws.saved_flag());
        if (flag != 3) {
            // Attempts begin only at 3000 or below and add at most 6; a call
            // that only extrapolates to tout adds 1 whatever the count.
            const int before = any_body_before ? ode::evaluations(iwork_before.data()) : 0;
            if (evals < 0 || evals > std::max(3006, before + 1)) fail("eval_count out of range", evals);
            if (crowd < 0 || crowd > 99) fail("crowd_count out of range", crowd);
            if (started != (m.started ? 1 : 0)) fail("started differs from the model", started);
        }
        if (resume != m.resume) fail("resume_code differs from the model", resume);
        if (flag == 2 && !(t == tout)) fail("code 2 away from tout", 0);

        // Answer the return as a caller would, mostly correctly.
        const std::uint8_t answer = plain ? 4 : in.byte();
        if (flag == 5 && (answer & 1) != 0) abs = 1e-6f;
        if (flag == 6 && (answer & 2) != 0) rel = rel * 10.0f;
        if ((answer & 4) != 0) flag = flag < 0 ? -2 : 2;  // else pass the code back as is
    }
    return 0;
}
