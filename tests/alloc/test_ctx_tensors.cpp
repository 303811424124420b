// Placing all tensors of a no_alloc context in one new buffer.

#include "alloc-test-util.h"

#include <stdint.h>

namespace {

// Checks placement of a whole context's tensors: the context is scanned once, tensors without
// memory are packed in creation order into one new CPU buffer, and each step is padded to 64
// bytes. Views and tensors that already have data add nothing to the size, and with nothing left
// to place the result is null instead of an empty buffer. A returned buffer belongs to the test,
// which frees it before the fixture frees the context.
class CtxTensors : public qv_alloc::Fixture {};

TEST_F(CtxTensors, PlacesEveryTensorWithoutDataAlignedInOneBuffer) {
    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);    // 40 bytes -> 64
    struct ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 1);      // 1 -> 64
    struct ggml_tensor * c = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 2); // 128
    // The offset is in bytes: a row of c is 32 * 2 = 64 bytes, so v starts at the second row.
    struct ggml_tensor * v = ggml_view_1d(ctx, c, 8, 64);
    float outside[4];
    struct ggml_tensor * ext = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ext->data = outside; // already has memory: left alone and not counted

    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    // The padded sizes give 64 + 64 + 128 = 256; the CPU buffer reports 64 bytes more than was
    // placed.
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 256u + 64u);

    char * base = (char *) ggml_backend_buffer_get_base(buf);
    char * end  = base + ggml_backend_buffer_get_size(buf);
    for (struct ggml_tensor * t : { a, b, c }) {
        EXPECT_EQ(t->buffer, buf);
        EXPECT_EQ((uintptr_t) t->data % 64, 0u);
        EXPECT_GE((char *) t->data, base);
        EXPECT_LE((char *) t->data + ggml_nbytes(t), end);
    }
    EXPECT_EQ((char *) b->data - (char *) a->data, 64);
    EXPECT_EQ((char *) c->data - (char *) b->data, 64);
    EXPECT_EQ(v->buffer, buf);
    EXPECT_EQ(v->data, (char *) c->data + 64);
    EXPECT_EQ(ext->data, outside);
    EXPECT_EQ(ext->buffer, nullptr);

    // the buffer is usable for transfers and is the caller's to free
    const float vals[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    ggml_backend_tensor_set(a, vals, 0, sizeof(vals));
    float back[10];
    ggml_backend_tensor_get(a, back, 0, sizeof(back));
    EXPECT_EQ(back[9], 10.0f);
    ggml_backend_buffer_free(buf);
}

TEST_F(CtxTensors, NothingToPlaceGivesNoBuffer) {
    // an empty context
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type()), nullptr);

    // every tensor already has memory
    float mem[8];
    for (int i = 0; i < 2; i++) {
        // The two tensors split mem, at floats 0 and 4. The context is no longer empty, so null
        // now has to come from skipping them.
        ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4)->data = mem + 4 * i;
    }
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type()), nullptr);
}

TEST_F(CtxTensors, ThroughABackendUsesItsDefaultType) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(ggml_backend_buffer_type(buf), ggml_backend_cpu_buffer_type());
    // 100 floats are 400 bytes, padded to 7 * 64 = 448.
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 448u + 64u);
    EXPECT_EQ(t->buffer, buf);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
}

TEST_F(CtxTensors, ContextMustBeNoAlloc) {
    struct ggml_init_params p = { 1024, NULL, false };
    struct ggml_context * with_memory = ggml_init(p);
    // The assertion fires in the death test's child process, so the parent still owns with_memory
    // and frees it below.
    EXPECT_DEATH(ggml_backend_alloc_ctx_tensors_from_buft(with_memory, ggml_backend_cpu_buffer_type()),
                 "GGML_ASSERT: ggml-alloc:[0-9]+: ggml_get_no_alloc\\(ctx\\) == true");
    ggml_free(with_memory);
}

} // namespace
