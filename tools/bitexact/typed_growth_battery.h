// The typed region-growing part of the battery (included by battery.cpp
// inside its namespace, after Fnv and Lcg): sg_grow_typed on uint16, int16
// and float32 images with int16 and int32 labels, both tests, full-mantissa
// contrasts (where a fused multiply-add would move thresholds), dark
// levels, NaN, infinite and signed-zero pixels, more seeds than int16
// labels hold. The library runs each call through the table on one thread
// and through the grid on one and three threads, which must agree; the
// transcription (bitexact_reference) prints the same lines.
// (bitexact_reference: battery.cpp includes typed_growth_reference.h at
// file scope.)

struct TypedGrowthBattery {
    std::vector<std::pair<std::string, uint64_t>> out;
    bool agreed = true;

    static constexpr uint64_t rows = 53, cols = 67;

    // 4-connected table, a missing neighbour the pixel itself.
    static std::vector<uint64_t> table() { return grid4_table(rows, cols); }

    // Blobs on a noisy background in the type's range; float32 with
    // fractions and the edge values sprinkled in.
    template <class T>
    static std::vector<T> image(uint64_t salt, bool reference)
    {
        Lcg g{salt};
        std::vector<T> v;
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t c = 0; c < cols; ++c) {
                const bool blob = ((r / 9) + (c / 11)) % 3 == 0;
                const double u = g.unit();
                double x;
                if (std::is_same<T, uint16_t>::value)
                    x = std::floor((blob ? 41000.0 : 12000.0) + u * (blob ? 9000.0 : 20000.0));
                else if (std::is_same<T, int16_t>::value)
                    x = std::floor((blob ? -2000.0 : -30000.0) + u * (blob ? 9000.0 : 20000.0));
                else
                    x = (blob ? 3.0 : -1.0) + u * 2.5;
                if (reference) x = std::is_same<T, float>::value ? x - 0.05 * u : std::floor(x * 0.98);
                T value = static_cast<T>(x);
                if constexpr (std::is_same<T, float>::value) {
                    const uint64_t k = g.next() >> 54;  // 0 .. 1023
                    if (k < 16) value = kNaNf;
                    else if (k < 40) value = (g.next() >> 63) ? -0.0f : 0.0f;
                    else if (k < 48) value = 0x1p-140f;  // subnormal
                    // An infinity makes its region's sum infinite: one of
                    // each, in two regions only.
                    if (!reference && r * cols + c == 40 * cols + 27) value = kInff;
                    if (!reference && r * cols + c == 13 * cols + 49) value = -kInff;
                }
                v.push_back(value);
            }
        return v;
    }

    template <class T, class L>
    void call(const std::string &name, const std::vector<T> &im, const std::vector<T> &ref,
              const std::vector<uint64_t> &seeds, bool reference_test, float contrast,
              float dark_level)
    {
        const std::vector<uint64_t> t = table();
        auto result = [&](auto &&grow) {
            std::vector<L> labels(rows * cols, 0);
            std::vector<uint8_t> mask(rows * cols, 0);
            for (uint64_t p = 7; p < rows * cols; p += 101) mask[p] = 2;  // excluded in advance
            grow(labels.data(), mask.data());
            Fnv h;
            h.add(labels);
            h.add(mask);
            return h.h;
        };
        const auto n = static_cast<uint32_t>(seeds.size());
#ifdef BATTERY_REFERENCE
        const uint64_t hash = result([&](L *labels, uint8_t *mask) {
            reference::grow_typed<T, L>(reference_test, im.data(), ref.data(), labels, mask,
                                        seeds.data(), t.data(), n, 4, contrast, dark_level);
        });
#else
        const uint32_t image_type = std::is_same<T, uint16_t>::value  ? SG_UINT16
                                    : std::is_same<T, int16_t>::value ? SG_INT16
                                                                      : SG_FLOAT32;
        const uint32_t label_type = sizeof(L) == 4 ? SG_LABELS_INT32 : SG_LABELS_INT16;
        const sg_test test{reference_test ? uint32_t{SG_TEST_REFERENCE} : uint32_t{SG_TEST_IMAGE},
                           contrast, dark_level, ref.data()};
        auto through = [&](bool grid, int threads) {
            return result([&](L *labels, uint8_t *mask) {
                sg_neighbourhood nb{};
                nb.kind = grid ? SG_NEIGHBOURS_GRID : SG_NEIGHBOURS_TABLE;
                nb.n_neighbors = 4;
                nb.neighbors = t.data();
                nb.grid.ndim = 2;
                nb.grid.connectivity = 4;
                nb.grid.shape[0] = rows;
                nb.grid.shape[1] = cols;
                const gk_options o{sizeof(gk_options), threads, GK_PATH_AUTO};
                if (sg_grow_typed(im.data(), image_type, &nb, &test, labels, label_type, mask,
                                  seeds.data(), n, &o) != GK_OK)
                    agreed = false;
            });
        };
        const uint64_t hash = through(false, 1);
        if (through(true, 1) != hash || through(true, 3) != hash) {
            std::fprintf(stderr, "sg_grow_typed/%s: table and grid or threads differ\n",
                         name.c_str());
            agreed = false;
        }
#endif
        out.emplace_back("sg_grow_typed/" + name, hash);
    }

    template <class T>
    void run_type(const std::string &type, const float (&contrasts)[5], float dark_level,
                  uint64_t salt)
    {
        const std::vector<T> im = image<T>(salt, false), ref = image<T>(salt, true);
        std::vector<uint64_t> seeds;
        for (uint64_t r = 4; r < rows; r += 9)
            for (uint64_t c = 5; c < cols; c += 11) seeds.push_back(r * cols + c);
        seeds.push_back(seeds[2]);  // a repeated seed
        seeds.push_back(7);         // on an excluded pixel
        for (size_t i = 0; i < 5; ++i) {
            const std::string n = type + "/c#" + std::to_string(i);
            call<T, int16_t>(n, im, ref, seeds, false, contrasts[i], 0.0f);
            call<T, int16_t>(n + "/dark", im, ref, seeds, false, contrasts[i], dark_level);
            call<T, int32_t>(n + "/er/int32", im, ref, seeds, true, contrasts[i], 0.0f);
        }
        // More seeds than int16 labels hold: the int16 call grows 32767
        // regions, the int32 one all of them.
        std::vector<uint64_t> many;
        for (uint64_t i = 0; i < 33000; ++i) many.push_back((i * 7919) % (rows * cols));
        call<T, int16_t>(type + "/33000-seeds", im, ref, many, false, contrasts[1], 0.0f);
        call<T, int32_t>(type + "/33000-seeds/int32", im, ref, many, false, contrasts[1], 0.0f);
    }

    void run()
    {
        const float wide[5] = {0.0f, 0x1.a36d7p-19f, 0x1.0p-16f, -0x1.5p-22f, kNaNf};
        run_type<uint16_t>("uint16", wide, 30000.0f, 61);
        const float signed_[5] = {0.0f, 0x1.a36d7p-19f, -0x1.0p-16f, 0x1.5p-17f, kNaNf};
        run_type<int16_t>("int16", signed_, -15000.0f, 67);
        const float real[5] = {0.0f, 0x1.a5876p-4f, 0.125f, -0.03125f, kInff};
        run_type<float>("float32", real, 2.0f, 71);
    }
};
