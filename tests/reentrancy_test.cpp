// Concurrent calls of every export on shared read-only inputs (coefficient
// planes, images, seeds, neighbour table) with private outputs must give
// exactly the results of the same calls made one after another, and must
// leave the shared inputs untouched. Threads run different arguments at the
// same time, so hidden state carried between calls (a static cache, a
// shared scratch buffer) shows as a mismatch; under ThreadSanitizer any
// unsynchronised access shows as a report.

#include "flowtrace.h"
#include "seedgrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

template <class T>
void append(Bytes &out, const std::vector<T> &v)
{
    const auto *p = reinterpret_cast<const unsigned char *>(v.data());
    out.insert(out.end(), p, p + v.size() * sizeof(T));
}

// Small deterministic generator; doubles are k / 2^20, exact in any build.
struct Lcg {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
    double unit() { return static_cast<double>(next() & 0xfffff) / 1048576.0; }
};

// A swirl around the grid centre plus a slow drift and a little bilinear
// noise: traces circle, some leave the domain, long steps jump nodes.
struct Field {
    uint64_t n_rows = 40, n_cols = 56;
    std::vector<double> u0, v0, ux, vx, uy, vy, uxy, vxy;

    Field()
    {
        const uint64_t cells = (n_rows - 1) * (n_cols - 1);
        for (auto *plane : {&u0, &v0, &ux, &vx, &uy, &vy, &uxy, &vxy})
            plane->resize(cells);
        Lcg g{7};
        const double cy = 19.5, cx = 27.25, w = 0.125;
        for (uint64_t i = 0; i + 1 < n_rows; ++i)
            for (uint64_t j = 0; j + 1 < n_cols; ++j) {
                const uint64_t k = i * (n_cols - 1) + j;
                u0[k] = -(static_cast<double>(i) - cy) * w + 0.25;
                v0[k] = (static_cast<double>(j) - cx) * w;
                uy[k] = -w;
                vx[k] = w;
                ux[k] = (g.unit() - 0.5) * 0.0625;
                vy[k] = (g.unit() - 0.5) * 0.0625;
                uxy[k] = (g.unit() - 0.5) * 0.03125;
                vxy[k] = (g.unit() - 0.5) * 0.03125;
            }
    }
    std::vector<const std::vector<double> *> planes() const
    {
        return {&u0, &v0, &ux, &vx, &uy, &vy, &uxy, &vxy};
    }
};

struct Seeds {
    std::vector<double> ys, xs;
    Seeds(int n, uint64_t salt, double y_span, double x_span)
    {
        Lcg g{salt};
        for (int s = 0; s < n; ++s) {
            ys.push_back(g.unit() * y_span);
            xs.push_back(g.unit() * x_span);
        }
    }
};

// A 2-D image with bright blobs on a darker ramp, an 8-neighbour table
// (border pixels list themselves for the missing neighbours), seeds on a
// lattice, and an initial label image and mask that already hold an
// earlier region and some excluded pixels.
struct Image {
    static constexpr uint64_t rows = 72, cols = 80, pixels = rows * cols;
    std::vector<uint8_t> image, ref_image;
    std::vector<uint64_t> neighbors, seeds;
    std::vector<int16_t> labels0;
    std::vector<uint8_t> mask0;

    Image() : image(pixels), ref_image(pixels), labels0(pixels, 0), mask0(pixels, 0)
    {
        Lcg g{11};
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t c = 0; c < cols; ++c) {
                const uint64_t p = r * cols + c;
                int v = static_cast<int>(40 + r / 2 + (g.next() & 15));
                if ((r / 18 + c / 20) % 2 == 0) v += 120;
                image[p] = static_cast<uint8_t>(v > 255 ? 255 : v);
                ref_image[p] = static_cast<uint8_t>(image[p] ^ (g.next() & 31));
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        if (dr == 0 && dc == 0) continue;
                        const int64_t rr = static_cast<int64_t>(r) + dr;
                        const int64_t cc = static_cast<int64_t>(c) + dc;
                        const bool inside = rr >= 0 && cc >= 0 &&
                                            rr < static_cast<int64_t>(rows) &&
                                            cc < static_cast<int64_t>(cols);
                        neighbors.push_back(inside ? static_cast<uint64_t>(rr) * cols +
                                                         static_cast<uint64_t>(cc)
                                                   : p);
                    }
            }
        for (uint64_t r = 4; r < rows; r += 9)
            for (uint64_t c = 5; c < cols; c += 11) seeds.push_back(r * cols + c);
        for (uint64_t c = 0; c < cols; ++c) labels0[30 * cols + c] = 900;
        for (uint64_t r = 0; r < rows; ++r) mask0[r * cols + 41] = 1;
    }
};

