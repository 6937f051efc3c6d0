// The thread team of gridkernels.h: workers started once and reused by
// every call that is given the team, compiled into each library.
//
// A call publishes its work and opens it; the workers, woken through one
// futex word (a few by the call, more by each that joins), join it one by one (each takes the next thread index) while
// it is open and has room. When the calling thread has done its own part
// it closes the call, so a worker that gets a processor only after that
// no longer holds it up, and waits for the workers inside to leave. All
// of a call's bookkeeping lives in one 64-bit word, so that joining,
// leaving and closing are single atomic operations.
//
// Between calls a worker spins for a short while (calls in quick
// succession find it awake), then sleeps on the futex word.
#include "thread_team.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <unistd.h>
#if defined(__linux__)
#  include <linux/futex.h>
#  include <sys/syscall.h>
#else
#  include <condition_variable>
#endif

#include "call_setup.h"

namespace gridkernels_internal {
namespace {

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A 32-bit counter that threads can sleep on until it changes.
class Doorbell {
public:
    uint32_t value() const { return count_.load(std::memory_order_acquire); }

    // Changes the counter and wakes up to `sleepers` threads asleep on it.
    void ring(int sleepers = INT_MAX)
    {
#if defined(__linux__)
        count_.fetch_add(1, std::memory_order_seq_cst);
        wake(sleepers);
#else
        (void)sleepers;
        {
            std::lock_guard<std::mutex> lock(m_);
            count_.fetch_add(1, std::memory_order_seq_cst);
        }
        cv_.notify_all();
#endif
    }

    // Wakes up to `sleepers` more threads asleep on the counter since it
    // last changed (elsewhere ring() woke them all).
    void wake(int sleepers)
    {
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&count_), FUTEX_WAKE_PRIVATE, sleepers,
                nullptr, nullptr, 0);
#else
        (void)sleepers;
#endif
    }

    // Returns once the counter differs from `seen` (or spuriously).
    void sleep(uint32_t seen)
    {
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&count_), FUTEX_WAIT_PRIVATE, seen,
                nullptr, nullptr, 0);
#else
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return count_.load() != seen; });
#endif
    }

private:
    std::atomic<uint32_t> count_{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");
#if !defined(__linux__)
    std::mutex m_;
    std::condition_variable cv_;
#endif
};

// Waits until done() holds: spins for up to `spin`, then sleeps on `bell`,
// which whoever makes done() true rings.
template <class Done>
void await(Doorbell &bell, std::chrono::nanoseconds spin, const Done &done)
{
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned i = 0; !done(); ++i) {
        cpu_relax();
        if (i % 64 == 63 && std::chrono::steady_clock::now() > until) break;
    }
    for (;;) {
        const uint32_t seen = bell.value();
        if (done()) return;
        bell.sleep(seen);
    }
}

// How long a worker stays awake for the next call, and how long a calling
// thread spins for its workers to leave before it sleeps. Spinning costs
// the machine that much processor time per worker and call.
constexpr std::chrono::microseconds idle_spin{20};
constexpr std::chrono::microseconds leave_spin{20};

// Sleeping workers are woken as a tree: the calling thread wakes this many,
// and each worker that joins wakes as many more while the call has room.
// The calling thread starts its own part after two wake-ups instead of
// one per worker, and the woken workers are spread from several
// processors instead of all from the caller's.
constexpr int wake_fan_out = 2;

// The word of one call: open flag, the workers it takes, the workers that
// joined it, and the workers still inside, in fields of 21 bits.
struct CallWord {
    static constexpr int field_bits = 21;
    static constexpr uint64_t field = (uint64_t{1} << field_bits) - 1;
    static constexpr uint64_t open = uint64_t{1} << 63;
    static constexpr int limit_shift = 2 * field_bits, joined_shift = field_bits;
    static constexpr uint64_t one_inside = 1, one_joined = uint64_t{1} << joined_shift;

    static uint64_t opened(uint64_t limit) { return open | limit << limit_shift; }
    static uint64_t limit(uint64_t w) { return w >> limit_shift & field; }
    static uint64_t joined(uint64_t w) { return w >> joined_shift & field; }
    static uint64_t inside(uint64_t w) { return w & field; }
};
static_assert(most_team_threads <= static_cast<int32_t>(CallWord::field), "fields hold a team");

class ThreadTeam final : public gk_team {
public:
    static gk_team *create(int32_t threads) noexcept
    {
        if (threads == -1) threads = online_cores();
        if (threads < 1 || threads > most_team_threads) return nullptr;
        ThreadTeam *team = new (std::nothrow) ThreadTeam(threads);
        if (team == nullptr) return nullptr;
        if (!team->start_workers()) {
            delete team;
            return nullptr;
        }
        return team;
    }

private:
    static const TeamOps ops_table;

