// NUMA placement over a fake sysfs tree in a temporary directory: topology,
// the numa_balancing warning, limits, and the pinning of executor threads.

#include "ggml-impl.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Builds a fake /sys and /proc tree under a temporary root, lets ggml read it, and checks the
// topology it stores, the warning it prints and the CPUs its compute threads end up on. The
// fixture creates a context before anything else, then zeroes the topology; a test lays out the
// tree, points ggml at it and runs init(). All of this goes through the process-wide g_state.numa,
// so it is cleared around each fixture test. The startup case needs a process without a context
// and therefore runs in a child. The pinning tests compute real graphs on top of the fake
// topology.
class Numa : public testing::Test {
protected:
    void SetUp() override {
        // the first ggml_init clears the global state, topology included
        struct ggml_init_params p = { 1 << 20, NULL, false };
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
        root = qv_temp_subdir("numa");
        ASSERT_FALSE(root.empty());
        reset();
    }
    void TearDown() override {
        // The directory is about to be deleted, so ggml must stop pointing at it, and the topology
        // read from it must not reach the next test in this process.
        ggml_numa_set_fs_root("");
        reset();
        ggml_free(ctx);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Without this, a second ggml_numa_init in the same process keeps the old topology and only
    // reports that it is already initialized.
    static void reset() { memset(&g_state.numa, 0, sizeof(g_state.numa)); }

    // Works like mkdir -p below root. rel must start with a slash: the search begins at index 1,
    // so "/a/b" creates root/a, then root/a/b on the last pass, when substr(0, npos) yields the
    // whole string. The result of mkdir is ignored because parents often exist already.
    void mkdirs(const std::string & rel) {
        std::string path = root;
        size_t pos = 0;
        while (pos != std::string::npos) {
            pos = rel.find('/', pos + 1);
            path = root + rel.substr(0, pos);
            mkdir(path.c_str(), 0755);
        }
    }

    // nodes[n] lists the CPUs of node n; n_cpus CPU directories in all.
    void make_tree(const std::vector<std::vector<int>> & nodes, int n_cpus) {
        // An empty CPU list still creates the node directory, so nodes can be counted without any
        // CPUs.
        for (size_t n = 0; n < nodes.size(); ++n) {
            const std::string node = "/sys/devices/system/node/node" + std::to_string(n);
            mkdirs(node);
            for (int c : nodes[n]) {
                mkdirs(node + "/cpu" + std::to_string(c));
            }
        }
        // These directories feed the total CPU count and are independent of the node lists, so a
        // test can ask for more CPUs than the nodes name.
        for (int c = 0; c < n_cpus; ++c) {
            mkdirs("/sys/devices/system/cpu/cpu" + std::to_string(c));
        }
        ggml_numa_set_fs_root(root.c_str());
    }

    void set_balancing(const std::string & text) {
        mkdirs("/proc/sys/kernel");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // init() reads it. Opening truncates, so a later call replaces the earlier text.
        std::ofstream(root + "/proc/sys/kernel/numa_balancing") << text;
    }

    // stdout and stderr of one ggml_numa_init
    std::pair<std::string, std::string> init() {
        // GoogleTest allows one active capture per stream, so a test must not hold its own capture
        // while calling init().
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ggml_numa_init();
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        return { out, err };
    }

    struct ggml_context * ctx = nullptr;
    std::string root;
};

// Expected on stdout, the first member of the pair from init(). It names the real /proc path even
// though the file is read below the fake root.
const char * const k_warning =
    "WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been observed to impair performance\n";

TEST_F(Numa, TwoNodesAreReadAndThreadsGoInConsecutiveGroups) {
    make_tree({ { 0, 1, 2, 3 }, { 4, 5, 6, 7 } }, 8);
    set_balancing("0\n");
    const auto out = init();
    EXPECT_EQ(out.first, "");
    EXPECT_EQ(out.second, "");

    EXPECT_TRUE(ggml_is_numa());
    EXPECT_EQ(g_state.numa.n_nodes, 2u);
    EXPECT_EQ(g_state.numa.total_cpus, 8u);
    ASSERT_EQ(g_state.numa.nodes[0].n_cpus, 4u);
    ASSERT_EQ(g_state.numa.nodes[1].n_cpus, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_state.numa.nodes[0].cpus[i], i);
        EXPECT_EQ(g_state.numa.nodes[1].cpus[i], 4 + i);
    }