// One call with private outputs, returning every output byte.
using Job = std::function<Bytes()>;

struct Shared {
    Field field;
    Image img;
    Seeds euler_seeds{300, 1, 39.0, 55.0};
    Seeds heun_seeds{300, 2, 38.5, 54.5};
};

const Shared &shared()
{
    static const Shared s;
    return s;
}

Job euler_job(double step, int32_t backward, uint64_t max_steps)
{
    return [=] {
        const Shared &s = shared();
        const Field &f = s.field;
        std::vector<double> ys = s.euler_seeds.ys, xs = s.euler_seeds.xs;
        explicit_euler(f.u0.data(), f.v0.data(), f.ux.data(), f.vx.data(), f.uy.data(),
                       f.vy.data(), f.uxy.data(), f.vxy.data(), ys.data(), xs.data(),
                       ys.size(), step, f.n_rows, f.n_cols, backward, max_steps);
        Bytes out;
        append(out, ys);
        append(out, xs);
        return out;
    };
}

Job heun_job(double step, int32_t backward, double tol, uint64_t max_steps)
{
    return [=] {
        const Shared &s = shared();
        const Field &f = s.field;
        std::vector<double> ys = s.heun_seeds.ys, xs = s.heun_seeds.xs;
        flowtrace(f.u0.data(), f.v0.data(), f.ux.data(), f.vx.data(), f.uy.data(),
                  f.vy.data(), f.uxy.data(), f.vxy.data(), ys.data(), xs.data(), ys.size(),
                  step, f.n_rows, f.n_cols, backward, tol, max_steps);
        Bytes out;
        append(out, ys);
        append(out, xs);
        return out;
    };
}

Job raster_job(double step, int32_t backward, double tol, uint64_t max_steps)
{
    return [=] {
        const Shared &s = shared();
        const Field &f = s.field;
        std::vector<double> ys = s.heun_seeds.ys, xs = s.heun_seeds.xs;
        std::vector<uint8_t> raster(f.n_rows * f.n_cols, 0);
        flowtrace_rasterize(f.u0.data(), f.v0.data(), f.ux.data(), f.vx.data(),
                            f.uy.data(), f.vy.data(), f.uxy.data(), f.vxy.data(),
                            ys.data(), xs.data(), ys.size(), step, f.n_rows, f.n_cols,
                            backward, tol, raster.data(), max_steps);
        Bytes out;
        append(out, ys);
        append(out, xs);
        append(out, raster);
        return out;
    };
}

Job mask_job(float contrast, float dark_level)
{
    return [=] {
        const Image &im = shared().img;
        std::vector<int16_t> labels = im.labels0;
        std::vector<uint8_t> mask = im.mask0;
        extract_mask(im.image.data(), labels.data(), mask.data(), im.seeds.data(),
                     im.neighbors.data(), static_cast<uint32_t>(im.seeds.size()), 8,
                     contrast, dark_level);
        Bytes out;
        append(out, labels);
        append(out, mask);
        return out;
    };
}

Job mask_er_job(float contrast)
{
    return [=] {
        const Image &im = shared().img;
        std::vector<int16_t> labels = im.labels0;
        std::vector<uint8_t> mask = im.mask0;
        extract_mask_er(im.image.data(), im.ref_image.data(), labels.data(), mask.data(),
                        im.seeds.data(), im.neighbors.data(),
                        static_cast<uint32_t>(im.seeds.size()), 8, contrast);
        Bytes out;
        append(out, labels);
        append(out, mask);
        return out;
    };
}

// The extended entry points on one team that every calling thread shares,
// four threads a call: a call that finds the team busy waits its turn, and
// each gets the bits of its plain export.
gk_team *shared_team()
{
    static gk_team *const team = gk_team_create(4);
    return team;
}

gk_options on_shared_team()
{
    gk_options o = gk_options_default();
    o.threads = 4;
    o.team = shared_team();
    return o;
}

