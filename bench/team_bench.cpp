// What a thread team saves a call, and where its woken workers run.
//
//   team_bench cost [threads] [rounds]
//       ft_trace calls that have no work (every seed outside the domain)
//       and calls with a little (W1's field, 480 seeds, 20 steps), on
//       threads started per call and on a team, in turn: wall and process
//       CPU microseconds per call, median and quartiles.
//   team_bench wake [threads] [calls] [gap_us]
//       Calls on a team whose work records, per worker, how long after the
//       call opened it joined and on which processor; gap_us between calls
//       lets the workers fall asleep (0: they are still spinning). Prints
//       the join latency quantiles, the workers that joined per call, and
//       how often a worker ran on the calling thread's processor or on one
//       another worker of the same call had (a worker waiting for a CPU).
#include "flowtrace.h"
#include "thread_team.h"
#include "workloads.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

double now_us(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

struct Samples {
    std::vector<double> wall, cpu;
    void print(const char *name) const
    {
        std::printf("%-34s wall %8.1f us (%7.1f .. %7.1f)   cpu %8.1f us (%7.1f .. %7.1f)\n", name,
                    quantile(wall, 0.5), quantile(wall, 0.25), quantile(wall, 0.75),
                    quantile(cpu, 0.5), quantile(cpu, 0.25), quantile(cpu, 0.75));
    }
};

int cost(int threads, int rounds)
{
    const bench::FlowWorkload w = bench::make_flow_workload(512, 480, 7);
    const ft_field field{w.u0.data(), w.v0.data(), w.ux.data(),  w.vx.data(), w.uy.data(),
                         w.vy.data(), w.uxy.data(), w.vxy.data(), w.n_rows,    w.n_cols};
    gk_team *team = gk_team_create(threads);
    if (team == nullptr) return std::puts("no team"), 1;
    struct Case {
        const char *name;
        bool work, on_team;
        Samples s;
    } cases[] = {{"no work, threads per call", false, false, {}},
                 {"no work, team", false, true, {}},
                 {"480 seeds x 20 steps, per call", true, false, {}},
                 {"480 seeds x 20 steps, team", true, true, {}}};
    std::vector<double> ys, xs;
    for (int r = 0; r < rounds; ++r)
        for (Case &c : cases) {
            ys = w.seed_ys;
            xs = w.seed_xs;
            if (!c.work) std::fill(ys.begin(), ys.end(), -1.0);
            gk_options o = gk_options_default();
            o.threads = threads;
            o.team = c.on_team ? team : nullptr;
            const ft_params params{FT_HEUN, 0, 0.5, 1e-4, 20};
            const double wall = now_us(CLOCK_MONOTONIC), cpu = now_us(CLOCK_PROCESS_CPUTIME_ID);
            const gk_status st =
                ft_trace(&field, &params, ys.data(), xs.data(), ys.size(), nullptr, nullptr,
                         nullptr, &o);
            c.s.wall.push_back(now_us(CLOCK_MONOTONIC) - wall);
            c.s.cpu.push_back(now_us(CLOCK_PROCESS_CPUTIME_ID) - cpu);
            if (st != GK_OK) return std::printf("status %d\n", st), 1;
        }
    std::printf("%d threads, %d rounds (median, quartiles)\n", threads, rounds);
    for (const Case &c : cases) c.s.print(c.name);
    gk_team_destroy(team);
    return 0;
}

struct WakeRecord {
    double opened;
    int caller_cpu;
    int n;
    std::atomic<int> joined{0};
    double join_us[1024] = {};
    int cpu[1024] = {};
};

void record_join(void *context, int t)
{
    WakeRecord &r = *static_cast<WakeRecord *>(context);
    if (t == 0) {
        // The caller's share: long enough (50 us) for every awake worker to
        // arrive, short like a small call.
        const double until = now_us(CLOCK_MONOTONIC) + 50;
        while (now_us(CLOCK_MONOTONIC) < until) {
        }
        return;
    }
    r.join_us[t] = now_us(CLOCK_MONOTONIC) - r.opened;
    r.cpu[t] = sched_getcpu();
    r.joined.fetch_add(1);
}

int wake(int threads, int calls, int gap_us)
{
    gk_team *team = gk_team_create(threads);
    if (team == nullptr) return std::puts("no team"), 1;
    threads = gk_team_threads(team);
    std::vector<double> latency, joined;
    long on_caller = 0, shared = 0, workers = 0;
    for (int c = 0; c < calls; ++c) {
        if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
        WakeRecord r;
        r.n = threads;
        r.caller_cpu = sched_getcpu();
        r.opened = now_us(CLOCK_MONOTONIC);
        team->ops->run(team, threads, record_join, &r);
        const int n = r.joined.load();
        joined.push_back(n);
        std::vector<int> cpus;
        for (int t = 1; t < threads; ++t) {
            if (r.join_us[t] == 0 && r.cpu[t] == 0) continue;
            latency.push_back(r.join_us[t]);
            on_caller += r.cpu[t] == r.caller_cpu;
            cpus.push_back(r.cpu[t]);
            ++workers;
        }
        std::sort(cpus.begin(), cpus.end());
        shared += static_cast<long>(cpus.size() - (std::unique(cpus.begin(), cpus.end()) - cpus.begin()));
    }
    std::printf("%d threads, %d calls, %d us apart: workers joined per call median %.0f (min %.0f) "
                "of %d\n",
                threads, calls, gap_us, quantile(joined, 0.5), quantile(joined, 0), threads - 1);
    std::printf("  join latency us: p10 %.1f  median %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
                quantile(latency, 0.1), quantile(latency, 0.5), quantile(latency, 0.9),
                quantile(latency, 0.99), quantile(latency, 1));
    std::printf("  workers on the caller's CPU: %ld of %ld; on a CPU another worker of the call had: "
                "%ld\n",
                on_caller, workers, shared);
    gk_team_destroy(team);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "cost";
    const int threads = argc > 2 ? std::atoi(argv[2]) : 15;
    if (what == "cost") return cost(threads, argc > 3 ? std::atoi(argv[3]) : 300);
    if (what == "wake")
        return wake(threads, argc > 3 ? std::atoi(argv[3]) : 2000, argc > 4 ? std::atoi(argv[4]) : 0);
    std::fprintf(stderr, "usage: team_bench cost|wake [threads] ...\n");
    return 2;
}
