// Fuzz target: ft_advect (and ft_node_velocity) on small node fields in
// 2-D and 3-D, every snapshot of every component in its own read-only
// guarded buffer sized to the nodes its strides reach, so that a read of
// any other element faults; positions, times, reasons, state and
// trajectories guarded too. Invariants: a refused call writes nothing; a
// traced particle stops inside the domain, between its start time and t1,
// with a known reason; trajectories end where the particle stands; the
// scalar path on several threads, and a call split by a budget, give the
// same bits. A field model (a sphere, periodic axes, coasts with a land
// mask in a guarded buffer, depth), decoded last, comes with some inputs:
// positions along a periodic axis then lie in its period. Some steady 2-D
// inputs take a cell field (guarded coefficient planes) in its place, and
// some modelled ones a curvilinear (y, x) grid (its nodes in guarded
// buffers, sometimes folded or not finite): traced particles then stand in
// the nodes' box.
#include "flowtrace.h"
#include "fuzz_input.h"
#include "guarded_alloc.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace fuzz;

namespace {

// Sizes the snapshot tables in Arrays and caps n_times, so a larger value needs no other change
// here.
constexpr int max_snapshots = 4;

// A value of a node: plain, or one of the values where arithmetic changes.
double node_value(FuzzInput &in)
{
    switch (in.below(40)) {
    case 0: return nan_d();
    case 1: return inf_d();
    case 2: return -inf_d();
    case 3: return 1e300;
    case 4: return -0.0;
    case 5: return 1e-310;
    case 6: return in.raw_double();
    default: return in.unit() * 4 - 2;
    }
}

// Returns the plain value in most of its 24 cases and otherwise one that a parameter check or the
// step control has to cope with: not finite, zero, of the opposite sign, tiny or huge.
double param_value(FuzzInput &in, double plain)
{
    switch (in.below(24)) {
    case 0: return nan_d();
    case 1: return inf_d();
    case 2: return 0.0;
    case 3: return -plain;
    case 4: return 1e-300;
    case 5: return 1e300;
    case 6: return in.raw_double();
    default: return plain;
    }
}

// One component at one time. node0 is the address of the node with all indices 0, which lies past
// the start of the buffer when a stride is negative.
struct Snapshot {
    GuardedBuffer buffer;
    const void *node0 = nullptr;
};

struct Arrays {
    GuardedBuffer coords[3], times, pos, t, reasons, steps, h, points, ptimes, counts, land;
    GuardedBuffer node_y, node_x;  // a curvilinear grid's nodes
    GuardedBuffer planes[8];  // a cell field's coefficients
    Snapshot snaps[3][max_snapshots];
    const void *pointers[3][max_snapshots];
};

// An axis of n nodes: uniform (ascending or descending) or coordinates.
ft_axis decode_axis(FuzzInput &in, uint64_t n, GuardedBuffer &buffer)
{
    ft_axis a{n, in.unit() * 4 - 2, (in.below(2) ? -1 : 1) * (0.25 + in.unit()), nullptr};
    if (in.below(3) == 0) a.spacing = param_value(in, a.spacing);
    if (in.below(2) == 0) {
        std::vector<double> c(n);
        double at = in.unit() * 4 - 2;
        // One step in eight is 0, which repeats the previous coordinate, so the axis is not always
        // strictly monotone. The reversal below turns an ascending axis into a descending one.
        for (uint64_t i = 0; i < n; ++i) c[i] = at += in.below(8) == 0 ? 0 : 0.1 + in.unit();
        if (in.below(2)) std::reverse(c.begin(), c.end());
        if (in.below(8) == 0) c[in.index_below(n)] = node_value(in);
        double *p = buffer.place_copy(c);
        // From here on a write to the coordinates faults, while position_on and the domain check
        // can still read them.
        buffer.protect(PROT_READ);
        a.coords = p;
    }
    return a;
}

// A coordinate near or inside an axis.
double position_on(FuzzInput &in, const ft_axis &a)
{
    // lo and hi are the ends in index order, not in size: origin 1, spacing -0.5 and 3 nodes give
    // lo = 1 and hi = 0. The interpolation in the default case works for either direction.
    const double lo = a.coords ? a.coords[0] : a.origin;
    const double hi = a.coords ? a.coords[a.n - 1] : a.origin + static_cast<double>(a.n - 1) * a.spacing;
    switch (in.below(16)) {
    case 0: return lo;
    case 1: return hi;
    case 2: return up(lo);
    case 3: return down(hi);
    case 4: return nan_d();
    case 5: return in.raw_double();
    default: return lo + (hi - lo) * in.unit();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    static Arrays a;
    const int ndim = 2 + static_cast<int>(in.below(2));
    ft_node_field f{};
    f.ndim = ndim;
    f.dtype = in.below(3) == 0 ? FT_FLOAT32 : FT_FLOAT64;
    const bool f32 = f.dtype == FT_FLOAT32;
    uint64_t n[3];
    for (int d = 0; d < ndim; ++d) {
        n[d] = 2 + in.below(5);
        f.axes[d] = decode_axis(in, n[d], a.coords[d]);
    }
    // Strides: a permutation of the axes in memory, each of either sign,
    // sometimes 0 (a broadcast axis).
    int order[3] = {0, 1, 2};
    if (ndim == 3) {
        const unsigned p = in.below(6);
        const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        for (int d = 0; d < 3; ++d) order[d] = perms[p][d];
    } else if (in.below(2)) {
        order[0] = 1;
        order[1] = 0;
    }
    int64_t stride = 1;
    for (int r = ndim - 1; r >= 0; --r) {
        const int d = order[r];
        f.strides[d] = in.below(10) == 0 ? 0 : (in.below(3) == 0 ? -stride : stride);
        stride *= static_cast<int64_t>(n[d]);
    }
    // The elements a snapshot spans, and node 0's place among them.
    uint64_t span = 1, node0 = 0;
    for (int d = 0; d < ndim; ++d) {
        const int64_t s = f.strides[d];
        const uint64_t reach = static_cast<uint64_t>(s < 0 ? -s : s) * (n[d] - 1);
        span += reach;
        if (s < 0) node0 += reach;
    }
    const bool steady = in.below(3) == 0;
    const uint64_t n_times = steady ? 0 : 2 + in.below(max_snapshots - 1);
    uint64_t first = 0, count = steady ? 1 : n_times;
    if (!steady && in.below(3) == 0) {
        first = in.index_below(n_times - 1);
        count = 1 + in.index_below(n_times - first);
    }
    std::vector<double> times(n_times);
    double at = in.unit() * 2 - 1;
    for (double &t : times) t = at += in.below(8) == 0 ? 0 : 0.1 + in.unit();
    if (n_times > 0 && in.below(10) == 0) times[in.index_below(n_times)] = node_value(in);
    f.n_times = n_times;
    f.times = nullptr;
    if (n_times > 0) {
        f.times = a.times.place_copy(times);
        a.times.protect(PROT_READ);
    }
    f.window_first = first;
    f.window_count = count;
    for (int d = 0; d < ndim; ++d)
        for (uint64_t s = 0; s < count; ++s) {
            Snapshot &snap = a.snaps[d][s];
            if (f32) {
                float *p = snap.buffer.place<float>(span);
                for (uint64_t i = 0; i < span; ++i) p[i] = static_cast<float>(node_value(in));
                snap.node0 = p + node0;
            } else {
                double *p = snap.buffer.place<double>(span);
                for (uint64_t i = 0; i < span; ++i) p[i] = node_value(in);
                snap.node0 = p + node0;
            }
            snap.buffer.protect(PROT_READ);
            a.pointers[d][s] = snap.node0;
        }
    const void *const *comp[3] = {a.pointers[0], a.pointers[1], a.pointers[2]};
    if (ndim == 2) {
        f.v = comp[0];
        f.u = comp[1];
    } else {
        f.w = comp[0];
        f.v = comp[1];
        f.u = comp[2];
    }

    ft_advect_params p{};
    const int32_t methods[] = {FT_EULER, FT_RK4, FT_HEUN, FT_RK45};
    p.method = in.below(12) == 0 ? static_cast<int32_t>(in.byte()) : methods[in.below(4)];
    const double t_lo = steady ? -1 : times.front(), t_hi = steady ? 1 : times.back();
    p.t1 = in.below(2) ? t_hi + in.unit() : t_lo - in.unit();
    if (in.below(6) == 0) p.t1 = param_value(in, p.t1);
    p.dt = param_value(in, 0.01 + 0.3 * in.unit());
    p.tol = param_value(in, 1e-3);
    p.rtol = param_value(in, 1e-5);
    p.atol = param_value(in, 1e-7);
    p.dt_min = in.below(2) ? 0 : param_value(in, 1e-6);
    p.dt_max = in.below(2) ? 0 : param_value(in, 0.5);
    // Always a bound: with none, a tiny step runs as long as it is asked to.
    p.max_steps = 1 + in.below(200);

    const uint64_t np = in.below(40);
    std::vector<double> pos(np * ndim), t(np);
    for (uint64_t s = 0; s < np; ++s) {
        for (int d = 0; d < ndim; ++d) pos[s * ndim + d] = position_on(in, f.axes[d]);
        t[s] = in.below(8) == 0 ? param_value(in, t_lo) : t_lo + (t_hi - t_lo) * in.unit();
    }
    const bool with_state = in.below(3) != 0 || count != n_times;
    const bool with_paths = with_state && in.below(2);
    const uint64_t capacity = with_paths ? 1 + in.below(8) : 0;
    const uint64_t budget = with_state && in.below(3) == 0 ? 1 + in.below(5) : 0;

    // A field model, decoded after everything else so that inputs without
    // one decode as they always did.
    ft_field_model model = ft_field_model_default();
    const bool modelled = in.below(3) == 0;
    double period[3] = {0, 0, 0};  // of the periodic axes, as the checks below read it
    if (modelled) {
        model.periodic = static_cast<uint32_t>(in.below(1u << ndim));
        if (in.below(16) == 0) model.periodic = static_cast<uint32_t>(in.byte());
        for (int d = 0; d < ndim; ++d) {
            const ft_axis &ax = f.axes[d];
            if (ax.coords == nullptr) {
                period[d] = static_cast<double>(ax.n) * ax.spacing;
                if (in.below(8) == 0) model.period[d] = period[d];
            } else {
                const double span_d = ax.coords[ax.n - 1] - ax.coords[0];
                period[d] = model.period[d] = span_d * (1.05 + in.unit());
            }
            if (!(model.periodic >> d & 1) && in.below(12) != 0) model.period[d] = 0;
            if (in.below(16) == 0) model.period[d] = param_value(in, model.period[d]);
            if (ax.coords != nullptr && (model.periodic >> d & 1)) period[d] = model.period[d];
        }
        if (in.below(4) == 0) {
            model.mesh = FT_MESH_SPHERICAL;
            model.earth_radius = in.below(2) ? 0 : param_value(in, 2.0);
        }
        model.boundary = static_cast<int32_t>(in.below(3));
        if (in.below(16) == 0) model.boundary = static_cast<int32_t>(in.byte());
        if (ndim == 3 && in.below(3) == 0) model.vertical = FT_W_UP;
        if (in.below(2)) {
            uint64_t nodes = 1;
            for (int d = 0; d < ndim; ++d) nodes *= n[d];
            uint8_t *land = a.land.place<uint8_t>(nodes);
            for (uint64_t i = 0; i < nodes; ++i) land[i] = in.below(5) == 0;
            a.land.protect(PROT_READ);
            model.land = land;
            int64_t st = 1;
            for (int d = ndim - 1; d >= 0; --d) {
                model.land_strides[d] = st;
                st *= static_cast<int64_t>(n[d]);
            }
        }
    }

    // A cell field in place of a steady 2-D node field, decoded last of
    // all: the model names it (its other members mostly default), the
    // call's field is NULL, and the checks below see its index-space axes.
    ft_field cells{};
    const bool cell_kind = ndim == 2 && steady && in.below(4) == 0;
    if (cell_kind) {
        if (in.below(4) != 0) {
            const ft_field_model plain = ft_field_model_default();
            model = plain;
        }
        const uint64_t n_cells = (n[0] - 1) * (n[1] - 1);
        const double *planes[8];
        for (int q = 0; q < 8; ++q) {
            std::vector<double> c(n_cells);
            for (double &x : c) x = in.below(4) == 0 ? node_value(in) : in.unit() - 0.5;
            planes[q] = a.planes[q].place_copy(c);
            a.planes[q].protect(PROT_READ);
        }
        cells = ft_field{planes[0], planes[1], planes[2], planes[3], planes[4], planes[5],
                         planes[6], planes[7], n[0], n[1]};
        model.cells = &cells;
        for (int d = 0; d < 2; ++d) f.axes[d] = ft_axis{n[d], 0, 1, nullptr};
        // Most particles placed again, in index space (the far lines too).
        for (uint64_t q = 0; q < np * 2; ++q) {
            const double last = static_cast<double>(n[q % 2] - 1);
            if (in.below(4) != 0) pos[q] = in.below(8) == 0 ? last : in.unit() * last;
        }
    }
    // A curvilinear grid, decoded after the cell field: the y and x axes
    // become index axes, the nodes a jittered, sheared grid (now and then
    // a node anywhere), the particles placed again over the nodes' box.
    const bool curvilinear = modelled && !cell_kind && in.below(3) == 1;  // not when the input ran out
    double box[2][2] = {};
    if (curvilinear) {
        const int y = ndim - 2;
        const uint64_t ny = n[y], nx = n[y + 1];
        std::vector<double> ys(ny * nx), xs(ny * nx);
        const double shear = in.unit() - 0.5, bend = 0.2 * in.unit();
        for (uint64_t i = 0; i < ny; ++i)
            for (uint64_t j = 0; j < nx; ++j) {
                const double fi = static_cast<double>(i), fj = static_cast<double>(j);
                ys[i * nx + j] = fi + bend * fj * fj + 0.1 * (in.unit() - 0.5);
                xs[i * nx + j] = fj + shear * fi + 0.1 * (in.unit() - 0.5);
            }
        if (in.below(8) == 0) ys[in.index_below(ny * nx)] = node_value(in);
        if (in.below(8) == 0) xs[in.index_below(ny * nx)] = in.unit() * 4 - 1;
        model.node_y = a.node_y.place_copy(ys);
        model.node_x = a.node_x.place_copy(xs);
        a.node_y.protect(PROT_READ);
        a.node_x.protect(PROT_READ);
        model.node_y_strides[0] = model.node_x_strides[0] = static_cast<int64_t>(nx);
        model.node_y_strides[1] = model.node_x_strides[1] = 1;
        if (in.below(2)) model.velocity_frame = FT_FRAME_GRID;
        // A periodic x wraps on the nodes: a period about a row's span.
        if (model.periodic >> (ndim - 1) & 1) model.period[ndim - 1] = static_cast<double>(nx) + 0.5 * in.unit();
        if (in.below(16) == 0) model.velocity_frame = static_cast<int32_t>(in.byte());
        for (int d = y; d < ndim; ++d) f.axes[d] = ft_axis{n[d], 0, 1, nullptr};
        const std::vector<double> *nodes[2] = {&ys, &xs};
        for (int k = 0; k < 2; ++k) {
            box[k][0] = *std::min_element(nodes[k]->begin(), nodes[k]->end());
            box[k][1] = *std::max_element(nodes[k]->begin(), nodes[k]->end());
        }
        for (uint64_t s = 0; s < np; ++s)
            for (int k = 0; k < 2; ++k)
                if (in.below(6) != 0)
                    pos[s * ndim + y + k] = box[k][0] + (box[k][1] - box[k][0]) * (1.1 * in.unit() - 0.05);
    }
    // C-grid faces on a node field's model, decoded after the curvilinear grid:
    // the staggering and its index convention (now and then invalid ones).
    if (modelled && !cell_kind && in.below(3) == 0) {
        model.staggering = FT_STAGGER_C;
        model.upper_faces = static_cast<uint32_t>(in.below(1u << ndim));
        if (in.below(16) == 0) model.upper_faces = static_cast<uint32_t>(in.byte());
        if (in.below(16) == 0) model.staggering = static_cast<int32_t>(in.byte());
    }
    const bool with_model = modelled || cell_kind;
    const ft_node_field *field = cell_kind ? nullptr : &f;

    auto run = [&](std::vector<double> &P, std::vector<double> &T, std::vector<uint8_t> &R,
                   std::vector<uint64_t> &S, std::vector<double> &H, std::vector<double> &pts,
                   std::vector<double> &pts_t, std::vector<uint64_t> &cnt, int32_t threads,
                   int32_t path, uint64_t call_budget, ft_advect_state &state_out) {
        double *gp = a.pos.place_copy(P);
        double *gt = a.t.place_copy(T);
        uint8_t *gr = a.reasons.place_copy(R);
        uint64_t *gs = a.steps.place_copy(S);
        double *gh = a.h.place_copy(H);
        double *gpts = a.points.place<double>(np * capacity * ndim);
        double *gptt = a.ptimes.place<double>(np * capacity);
        uint64_t *gcnt = a.counts.place<uint64_t>(np);
        ft_advect_state st{gs, gh, call_budget, 0, 0, 0};
        const ft_advect_paths paths{gpts, gptt, capacity, gcnt};
        gk_options o = gk_options_default();
        o.threads = threads;
        o.vector_path = path;
        if (with_model) o.field_model = &model;
        const gk_status status = ft_advect(field, &p, gp, gt, gr, np, with_state ? &st : nullptr,
                                           with_paths ? &paths : nullptr, &o);
        if (np != 0) {
            std::memcpy(P.data(), gp, P.size() * sizeof(double));
            std::memcpy(T.data(), gt, T.size() * sizeof(double));
            std::memcpy(R.data(), gr, R.size());
            std::memcpy(S.data(), gs, S.size() * sizeof(uint64_t));
            std::memcpy(H.data(), gh, H.size() * sizeof(double));
        }
        pts.assign(gpts, gpts + np * capacity * ndim);
        pts_t.assign(gptt, gptt + np * capacity);
        cnt.assign(gcnt, gcnt + np);
        state_out = st;
        return status;
    };

    std::vector<double> P = pos, T = t, H(np, 0), pts, pts_t;
    std::vector<uint8_t> R(np, FT_RUNNING);
    std::vector<uint64_t> S(np, 0), cnt;
    ft_advect_state st;
    const gk_status status = run(P, T, R, S, H, pts, pts_t, cnt, 1, GK_PATH_AUTO, budget, st);
    FUZZ_CHECK(status == GK_OK || status == GK_ERR_ARGUMENT, "the status is OK or an argument error");
    if (status == GK_ERR_ARGUMENT) {
        FUZZ_CHECK(P == pos || std::memcmp(P.data(), pos.data(), P.size() * sizeof(double)) == 0,
                   "a refused call writes no position");
        FUZZ_CHECK(np == 0 || std::memcmp(T.data(), t.data(), T.size() * sizeof(double)) == 0,
                   "a refused call writes no time");
        for (uint8_t r : R) FUZZ_CHECK(r == FT_RUNNING, "a refused call writes no reason");
        return 0;
    }
    const double dir_t1 = p.t1;
    for (uint64_t s = 0; s < np; ++s) {
        const uint8_t r = R[s];
        FUZZ_CHECK(r <= FT_NEED_WINDOW && r != FT_STUCK, "a known reason");
        if (r == FT_OUTSIDE) {
            FUZZ_CHECK(std::memcmp(&P[s * ndim], &pos[s * ndim], ndim * sizeof(double)) == 0,
                       "an untraced particle stays where it was");
            continue;
        }
        for (int d = 0; d < ndim; ++d) {
            const ft_axis &ax = f.axes[d];
            const double x = P[s * ndim + d];
            bool inside;
            if (curvilinear && d >= ndim - 2) {
                // In the nodes' box; a periodic x in [x0, x0 + period).
                const double *b = box[d - (ndim - 2)];
                inside = d == ndim - 1 && (model.periodic >> d & 1) ? x >= b[0] && x < b[0] + model.period[d]
                                                                     : x >= b[0] && x <= b[1];
            } else if (modelled && (model.periodic >> d & 1)) {
                const double c0 = ax.coords ? ax.coords[0] : ax.origin;
                inside = x >= c0 && x < c0 + period[d];
            } else if (ax.coords == nullptr) {
                const double g = (x - ax.origin) * (1.0 / ax.spacing);
                inside = g >= 0 && g <= static_cast<double>(ax.n - 1);
            } else {
                const double c0 = ax.coords[0], c1 = ax.coords[ax.n - 1];
                inside = x >= (c0 < c1 ? c0 : c1) && x <= (c0 < c1 ? c1 : c0);
            }
            FUZZ_CHECK(inside, "a traced particle stands inside the domain");
        }
        const bool forward = dir_t1 >= t[s];
        FUZZ_CHECK(forward ? (T[s] >= t[s] && T[s] <= dir_t1) : (T[s] <= t[s] && T[s] >= dir_t1),
                   "the time lies between the start and t1");
        if (r == FT_REACHED_END) FUZZ_CHECK(T[s] == dir_t1, "a particle that reached t1 is at t1");
        if (with_paths && cnt[s] > 0 && r != FT_BUFFER_FULL) {
            const uint64_t last = s * capacity + cnt[s] - 1;
            FUZZ_CHECK(std::memcmp(&pts[last * ndim], &P[s * ndim], ndim * sizeof(double)) == 0 &&
                           std::memcmp(&pts_t[last], &T[s], sizeof(double)) == 0,
                       "a trajectory ends where the particle stands");
        }
        if (with_paths) FUZZ_CHECK(cnt[s] <= capacity, "a trajectory fits its buffer");
    }
    // The velocity at the final positions, for every particle.
    {
        std::vector<double> v(np * ndim);
        double *gv = a.points.place<double>(np * ndim);
        gk_options vo = gk_options_default();
        if (with_model) vo.field_model = &model;
        const gk_status vs = ft_node_velocity(field, a.pos.place_copy(P), n_times ? a.t.place_copy(T) : nullptr,
                                              np, gv, &vo);
        FUZZ_CHECK(vs == GK_OK, "the sampler takes what the advection took");
    }
    // The scalar path on three threads, from the same start: the same bits.
    if (budget == 0 && !with_paths && count == n_times) {
        std::vector<double> P2 = pos, T2 = t, H2(np, 0), pts2, pts_t2;
        std::vector<uint8_t> R2(np, FT_RUNNING);
        std::vector<uint64_t> S2(np, 0), cnt2;
        ft_advect_state st2;
        FUZZ_CHECK(run(P2, T2, R2, S2, H2, pts2, pts_t2, cnt2, 3, GK_PATH_SCALAR, 0, st2) == GK_OK,
                   "the scalar path runs");
        FUZZ_CHECK(np == 0 || (std::memcmp(P2.data(), P.data(), P.size() * sizeof(double)) == 0 &&
                               std::memcmp(T2.data(), T.data(), T.size() * sizeof(double)) == 0 &&
                               R2 == R),
                   "every path and thread count gives the same bits");
    }
    return 0;
}
