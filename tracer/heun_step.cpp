// One controlled Heun iteration of one seed, made by the shipped lane
// passes with a single seed in flight: the step that the tests of its rules
// (acceptance, reductions, trial points outside) hold to account is the one
// every Heun tracer runs.

#include "flowtrace_internal.h"
#include "vector_paths.h"

namespace flowtrace_internal {
namespace {

// A feed of one seed with one iteration to make, that keeps what happens.
class OneSeed final : public SeedFeed {
public:
    OneSeed(Position p, double h) : SeedFeed(true), outcome_{p, h, false, Stop::running} {}

    bool take(int, Particle &p) override
    {
        if (taken_) return false;
        taken_ = true;
        p = Particle{{outcome_.at.y, outcome_.at.x, 0}, 0, outcome_.h, 1};
        return true;
    }
    void start(int, Particle &) override {}
    void record(int, const double *pos, double) override
    {
        outcome_.at = Position{pos[0], pos[1]};
        outcome_.moved = true;
    }
    bool room(int) const override { return true; }
    void end(int, const Particle &p, Stop why, uint64_t) override
    {
        outcome_.at = Position{p.pos[0], p.pos[1]};
        outcome_.h = p.h;
        outcome_.why = why;
    }
    void move(int, int) override {}

    const StepOutcome &outcome() const { return outcome_; }

private:
    StepOutcome outcome_;
    bool taken_ = false;
};

}  // namespace

StepOutcome heun_step(const CellField &field, Position p, double h, double direction,
                      double tol, int32_t vector_path)
{
    const PathPasses *path = path_passes(vector_path);
    if (path == nullptr) path = path_passes(GK_PATH_SCALAR);
    OneSeed seed(p, h);
    const TraceParams params{domain_of(field.n_rows, field.n_cols, 1.5), h, direction, tol};
    Watcher none(nullptr, nullptr);
    path->cells.heun(field, seed, params, nullptr, none);
    return seed.outcome();
}

}  // namespace flowtrace_internal
