// Buffers, buffer types and tensor transfers of the backend layer: the CPU
// buffer kinds, the checks every transfer makes, and the copy paths between
// buffers that know each other and buffers that do not.

#include "backend/ggml-backend-impl.h"
#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

// A no_alloc context for tensor records.
class Buffers : public ::testing::Test {
protected:
    // Room for 64 tensor records and no tensor data, since the last field sets no_alloc. New
    // tensors therefore start with data NULL and stay unplaced until a test puts them in a buffer,
    // which the death tests on unplaced tensors depend on.
    void SetUp() override {
        qv_no_debugger();
        struct ggml_init_params params = { 64 * ggml_tensor_overhead(), NULL, true };
        ctx = ggml_init(params);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    struct ggml_context * ctx = nullptr;
};

// ---------------------------------------------------------------------------
// A device-like buffer kind without the fast copy slots: its memory is its
// own malloc block and it counts the transfers that go through it.

struct counting_buffer {
    // Owned by the buffer. counting_free releases it together with this record, so a test must not
    // read the counters once the buffer is freed.
    uint8_t * mem;
    int n_set;
    int n_get;
};

void * counting_get_base(ggml_backend_buffer_t b) { return ((counting_buffer *) b->context)->mem; }
void counting_free(ggml_backend_buffer_t b) {
    free(((counting_buffer *) b->context)->mem);
    delete (counting_buffer *) b->context;
}
// Writes through t->data and uses the buffer only to find the counter, so the tensor must already
// be placed. The offset is in bytes from the start of the tensor, not of the buffer.
void counting_set(ggml_backend_buffer_t b, struct ggml_tensor * t, const void * data, size_t offset, size_t size) {
    ((counting_buffer *) b->context)->n_set++;
    memcpy((char *) t->data + offset, data, size);
}
void counting_get(ggml_backend_buffer_t b, const struct ggml_tensor * t, void * data, size_t offset, size_t size) {
    ((counting_buffer *) b->context)->n_get++;
    memcpy(data, (const char *) t->data + offset, size);
}
// Fills the whole block without counting as a transfer. b->size is the size that counting_alloc
// passed on, which equals the calloc size.
void counting_clear(ggml_backend_buffer_t b, uint8_t value) { memset(((counting_buffer *) b->context)->mem, value, b->size); }
// Leaves a visible mark: a test that finds t->extra equal to the buffer knows that placing the
// tensor ran this hook.
void counting_init_tensor(ggml_backend_buffer_t b, struct ggml_tensor * t) { t->extra = b; }

size_t counting_alignment(ggml_backend_buffer_type_t) { return 32; }
bool counting_supports(ggml_backend_buffer_type_t, ggml_backend_t) { return false; }
// Reserves one extra row per tensor, as a device with padded rows would.
size_t counting_alloc_size(ggml_backend_buffer_type_t, struct ggml_tensor * t) { return ggml_nbytes(t) + t->nb[1]; }

// The block starts zeroed and has exactly the requested size, with nothing added for alignment.
// The two NULL slots are the fast copies from and to another tensor, so a copy has to use
// counting_set and counting_get, where it is counted.
ggml_backend_buffer_t counting_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    counting_buffer * cb = new counting_buffer{ (uint8_t *) calloc(1, size), 0, 0 };
    struct ggml_backend_buffer_iface iface = {
        counting_free, counting_get_base, counting_init_tensor, counting_set, counting_get, NULL, NULL, counting_clear,
    };
    return ggml_backend_buffer_init(buft, iface, cb, size);
}

// The NULL in the interface is the is_host slot. It makes the query fall back to false, as
// AllocSizeFallsBackToNbytesAndHostToFalse checks.
struct ggml_backend_buft counting_buft = {
    { counting_alloc, counting_alignment, counting_alloc_size, counting_supports, NULL },
    NULL,
};

// Valid only for buffers made by counting_alloc, because the context is cast without a check.
counting_buffer * counts(ggml_backend_buffer_t b) { return (counting_buffer *) b->context; }

// ---------------------------------------------------------------------------

TEST_F(Buffers, NullHandlesAreHarmless) {
    EXPECT_STREQ(ggml_backend_name(NULL), "NULL");
    ggml_backend_free(NULL);
    ggml_backend_buffer_free(NULL);
}