Job trace_on_team_job(int32_t method, double step, int32_t backward, double tol,
                      uint64_t max_steps)
{
    return [=] {
        const Shared &s = shared();
        const Field &f = s.field;
        const Seeds &seeds = method == FT_EULER ? s.euler_seeds : s.heun_seeds;
        std::vector<double> ys = seeds.ys, xs = seeds.xs;
        std::vector<uint8_t> raster(f.n_rows * f.n_cols, 0);
        const ft_field field{f.u0.data(), f.v0.data(), f.ux.data(),  f.vx.data(), f.uy.data(),
                             f.vy.data(), f.uxy.data(), f.vxy.data(), f.n_rows,    f.n_cols};
        const ft_params params{method, backward, step, tol, max_steps};
        const gk_options o = on_shared_team();
        Bytes out;
        if (ft_trace(&field, &params, ys.data(), xs.data(), ys.size(), raster.data(), nullptr,
                     nullptr, &o) != GK_OK)
            return out;
        append(out, ys);
        append(out, xs);
        if (method == FT_HEUN_RASTERIZE) append(out, raster);
        return out;
    };
}

Job mask_on_team_job(float contrast, float dark_level)
{
    return [=] {
        const Image &im = shared().img;
        std::vector<int16_t> labels = im.labels0;
        std::vector<uint8_t> mask = im.mask0;
        const gk_options o = on_shared_team();
        Bytes out;
        if (sg_extract_mask(im.image.data(), labels.data(), mask.data(), im.seeds.data(),
                            im.neighbors.data(), static_cast<uint32_t>(im.seeds.size()), 8,
                            contrast, dark_level, &o) != GK_OK)
            return out;
        append(out, labels);
        append(out, mask);
        return out;
    };
}

std::vector<Job> euler_jobs()
{
    return {euler_job(0.25, 0, 400), euler_job(0.75, 1, 250), euler_job(1.5, 0, 60),
            euler_job(0.5, 2, 100)};
}
std::vector<Job> heun_jobs()
{
    return {heun_job(0.5, 0, 1e-4, 150), heun_job(2.5, 1, 1e-3, 100),
            heun_job(4.0, 0, 1e-2, 80), heun_job(1.0, 1, 1e-7, 60)};
}
std::vector<Job> raster_jobs()
{
    return {raster_job(3.0, 0, 1e-2, 100), raster_job(2.5, 1, 1e-3, 120),
            raster_job(0.5, 0, 1e-4, 150), raster_job(6.0, 1, 5e-2, 60)};
}
std::vector<Job> mask_jobs()
{
    return {mask_job(0.002f, 0.0f), mask_job(0.004f, 120.0f), mask_job(0.0005f, 255.0f),
            mask_job(0.003f, 60.0f)};
}
std::vector<Job> mask_er_jobs()
{
    return {mask_er_job(0.002f), mask_er_job(0.004f), mask_er_job(0.0005f),
            mask_er_job(0.001f)};
}

// Serialised copy of every shared input, to see that no call wrote one.
Bytes shared_inputs()
{
    const Shared &s = shared();
    Bytes out;
    for (const auto *plane : s.field.planes()) append(out, *plane);
    append(out, s.euler_seeds.ys);
    append(out, s.euler_seeds.xs);
    append(out, s.heun_seeds.ys);
    append(out, s.heun_seeds.xs);
    append(out, s.img.image);
    append(out, s.img.ref_image);
    append(out, s.img.neighbors);
    append(out, s.img.seeds);
    append(out, s.img.labels0);
    append(out, s.img.mask0);
    return out;
}

constexpr size_t kMinThreads = 8;
constexpr int kRounds = 4;

