#include "study/dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "study/dispersion.hpp"

namespace study {

namespace {

// While waiting for a message there is nothing else to do on this thread;
// a short sleep leaves the core to the threads that compute.
void pause_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

}  // namespace

chunk_dispatcher::chunk_dispatcher(root_channel& procs, row_sink& writer, const chunk_plan& plan,
                                   std::size_t width, std::uint64_t own_window, std::chrono::milliseconds timeout)
    : procs_(procs),
      writer_(writer),
      plan_(plan),
      n_chunks_(plan.count()),
      width_(width),
      timeout_(timeout),
      capacity_(own_window),
      peers_(static_cast<std::size_t>(procs.size())) {
    for (peer& p : peers_) p.heard = std::chrono::steady_clock::now();
}

bool chunk_dispatcher::complete() const noexcept { return next_written_ >= plan_.count(); }

// The reorder buffer holds the chunks finished after the oldest unwritten
// one.  It may span a few times what all ranks hold at once; beyond that,
// grants wait for the gap to close, so memory does not grow with N.  A gap
// that is rank 0's own chunk never blocks: its threads are computing it.
bool chunk_dispatcher::full() const {
    const std::uint64_t limit = 64 + 4 * capacity_;
    if (next_grant_ < next_written_ + limit) return false;
    return own_.empty() || own_.front() != next_written_;
}

void chunk_dispatcher::write_ready() {
    for (auto it = ready_.begin(); it != ready_.end() && it->first == next_written_; it = ready_.erase(it)) {
        const chunk c = plan_.at(next_written_);
        writer_.add(c.first_run, it->second.data(), c.runs);
        ++next_written_;
    }
}

bool chunk_dispatcher::serve() {
    bool progress = false;
    root_channel::message m;
    while (procs_.receive(m)) {
        progress = true;
        peer& p = peers_.at(static_cast<std::size_t>(m.source));
        p.heard = std::chrono::steady_clock::now();
        switch (m.what) {
            case root_channel::kind::ask:
                if (!p.asked) capacity_ += m.chunks;  // its first ask: its window
                p.asked = true;
                p.owed += m.chunks;
                break;
            case root_channel::kind::rows: {
                if (p.granted.empty()) throw std::logic_error("rows from a rank that holds no chunk");
                const std::uint64_t c = p.granted.front();
                p.granted.pop_front();
                if (m.rows.size() != plan_.at(c).runs * width_) throw std::logic_error("rows of the wrong size");
                ready_.emplace(c, std::move(m.rows));
                break;
            }
            case root_channel::kind::done:
                p.done = true;
                break;
        }
    }
    for (std::size_t r = 1; r < peers_.size(); ++r) {
        peer& p = peers_[r];
        for (; p.owed > 0 && next_grant_ < n_chunks_ && !full(); --p.owed) {
            procs_.grant(static_cast<int>(r), next_grant_);
            p.granted.push_back(next_grant_++);
            progress = true;
        }
        if (p.owed > 0 && next_grant_ >= n_chunks_ && !p.told_no_more) {
            procs_.grant(static_cast<int>(r), no_more_chunks);
            p.told_no_more = true;
            p.owed = 0;
        }
    }
    write_ready();
    check_silence();
    return progress;
}

// A rank that says nothing for so long has stopped (a lost node, a SIGSTOP):
// without it the study can never finish.  A rank waiting for a grant the
// full reorder buffer holds back is waiting for us, not silent.
void chunk_dispatcher::check_silence() const {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t r = 1; r < peers_.size(); ++r) {
        const peer& p = peers_[r];
        const bool waiting_for_us = p.owed > 0 && !p.told_no_more;
        if (p.done || waiting_for_us || now - p.heard < timeout_) continue;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - p.heard).count();
        throw study_error("rank " + std::to_string(r) + " has sent nothing for " + std::to_string(seconds) +
                          " s while holding " + std::to_string(p.granted.size()) +
                          " chunk(s) (--rank-timeout): ending the study");
    }
}

std::optional<std::uint64_t> chunk_dispatcher::next_own(const halt_flags& halt) {
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            serve();
            if (halt() || next_grant_ >= n_chunks_) return std::nullopt;
            if (!full()) {
                own_.push_back(next_grant_);
                return next_grant_++;
            }
        }
        pause_briefly();
    }
}

void chunk_dispatcher::finished(std::uint64_t chunk, std::vector<double> rows) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (own_.empty() || own_.front() != chunk) throw std::logic_error("rank 0's chunks finished out of order");
    own_.pop_front();
    ready_.emplace(chunk, std::move(rows));
    serve();
}

void chunk_dispatcher::drain(const halt_flags& halt) {
    const auto all_done = [&] {
        if (next_written_ < n_chunks_ && !halt.cancelled()) return false;
        return std::all_of(peers_.begin() + 1, peers_.end(), [](const peer& p) { return p.done; });
    };
    for (;;) {
        bool progress = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (halt.cancelled()) n_chunks_ = next_grant_;  // the other ranks get "no more" from now on
            progress = serve();
            if (!progress && all_done()) break;
        }
        if (!progress) pause_briefly();
    }
    procs_.flush();
}

chunk_feed::chunk_feed(cluster& procs, std::uint64_t window, std::chrono::milliseconds timeout)
    : procs_(procs), timeout_(timeout) {
    procs_.ask(window);
}

std::optional<std::uint64_t> chunk_feed::next(const halt_flags& halt) {
    std::uint64_t chunk = 0;
    const auto since = std::chrono::steady_clock::now();
    while (!ended_ && !halt()) {
        if (procs_.take_grant(chunk)) {
            if (chunk == no_more_chunks) break;
            procs_.ask(1);  // keeps the window full
            return chunk;
        }
        if (std::chrono::steady_clock::now() - since > timeout_)
            throw study_error("rank 0 has granted nothing for " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) +
                              " s (--rank-timeout): ending the study");
        pause_briefly();
    }
    ended_ = true;
    return std::nullopt;
}

void chunk_feed::close() {
    procs_.send_done();
    procs_.flush();
}

}  // namespace study
