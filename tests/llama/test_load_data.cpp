// Weight data loading: in place in the mapping, copied, or read; progress,
// cancellation, locking and the pages given back.

#include "ggml-impl.h"
#include "llama-impl.h"
#include "llama-loader.h"
#include "model-factory.h"
#include "errors.h"
#include "log-capture.h"
#include "shared-files.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One created tensor per tensor of the file, as the weight lists do it.
struct weights {
    struct ggml_context * ctx = nullptr;
    // With alloc the context holds the data too, so it is sized for all weight bytes plus up to
    // GGML_MEM_ALIGN of padding per tensor; without it only headers fit and each tensor's data
    // stays null for the loader to place. The extra header leaves room for one more tensor, which
    // LoadDataForOneTensor uses.
    weights(llama_model_loader & ml, bool alloc) {
        size_t size = (ml.n_tensors + 1) * ggml_tensor_overhead();
        if (alloc) {
            size += ml.n_bytes + ml.n_tensors * GGML_MEM_ALIGN;
        }
        struct ggml_init_params params = { size, NULL, !alloc };
        ctx = ggml_init(params);
        for (int i = 0; i < ml.n_tensors; i++) {
            const struct ggml_tensor * meta = ml.get_tensor_meta(i);
            // Passing all four extents makes the shape check cover the whole shape, and
            // done_getting_tensors then throws unless every tensor of the file was created.
            ml.create_tensor(ctx, meta->name, { meta->ne[0], meta->ne[1], meta->ne[2], meta->ne[3] }, GGML_BACKEND_CPU);
        }
        ml.done_getting_tensors();
    }
    // Frees the headers and, with alloc, the data. Weights that point into the mapping belong to
    // the loader, so the tests declare the loader first and it outlives this object.
    ~weights() { ggml_free(ctx); }
};

// Opens its own handle, so the comparison does not depend on the loader's reading and leaves the
// loader's stream position alone.
std::vector<uint8_t> file_bytes(const std::string & path, size_t offs, size_t n) {
    std::vector<uint8_t> out(n);
    FILE * f = fopen(path.c_str(), "rb");
    fseek(f, (long) offs, SEEK_SET);
    EXPECT_EQ(fread(out.data(), 1, n, f), n);
    fclose(f);
    return out;
}

// The null check must come before memcmp. ASSERT_NE only returns from this helper, so the calling
// test carries on after such a failure.
void expect_file_contents(const llama_model_loader & ml, const std::string & path, struct ggml_context * ctx) {
    for (int i = 0; i < ml.n_tensors; i++) {
        const struct ggml_tensor * t = ggml_get_tensor(ctx, ml.get_tensor_name(i));
        ASSERT_NE(t->data, nullptr);
        const std::vector<uint8_t> want = file_bytes(path, ml.file_offset(t->name), ggml_nbytes(t));
        EXPECT_EQ(memcmp(t->data, want.data(), want.size()), 0) << t->name;
    }
}

struct progress_log {
    std::vector<float> calls;
    // The default of -1 equals no call index, so the callback always answers true.
    int answer_false_at = -1; // call index, or -2 for the final 1.0 call

    static bool cb(float p, void * ud) {
        auto * self = static_cast<progress_log *>(ud);
        self->calls.push_back(p);
        if (self->answer_false_at == -2) {
            return p != 1.0f;
        }
        // The call was already recorded, so size minus one is its index: for the first call 1 - 1
        // = 0, which answers false when answer_false_at is 0.
        return (int) self->calls.size() - 1 != self->answer_false_at;
    }
};

std::string factory_model(enum ggml_type wtype = GGML_TYPE_F32) {
    qv_model_config cfg;
    cfg.wtype = wtype;
    const std::string path = qv_temp_path("weights.gguf");
    EXPECT_TRUE(qv_write_model(path, cfg));
    return path;
}

} // namespace