    const uint32_t eight[] = { 0, 0, 0, 0, 1, 1, 1, 1 };
    for (int ith = 0; ith < 8; ++ith) {
        EXPECT_EQ(ggml_numa_node_of_thread(ith, 8), eight[ith]) << ith;
    }
    // Five threads on two nodes form groups of 5/2 rounded up, that is 3: threads 0 to 2 go to
    // node 0, and 3 and 4 to node 1.
    const uint32_t five[] = { 0, 0, 0, 1, 1 };
    for (int ith = 0; ith < 5; ++ith) {
        EXPECT_EQ(ggml_numa_node_of_thread(ith, 5), five[ith]) << ith;
    }

    // No reset() here on purpose: the second call has to leave the topology as it is and only
    // print the notice.
    const auto again = init();
    EXPECT_EQ(again.second, "ggml_numa_init: NUMA already initialized\n");
    EXPECT_EQ(g_state.numa.n_nodes, 2u);
}

TEST_F(Numa, BalancingWarnsForAnythingButZeroNewline) {
    // Two nodes are needed, since with a single node the balancing file is not consulted.
    make_tree({ { 0 }, { 1 } }, 2);
    const struct {
        const char * text; // NULL: no file
        bool warns;
    } cases[] = {
        { "0\n", false }, { "1\n", true }, { "0", true }, { "00\n", true }, { NULL, false },
    };
    // The whole text counts, not its first character: "0" without a newline and "00\n" both warn.
    // A missing file does not.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        reset();
        if (c.text != NULL) {
            set_balancing(c.text);
        } else {
            // The previous case left its file behind, so it has to be removed for this case to see
            // none.
            unlink((root + "/proc/sys/kernel/numa_balancing").c_str());
        }
        const auto out = init();
        EXPECT_EQ(out.first, c.warns ? k_warning : "");
        EXPECT_TRUE(ggml_is_numa());
    }
}

TEST_F(Numa, OneNodeIsNotPlacementAndSkipsBalancing) {
    make_tree({ { 0, 1 } }, 2);
    // This text would warn with two nodes, so the empty stdout below shows that the check was
    // skipped.
    set_balancing("1\n");
    const auto out = init();
    EXPECT_EQ(out.first, "");
    EXPECT_FALSE(ggml_is_numa());
    EXPECT_EQ(g_state.numa.n_nodes, 1u);
}

TEST_F(Numa, MissingTreeLeavesPlacementOff) {
    // make_tree() is not called, so the root is set by hand; it exists but holds no sys directory.
    ggml_numa_set_fs_root(root.c_str());
    const auto out = init();
    EXPECT_EQ(out.first, "");
    EXPECT_EQ(out.second, "");
    EXPECT_FALSE(ggml_is_numa());
    EXPECT_EQ(g_state.numa.n_nodes, 0u);
}

TEST_F(Numa, CountsStopAtEightNodesAndFiveHundredTwelveCpus) {
    // Nine nodes and 600 CPUs, both above the limits, so the counts must stop at 8 and 512.
    make_tree({ {}, {}, {}, {}, {}, {}, {}, {}, {} }, 600);
    init();
    EXPECT_EQ(g_state.numa.n_nodes, 8u);
    EXPECT_EQ(g_state.numa.total_cpus, 512u);
}

// Runs in a process of its own: a topology read before the first context.
void init_before_first_context() {
    const std::string tmpl = qv_temp_subdir("numa0");
    if (tmpl.empty()) {
        // Exit code 2 means the setup failed, 1 that the topology behaved wrongly, 0 success.
        exit(2);
    }
    for (int n = 0; n < 2; ++n) {
        const std::string cmd = "mkdir -p '" + tmpl + "/sys/devices/system/node/node" + std::to_string(n) + "/cpu" +
                                std::to_string(n) + "' '" + tmpl + "/sys/devices/system/cpu/cpu" + std::to_string(n) + "'";
        if (system(cmd.c_str()) != 0) {
            exit(2);
        }
    }
    ggml_numa_set_fs_root(tmpl.c_str());
    ggml_numa_init();
    const bool before = ggml_is_numa();
    struct ggml_init_params p = { 1024, NULL, false };
    // The context itself is not used; what matters is that the first ggml_init clears the global
    // state.
    ggml_free(ggml_init(p));
    const bool after = ggml_is_numa();
    const std::string cmd = "rm -rf '" + tmpl + "'";
    if (system(cmd.c_str()) != 0) {
        exit(2);
    }
    // Both halves matter: "before" proves the tree was really read, "!after" that the first
    // context wiped it. This is why SetUp() creates its context before any topology is read.
    exit(before && !after ? 0 : 1);
}

