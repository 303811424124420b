// The LLaMA v3 model loader: tensors created with shape checks, the pool and
// mapping sizes, and the data mapped or read with progress and locking.

#include "llama_v3-loader.h"
#include "ggml-llama-writer.h"
#include "model-factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Returns a marker when nothing is thrown, so a missing error fails the comparison with readable
// text. Only std::exception is caught; anything else still ends the test.
std::string error_of(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

// The discarding callback stays installed until another one is set, so it also covers loads after
// the call.
void quiet_log() {
    llama_v3_log_set([](enum llama_v3_log_level, const char *, void *) {}, nullptr);
}

// Records whose data sizes (12, 8, 20 bytes) are not multiples of the pool's
// 16-byte object alignment, and one of a block type.
qv_ggml_file small_file() {
    qv_ggml_file f;
    f.container       = QV_GGJT_V3;
    f.hparams.n_vocab = 1;
    f.vocab           = { { "x", 0.0f } };
    // The data takes 12, 8, 20 and 108 bytes, 148 in all. The last one is Q4_0 with 18 bytes per
    // 32 values: 3 rows of 2 blocks. The contents stay empty here, so tests compare with the
    // written bytes instead of these records.
    f.tensors         = {
        { "a", GGML_TYPE_F32, { 3 }, {} },
        { "b", GGML_TYPE_F16, { 2, 2 }, {} },
        { "c", GGML_TYPE_F32, { 5 }, {} },
        { "d", GGML_TYPE_Q4_0, { 64, 3 }, {} },
    };
    return f;
}

std::vector<uint32_t> shape_of(const qv_ggml_file & f, size_t i) {
    return f.tensors[i].ne;
}

// A loader with its pool sized by ctx_sizes, as a model load makes it.
struct loaded {
    qv_ggml_file                           file;
    qv_ggml_layout                         layout;
    std::vector<uint8_t>                   bytes;
    std::unique_ptr<llama_v3_model_loader> ml;
    struct ggml_context *                  ctx = nullptr;

    // The bytes and their layout are kept from the same file that is written to disk, which gives
    // the tests a reference that doesn't pass through the loader.
    loaded(const qv_ggml_file & f, bool map_file) : file(f) {
        quiet_log();
        const std::string path = qv_temp_path("v3-loader.bin");
        bytes = qv_ggml_file_bytes(file, &layout);
        EXPECT_TRUE(qv_write_ggml_file(path, file));
        ml.reset(new llama_v3_model_loader(path, map_file));
        size_t ctx_size = 0, mapped = 0;
        ml->ctx_sizes(&ctx_size, &mapped);
        // The last field is no_alloc. A mapped load needs only the tensor headers in the pool,
        // because the data pointers are aimed at the mapping later; a read load needs room for the
        // data too.
        struct ggml_init_params params = { ctx_size, nullptr, map_file };
        ctx          = ggml_init(params);
        // Has to be set before the first get_tensor, which creates its tensors in this pool.
        ml->ggml_ctx = ctx;
    }
    // Frees whatever pool ctx holds at the end, so a test that swaps the pool must store the new
    // one here. The destructor body runs before the members go, so the loader is destroyed after
    // the pool.
    ~loaded() { ggml_free(ctx); }

    // Works once per loader, since asking for a tensor a second time is fatal.
    void claim_all(enum ggml_backend_type backend = GGML_BACKEND_CPU) {
        for (size_t i = 0; i < file.tensors.size(); i++) {
            ml->get_tensor(file.tensors[i].name, shape_of(file, i), backend);
        }
    }
};

// Rounds up to a multiple of 16: 12 becomes 16, 20 becomes 32, and 16 stays as it is.
size_t pad16(size_t n) {
    return (n + 15) & ~(size_t) 15;
}

} // namespace

