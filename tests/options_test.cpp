// The options record and the gk_ functions, as both shared libraries see
// them: what a record must hold to be accepted, and that the status names
// and version agree between the libraries and the header.
#include <flowtrace.h>
#include <seedgrow.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One call of each library that writes nothing and reads no array.
gk_status trace_nothing(const gk_options *o)
{
    // The zeroed field, null arrays and count of 0 leave the tracer no work, so the returned
    // status depends on the options record alone.
    const ft_field field{};
    const ft_params params{FT_HEUN, 0, 0.5, 1e-3, 10};
    return ft_trace(&field, &params, nullptr, nullptr, 0, nullptr, nullptr, nullptr, o);
}

gk_status grow_nothing(const gk_options *o)
{
    return sg_extract_mask(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0.0f, 0.0f, o);
}

// A record of `size` bytes (room for a newer, larger one) holding `o`.
struct Record {
    // Bytes beyond the copied options stay zero, which is what makes a longer record's unknown
    // fields read as unset. The alignment lets get() hand the buffer out as a gk_options pointer.
    // A size above 64 would claim bytes the buffer does not have.
    alignas(8) unsigned char bytes[64] = {};
    explicit Record(gk_options o, uint32_t size)
    {
        o.size = size;
        // Copies the smaller of the two sizes: with size 4 only the first four bytes arrive, and
        // with 48 the whole struct does, followed by zeros.
        std::memcpy(bytes, &o, sizeof o < size ? sizeof o : size);
        // Below four bytes the copy above cuts the size field short, so it is written again in
        // full.
        std::memcpy(bytes, &size, sizeof size);
    }
    const gk_options *get() const { return reinterpret_cast<const gk_options *>(bytes); }
};

TEST(Options, AcceptedAndRejectedRecords)
{
    const gk_options defaults = GK_OPTIONS_INIT;
    struct Case {
        const char *what;
        Record record;
        gk_status expected;
    };
    // Each copy differs from the defaults in one field, so an unexpected status points at that
    // field.
    gk_options threads4 = defaults, negative = defaults, all_cores = defaults,
               bad_path = defaults, reserved = defaults;
    threads4.threads = 4;
    negative.threads = -2;
    all_cores.threads = -1;
    // Must stay a value that names no path; adding one right after GK_PATH_AVX512 would make this
    // record valid.
    bad_path.vector_path = GK_PATH_AVX512 + 1;
    reserved.reserved = 1;
    Record newer(defaults, 48);
    Record newer_set(defaults, 48);
    // Byte 40 lies inside the declared 48 bytes but past the fields this header knows.
    newer_set.bytes[40] = 1;
    const Case cases[] = {
        {"defaults", Record(defaults, sizeof defaults), GK_OK},
        {"four threads", Record(threads4, sizeof defaults), GK_OK},
        {"all cores", Record(all_cores, sizeof defaults), GK_OK},
        {"size 0 (a zero-filled record)", Record(defaults, 0), GK_ERR_ARGUMENT},
        {"the old two-field layout {4, 0}", Record(defaults, 4), GK_ERR_ARGUMENT},
        {"one byte short", Record(defaults, GK_OPTIONS_SIZE_1 - 1), GK_ERR_ARGUMENT},
        {"threads -2", Record(negative, sizeof defaults), GK_ERR_ARGUMENT},
        {"unknown vector path", Record(bad_path, sizeof defaults), GK_ERR_ARGUMENT},
        {"reserved set", Record(reserved, sizeof defaults), GK_ERR_ARGUMENT},
        {"newer record, unknown fields zero", newer, GK_OK},
        {"newer record, an unknown field set", newer_set, GK_ERR_ARGUMENT},
    };
    for (const Case &c : cases) {
        // Names the failing case, since the expectations below are shared by the whole table.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(trace_nothing(c.record.get()), c.expected);
        EXPECT_EQ(grow_nothing(c.record.get()), c.expected);
    }
    // A null pointer is accepted in place of a record.
    EXPECT_EQ(trace_nothing(nullptr), GK_OK);
    EXPECT_EQ(grow_nothing(nullptr), GK_OK);
    EXPECT_EQ(gk_options_default().size, sizeof(gk_options));
}

TEST(Options, StatusNamesAndVersion)
{
    // The last two rows need numbers that no status uses, so a new status numbered 6 would break
    // its row.
    const struct {
        gk_status status;
        const char *name;
    } names[] = {{GK_OK, "GK_OK"},
                 {GK_ERR_ARGUMENT, "GK_ERR_ARGUMENT"},
                 {GK_ERR_NO_MEMORY, "GK_ERR_NO_MEMORY"},
                 {GK_ERR_THREADS, "GK_ERR_THREADS"},
                 {GK_ERR_UNSUPPORTED, "GK_ERR_UNSUPPORTED"},
                 {GK_CANCELLED, "GK_CANCELLED"},
                 {-1, "unknown status"},
                 {6, "unknown status"}};
    for (const auto &n : names) EXPECT_STREQ(gk_status_name(n.status), n.name);
    EXPECT_EQ(gk_version_number(), GK_VERSION_NUMBER);
    EXPECT_EQ(std::string(gk_version()),
              std::to_string(GK_VERSION_MAJOR) + "." + std::to_string(GK_VERSION_MINOR) + "." +
                  std::to_string(GK_VERSION_PATCH));
}

}  // namespace
