// The FTLE part of the battery (included by battery.cpp inside its
// namespace, after Fnv and Lcg): ft_ftle on flow maps with full-mantissa
// values over even, uneven and descending grids, with and without the
// delta stencil, forward and backward, with stopped particles, non-finite
// and overflowing values and collapsed stencils. The library runs on three
// threads, the transcription on one: the lines must agree.

using FtleFn = gk_status (*)(const ft_seed_grid *, double, const double *, const uint8_t *, double,
                             double *, const gk_options *);

struct FtleBattery {
    FtleFn ftle;
    std::vector<std::pair<std::string, uint64_t>> out;

    // Coordinates: spacing h, or (uneven) h times a random factor in [0.5, 1.5).
    static std::vector<double> axis(uint64_t n, double x0, double h, bool uneven, uint64_t salt)
    {
        Lcg g{salt};
        std::vector<double> x(n);
        double at = x0;
        for (uint64_t i = 0; i < n; ++i) {
            x[i] = at;
            at = at + (uneven ? h * g.range(0.5, 1.5) : h);
        }
        return x;
    }

    struct Case {
        std::vector<std::vector<double>> coords;
        std::vector<double> positions;
        std::vector<uint8_t> reached;
        ft_seed_grid grid{};
        uint64_t particles = 0;

        Case(std::vector<std::vector<double>> c, double delta) : coords(std::move(c))
        {
            grid.ndim = static_cast<int32_t>(coords.size());
            uint64_t seeds = 1;
            for (int a = 0; a < grid.ndim; ++a) {
                grid.shape[a] = coords[a].size();
                grid.coords[a] = coords[a].data();
                seeds *= coords[a].size();
            }
            particles = seeds * (delta > 0 ? 2 * grid.ndim : 1);
        }
    };

    // A smooth map of the nodes (or stencil particles) stretched along
    // one direction, plus full-mantissa noise of relative size `noise`.
    static Case stretched(std::vector<std::vector<double>> coords, double delta, double noise,
                          uint64_t salt)
    {
        Case c(std::move(coords), delta);
        const int n = c.grid.ndim;
        const int per_seed = delta > 0 ? 2 * n : 1;
        Lcg g{salt};
        for (uint64_t q = 0; q < c.particles; ++q) {
            uint64_t p = q / per_seed, rest = p;
            double X[3];
            for (int a = n - 1; a >= 0; --a) {
                X[a] = c.coords[a][rest % c.grid.shape[a]];
                rest /= c.grid.shape[a];
            }
            if (delta > 0) {
                const int k = static_cast<int>(q % per_seed);
                X[k / 2] = X[k / 2] + (k % 2 == 0 ? -delta : delta);
            }
            for (int i = 0; i < n; ++i) {
                const double stretch = i == n - 1 ? 37.5 : 0.0625 * (i + 1);
                const double shear = i == 0 ? 0.75 * X[n - 1] : 0.0;
                const double v = X[i] * stretch + shear;
                c.positions.push_back(v + noise * g.range(-1.0, 1.0));
            }
        }
        c.reached.assign(c.particles, 1);
        return c;
    }

    void run_case(const std::string &name, const Case &c, double delta, double T,
                  bool with_reached = true)
    {
        uint64_t seeds = c.particles / (delta > 0 ? 2 * c.grid.ndim : 1);
        std::vector<double> sigma(seeds, -1.0);
        ft_seed_grid grid = c.grid;
        for (int a = 0; a < grid.ndim; ++a) grid.coords[a] = c.coords[a].data();
        gk_options o = gk_options_default();
        o.threads = 3;
        const gk_status status = ftle(&grid, delta, c.positions.data(),
                                      with_reached ? c.reached.data() : nullptr, T, sigma.data(), &o);
        Fnv h;
        h.bytes(&status, sizeof status);
        h.add(sigma);
        out.emplace_back("ft_ftle/" + name, h.h);
    }

    void run()
    {
        const double d = 1.0 / 1024;
        const auto even2 = [] { return std::vector<std::vector<double>>{
            axis(33, -1.0, 0.0625, false, 0), axis(47, 0.0, 0.03125, false, 0)}; };
        const auto uneven2 = [] { return std::vector<std::vector<double>>{
            axis(33, -1.0, 0.06, true, 11), axis(47, 3.0, -0.03, true, 12)}; };
        const auto uneven3 = [] { return std::vector<std::vector<double>>{
            axis(9, 0.0, 0.1, true, 21), axis(13, -2.0, 0.07, true, 22),
            axis(17, 1.0, -0.05, true, 23)}; };

        run_case("2d/even", stretched(even2(), 0, 1e-3, 1), 0, 15.0);
        run_case("2d/uneven", stretched(uneven2(), 0, 1e-3, 2), 0, 15.0);
        run_case("2d/uneven/backward", stretched(uneven2(), 0, 1e-3, 3), 0, -7.25);
        run_case("2d/delta", stretched(even2(), d, 1e-6, 4), d, 15.0);
        run_case("3d/uneven", stretched(uneven3(), 0, 1e-3, 5), 0, 10.0);
        run_case("3d/uneven/backward", stretched(uneven3(), 0, 1e-2, 6), 0, -3.0);
        run_case("3d/delta", stretched(uneven3(), d, 1e-6, 7), d, 10.0);
        run_case("3d/near-identity", stretched(uneven3(), 0, 1e-12, 8), 0, 1.0);

        // Stopped particles: every 7th.
        Case stopped2 = stretched(uneven2(), 0, 1e-3, 9);
        for (uint64_t q = 0; q < stopped2.particles; q += 7) stopped2.reached[q] = 0;
        run_case("2d/stopped", stopped2, 0, 15.0);
        Case stopped3 = stretched(uneven3(), d, 1e-6, 10);
        for (uint64_t q = 3; q < stopped3.particles; q += 11) stopped3.reached[q] = 0;
        run_case("3d/delta/stopped", stopped3, d, 10.0);

        // Extremes in the values: NaN, infinities, values whose squares
        // overflow, subnormal differences, a collapsed stencil (-inf).
        const double extremes[] = {kNaN, kInf, -kInf, 1e200, -1e200, 1e-310, 0.0, -0.0};
        Case wild = stretched(uneven3(), 0, 1e-3, 11);
        Lcg g{12};
        for (uint64_t q = 0; q < wild.positions.size(); q += 13)
            wild.positions[q] = extremes[g.next() % 8];
        run_case("3d/extremes", wild, 0, 2.0, false);
        Case flat = stretched(even2(), 0, 0.0, 13);
        for (double &v : flat.positions) v = 0.5;
        run_case("2d/collapsed", flat, 0, 1.0);
        Case tiny = stretched(uneven3(), d, 0.0, 14);
        for (double &v : tiny.positions) v = v * 1e-300;
        run_case("3d/delta/subnormal", tiny, d, 1.0);
    }
};