TEST(LlamaV3ModelLoader, SizesThePoolAndTheMapping) {
    const qv_ggml_file f = small_file();
    // The two modes count differently. Mapped data gets a flat 16 bytes extra per tensor, 148 + 64
    // = 212, while the pool rounds each size up, 16 + 16 + 32 + 112 = 176.
    size_t data = 0, padded = 0;
    for (const auto & t : f.tensors) {
        data += qv_ggml_tensor_bytes(t.type, t.ne) + 16;
        padded += pad16(qv_ggml_tensor_bytes(t.type, t.ne));
    }
    // Room for one tensor's header in the pool: at least 400 bytes, or ggml's own overhead if that
    // is larger.
    const size_t room = std::max<size_t>(400, ggml_tensor_overhead());
    for (bool map_file : { true, false }) {
        SCOPED_TRACE(map_file ? "mapped" : "read");
        loaded l(f, map_file);
        size_t ctx_size = 0, mapped = 0;
        // The constructor has already made this call once; a second one must give the same sizes
        // and not add to them.
        l.ml->ctx_sizes(&ctx_size, &mapped);
        EXPECT_EQ(ctx_size, 4 * room + (map_file ? 0 : padded));
        EXPECT_EQ(mapped, map_file ? data : 0u);

        // a pool of exactly that size takes every tensor
        l.claim_all();
        EXPECT_EQ(l.ml->n_created, 4u);
        l.ml->check_all_claimed();
    }
}

TEST(LlamaV3ModelLoader, CreatesNamedTensorsWhereTheyAreAskedFor) {
    loaded l(small_file(), false);
    llama_v3_model_loader & ml = *l.ml;

    struct ggml_tensor * a = ml.get_tensor("a", { 3 }, GGML_BACKEND_CPU);
    EXPECT_STREQ(a->name, "a");
    EXPECT_EQ(a->type, GGML_TYPE_F32);
    EXPECT_EQ(a->ne[0], 3);
    EXPECT_EQ(a->ne[1], 1);
    EXPECT_EQ(a->backend, GGML_BACKEND_CPU);
    EXPECT_NE(a->data, nullptr); // read mode: pool memory to read into

    // a tensor for the GPU gets no host memory, and the pool allocates again after it
    struct ggml_tensor * b = ml.get_tensor("b", { 2, 2 }, GGML_BACKEND_GPU);
    EXPECT_EQ(b->backend, GGML_BACKEND_GPU);
    EXPECT_EQ(b->data, nullptr);
    struct ggml_tensor * d = ml.get_tensor("d", { 64, 3 }, GGML_BACKEND_GPU_SPLIT);
    EXPECT_EQ(d->data, nullptr);
    EXPECT_EQ(d->ne[1], 3);
    // Asked for last on purpose, after two GPU tensors. If get_tensor left the pool's no_alloc
    // switched on, c would come back without memory and the read would have nowhere to go.
    struct ggml_tensor * c = ml.get_tensor("c", { 5 }, GGML_BACKEND_CPU);
    EXPECT_NE(c->data, nullptr);
    EXPECT_FALSE(ggml_get_no_alloc(l.ctx));

    EXPECT_EQ(ml.n_created, 4u);
    // The record keeps a pointer to its tensor, and loading the data goes through that link.
    // Records stay in file order, so b is at index 1 whatever the order of the requests.
    EXPECT_EQ(ml.tensors_map.tensors[1].ggml_tensor, b);
}

