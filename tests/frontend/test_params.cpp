// The shared parameter record: core counting over a fake sysfs tree, and the
// KV-cache type names.

#include "common.h"
#include "model-factory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A sysfs-like tree: cpu<N>/topology/thread_siblings with the given first
// lines (nullptr: the cpu directory exists but the file does not).
std::string fake_cpu_root(const std::vector<const char *> & siblings) {
    // The root ends in a slash because the cpu names are appended to it directly. Each table row
    // needs a tree without leftovers: an old thread_siblings file would be counted in the rows
    // that list no siblings.
    const std::string root = qv_temp_path("cpu") + "/";
    mkdir(root.c_str(), 0755);
    for (size_t i = 0; i < siblings.size(); i++) {
        const std::string cpu = root + "cpu" + std::to_string(i);
        mkdir(cpu.c_str(), 0755);
        // mkdir creates one level at a time, so parents come first.
        mkdir((cpu + "/topology").c_str(), 0755);
        if (siblings[i] == nullptr) {
            continue;
        }
        FILE * f = fopen((cpu + "/topology/thread_siblings").c_str(), "w");
        // The text is written unchanged, so a row can leave out the newline or produce an empty
        // file.
        fputs(siblings[i], f);
        fclose(f);
    }
    return root;
}

} // namespace

TEST(PhysicalCores, DistinctSiblingSetsCountCores) {
    struct Case {
        const char * what;
        std::vector<const char *> siblings;
        unsigned hw_threads;
        int32_t expected;
    };
    // Equal sibling lines count as one core, so 3, c, 3, c gives 2. The value 64 keeps the
    // fallback from matching by chance. When no line is found the thread count decides: 6 is
    // halved to 3, while 3 and 4 are taken as they are, and 0 gives 4.
    const std::vector<Case> cases = {
        {"two cores with two threads each", {"3\n", "c\n", "3\n", "c\n"}, 64, 2},
        {"no hyper-threading", {"1\n", "2\n", "4\n"}, 64, 3},
        {"last line without newline", {"1\n", "2"}, 64, 2},
        {"an empty file adds nothing", {"1\n", "", "1\n"}, 64, 1},
        {"listing stops at the first cpu without the file", {"1\n", nullptr, "2\n"}, 64, 1},
        {"no siblings, 6 hardware threads", {}, 6, 3},
        {"no siblings, 3 hardware threads", {}, 3, 3},
        {"no siblings, 4 hardware threads", {}, 4, 4},
        {"no siblings, unknown thread count", {}, 0, 4},
        {"only empty files", {"", ""}, 8, 4},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(get_num_physical_cores_from(fake_cpu_root(c.siblings), c.hw_threads), c.expected) << c.what;
    }
}

TEST(ParameterRecord, ThreadDefaultComesFromTheCoreCount) {
    const gpt_params params;
    // The core count is the default of the record itself, so a new record already holds it.
    EXPECT_EQ(params.n_threads, get_num_physical_cores());
    EXPECT_GE(params.n_threads, 1);
    // All 32 bits set, which is -1 converted to unsigned.
    EXPECT_EQ(params.seed, 0xFFFFFFFFu);
    EXPECT_EQ(params.n_threads_batch, -1);
    EXPECT_EQ(params.sampling.sampling_seq, "kfypmt");
    // The request fields and the command-line sampler fields differ in min-p on purpose.
    EXPECT_EQ(params.min_p, 0.0f);
    EXPECT_EQ(params.sampling.min_p, 0.05f);
}

TEST(ParameterRecord, KvCacheTypeNamesAreExact) {
    const std::vector<std::pair<const char *, ggml_type>> known = {
        {"f16", GGML_TYPE_F16},   {"q8_0", GGML_TYPE_Q8_0}, {"q4_0", GGML_TYPE_Q4_0},
        {"q4_1", GGML_TYPE_Q4_1}, {"q5_0", GGML_TYPE_Q5_0}, {"q5_1", GGML_TYPE_Q5_1},
    };
    for (const auto & k : known) {
        EXPECT_EQ(parse_kv_cache_type(k.first), k.second) << k.first;
    }
    // Matching is by the whole name: upper case, a trailing blank and the empty name are refused,
    // and so is f32, although it names a real ggml type.
    for (const char * bad : {"Q8_0", "f32", "", "f16 "}) {
        try {
            parse_kv_cache_type(bad);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and fails the test too.
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid cache type: ") + bad);
        }
    }
}