    explicit ThreadTeam(int32_t threads) : gk_team{team_magic, &ops_table}, size_(threads) {}

    ~ThreadTeam()
    {
        magic = 0;
        stop_.store(true, std::memory_order_seq_cst);
        wake_.ring();
        for (int32_t i = 0; i < n_started_; ++i) workers_[i].join();
    }

    // All workers or none: false when one could not be started.
    bool start_workers() noexcept
    {
        if (size_ == 1) return true;
        try {
            workers_.reset(new std::thread[static_cast<size_t>(size_ - 1)]);
            for (; n_started_ < size_ - 1; ++n_started_)
                workers_[n_started_] = std::thread([this] { serve(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    // A worker's life: wait for a call, join it if it has room, repeat. It
    // counts from the doorbell's first value, not from what it reads when
    // it starts: a call (or the stop) may have rung before that.
    void serve() noexcept
    {
        uint32_t seen = 0;
        for (;;) {
            await(wake_, idle_spin, [&] { return wake_.value() != seen; });
            seen = wake_.value();
            if (stop_.load(std::memory_order_acquire)) return;
            join_call();
        }
    }

    void join_call() noexcept
    {
        uint64_t w = word_.load(std::memory_order_acquire);
        do {
            if ((w & CallWord::open) == 0 || CallWord::joined(w) >= CallWord::limit(w)) return;
        } while (!word_.compare_exchange_weak(w, w + CallWord::one_joined + CallWord::one_inside,
                                              std::memory_order_acq_rel));
        const int t = static_cast<int>(CallWord::joined(w)) + 1;
        if (static_cast<uint64_t>(t) < CallWord::limit(w)) wake_.wake(wake_fan_out);
        work_(context_, t);
        const uint64_t left = word_.fetch_sub(CallWord::one_inside, std::memory_order_acq_rel) -
                              CallWord::one_inside;
        if ((left & CallWord::open) == 0 && CallWord::inside(left) == 0) left_.ring();
    }

    bool run(int n, void (*work)(void *, int), void *context) noexcept
    {
        if (getpid() != owner_) return false;
        std::lock_guard<std::mutex> turn(turn_);
        const int threads = n < size_ ? n : size_;
        if (threads > 1) {
            work_ = work;
            context_ = context;
            word_.store(CallWord::opened(static_cast<uint64_t>(threads - 1)),
                        std::memory_order_release);
            wake_.ring(threads - 1 < wake_fan_out ? threads - 1 : wake_fan_out);
        }
        work(context, 0);
        if (threads > 1) {
            word_.fetch_and(~CallWord::open, std::memory_order_acq_rel);
            await(left_, leave_spin, [&] {
                return CallWord::inside(word_.load(std::memory_order_acquire)) == 0;
            });
        }
        return true;
    }

    const int32_t size_;
    const pid_t owner_ = getpid();
    std::unique_ptr<std::thread[]> workers_;
    int32_t n_started_ = 0;
    std::mutex turn_;                  // held by the call the team runs
    void (*work_)(void *, int) = nullptr;  // that call's work, set before it opens
    void *context_ = nullptr;
    std::atomic<uint64_t> word_{0};    // a CallWord
    std::atomic<bool> stop_{false};
    Doorbell wake_;  // rung when a call opens, and to stop
    Doorbell left_;  // rung when the last worker leaves a closed call

public:
    static int32_t threads_of(const gk_team *t) { return static_cast<const ThreadTeam *>(t)->size_; }
    static bool run_on(gk_team *t, int n, void (*work)(void *, int), void *context)
    {
        return static_cast<ThreadTeam *>(t)->run(n, work, context);
    }
    static void destroy(gk_team *t)
    {
        ThreadTeam *team = static_cast<ThreadTeam *>(t);
        // A forked child has none of the workers: nothing can be joined.
        if (getpid() == team->owner_) delete team;
    }
};

const TeamOps ThreadTeam::ops_table{&ThreadTeam::threads_of, &ThreadTeam::run_on,
                                    &ThreadTeam::destroy};

}  // namespace
}  // namespace gridkernels_internal

using gridkernels_internal::team_magic;

extern "C" GRIDKERNELS_API gk_team *gk_team_create(int32_t threads)
{
    return gridkernels_internal::ThreadTeam::create(threads);
}

extern "C" GRIDKERNELS_API void gk_team_destroy(gk_team *team)
{
    if (team != nullptr && team->magic == team_magic) team->ops->destroy(team);
}

extern "C" GRIDKERNELS_API int32_t gk_team_threads(const gk_team *team)
{
    return team != nullptr && team->magic == team_magic ? team->ops->threads(team) : 1;
}