TEST(LlamaV3ModelLoader, RefusesMissingMisshapenAndUnclaimedTensors) {
    qv_ggml_file f = small_file();
    f.tensors.push_back({ "norm.weight", GGML_TYPE_F32, { 5120 }, {} });
    loaded l(f, true);
    llama_v3_model_loader & ml = *l.ml;

    // The number of dimensions counts as well as their product: 5120 x 1 holds as many values as
    // 5120, and 4 x 1 as many as 2 x 2, yet both are refused.
    const struct {
        const char *          name;
        std::vector<uint32_t> ne;
        const char *          error;
    } cases[] = {
        { "output.weight", { 3 }, "llama: tensor 'output.weight' is missing from model" },
        { "norm.weight", { 4096 }, "llama: tensor 'norm.weight' has wrong shape; expected  4096, got  5120" },
        { "norm.weight", { 5120, 1 }, "llama: tensor 'norm.weight' has wrong shape; expected  5120 x     1, got  5120" },
        { "b", { 4, 1 }, "llama: tensor 'b' has wrong shape; expected     4 x     1, got     2 x     2" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(error_of([&] { ml.get_tensor(c.name, c.ne, GGML_BACKEND_CPU); }), c.error);
    }
    // A refused request must leave its record unclaimed. Otherwise the claim_all below would ask
    // for norm.weight and b a second time and abort.
    EXPECT_EQ(ml.n_created, 0u);

    l.claim_all();
    ml.check_all_claimed();

    // a record that is never asked for
    qv_ggml_file extra = small_file();
    extra.tensors.push_back({ "unused", GGML_TYPE_F32, { 2 }, {} });
    loaded e(extra, true);
    // Stops one short of the end, so the last record is the one left over.
    for (size_t i = 0; i + 1 < extra.tensors.size(); i++) {
        e.ml->get_tensor(extra.tensors[i].name, shape_of(extra, i), GGML_BACKEND_CPU);
    }
    EXPECT_EQ(error_of([&] { e.ml->check_all_claimed(); }), "llama: file contained more tensors than expected");
}

TEST(LlamaV3ModelLoader, ReportsAPoolTooSmallForTheTensors) {
    loaded l(small_file(), false);
    // The roomy pool from the constructor is replaced by one with space for a single header, too
    // little for d and its 108 bytes. Both l.ctx and the loader's pointer have to follow, or the
    // old pool would be used or freed again.
    ggml_free(l.ctx);
    struct ggml_init_params params = { ggml_tensor_overhead(), nullptr, false };
    l.ctx = ggml_init(params);
    l.ml->ggml_ctx = l.ctx;
    EXPECT_EQ(error_of([&] { l.ml->get_tensor("d", { 64, 3 }, GGML_BACKEND_CPU); }),
              "llama: no room in the tensor pool for tensor 'd'");
}

TEST(LlamaV3ModelLoaderDeathTest, AskingTwiceForATensorIsFatal) {
    loaded l(small_file(), true);
    l.ml->get_tensor("a", { 3 }, GGML_BACKEND_CPU);
    // The second request runs in a child process, so the abort doesn't end the test program. The
    // pattern accepts any line number, but the path and the condition have to match.
    EXPECT_DEATH(l.ml->get_tensor("a", { 3 }, GGML_BACKEND_CPU),
                 "LLAMA_V3_ASSERT: \\./otherarch/llama_v3\\.cpp:[0-9]+: lt\\.ggml_tensor == NULL");
}

TEST(LlamaV3ModelLoader, LoadsTheDataMappedOrRead) {
    for (bool map_file : { true, false }) {
        SCOPED_TRACE(map_file ? "mapped" : "read");
        loaded l(small_file(), map_file);
        l.claim_all();
        if (map_file) {
            for (const auto & lt : l.ml->tensors_map.tensors) {
                EXPECT_EQ(lt.ggml_tensor->data, nullptr); // nothing until the file is mapped
            }
        }

        std::vector<float> progress;
        // The last argument is the optional lock; null loads without locking.
        l.ml->load_all_data([](float p, void * ud) { ((std::vector<float> *) ud)->push_back(p); }, &progress,
                            nullptr);
        EXPECT_EQ(l.ml->mapping != nullptr, map_file);

        size_t total = 0;
        for (const auto & lt : l.ml->tensors_map.tensors) {
            total += lt.size;
        }
        size_t done = 0;
        ASSERT_EQ(progress.size(), l.file.tensors.size());
        for (size_t i = 0; i < l.file.tensors.size(); i++) {
            const llama_v3_load_tensor & lt = l.ml->tensors_map.tensors[i];
            // With 148 bytes in all, the four calls report 0, 12/148, 20/148 and 40/148. Exact
            // equality works because both sides divide the same whole numbers.
            EXPECT_EQ(progress[i], (float) done / (float) total); // before each record; never 1
            done += lt.size;

            ASSERT_NE(lt.ggml_tensor->data, nullptr);
            EXPECT_EQ(lt.data, lt.ggml_tensor->data);
            EXPECT_EQ(memcmp(lt.ggml_tensor->data, l.bytes.data() + l.layout.data_off[i], lt.size), 0);
            if (map_file) {
                // No copy is made: the tensor points into the mapping at its file offset, so its
                // data lives only as long as the mapping does.
                EXPECT_EQ(lt.ggml_tensor->data, (uint8_t *) l.ml->mapping->addr + lt.file_off);
            } else {
                // read straight into the pool
                const uint8_t * pool = (const uint8_t *) ggml_get_mem_buffer(l.ctx);
                EXPECT_GE((const uint8_t *) lt.ggml_tensor->data, pool);
                EXPECT_LT((const uint8_t *) lt.ggml_tensor->data, pool + ggml_get_mem_size(l.ctx));
            }
        }
        EXPECT_EQ(progress[0], 0.0f);
        EXPECT_LT(progress.back(), 1.0f);
    }
}

TEST(LlamaV3ModelLoader, LocksTheMappedDataAsItGoes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer replaces mlock with a call that always succeeds";
#endif
    loaded l(small_file(), true);
    l.claim_all();
    llama_v3_mlock lock;
    l.ml->load_all_data(nullptr, nullptr, &lock);
    // Limits on locked memory vary between machines, and the size checked below would mean nothing
    // after a refusal.
    if (lock.lock_failed()) {
        GTEST_SKIP() << "mlock is not permitted here";
    }
    EXPECT_EQ(lock.addr, l.ml->mapping->addr);
    size_t data = 0;
    for (const auto & lt : l.ml->tensors_map.tensors) {
        data += lt.size;
    }
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    // The lock grows in whole pages, so the 148 bytes are rounded up to one page, 4096 bytes where
    // that is the page size.
    EXPECT_EQ(lock.size, (data + page - 1) / page * page);
}

TEST(LlamaV3ModelLoader, LoadsAWholeModelOfEveryContainer) {
    for (qv_ggml_container c : { QV_GGML, QV_GGMF_V1, QV_GGJT_V1, QV_GGJT_V2, QV_GGJT_V3 }) {
        for (enum ggml_type wtype : { GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q6_K }) {
            SCOPED_TRACE(std::to_string((int) c) + " " + ggml_type_name(wtype));
            qv_ggml_model_config cfg;
            cfg.container = c;
            cfg.wtype     = wtype;
            // Q6_K packs 256 values into a block, so rows have to be multiples of 256; the default
            // width of 32 wouldn't fill one.
            cfg.hparams   = { 0, 256, 256, 4, 2, 64, 1 };
            // Only the newest container is mapped here. The others are read, because the unpadded
            // ones among them don't align their data.
            loaded l(qv_ggml_llama_model(cfg), c == QV_GGJT_V3);
            l.claim_all();
            l.ml->check_all_claimed();
            l.ml->load_all_data(nullptr, nullptr, nullptr);
            for (size_t i = 0; i < l.file.tensors.size(); i++) {
                const llama_v3_load_tensor & lt = l.ml->tensors_map.tensors[i];
                // Has to hold before the memcmp, which reads this many bytes from the fixture's
                // data.
                ASSERT_EQ(lt.size, l.file.tensors[i].data.size());
                EXPECT_EQ(memcmp(lt.ggml_tensor->data, l.file.tensors[i].data.data(), lt.size), 0) << lt.name;
            }
        }
    }
}
