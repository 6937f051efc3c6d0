// The thread team: which sizes it is made with, how the options take it,
// what a call on it runs (each thread index at most once, index 0 on the
// calling thread, no worker still inside when the call returns), that
// calls sharing it take turns, and that a forked child, which has none of
// its workers, still traces with it; and that -1 threads means one per
// core of the affinity set.
#include "call_setup.h"
#include "flowtrace.h"
#include "seedgrow.h"
#include "thread_team.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using gridkernels_internal::CallSetup;
using gridkernels_internal::read_options;

struct TeamDeleter {
    void operator()(gk_team *t) const { gk_team_destroy(t); }
};
using Team = std::unique_ptr<gk_team, TeamDeleter>;

TEST(ThreadTeam, SizesItIsMadeWith)
{
    const struct {
        int32_t asked, made;  // made 0: no team
    } rows[] = {{1, 1},  {3, 3},  {-1, gridkernels_internal::online_cores()},
                {0, 0},  {-2, 0}, {gridkernels_internal::most_team_threads + 1, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.asked);
        Team team(gk_team_create(row.asked));
        if (row.made == 0) {
            EXPECT_EQ(team, nullptr);
        } else {
            ASSERT_NE(team, nullptr);
            EXPECT_EQ(gk_team_threads(team.get()), row.made);
        }
    }
    EXPECT_EQ(gk_team_threads(nullptr), 1);
    gk_team_destroy(nullptr);
}

// threads = -1 counts the cores the process may run on, not the machine's:
// under `taskset -c 0-1` a call runs two threads. The test narrows its own
// thread's affinity set to the first two of its cores (one when it has
// one) and puts the set back.
TEST(ThreadTeam, MinusOneCountsTheAffinitySet)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &narrow);
            ++kept;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
    const int counted = gridkernels_internal::online_cores();
    gk_options o = gk_options_default();
    o.threads = -1;
    CallSetup setup;
    const gk_status read = read_options(&o, setup);
    Team team(gk_team_create(-1));
    const int32_t team_threads = team ? gk_team_threads(team.get()) : 0;
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(counted, kept);
    ASSERT_EQ(read, GK_OK);
    EXPECT_EQ(setup.threads, kept);
    EXPECT_EQ(team_threads, kept);
}

TEST(ThreadTeam, OptionsTakeTheTeamAndItsThreadLimit)
{
    Team team(gk_team_create(3));
    ASSERT_NE(team, nullptr);
    const int cores = gridkernels_internal::online_cores();
    const struct {
        int32_t threads, expected;
    } rows[] = {{0, 1}, {2, 2}, {3, 3}, {8, 3}, {-1, cores < 3 ? cores : 3}};
    for (const auto &row : rows) {
        gk_options o = gk_options_default();
        o.threads = row.threads;
        o.team = team.get();
        CallSetup setup;
        ASSERT_EQ(read_options(&o, setup), GK_OK);
        EXPECT_EQ(setup.threads, row.expected) << row.threads;
        EXPECT_EQ(setup.team, team.get());
    }
    // A record of the first version has no team, whatever follows it.
    gk_options first = gk_options_default();
    first.size = GK_OPTIONS_SIZE_1;
    first.threads = 8;
    first.team = reinterpret_cast<gk_team *>(&first);
    CallSetup setup;
    ASSERT_EQ(read_options(&first, setup), GK_OK);
    EXPECT_EQ(setup.team, nullptr);
    EXPECT_EQ(setup.threads, 8);
    // Something that is not a team is refused by both libraries.
    gk_team fake{0, nullptr};
    gk_options o = gk_options_default();
    o.team = &fake;
    EXPECT_EQ(read_options(&o, setup), GK_ERR_ARGUMENT);
    EXPECT_EQ(sg_extract_mask(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, &o),
              GK_ERR_ARGUMENT);
    const ft_field field{};
    const ft_params params{FT_HEUN, 0, 0.5, 1e-3, 10};
    EXPECT_EQ(ft_trace(&field, &params, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &o),
              GK_ERR_ARGUMENT);
}

// What the threads of one call did.
struct CallRecord {
    std::thread::id caller;
    std::atomic<uint64_t> indices{0};  // bit t: work(t) ran
    std::atomic<int> repeats{0}, out_of_range{0}, off_caller{0}, inside{0};
    int n = 0;
    bool wait_for_a_worker = false;
};

