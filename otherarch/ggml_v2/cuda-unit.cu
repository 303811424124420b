// The product driver both GPU units run, their start-up, slice upload and
// failure reports; the device query that decides whether the units are on.

#include "cuda-unit.cuh"

#include <cstdio>
#include <cstdlib>
#include <mutex>

void ggml_v2_cuda_failed(const char * file, int line, cudaError_t err) {
    fprintf(stderr, "CUDA error %d at %s:%d: %s\n", (int) err, file, line, cudaGetErrorString(err));
    exit(1);
}

void ggml_v2_cublas_failed(const char * file, int line, cublasStatus_t status) {
    fprintf(stderr, "cuBLAS error %d at %s:%d\n", (int) status, file, line);
    exit(1);
}

// The only CUDA call made while there is no device.
bool ggml_v2_cuda_available(void) {
    static const bool on = [] {
        int count = 0;
        if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0) {
            (void) cudaGetLastError();
            return false;
        }
        return ggml_cuda_open_cublas("ggml_v2_init_cublas", "GPU units of ggml_v2 off");
    }();
    return on;
}

void ggml_v2_cuda_unit_start(struct ggml_v2_cuda_unit * unit) {
    static std::mutex start_lock; // the first context and a first product may race
    std::lock_guard<std::mutex> guard(start_lock);
    if (unit->handle != nullptr) {
        return;
    }
    const struct ggml_v2_cuda_lines & L = *unit->lines;
    for (int i = 0; i < GGML_V2_CUDA_MAX_STREAMS; ++i) {
        GGML_V2_CUDA_CHECK(unit->file, L.compute_stream, cudaStreamCreateWithFlags(&unit->compute[i], cudaStreamNonBlocking));
        GGML_V2_CUDA_CHECK(unit->file, L.copy_stream, cudaStreamCreateWithFlags(&unit->copy[i], cudaStreamNonBlocking));
    }
    for (int i = 0; i < GGML_V2_CUDA_MAX_EVENTS; ++i) {
        GGML_V2_CUDA_CHECK(unit->file, L.events, cudaEventCreateWithFlags(&unit->events[i], cudaEventDisableTiming));
    }
    cublasHandle_t handle = nullptr;
    GGML_V2_CUBLAS_CHECK(unit->file, L.handle, g_cublas.Create(&handle));
    GGML_V2_CUBLAS_CHECK(unit->file, L.math_mode, g_cublas.SetMathMode(handle, CUBLAS_TF32_TENSOR_OP_MATH));
    unit->handle = handle;
}

