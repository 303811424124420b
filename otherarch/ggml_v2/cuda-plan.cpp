// What the two GPU units decide on the host: pool bookkeeping, slice table,
// product rules and the half-precision copy of the activations. Built with or
// without GPU code.

#include "ggml_v2-cuda-impl.h"
#include "ggml_v2-cuda.h"

#include <cstdio>

namespace {

// Scoped spin lock: the constructor waits until it owns the flag and the destructor clears it, so
// the early returns in take and give release it too. A thread already holding it would spin
// forever on a second one.
struct pool_lock {
    std::atomic_flag * flag;
    explicit pool_lock(std::atomic_flag * f) : flag(f) {
        while (flag->test_and_set(std::memory_order_acquire)) {
            // busy wait, without yielding
        }
    }
    ~pool_lock() { flag->clear(std::memory_order_release); }
};

} // namespace

// First fit, not best fit: with slots of 64 and 256 bytes, a request for 100 gets the 256-byte
// buffer and *actual_size = 256. Hand that size back to give, or the pool forgets the buffer's
// real capacity.
void * ggml_v2_cuda_pool_take(struct ggml_v2_cuda_pool * pool, const struct ggml_v2_cuda_mem * mem, size_t size,
                              size_t * actual_size) {
    pool_lock guard(pool->busy);
    for (int i = 0; i < pool->n_slots; ++i) {
        struct ggml_v2_cuda_buffer & b = pool->slots[i];
        if (b.ptr != nullptr && b.size >= size) {
            void * ptr   = b.ptr;
            *actual_size = b.size;
            // Emptying the slot passes ownership to the caller; left filled, it would hand the
            // same memory out twice.
            b.ptr  = nullptr;
            b.size = 0;
            return ptr;
        }
    }
    void * ptr   = mem->alloc(size);
    *actual_size = size;
    return ptr;
}

// Parks the buffer in the first empty slot for a later take; with no slot empty, it is released at
// once.
void ggml_v2_cuda_pool_give(struct ggml_v2_cuda_pool * pool, const struct ggml_v2_cuda_mem * mem, void * ptr,
                            size_t size) {
    pool_lock guard(pool->busy);
    for (int i = 0; i < pool->n_slots; ++i) {
        struct ggml_v2_cuda_buffer & b = pool->slots[i];
        if (b.ptr == nullptr) {
            b.ptr  = ptr;
            b.size = size;
            return;
        }
    }
    fprintf(stderr, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    mem->release(ptr);
}

// Numbers the 2D slices in sequence: with ne02 = 4, i02 = 1 and i03 = 2 the index is 9. Stream and
// event wrap by their own limits, so distant slices may share one.
struct ggml_v2_cuda_slice ggml_v2_cuda_slice_of(int64_t ne02, int64_t i02, int64_t i03) {
    struct ggml_v2_cuda_slice s;
    s.index  = i03*ne02 + i02;
    s.stream = (int) (s.index % GGML_V2_CUDA_MAX_STREAMS);
    s.event  = (int) (s.index % GGML_V2_CUDA_MAX_EVENTS);
    return s;
}

bool ggml_v2_cuda_mul_mat_fits(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                               const struct ggml_v2_tensor * dst) {
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0  = dst->ne[0];
    const int64_t ne1  = dst->ne[1];
    const bool types = (src0->type == GGML_V2_TYPE_F32 || src0->type == GGML_V2_TYPE_F16 ||
                        ggml_v2_is_quantized(src0->type)) &&
                       src1->type == GGML_V2_TYPE_F32 && dst->type == GGML_V2_TYPE_F32;
    // A src0 already on the device skips the size thresholds, but never the type rules.
    return types && ((ne0 >= 32 && ne1 >= 32 && ne10 >= 32) || src0->backend == GGML_V2_BACKEND_CUDA);
}

bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                  const struct ggml_v2_tensor * dst) {
    (void) dst;
    const size_t src0_sz = ggml_v2_nbytes(src0);
    const size_t src1_sz = ggml_v2_nbytes(src1);
    // sending src1 as halves moves fewer bytes
    return src0_sz + sizeof(ggml_v2_fp16_t)*(size_t) ggml_v2_nelements(src1) < src0_sz + src1_sz;
}

size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                      const struct ggml_v2_tensor * dst) {
    return ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst) ? sizeof(ggml_v2_fp16_t)*(size_t) ggml_v2_nelements(src1)
                                                         : 0;
}

// Writes one slice densely whatever src1's strides: with ne10 = 3, element 2 of row 1 lands in
// dst[5]. dst needs room for ne10*ne11 halves.
void ggml_v2_cuda_src1_to_f16(const struct ggml_v2_tensor * src1, int64_t i02, int64_t i03, ggml_v2_fp16_t * dst) {
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const size_t  nb10 = src1->nb[0];
    const size_t  nb11 = src1->nb[1];
    const char *  base = (const char *) src1->data + i02*src1->nb[2] + i03*src1->nb[3];
    if (nb10 == sizeof(float)) {
        if (nb11 == sizeof(float)*(size_t) ne10) {
            ggml_v2_fp32_to_fp16_row((const float *) base, dst, (size_t) (ne10*ne11));
        } else {
            // Elements are adjacent but rows are not, so each row is converted separately to keep
            // the stride's gap out of dst.
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                ggml_v2_fp32_to_fp16_row((const float *) (base + i11*nb11), dst + i11*ne10, (size_t) ne10);
            }
        }
    } else {
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                dst[i11*ne10 + i10] = ggml_v2_fp32_to_fp16(*(const float *) (base + i11*nb11 + i10*nb10));
            }
        }
    }
}