TEST_F(Buffers, CpuBufferTypeAddsItsAlignmentToEverySize) {
    ggml_backend_buffer_type_t buft = ggml_backend_cpu_buffer_type();
    EXPECT_EQ(buft, ggml_backend_cpu_buffer_type()); // one static record
    EXPECT_EQ(ggml_backend_buft_get_alignment(buft), 64u);
    EXPECT_TRUE(ggml_backend_buft_is_host(buft));

    // Size 0 is a real case: the added 64 bytes still give a buffer with a base address. Likewise
    // 1 becomes 65 and 1000 becomes 1064.
    for (size_t asked : { (size_t) 0, (size_t) 1, (size_t) 1000 }) {
        ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, asked);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(ggml_backend_buffer_get_size(buf), asked + 64) << asked;
        EXPECT_NE(ggml_backend_buffer_get_base(buf), nullptr);
        EXPECT_EQ(ggml_backend_buffer_type(buf), buft);
        EXPECT_EQ(ggml_backend_buffer_get_alignment(buf), 64u);
        EXPECT_TRUE(ggml_backend_buffer_is_host(buf));

        // Clearing has to reach the added alignment bytes too, so the loop below runs to asked +
        // 64 and not just to the size asked for.
        ggml_backend_buffer_clear(buf, 0xA5);
        const uint8_t * p = (const uint8_t *) ggml_backend_buffer_get_base(buf);
        for (size_t i = 0; i < asked + 64; i++) {
            ASSERT_EQ(p[i], 0xA5) << "byte " << i;
        }
        ggml_backend_buffer_free(buf);
    }
}

TEST_F(Buffers, AllocSizeFallsBackToNbytesAndHostToFalse) {
    // Four F32 values make a row of 16 bytes, and three rows make 48. The CPU type reports just
    // that, while counting_alloc_size adds one more row and arrives at 64.
    struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(ggml_backend_cpu_buffer_type(), t), 48u);
    EXPECT_EQ(ggml_backend_buft_get_alloc_size(&counting_buft, t), 48u + 16u);
    EXPECT_FALSE(ggml_backend_buft_is_host(&counting_buft));
}

TEST_F(Buffers, FreeingABufferOverCallerMemoryLeavesTheMemory) {
    // Heap memory of the caller: a free() of it by the buffer would be a
    // double free once the vector goes, which the sanitizers and glibc catch.
    std::vector<uint8_t> mem(256, 0x5A);
    // The size is taken as given, 256 and not 320. The alignment bytes are added only when the
    // buffer type allocates the memory itself.
    ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(mem.data(), mem.size());
    EXPECT_EQ(ggml_backend_buffer_get_base(buf), mem.data());
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 256u);
    EXPECT_EQ(ggml_backend_buffer_type(buf), ggml_backend_cpu_buffer_type());

    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_backend_tensor_alloc(buf, t, mem.data() + 64);
    const float v[4] = { 1, 2, 3, 4 };
    ggml_backend_tensor_set(t, v, 0, sizeof(v));
    // From here on t->buffer points to a freed buffer, so the checks below look at the vector and
    // no longer go through the tensor.
    ggml_backend_buffer_free(buf);

    EXPECT_EQ(mem[0], 0x5A);
    // The values lie in the caller's own bytes 64 to 79, so the buffer works directly on that
    // memory and keeps no copy.
    EXPECT_EQ(memcmp(mem.data() + 64, v, sizeof(v)), 0);
}

TEST_F(Buffers, BufferWithoutBaseIsRejected) {
    // All slots are NULL. EXPECT_DEATH runs its statement in a child process, so the abort there
    // leaves this test and its objects as they were.
    struct ggml_backend_buffer_iface iface = {};
    EXPECT_DEATH(ggml_backend_buffer_init(&counting_buft, iface, NULL, 0), "GGML_ASSERT: ggml-backend:[0-9]+: iface.get_base != NULL");
}

// ---------------------------------------------------------------------------
// Transfers

TEST_F(Buffers, SetAndGetRoundTripAtAnOffset) {
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64);
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 8);
    ggml_backend_tensor_alloc(buf, t, ggml_backend_buffer_get_base(buf));
    // The zeros expected around the written range come from this clear, not from whatever the
    // allocation happened to hold.
    ggml_backend_buffer_clear(buf, 0);

    const int32_t in[3] = { 7, -8, 9 };
    // The offset is in bytes: 8 skips two elements, and the 12 bytes written then fill elements 2,
    // 3 and 4.
    ggml_backend_tensor_set(t, in, 2 * sizeof(int32_t), sizeof(in));
    int32_t out[8];
    ggml_backend_tensor_get(t, out, 0, sizeof(out));
    const int32_t expected[8] = { 0, 0, 7, -8, 9, 0, 0, 0 };
    EXPECT_EQ(memcmp(out, expected, sizeof(out)), 0);
    ggml_backend_buffer_free(buf);
}