cudaError_t ggml_v2_cuda_h2d_tensor_2d(void * dst, const struct ggml_v2_tensor * src, int64_t i3, int64_t i2,
                                       cudaStream_t stream) {
    char *       dst_char = (char *) dst;
    const int64_t ne0     = src->ne[0];
    const int64_t ne1     = src->ne[1];
    const size_t  nb0     = src->nb[0];
    const size_t  nb1     = src->nb[1];
    const size_t  ts      = ggml_v2_type_size(src->type);
    const size_t  bs      = (size_t) ggml_v2_blck_size(src->type);
    const size_t  row     = ts*(size_t) ne0/bs;

    const char * x = (const char *) src->data + i2*src->nb[2] + i3*src->nb[3];
    if (nb0 == ts && nb1 == row) {
        return cudaMemcpyAsync(dst_char, x, (size_t) ne1*row, cudaMemcpyHostToDevice, stream);
    }
    if (nb0 == ts) {
        return cudaMemcpy2DAsync(dst_char, row, x, nb1, row, (size_t) ne1, cudaMemcpyHostToDevice, stream);
    }
    for (int64_t i1 = 0; i1 < ne1; i1++) {
        const void * rx = x + i1*nb1;
        void *       rd = dst_char + (size_t) i1*ts*(size_t) ne0/bs;
        const cudaError_t r = cudaMemcpy2DAsync(rd, ts/bs, rx, nb0, ts/bs, (size_t) ne0, cudaMemcpyHostToDevice, stream);
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}

namespace {

// One pool buffer for the length of a product.
struct unit_buffer {
    struct ggml_v2_cuda_unit * unit;
    void *                     ptr  = nullptr;
    size_t                     size = 0;

    unit_buffer(struct ggml_v2_cuda_unit * u, size_t bytes, bool take = true) : unit(u) {
        if (take) {
            ptr = ggml_v2_cuda_pool_take(&unit->pool, unit->mem, bytes, &size);
        }
    }
    ~unit_buffer() {
        if (ptr != nullptr) {
            ggml_v2_cuda_pool_give(&unit->pool, unit->mem, ptr, size);
        }
    }
    unit_buffer(const unit_buffer &) = delete;
    unit_buffer & operator=(const unit_buffer &) = delete;

    template <typename T> T * as() const { return (T *) ptr; }
};

struct product_frame {
    int64_t ne00, ne01, ne02, ne03;
    int64_t ne10, ne11;
    size_t  nb2, nb3; // of dst
    int64_t x_ne, y_ne, d_ne, n_slices;

    product_frame(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                  const struct ggml_v2_tensor * dst) {
        ne00 = src0->ne[0]; ne01 = src0->ne[1]; ne02 = src0->ne[2]; ne03 = src0->ne[3];
        ne10 = src1->ne[0]; ne11 = src1->ne[1];
        nb2  = dst->nb[2];  nb3  = dst->nb[3];
        x_ne = ne00*ne01;
        y_ne = ne10*ne11;
        d_ne = ne01*ne11;
        n_slices = ne02*ne03;
    }

    float * dst_slice(struct ggml_v2_tensor * dst, int64_t i02, int64_t i03) const {
        return (float *) ((char *) dst->data + i02*nb2 + i03*nb3);
    }
};

// Column-major: dst slice (ne01 x ne11) = src0 slice^T (ne01 x ne00) * src1 slice (ne10 x ne11).
void sgemm(struct ggml_v2_cuda_unit * unit, int line, const product_frame & f, const float * x, const float * y,
           float * d) {
    const float alpha = 1.0f;
    const float beta  = 0.0f;
    GGML_V2_CUBLAS_CHECK(unit->file, line,
                         g_cublas.Sgemm(unit->handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) f.ne01, (int) f.ne11, (int) f.ne10,
                                        &alpha, x, (int) f.ne00, y, (int) f.ne10, &beta, d, (int) f.ne01));
}

void mul_mat_f32(struct ggml_v2_cuda_unit * unit, const struct ggml_v2_tensor * src0,
                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    const struct ggml_v2_cuda_lines & L = *unit->lines;
    const product_frame f(src0, src1, dst);

    unit_buffer d_X(unit, sizeof(float)*(size_t) (f.x_ne*f.n_slices));
    unit_buffer d_Y(unit, sizeof(float)*(size_t) (f.y_ne*f.n_slices));
    unit_buffer d_D(unit, sizeof(float)*(size_t) (f.d_ne*f.n_slices));

    for (int64_t i03 = 0; i03 < f.ne03; i03++) {
        for (int64_t i02 = 0; i02 < f.ne02; i02++) {
            const struct ggml_v2_cuda_slice s = ggml_v2_cuda_slice_of(f.ne02, i02, i03);
            cudaStream_t stream = unit->compute[s.stream];

            float * c_X = d_X.as<float>() + s.index*f.x_ne;
            float * c_Y = d_Y.as<float>() + s.index*f.y_ne;
            float * c_D = d_D.as<float>() + s.index*f.d_ne;

            GGML_V2_CUDA_CHECK(unit->file, L.f32_src0, ggml_v2_cuda_h2d_tensor_2d(c_X, src0, i03, i02, stream));
            GGML_V2_CUDA_CHECK(unit->file, L.f32_src1, ggml_v2_cuda_h2d_tensor_2d(c_Y, src1, i03, i02, stream));

            GGML_V2_CUBLAS_CHECK(unit->file, L.f32_bind, g_cublas.SetStream(unit->handle, stream));
            sgemm(unit, L.f32_gemm, f, c_X, c_Y, c_D);

            GGML_V2_CUDA_CHECK(unit->file, L.f32_dst,
                               cudaMemcpyAsync(f.dst_slice(dst, i02, i03), c_D, sizeof(float)*(size_t) f.d_ne,
                                               cudaMemcpyDeviceToHost, stream));
        }
    }
    GGML_V2_CUDA_CHECK(unit->file, L.f32_sync, cudaDeviceSynchronize());
}

void mul_mat_f16(struct ggml_v2_cuda_unit * unit, const struct ggml_v2_tensor * src0,
                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, void * wdata) {
    const struct ggml_v2_cuda_lines & L = *unit->lines;
    const product_frame f(src0, src1, dst);

    unit_buffer d_X(unit, sizeof(ggml_v2_fp16_t)*(size_t) (f.x_ne*f.n_slices));
    unit_buffer d_Y(unit, sizeof(ggml_v2_fp16_t)*(size_t) (f.y_ne*f.n_slices));
    unit_buffer d_D(unit, sizeof(float)*(size_t) (f.d_ne*f.n_slices));

    // the executor reserves ggml_v2_cuda_mul_mat_get_wsize bytes for the halves
    GGML_V2_UNIT_ASSERT_AT(unit->file, __LINE__, wdata != nullptr);
    ggml_v2_fp16_t * tmp = (ggml_v2_fp16_t *) wdata;

    for (int64_t i03 = 0; i03 < f.ne03; i03++) {
        for (int64_t i02 = 0; i02 < f.ne02; i02++) {
            const struct ggml_v2_cuda_slice s = ggml_v2_cuda_slice_of(f.ne02, i02, i03);
            cudaStream_t stream = unit->compute[s.stream];

            ggml_v2_fp16_t * c_X = d_X.as<ggml_v2_fp16_t>() + s.index*f.x_ne;
            ggml_v2_fp16_t * c_Y = d_Y.as<ggml_v2_fp16_t>() + s.index*f.y_ne;
            float *          c_D = d_D.as<float>() + s.index*f.d_ne;

            GGML_V2_CUDA_CHECK(unit->file, L.f16_src0, ggml_v2_cuda_h2d_tensor_2d(c_X, src0, i03, i02, stream));

            // each slice converts into its own part of wdata: earlier copies may still read theirs
            ggml_v2_fp16_t * h_Y = tmp + s.index*f.y_ne;
            ggml_v2_cuda_src1_to_f16(src1, i02, i03, h_Y);
            GGML_V2_CUDA_CHECK(unit->file, L.f16_src1,
                               cudaMemcpyAsync(c_Y, h_Y, sizeof(ggml_v2_fp16_t)*(size_t) f.y_ne,
                                               cudaMemcpyHostToDevice, stream));

            const float alpha = 1.0f;
            const float beta  = 0.0f;
            GGML_V2_CUBLAS_CHECK(unit->file, L.f16_bind, g_cublas.SetStream(unit->handle, stream));
            GGML_V2_CUBLAS_CHECK(unit->file, L.f16_gemm,
                                 g_cublas.GemmEx(unit->handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) f.ne01, (int) f.ne11,
                                                 (int) f.ne10, &alpha, c_X, CUDA_R_16F, (int) f.ne00, c_Y, CUDA_R_16F,
                                                 (int) f.ne10, &beta, c_D, CUDA_R_32F, (int) f.ne01,
                                                 CUBLAS_COMPUTE_32F_FAST_16F, CUBLAS_GEMM_DEFAULT));

            GGML_V2_CUDA_CHECK(unit->file, L.f16_dst,
                               cudaMemcpyAsync(f.dst_slice(dst, i02, i03), c_D, sizeof(float)*(size_t) f.d_ne,
                                               cudaMemcpyDeviceToHost, stream));
        }
    }
    GGML_V2_CUDA_CHECK(unit->file, L.f16_sync, cudaDeviceSynchronize());
}

