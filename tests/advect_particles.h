// Particles of an ft_advect call and everything it writes, the call with a
// state, and the vector paths this processor runs: shared by the tests of
// node fields and of field models.
#ifndef GRIDKERNELS_TESTS_ADVECT_PARTICLES_H
#define GRIDKERNELS_TESTS_ADVECT_PARTICLES_H

#include "flowtrace.h"
#include "node_field_builder.h"
#include "reference.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

inline bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

struct Particles {
    std::vector<double> pos, t;
    std::vector<uint8_t> reasons;
    std::vector<uint64_t> steps;
    std::vector<double> h;
    uint64_t n() const { return t.size(); }
    bool operator==(const Particles &o) const
    {
        return same_bits(pos, o.pos) && same_bits(t, o.t) && reasons == o.reasons &&
               steps == o.steps && same_bits(h, o.h);
    }
};

// One call with a state (its budget `budget`); returns the status.
inline gk_status advect(const ft_node_field &f, const ft_advect_params &p, Particles &r,
                        const gk_options &o, uint64_t budget = 0,
                        ft_advect_state *state_out = nullptr,
                        const ft_advect_paths *paths = nullptr)
{
    ft_advect_state st{r.steps.data(), r.h.data(), budget, 0, 0, 0};
    const gk_status s = ft_advect(&f, &p, r.pos.data(), r.t.data(), r.reasons.data(), r.n(), &st,
                                  paths, &o);
    if (state_out != nullptr) *state_out = st;
    return s;
}

// Particles at `pos` (ndim coordinates each), all at t0, still to run.
inline Particles particles(const std::vector<double> &pos, int ndim, double t0)
{
    Particles r;
    r.pos = pos;
    const size_t n = pos.size() / static_cast<size_t>(ndim);
    r.t.assign(n, t0);
    r.reasons.assign(n, FT_RUNNING);
    r.steps.assign(n, 0);
    r.h.assign(n, 0);
    return r;
}

// The options of a call on a field model.
inline gk_options options_of(const ft_field_model *model, int32_t threads = 1,
                             int32_t path = GK_PATH_AUTO)
{
    gk_options o = gk_options_default();
    o.threads = threads;
    o.vector_path = path;
    o.field_model = model;
    return o;
}

// A method's parameters to t1 with step dt and tight tolerances.
inline ft_advect_params params_of(int32_t method, double t1, double dt)
{
    ft_advect_params p{};
    p.method = method;
    p.t1 = t1;
    p.dt = dt;
    p.tol = 1e-4;
    p.rtol = 1e-8;
    p.atol = 1e-8;
    return p;
}

// The transcription's ends of the particles `start` (reference.h), with
// the step size of a particle ended outside 0, as the engine leaves it.
inline Particles transcribed(const ft_node_field &f, const ft_advect_params &p, const Particles &start,
                             const ft_field_model *model = nullptr)
{
    Particles r = start;
    reference::advect(&f, &p, r.pos.data(), r.t.data(), r.reasons.data(), r.n(), r.steps.data(),
                      r.h.data(), model);
    for (uint64_t s = 0; s < r.n(); ++s)
        if (r.reasons[s] == FT_OUTSIDE) r.h[s] = 0;
    return r;
}

// Every method of ft_advect.
constexpr int32_t node_methods[] = {FT_EULER, FT_RK4, FT_HEUN, FT_RK45};

// A scene of the field-model tests: a field, its model, particles and a
// target time with its step.
struct Scene {
    std::string name;
    NodeFieldData data;
    ft_field_model model;
    Particles start;
    double t1;
    double dt;
};

// Particles on a lattice of the box lo..hi (position order), a tenth of
// its width past it on each side.
inline Particles lattice(int ndim, const double *lo, const double *hi, int per_axis)
{
    std::vector<double> pos;
    const int total = ndim == 2 ? per_axis * per_axis : per_axis * per_axis * per_axis;
    for (int q = 0; q < total; ++q) {
        int rest = q;
        double p[3];
        for (int d = ndim - 1; d >= 0; --d) {
            const double f = (rest % per_axis + 0.37) / per_axis;
            rest /= per_axis;
            p[d] = lo[d] + (hi[d] - lo[d]) * (1.2 * f - 0.1);
        }
        pos.insert(pos.end(), p, p + ndim);
    }
    return particles(pos, ndim, 0.0);
}

// n coordinates from `first`, `step` apart, moved by stretch * sin(i)
// steps: an uneven axis.
inline std::vector<double> stretched_coords(double first, double step, uint64_t n, double stretch)
{
    std::vector<double> c(n);
    for (uint64_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        c[i] = first + step * (x + stretch * std::sin(x));
    }
    return c;
}

// The scene's particles advected through windows of two snapshots, each
// call asking for the next (on two threads); `ok` false if a call failed
// or the calls did not end.
inline Particles advect_in_windows(Scene &sc, const ft_advect_params &p, bool &ok)
{
    Particles r = sc.start;
    const gk_options o = options_of(&sc.model, 2);
    uint64_t first = 0;
    ok = false;
    for (int calls = 0; calls < 50; ++calls) {
        ft_advect_state st;
        if (advect(sc.data.field(first, 2), p, r, o, 0, &st) != GK_OK) return r;
        if (st.waiting == 0) {
            ok = true;
            return r;
        }
        first = st.need_first;
    }
    return r;
}

// The stack a node-field call may use on each thread, as flowtrace_fields.h
// documents it.
constexpr size_t documented_node_stack_need = 44 * 1024;

// The vector paths this build and processor take (the others refuse).
inline std::vector<int32_t> available_paths()
{
    std::vector<int32_t> paths;
    for (int32_t path : {GK_PATH_SCALAR, GK_PATH_SSE2, GK_PATH_AVX2, GK_PATH_AVX512}) {
        double pos[2] = {0.5, 0.5}, t = 0, v[2];
        NodeFieldData d;
        d.axes = {uniform_axis(2, 0, 1), uniform_axis(2, 0, 1)};
        d.sample([](double, const double *) { return std::array<double, 3>{1, 1, 0}; });
        const ft_node_field f = d.field();
        gk_options o = gk_options_default();
        o.threads = 1;
        o.vector_path = path;
        if (ft_node_velocity(&f, pos, &t, 1, v, &o) == GK_OK) paths.push_back(path);
    }
    return paths;
}

}  // namespace test_support

#endif