void record_work(void *context, int t)
{
    CallRecord &r = *static_cast<CallRecord *>(context);
    r.inside.fetch_add(1);
    if (t < 0 || t >= r.n) r.out_of_range.fetch_add(1);
    if (r.indices.fetch_or(uint64_t{1} << (t & 63)) & uint64_t{1} << (t & 63))
        r.repeats.fetch_add(1);
    if ((t == 0) != (std::this_thread::get_id() == r.caller)) r.off_caller.fetch_add(1);
    if (t == 0 && r.wait_for_a_worker) {
        // Hold the call open until a worker has joined (or a second passed).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (r.indices.load() == 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    r.inside.fetch_sub(1);
}

TEST(ThreadTeam, ACallRunsEachIndexAtMostOnce)
{
    Team team(gk_team_create(6));
    ASSERT_NE(team, nullptr);
    for (int n : {1, 2, 3, 6, 9}) {
        const int limit = n < 6 ? n : 6;
        int joined = 0;
        for (int call = 0; call < 400; ++call) {
            CallRecord r;
            r.caller = std::this_thread::get_id();
            r.n = limit;
            r.wait_for_a_worker = limit > 1 && call % 4 == 0;
            ASSERT_TRUE(team->ops->run(team.get(), n, record_work, &r));
            ASSERT_EQ(r.inside.load(), 0) << "a worker was still inside after the call";
            EXPECT_EQ(r.indices.load() & 1, 1u) << "work(0) did not run";
            EXPECT_EQ(r.repeats.load() + r.out_of_range.load() + r.off_caller.load(), 0)
                << "n " << n << ", call " << call;
            if (r.indices.load() > 1) ++joined;
        }
        if (limit > 1) EXPECT_GT(joined, 0) << "no worker ever joined a call, n " << n;
    }
}

TEST(ThreadTeam, CallsSharingATeamTakeTurns)
{
    Team team(gk_team_create(4));
    ASSERT_NE(team, nullptr);
    std::atomic<int> running{0}, overlaps{0};
    struct Context {
        std::atomic<int> *running, *overlaps;
    } context{&running, &overlaps};
    auto work = [](void *c, int t) {
        Context &x = *static_cast<Context *>(c);
        if (t != 0) return;
        if (x.running->fetch_add(1) != 0) x.overlaps->fetch_add(1);
        std::this_thread::yield();
        x.running->fetch_sub(1);
    };
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h)
        hosts.emplace_back([&] {
            for (int call = 0; call < 300; ++call) team->ops->run(team.get(), 4, work, &context);
        });
    for (std::thread &h : hosts) h.join();
    EXPECT_EQ(overlaps.load(), 0);
}

// A swirl on a small grid, traced by ft_trace with the given options.
std::vector<double> traced(const gk_options *o)
{
    const uint64_t rows = 24, cols = 30, cells = (rows - 1) * (cols - 1);
    std::vector<double> u0(cells), v0(cells), zero(cells, 0.0), ux(cells, 0.0), vy(cells, 0.0);
    for (uint64_t i = 0; i + 1 < rows; ++i)
        for (uint64_t j = 0; j + 1 < cols; ++j) {
            u0[i * (cols - 1) + j] = -(static_cast<double>(i) - 11.5) * 0.125;
            v0[i * (cols - 1) + j] = (static_cast<double>(j) - 14.25) * 0.125;
        }
    const double w = 0.125;
    std::vector<double> uy(cells, -w), vx(cells, w);
    std::vector<double> ys, xs;
    for (int s = 0; s < 500; ++s) {
        ys.push_back(1.0 + (s % 20));
        xs.push_back(1.0 + (s * 7 % 26) + 0.25);
    }
    const ft_field field{u0.data(), v0.data(),   ux.data(),   vx.data(), uy.data(),
                         vy.data(), zero.data(), zero.data(), rows,      cols};
    const ft_params params{FT_HEUN, 0, 0.5, 1e-4, 200};
    if (ft_trace(&field, &params, ys.data(), xs.data(), ys.size(), nullptr, nullptr, nullptr,
                 o) != GK_OK)
        return {};
    ys.insert(ys.end(), xs.begin(), xs.end());
    return ys;
}

TEST(ThreadTeam, AForkedChildTracesWithoutTheWorkers)
{
    Team team(gk_team_create(4));
    ASSERT_NE(team, nullptr);
    gk_options o = gk_options_default();
    o.threads = 4;
    o.team = team.get();
    const std::vector<double> want = traced(nullptr);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(traced(&o), want);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(120);  // a child that deadlocks dies, and the test fails instead of hanging
        const bool same = traced(&o) == want;
        gk_team_destroy(team.release());  // frees nothing: the workers are the parent's
        _exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(traced(&o), want) << "the parent's team no longer serves it";
}

}  // namespace
