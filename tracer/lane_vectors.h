// The vectors every family of lane passes computes on: LANE_WIDTH doubles
// (Real), their comparison masks and counters (Mask, Count), unaligned
// loads and stores of the lanes' arrays, and the few exact operations both
// engines need. Included inside the namespace of one vector path
// (LANE_NAMESPACE) by the passes compiled for it, after LANE_WIDTH is
// defined, so that every instruction set gets its own copy; no include
// guard, one inclusion per translation unit.
//
// A vector operation rounds each element as the scalar operation would,
// so every width gives the same bits.

constexpr int width = LANE_WIDTH;
static_assert(lane_count % width == 0, "whole vectors of lanes");

typedef double Real __attribute__((vector_size(8 * LANE_WIDTH)));
// Comparison results (all bits set where true) and counters.
typedef int64_t Mask __attribute__((vector_size(8 * LANE_WIDTH)));
// Step counters, wrapping as an unsigned max_steps does.
typedef uint64_t Count __attribute__((vector_size(8 * LANE_WIDTH)));

inline Real load(const double *a)
{
    Real v;
    __builtin_memcpy(&v, a, sizeof v);
    return v;
}
inline Mask load(const int64_t *a)
{
    Mask v;
    __builtin_memcpy(&v, a, sizeof v);
    return v;
}
inline Count load(const uint64_t *a)
{
    Count v;
    __builtin_memcpy(&v, a, sizeof v);
    return v;
}
inline void store(double *a, Real v) { __builtin_memcpy(a, &v, sizeof v); }
inline void store(int64_t *a, Mask v) { __builtin_memcpy(a, &v, sizeof v); }
inline void store(uint64_t *a, Count v) { __builtin_memcpy(a, &v, sizeof v); }

inline Real magnitude(Real t)
{
    return reinterpret_cast<Real>(reinterpret_cast<Mask>(t) & INT64_MAX);
}

inline bool any(Mask m)
{
    int64_t bits = 0;
    for (int e = 0; e < width; ++e) bits |= m[e];
    return bits != 0;
}

inline int64_t lane_sum(Mask m)
{
    int64_t sum = 0;
    for (int e = 0; e < width; ++e) sum += m[e];
    return sum;
}

// Bit e set where lane e of m is true.
inline uint64_t lane_bits(Mask m)
{
    uint64_t bits = 0;
    for (int e = 0; e < width; ++e) bits |= static_cast<uint64_t>(m[e] & 1) << e;
    return bits;
}

// The lane numbers 0 .. width - 1 of a vector.
inline Mask lane_ids()
{
    Mask ids{};
    for (int e = 0; e < width; ++e) ids[e] = e;
    return ids;
}

// Lanes in use, rounded up to whole vectors.
inline int vector_span(int active) { return (active + width - 1) / width * width; }

// Lanes kept dense: lane i's seed has ended, so the last active lane takes
// its place (move(from, to) moves it with everything kept per lane, feed
// and policies included) and the freed last lane is retired.
template <class Move, class Retire>
inline void drop_lane(int &active, int i, const Move &move, const Retire &retire)
{
    --active;
    if (i != active) move(active, i);
    retire(active);
}

// floor(t) of 0 <= t < 2^52, as doubles, exactly: adding and removing 2^52
// rounds to an integer, one too large where it rounded up.
inline Real whole_part(Real t)
{
    const Real r = (t + 0x1p52) - 0x1p52;
    return r > t ? r - 1 : r;
}