// The range ends exactly at nbytes or one byte beyond; an offset near
// SIZE_MAX must not wrap into an accepted range.
TEST_F(Buffers, TransfersStayInsideTheTensor) {
    std::vector<uint8_t> mem(128);
    ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(mem.data(), mem.size());
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10); // 40 bytes
    ggml_backend_tensor_alloc(buf, t, mem.data());
    uint8_t scratch[64] = {};

    // The tensor has 40 bytes, so offset 40 with size 0 is still a valid empty transfer. In the
    // wrapping cases SIZE_MAX - 3 + 8 comes out as 4, which a check on the bare sum would accept;
    // both orders are tried, so neither operand may be the one that overflows.
    struct {
        size_t offset, size;
        bool ok;
    } cases[] = {
        { 0, 40, true },  { 39, 1, true },  { 40, 0, true },
        { 0, 41, false }, { 40, 1, false }, { 1, 40, false },
        { SIZE_MAX - 3, 8, false }, { 8, SIZE_MAX - 3, false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        if (c.ok) {
            ggml_backend_tensor_set(t, scratch, c.offset, c.size);
            ggml_backend_tensor_get(t, scratch, c.offset, c.size);
        } else {
            EXPECT_DEATH(ggml_backend_tensor_set(t, scratch, c.offset, c.size),
                         "ggml-backend:[0-9]+: offset \\+ size <= ggml_nbytes\\(tensor\\) && \"tensor write out of bounds\"");
            EXPECT_DEATH(ggml_backend_tensor_get(t, scratch, c.offset, c.size),
                         "ggml-backend:[0-9]+: offset \\+ size <= ggml_nbytes\\(tensor\\) && \"tensor read out of bounds\"");
        }
    }
    ggml_backend_buffer_free(buf);
}

TEST_F(Buffers, TransfersNeedAPlacedTensor) {
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    float v[4] = {};
    // Both data and buffer are NULL at this point, and the message names data. This fixes the
    // order of the two checks.
    EXPECT_DEATH(ggml_backend_tensor_set(t, v, 0, 4), "tensor->data != NULL && \"tensor not allocated\"");
    EXPECT_DEATH(ggml_backend_tensor_get(t, v, 0, 4), "tensor->data != NULL && \"tensor not allocated\"");
    t->data = v; // data, but no buffer that knows how to reach it
    EXPECT_DEATH(ggml_backend_tensor_set(t, v, 0, 4), "tensor->buffer != NULL && \"tensor buffer not set\"");
    EXPECT_DEATH(ggml_backend_tensor_get(t, v, 0, 4), "tensor->buffer != NULL && \"tensor buffer not set\"");
}

// ---------------------------------------------------------------------------
// Copies

TEST_F(Buffers, CopiesTakeTheFastSlotOfEitherSideElseGoThroughHost) {
    // One CPU buffer and two counting buffers cover the three paths: device to CPU, CPU to device,
    // and device to device. The counters add up over the whole test, so each expected number
    // includes the earlier steps.
    ggml_backend_buffer_t cpu  = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 256);
    ggml_backend_buffer_t dev  = ggml_backend_buft_alloc_buffer(&counting_buft, 256);
    ggml_backend_buffer_t dev2 = ggml_backend_buft_alloc_buffer(&counting_buft, 256);

    struct ggml_tensor * c  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    struct ggml_tensor * d  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    struct ggml_tensor * d2 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_backend_tensor_alloc(cpu, c, ggml_backend_buffer_get_base(cpu));
    ggml_backend_tensor_alloc(dev, d, ggml_backend_buffer_get_base(dev));
    ggml_backend_tensor_alloc(dev2, d2, ggml_backend_buffer_get_base(dev2));
    EXPECT_EQ(d->extra, dev); // init_tensor ran

    const float v[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    float out[8];

    // into the CPU buffer: the CPU's cpy_tensor_from reads through the device buffer
    ggml_backend_tensor_set(d, v, 0, sizeof(v));
    // The source is the first argument and the destination the second. The single read counted on
    // dev shows that the data was fetched through the device buffer's own get.
    ggml_backend_tensor_copy(d, c);
    EXPECT_EQ(counts(dev)->n_get, 1);
    EXPECT_EQ(memcmp(c->data, v, sizeof(v)), 0);

    // out of the CPU buffer: the CPU's cpy_tensor_to writes through the device buffer
    ggml_backend_tensor_copy(c, d2);
    EXPECT_EQ(counts(dev2)->n_set, 1);

    // between two buffers without fast slots: one read, one write, via host memory
    memset(d->data, 0, sizeof(v));
    ggml_backend_tensor_copy(d2, d);
    EXPECT_EQ(counts(dev2)->n_get, 1);
    // The first of the two writes is the initial ggml_backend_tensor_set. The memset above goes
    // straight to memory and is not counted; it wipes d, so the old values cannot pass for copied
    // ones.
    EXPECT_EQ(counts(dev)->n_set, 2);
    ggml_backend_tensor_get(d, out, 0, sizeof(out));
    EXPECT_EQ(memcmp(out, v, sizeof(v)), 0);

    // a tensor onto itself: nothing moves
    ggml_backend_tensor_copy(d, d);
    // The other read is from the first copy, d to c. A self copy that went through host memory
    // would have made it 3.
    EXPECT_EQ(counts(dev)->n_get, 2); // only the read just above

    ggml_backend_buffer_free(cpu);
    ggml_backend_buffer_free(dev);
    ggml_backend_buffer_free(dev2);
}

