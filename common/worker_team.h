// Worker threads for the extended entry points of both libraries: the
// workers of a host's team, or threads started all-or-nothing for one
// call; and seeds handed out in chunks as threads free up. Header only,
// internal to the libraries; nothing here is exported.
#ifndef GRIDKERNELS_WORKER_TEAM_H
#define GRIDKERNELS_WORKER_TEAM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "gridkernels.h"
#include "thread_team.h"

namespace gridkernels_internal {

// Runs work(t) on n threads, each with its own t in [0, n), the calling
// thread taking t = 0; work must not throw, and must share its work out
// dynamically. On a team (not null), a worker that joins only after the
// calling thread has finished work(0) is not called: the others have done
// everything. Without a team (or in a forked child, which has none of the
// team's workers), work(t) runs for every t, each on a thread started for
// this call; every thread is started, and waits, before any work begins:
// if one cannot be started, those already started are released to return
// at once and the result is false, with work never called.
template <class Work>
bool run_team(int n, const Work &work, gk_team *team = nullptr) noexcept
{
    if (n <= 1) {
        work(0);
        return true;
    }
    if (team != nullptr) {
        auto call = [](void *context, int t) { (*static_cast<const Work *>(context))(t); };
        if (team->ops->run(team, n, call, const_cast<Work *>(&work))) return true;
    }
    std::mutex m;
    std::condition_variable cv;
    enum class Go { wait, run, cancel } go = Go::wait;
    // An array rather than a vector: vector's out-of-line members would be
    // exported from the libraries as weak symbols.
    std::unique_ptr<std::thread[]> threads;
    int n_started = 0;
    bool started = true;
    try {
        threads.reset(new std::thread[static_cast<size_t>(n - 1)]);
        for (int t = 1; t < n; ++t) {
            threads[t - 1] = std::thread([&, t] {
                Go g;
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [&] { return go != Go::wait; });
                    g = go;
                }
                if (g == Go::run) work(t);
            });
            ++n_started;
        }
    } catch (...) {
        started = false;
    }
    {
        std::lock_guard<std::mutex> lock(m);
        go = started ? Go::run : Go::cancel;
    }
    cv.notify_all();
    if (started) work(0);
    for (int t = 0; t < n_started; ++t) threads[t].join();
    return started;
}

// The threads of a call over n items: those asked for, but no more than
// the chunks of at least `least` items that n makes (at least one): every
// call of both libraries that shares out items takes its thread count
// from here.
inline int team_threads(int asked, uint64_t n, uint64_t least)
{
    const uint64_t chunks = n == 0 ? 1 : (n - 1) / (least == 0 ? 1 : least) + 1;
    return static_cast<uint64_t>(asked) > chunks ? static_cast<int>(chunks) : asked;
}

// Hands out the index range [0, n) in chunks that shrink as it drains: a
// share 1/parts of what is left, within [least, most]. Early chunks are
// large (fewer hand-outs, room for locality within a chunk); the last ones
// are small, so that threads finish close together.
class GuidedChunkFeed {
public:
    GuidedChunkFeed(uint64_t n, uint64_t parts, uint64_t least, uint64_t most)
        : n_(n), parts_(parts == 0 ? 1 : parts), least_(least == 0 ? 1 : least),
          most_(most < least_ ? least_ : most)
    {
    }
    // The next chunk [first, first + count), or false when none is left.
    bool next(uint64_t &first, uint64_t &count)
    {
        uint64_t f = next_.load(std::memory_order_relaxed);
        for (;;) {
            if (f >= n_) return false;
            const uint64_t left = n_ - f;
            uint64_t c = left / parts_;
            c = c < least_ ? least_ : (c > most_ ? most_ : c);
            if (c > left) c = left;
            if (next_.compare_exchange_weak(f, f + c, std::memory_order_relaxed)) {
                first = f;
                count = c;
                return true;
            }
        }
    }
private:
    const uint64_t n_, parts_, least_, most_;
    std::atomic<uint64_t> next_{0};
};

}  // namespace gridkernels_internal

#endif