// Runs the jobs one after another for the expected outputs, then on at
// least kMinThreads threads at once (one per job at the least), thread t
// repeating job t % jobs.size(); every
// concurrent output must equal its job's sequential output byte for byte.
void expect_concurrent_equals_sequential(const std::vector<Job> &jobs)
{
    const Bytes inputs_before = shared_inputs();
    std::vector<Bytes> expected;
    for (const Job &job : jobs) expected.push_back(job());
    for (size_t j = 0; j < jobs.size(); ++j)
        ASSERT_EQ(jobs[j](), expected[j]) << "job " << j << " differs between two sequential calls";

    const size_t n_threads = std::max(kMinThreads, jobs.size());
    std::atomic<size_t> waiting{n_threads};
    std::vector<int> mismatches(n_threads, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < n_threads; ++t)
        threads.emplace_back([&, t] {
            const size_t j = t % jobs.size();
            // Start together, so that the calls really overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round)
                if (jobs[j]() != expected[j]) ++mismatches[t];
        });
    for (std::thread &th : threads) th.join();

    for (size_t t = 0; t < n_threads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t << " (job " << t % jobs.size()
                                    << ") got a different result in " << mismatches[t]
                                    << " of " << kRounds << " calls";
    EXPECT_TRUE(shared_inputs() == inputs_before) << "a call wrote a shared input";
}

// The fixture's calls do real work: traces move (and some leave), the
// raster gets chains of marks, regions are grown and pixels rejected.
// Without this the comparisons above could pass on calls that do nothing.
TEST(Reentrancy, FixtureCallsDoRealWork)
{
    const Shared &s = shared();
    const size_t n = s.heun_seeds.ys.size();
    const Bytes untouched = [&] {
        Bytes b;
        append(b, s.heun_seeds.ys);
        append(b, s.heun_seeds.xs);
        return b;
    }();
    for (const Job &job : heun_jobs()) {
        const Bytes out = job();
        EXPECT_NE(out, untouched);
    }
    const Bytes raster_out = raster_jobs()[0]();
    const size_t header = 2 * n * sizeof(double);
    size_t marks = 0;
    for (size_t i = header; i < raster_out.size(); ++i) marks += raster_out[i];
    EXPECT_GT(marks, 200u);

    const Bytes grown = mask_jobs()[0]();
    const size_t pixels = Image::pixels;
    int16_t max_label = 0;
    size_t labelled = 0, rejected = 0;
    for (size_t p = 0; p < pixels; ++p) {
        int16_t l;
        std::memcpy(&l, grown.data() + p * sizeof(int16_t), sizeof l);
        if (l > 0 && l != 900) { ++labelled; if (l > max_label) max_label = l; }
        rejected += grown[pixels * sizeof(int16_t) + p] == 1 && s.img.mask0[p] == 0;
    }
    EXPECT_GT(labelled, 500u);
    EXPECT_GT(rejected, 0u);
    EXPECT_GT(max_label, 10);
    EXPECT_NE(mask_er_jobs()[0](), grown);
}

TEST(Reentrancy, ExplicitEuler) { expect_concurrent_equals_sequential(euler_jobs()); }
TEST(Reentrancy, Flowtrace) { expect_concurrent_equals_sequential(heun_jobs()); }
TEST(Reentrancy, FlowtraceRasterize) { expect_concurrent_equals_sequential(raster_jobs()); }
TEST(Reentrancy, ExtractMask) { expect_concurrent_equals_sequential(mask_jobs()); }
TEST(Reentrancy, ExtractMaskEr) { expect_concurrent_equals_sequential(mask_er_jobs()); }

// Calls of both libraries sharing one team, from many threads at once.
TEST(Reentrancy, CallsSharingATeam)
{
    ASSERT_NE(shared_team(), nullptr);
    const std::vector<Job> jobs = {
        trace_on_team_job(FT_EULER, 0.25, 0, 0, 400),
        trace_on_team_job(FT_HEUN, 0.5, 0, 1e-4, 150),
        trace_on_team_job(FT_HEUN_RASTERIZE, 2.5, 1, 1e-3, 120),
        mask_on_team_job(0.004f, 120.0f),
    };
    const Job plain[] = {euler_job(0.25, 0, 400), heun_job(0.5, 0, 1e-4, 150),
                         raster_job(2.5, 1, 1e-3, 120), mask_job(0.004f, 120.0f)};
    for (size_t j = 0; j < jobs.size(); ++j)
        EXPECT_EQ(jobs[j](), plain[j]()) << "job " << j << " differs from its plain export";
    expect_concurrent_equals_sequential(jobs);
}

// All five exports at the same time, two argument sets each.
TEST(Reentrancy, AllExportsTogether)
{
    std::vector<Job> jobs;
    for (auto make : {euler_jobs, heun_jobs, raster_jobs, mask_jobs, mask_er_jobs}) {
        std::vector<Job> some = make();
        jobs.push_back(some[0]);
        jobs.push_back(some[1]);
    }
    expect_concurrent_equals_sequential(jobs);
}

}  // namespace