TEST(LoadData, MappedCpuWeightsAreUsedInPlace) {
    quiet_log quiet;
    const std::string path = factory_model(GGML_TYPE_Q4_0);
    llama_model_loader ml(path, true, nullptr);
    weights w(ml, false);
    ml.init_mapping(false);
    ASSERT_NE(ml.mapping, nullptr);

    llama_mlock lock;
    progress_log progress;
    EXPECT_TRUE(ml.load_all_data(w.ctx, progress_log::cb, &progress, nullptr, &lock));

    size_t first = (size_t) -1, last = 0;
    for (int i = 0; i < ml.n_tensors; i++) {
        const struct ggml_tensor * t = ggml_get_tensor(w.ctx, ml.get_tensor_name(i));
        const size_t offs = ml.file_offset(t->name);
        EXPECT_EQ(t->data, (uint8_t *) ml.mapping->addr + offs) << t->name;
        first = std::min(first, offs);
        last  = std::max(last, offs + ggml_nbytes(t));
    }
    expect_file_contents(ml, path, w.ctx);
    EXPECT_EQ(ml.file.tell(), 0u); // nothing went through the stream

    // progress: one call per tensor in file order from 0, then 1.0
    ASSERT_EQ(progress.calls.size(), (size_t) ml.n_tensors + 1);
    EXPECT_EQ(progress.calls.front(), 0.0f);
    EXPECT_EQ(progress.calls.back(), 1.0f);
    for (size_t i = 1; i < progress.calls.size(); i++) {
        EXPECT_GE(progress.calls[i], progress.calls[i - 1]);
    }

    // only the pages from the first to the last weight stay mapped
    const size_t page = llama_page_size();
    ASSERT_FALSE(ml.mapping->mapped_fragments.empty());
    // Clearing the low bits rounds down to a page start: with 4096-byte pages an offset of 5000
    // gives 4096.
    EXPECT_EQ(ml.mapping->mapped_fragments.front().first, first & ~(page - 1));
    EXPECT_GE(ml.mapping->mapped_fragments.back().second, last);

    // The system may refuse to lock the pages, for example under a memory-lock limit; the range is
    // then not checked.
    if (!lock.failed_already) {
        EXPECT_EQ(lock.addr, ml.mapping->addr);
        // The locked length is rounded up to a whole page and counts from the start of the
        // mapping, not from the first weight: with 4096-byte pages an end at 9000 gives 12288.
        EXPECT_EQ(lock.size, (last + page - 1) & ~(page - 1));
    }
}

TEST(LoadData, CancellationAndTheFinalAnswer) {
    quiet_log quiet;
    const std::string path = factory_model();
    {
        llama_model_loader ml(path, true, nullptr);
        weights w(ml, false);
        ml.init_mapping(false);
        progress_log stop_first;
        // Refusing call 0 stops the load before the first tensor is placed, hence the single
        // recorded call and the null data below.
        stop_first.answer_false_at = 0;
        EXPECT_FALSE(ml.load_all_data(w.ctx, progress_log::cb, &stop_first, nullptr, nullptr));
        EXPECT_EQ(stop_first.calls.size(), 1u);
        for (struct ggml_tensor * t = ggml_get_first_tensor(w.ctx); t; t = ggml_get_next_tensor(w.ctx, t)) {
            EXPECT_EQ(t->data, nullptr) << t->name;
        }
        // nothing was given back either
        EXPECT_EQ(ml.mapping->mapped_fragments.size(), 1u);
        EXPECT_EQ(ml.mapping->mapped_fragments[0].first, 0u);
    }
    {
        llama_model_loader ml(path, true, nullptr);
        weights w(ml, false);
        ml.init_mapping(false);
        progress_log stop_last;
        // Only the 1.0 call is refused. Every weight is in place by then, so load_all_data returns
        // false although the contents are complete.
        stop_last.answer_false_at = -2;
        EXPECT_FALSE(ml.load_all_data(w.ctx, progress_log::cb, &stop_last, nullptr, nullptr));
        expect_file_contents(ml, path, w.ctx);
    }
    {
        llama_model_loader ml(path, true, nullptr);
        weights w(ml, false);
        ml.init_mapping(false);
        EXPECT_TRUE(ml.load_all_data(w.ctx, nullptr, nullptr, nullptr, nullptr));
    }
}

TEST(LoadData, WithoutMappingTheBytesAreRead) {
    quiet_log quiet;
    const std::string path = factory_model(GGML_TYPE_Q8_0);
    llama_model_loader ml(path, false, nullptr);
    weights w(ml, true);
    ml.init_mapping(true); // mapping off: does nothing
    EXPECT_EQ(ml.mapping, nullptr);
    EXPECT_TRUE(ml.load_all_data(w.ctx, nullptr, nullptr, nullptr, nullptr));
    expect_file_contents(ml, path, w.ctx);
}

TEST(LoadData, MappedFileCopiesIntoTensorsThatHaveMemory) {
    quiet_log quiet;
    const std::string path = factory_model(GGML_TYPE_F16);
    llama_model_loader ml(path, true, nullptr);
    weights w(ml, true);
    ml.init_mapping(false);
    EXPECT_TRUE(ml.load_all_data(w.ctx, nullptr, nullptr, nullptr, nullptr));
    const uint8_t * lo = (const uint8_t *) ml.mapping->addr;
    for (struct ggml_tensor * t = ggml_get_first_tensor(w.ctx); t; t = ggml_get_next_tensor(w.ctx, t)) {
        // A tensor that already has memory keeps it: its data must lie outside the half-open range
        // the mapping covers.
        EXPECT_FALSE((const uint8_t *) t->data >= lo && (const uint8_t *) t->data < lo + ml.mapping->size) << t->name;
    }
    expect_file_contents(ml, path, w.ctx);
    // no weight lives in the mapping, so all of it went back but the last partial page
    for (const auto & frag : ml.mapping->mapped_fragments) {
        // Unmapping works on whole pages, so what may remain is a piece shorter than one.
        EXPECT_LT(frag.second - frag.first, llama_page_size());
    }
}