void mul_mat_q_f32(struct ggml_v2_cuda_unit * unit, const struct ggml_v2_tensor * src0,
                   const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    const struct ggml_v2_cuda_lines & L = *unit->lines;
    const product_frame f(src0, src1, dst);
    const enum ggml_v2_type type = src0->type;

    const ggml_v2_to_fp32_cuda_t to_fp32_cuda = unit->to_fp32(type);
    const ggml_v2_dmmv_cuda_t    dmmv_cuda    = unit->dmmv != nullptr ? unit->dmmv(type) : nullptr;
    GGML_V2_UNIT_ASSERT_AT(unit->file, L.q_to_fp32, to_fp32_cuda != nullptr);

    // a single column goes through the matrix-vector kernel, where the unit has one
    const bool mat_vec = dmmv_cuda != nullptr && f.ne11 == 1;
    const size_t q_sz  = (size_t) f.x_ne*ggml_v2_type_size(type)/(size_t) ggml_v2_blck_size(type);

    unit_buffer d_X(unit, sizeof(float)*(size_t) (f.x_ne*f.n_slices), !mat_vec);
    unit_buffer d_Y(unit, sizeof(float)*(size_t) (f.y_ne*f.n_slices));
    unit_buffer d_D(unit, sizeof(float)*(size_t) (f.d_ne*f.n_slices));
    unit_buffer d_Q(unit, q_sz*(size_t) f.n_slices);

    for (int64_t i03 = 0; i03 < f.ne03; i03++) {
        for (int64_t i02 = 0; i02 < f.ne02; i02++) {
            const struct ggml_v2_cuda_slice s = ggml_v2_cuda_slice_of(f.ne02, i02, i03);
            cudaStream_t stream  = unit->compute[s.stream];
            cudaStream_t cstream = unit->copy[s.stream];
            cudaEvent_t  cevent  = unit->events[s.event];

            float * c_Y = d_Y.as<float>() + s.index*f.y_ne;
            float * c_D = d_D.as<float>() + s.index*f.d_ne;

            const char * c_Q = nullptr;
            if (src0->backend == GGML_V2_BACKEND_CPU) {
                char * q = d_Q.as<char>() + (size_t) s.index*q_sz;
                GGML_V2_CUDA_CHECK(unit->file, L.q_src0, ggml_v2_cuda_h2d_tensor_2d(q, src0, i03, i02, cstream));
                c_Q = q;
            } else if (src0->backend == GGML_V2_BACKEND_CUDA && unit->weights_on_device) {
                c_Q = (const char *) src0->data + (size_t) s.index*q_sz;
            } else {
                GGML_V2_UNIT_ASSERT_AT(unit->file, L.q_backend, false);
            }

            if (mat_vec) {
                GGML_V2_CUDA_CHECK(unit->file, L.q_mv_event, cudaEventRecord(cevent, cstream));
                GGML_V2_CUDA_CHECK(unit->file, L.q_mv_src1, ggml_v2_cuda_h2d_tensor_2d(c_Y, src1, i03, i02, stream));
                GGML_V2_CUDA_CHECK(unit->file, L.q_mv_wait, cudaStreamWaitEvent(stream, cevent, 0));
                dmmv_cuda(c_Q, c_Y, c_D, (int) f.ne00, (int) f.ne01, stream);
                GGML_V2_CUDA_CHECK(unit->file, L.q_mv_launch, cudaGetLastError());
            } else {
                float * c_X = d_X.as<float>() + s.index*f.x_ne;
                to_fp32_cuda(c_Q, c_X, (int) f.x_ne, cstream);
                GGML_V2_CUDA_CHECK(unit->file, L.q_launch, cudaGetLastError());
                GGML_V2_CUDA_CHECK(unit->file, L.q_event, cudaEventRecord(cevent, cstream));
                GGML_V2_CUDA_CHECK(unit->file, L.q_src1, ggml_v2_cuda_h2d_tensor_2d(c_Y, src1, i03, i02, stream));
                GGML_V2_CUDA_CHECK(unit->file, L.q_wait, cudaStreamWaitEvent(stream, cevent, 0));
                GGML_V2_CUBLAS_CHECK(unit->file, L.q_bind, g_cublas.SetStream(unit->handle, stream));
                sgemm(unit, L.q_gemm, f, c_X, c_Y, c_D);
            }

            GGML_V2_CUDA_CHECK(unit->file, L.q_dst,
                               cudaMemcpyAsync(f.dst_slice(dst, i02, i03), c_D, sizeof(float)*(size_t) f.d_ne,
                                               cudaMemcpyDeviceToHost, stream));
        }
    }
    GGML_V2_CUDA_CHECK(unit->file, L.q_sync, cudaDeviceSynchronize());
}

} // namespace

void ggml_v2_cuda_unit_mul_mat(struct ggml_v2_cuda_unit * unit, const struct ggml_v2_tensor * src0,
                               const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, void * wdata) {
    const struct ggml_v2_cuda_lines & L = *unit->lines;
    GGML_V2_UNIT_ASSERT_AT(unit->file, L.mul_mat_fits, ggml_v2_cuda_can_mul_mat(src0, src1, dst));
    ggml_v2_cuda_unit_start(unit);

    if (src0->type == GGML_V2_TYPE_F32) {
        mul_mat_f32(unit, src0, src1, dst);
    } else if (src0->type == GGML_V2_TYPE_F16) {
        if (ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst)) {
            mul_mat_f16(unit, src0, src1, dst, wdata);
        } else {
            mul_mat_q_f32(unit, src0, src1, dst);
        }
    } else if (ggml_v2_is_quantized(src0->type)) {
        mul_mat_q_f32(unit, src0, src1, dst);
    } else {
        GGML_V2_UNIT_ASSERT_AT(unit->file, L.mul_mat_type, false);
    }
}