TEST(NumaStartup, InitBeforeTheFirstContextIsForgotten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // re-executed: no context exists yet
    EXPECT_EXIT(init_before_first_context(), testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Pinning during a computation

constexpr int k_threads = 4;

// Each thread writes only the slot of its own index, so no lock is needed; the test reads the
// slots after the computation has returned.
struct Seen {
    cpu_set_t affinity[k_threads];
    bool ran[k_threads];
};

// Custom operator that runs on the compute threads and stores the affinity mask each one has at
// that moment. Only thread 0 copies the data, so dst has a single writer.
void record_affinity(struct ggml_tensor * dst, const struct ggml_tensor * a, int ith, int nth, void * userdata) {
    Seen * seen = (Seen *) userdata;
    if (ith < k_threads) {
        pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &seen->affinity[ith]);
        seen->ran[ith] = true;
    }
    if (ith == 0) {
        memcpy(dst->data, a->data, ggml_nbytes(a));
    }
}

// The first two CPUs this process may run on, or false.
bool two_usable_cpus(int * c0, int * c1) {
    // The scan goes upwards, so *c0 < *c1 on success. On failure *c0 may already have been
    // written.
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof(mine), &mine) != 0) {
        return false;
    }
    int found = 0;
    for (int c = 0; c < CPU_SETSIZE && found < 2; ++c) {
        if (CPU_ISSET(c, &mine)) {
            (found == 0 ? *c0 : *c1) = c;
            found++;
        }
    }
    return found == 2;
}

TEST_F(Numa, ThreadsArePinnedToTheirNodeAndTheCallerIsReleased) {
    int c0 = 0, c1 = 0;
    if (!two_usable_cpus(&c0, &c1)) {
        GTEST_SKIP() << "needs two CPUs";
    }
    // One CPU per node makes every expected mask a single CPU. With usable CPUs 2 and 5, node 0
    // holds cpu2, node 1 holds cpu5, and 6 CPU directories exist.
    make_tree({ { c0 }, { c1 } }, c1 + 1);
    init();
    ASSERT_TRUE(ggml_is_numa());

    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_f32(a, 1.5f);
    Seen seen = {};
    // GGML_N_TASKS_MAX requests as many tasks as there are threads, so that all four slots get
    // filled.
    struct ggml_tensor * out = ggml_map_custom1(ctx, a, record_affinity, GGML_N_TASKS_MAX, &seen);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    struct ggml_cplan plan = ggml_graph_plan(g, k_threads);
    // The extra byte keeps the vector non-empty, so data() is a usable pointer even when the plan
    // needs no work memory.
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();

    testing::internal::CaptureStderr();
    ASSERT_EQ(ggml_graph_compute(g, &plan), GGML_EXIT_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    for (int ith = 0; ith < k_threads; ++ith) {
        SCOPED_TRACE(ith);
        ASSERT_TRUE(seen.ran[ith]);
        // Four threads on two nodes give groups of two.
        const int want = ith < 2 ? c0 : c1;
        EXPECT_EQ(CPU_COUNT(&seen.affinity[ith]), 1);
        EXPECT_TRUE(CPU_ISSET(want, &seen.affinity[ith]));
    }

    cpu_set_t after;
    // The calling thread takes part in the computation, so it must get its wider mask back; if it
    // stayed pinned to one node, one of the two CPUs would be absent.
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(after), &after), 0);
    EXPECT_TRUE(CPU_ISSET(c0, &after));
    EXPECT_TRUE(CPU_ISSET(c1, &after)) << "the caller runs on every CPU again";
    EXPECT_EQ(ggml_get_f32_1d(out, 3), 1.5f);
}

TEST_F(Numa, FailedPinningWarnsAndComputes) {
    // node 1 names a CPU this machine does not have
    make_tree({ { 0 }, { 511 } }, 512);
    init();
    ASSERT_TRUE(ggml_is_numa());

    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_f32(a, 2.0f);
    struct ggml_tensor * out = ggml_sqr(ctx, a);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    // Two threads on two nodes put thread 1 on node 1, whose only CPU is 511.
    struct ggml_cplan plan = ggml_graph_plan(g, 2);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();

    testing::internal::CaptureStderr();
    ASSERT_EQ(ggml_graph_compute(g, &plan), GGML_EXIT_SUCCESS);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the fixed start is matched, because the system's error text follows it.
    EXPECT_NE(err.find("warning: pthread_setaffinity_np() failed: "), std::string::npos) << err;
    EXPECT_EQ(ggml_get_f32_1d(out, 0), 4.0f);
}

} // namespace