TEST(LoadData, RefusesTensorsItCannotPlace) {
    quiet_log quiet;
    const std::string path = factory_model();
    {
        llama_model_loader ml(path, false, nullptr);
        weights w(ml, false); // no memory and no mapping
        EXPECT_EQ(error_of([&] { ml.load_all_data(w.ctx, nullptr, nullptr, nullptr, nullptr); }),
                  "load_all_data: tensor 'token_embd.weight' has no memory to load into");
    }
    {
        llama_model_loader ml(path, true, nullptr);
        weights w(ml, false);
        // create_tensor placed it on the CPU; changing the backend afterwards shows that
        // load_all_data looks at the placement itself.
        ggml_get_tensor(w.ctx, "output.weight")->backend = GGML_BACKEND_GPU;
        ml.init_mapping(false);
        EXPECT_EQ(error_of([&] { ml.load_all_data(w.ctx, nullptr, nullptr, nullptr, nullptr); }),
                  "load_all_data: tensor 'output.weight' is placed on the GPU, but no GPU upload is built in");
    }
    {
        // a caller's tensor larger than the file's would read past the end
        llama_model_loader ml(path, false, nullptr);
        struct ggml_init_params params = { 1 << 20, NULL, false };
        struct ggml_context * ctx = ggml_init(params);
        struct ggml_tensor * big = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1 << 17);
        // Taking the name of the file's last tensor gives a valid offset with a far larger size,
        // so the bounds check has to use the caller's tensor and not the file's record.
        ggml_set_name(big, ml.get_tensor_name(ml.n_tensors - 1));
        EXPECT_NE(error_of([&] { ml.load_data_for(big); }).find("data is not within the file bounds"), std::string::npos);

        // the mapping ends with the file's last tensor: bytes after it are
        // neither mapped nor handed out, even where the file goes on
        ASSERT_TRUE(qv_resize_file(path, qv_file_size(path) + ggml_nbytes(big)));
        llama_model_loader mapped(path, true, nullptr);
        mapped.init_mapping(false);
        ASSERT_NE(mapped.mapping, nullptr);
        EXPECT_EQ(mapped.mapping->size, mapped.data_end);
        // The context gave this tensor memory, and the mapped path asserts that data is null;
        // clearing it lets the call reach the bounds check.
        big->data = nullptr;
        EXPECT_NE(error_of([&] { mapped.load_data_for(big); }).find("data is not within the file bounds"), std::string::npos);
        ggml_free(ctx);
    }
}

TEST(LoadData, LoadDataForOneTensor) {
    quiet_log quiet;
    const std::string path = factory_model();
    {
        llama_model_loader ml(path, false, nullptr);
        weights w(ml, true);
        struct ggml_tensor * t = ggml_get_tensor(w.ctx, "blk.1.ffn_up.weight");
        ml.load_data_for(t);
        const std::vector<uint8_t> want = file_bytes(path, ml.file_offset(t->name), ggml_nbytes(t));
        EXPECT_EQ(memcmp(t->data, want.data(), want.size()), 0);

        struct ggml_tensor * stranger = ggml_new_tensor_1d(w.ctx, GGML_TYPE_F32, 4);
        ggml_set_name(stranger, "not.in.file");
        // The name lookup fails, so the message comes from file_offset and not from load_data_for.
        EXPECT_EQ(error_of([&] { ml.load_data_for(stranger); }), "file_offset: tensor 'not.in.file' not found in the file");
    }
    llama_model_loader ml(path, true, nullptr);
    weights w(ml, false);
    ml.init_mapping(false);
    struct ggml_tensor * t = ggml_get_tensor(w.ctx, "blk.0.attn_k.weight");
    ml.load_data_for(t);
    EXPECT_EQ(t->data, (uint8_t *) ml.mapping->addr + ml.file_offset(t->name));
    qv_no_debugger();
    // The first call set data to the mapped address, so a second call for the same tensor must
    // abort and not move it.
    EXPECT_DEATH(ml.load_data_for(t), "GGML_ASSERT: llama:[0-9]+: cur->data == nullptr");
}

TEST(LoadData, RealModelLoadsMapped) {
    quiet_log quiet;
    llama_model_loader ml(qv_stories_path(), true, nullptr);
    weights w(ml, false);
    ml.init_mapping(true);
    EXPECT_TRUE(ml.load_all_data(w.ctx, nullptr, nullptr, nullptr, nullptr));
    expect_file_contents(ml, qv_stories_path(), w.ctx);
    const struct ggml_tensor * emb = ggml_get_tensor(w.ctx, "token_embd.weight");
    // ne[0] is the row length, so each of the 512 rows holds 64 values.
    EXPECT_EQ(emb->ne[0], 64);
    EXPECT_EQ(emb->ne[1], 512);
}