TEST_F(Buffers, CopiesNeedTheSameLayout) {
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    struct ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    // The stride goes from 16 to 32 bytes. None of the three tensors is placed, yet the layout
    // message is the one expected, so the layout is checked before the buffers.
    b->nb[1] *= 2; // same type and extents, other strides
    // I32 elements are 4 bytes like F32, so extents and strides agree with a and only the type
    // differs.
    struct ggml_tensor * c = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 4);
    const char * text = "ggml_are_same_layout\\(src, dst\\) && \"cannot copy tensors with different layouts\"";
    EXPECT_DEATH(ggml_backend_tensor_copy(a, b), text);
    EXPECT_DEATH(ggml_backend_tensor_copy(a, c), text);
}

TEST_F(Buffers, CopiesNeedPlacedTensors) {
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64);
    struct ggml_tensor * placed = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    struct ggml_tensor * loose  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_backend_tensor_alloc(buf, placed, ggml_backend_buffer_get_base(buf));
    const char * text = "ggml-backend:[0-9]+: src->buffer != NULL && dst->buffer != NULL && \"tensor buffer not set\"";
    EXPECT_DEATH(ggml_backend_tensor_copy(placed, loose), text);
    EXPECT_DEATH(ggml_backend_tensor_copy(loose, placed), text);
    // Must return without aborting although loose has no buffer, so the test for the same tensor
    // has to come before the buffer check.
    ggml_backend_tensor_copy(loose, loose); // onto itself: nothing to reach
    ggml_backend_buffer_free(buf);
}

// ---------------------------------------------------------------------------
// Placement of single tensors

TEST_F(Buffers, TensorAllocChecksThatTheTensorFits) {
    // Exactly the 80 bytes that counting_alloc_size asks for. Only the base address fits, and a
    // single byte to either side must be refused.
    ggml_backend_buffer_t dev = ggml_backend_buft_alloc_buffer(&counting_buft, 64 + 16);
    char * base = (char *) ggml_backend_buffer_get_base(dev);
    struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4); // 64 bytes, 80 with the padding row

    // The check has to use the padded size: 1 + 64 would still fit in 80 bytes, 1 + 80 does not.
    EXPECT_DEATH(ggml_backend_tensor_alloc(dev, t, base + 1), "GGML_ASSERT: ggml-backend:[0-9]+: \\(char \\*\\)addr \\+ ggml_backend_buffer_get_alloc_size");
    EXPECT_DEATH(ggml_backend_tensor_alloc(dev, t, base - 1), "addr >= ggml_backend_buffer_get_base\\(buffer\\)");

    ggml_backend_tensor_alloc(dev, t, base);
    EXPECT_EQ(t->buffer, dev);
    EXPECT_EQ(t->data, base);
    EXPECT_EQ(t->extra, dev);
    // Placing is allowed once per tensor, even at the same address.
    EXPECT_DEATH(ggml_backend_tensor_alloc(dev, t, base), "tensor->buffer == NULL");

    // Four elements starting at byte 16 of a fresh tensor. A view gets its place from its source
    // through ggml_backend_view_init and not from an address of its own.
    struct ggml_tensor * v = ggml_view_1d(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8), 4, 16);
    EXPECT_DEATH(ggml_backend_tensor_alloc(dev, v, base), "tensor->view_src == NULL");
    ggml_backend_buffer_free(dev);
}

TEST_F(Buffers, ViewInitFollowsTheSource) {
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64);
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    struct ggml_tensor * v = ggml_view_1d(ctx, t, 2, 3 * sizeof(float));
    // The source has to be placed before its view, since the view's address is derived from the
    // source's data.
    EXPECT_DEATH(ggml_backend_view_init(buf, v), "tensor->view_src->buffer != NULL");
    EXPECT_DEATH(ggml_backend_view_init(buf, t), "tensor->view_src != NULL");

    ggml_backend_tensor_alloc(buf, t, ggml_backend_buffer_get_base(buf));
    t->backend = GGML_BACKEND_GPU; // the view takes its source's placement kind
    ggml_backend_view_init(buf, v);
    EXPECT_EQ(v->buffer, buf);
    // The view starts three floats into t, so its data is the source's data plus 12 bytes.
    EXPECT_EQ(v->data, (char *) t->data + 12);
    EXPECT_EQ(v->backend, GGML_BACKEND_GPU);
    // Like a plain placement, initialising a view works only once.
    EXPECT_DEATH(ggml_backend_view_init(buf, v), "tensor->buffer == NULL");
    ggml_backend_buffer_free(buf);
}

} // namespace
