// GPU matrix products: matrix × vector through the matrix-vector kernels in
// GB/s of weight read, matrix × matrix through the cuBLAS launcher in TFLOP/s,
// each beside plain cuBLAS SGEMM and HGEMM of the same shapes. Prints a note
// and exits 0 on a host without a usable device.

#include "matmul/matmul.cuh"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Measures a 4096 x 4096 weight matrix times one or more columns, through the ggml CUDA path and
// by calling cuBLAS directly. main prepares cuBLAS and the g_ctx tensor context before the
// benchmarks run and frees the context after the last. run_node creates its tensors there, with
// random_tensor for the inputs, moves them to the device and times the single product node, while
// BM_Cublas allocates its own device buffers. Both wait for the device in each timed pass, so
// their figures can be compared.
struct ggml_context * g_ctx = nullptr;

// Draws the same pseudo-random sequence on every call, converts it to the wanted type on the host
// and then hands the tensor to the device. Converting all n values in one call works because the
// rows are contiguous and 4096 is a multiple of the quantised types' block sizes, so no block
// spans two rows.
struct ggml_tensor * random_tensor(enum ggml_type type, int64_t ne0, int64_t ne1) {
    struct ggml_tensor * t = ggml_new_tensor_2d(g_ctx, type, ne0, ne1);
    const int64_t n = ggml_nelements(t);
    std::vector<float> v(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto & x : v) {
        x = dist(rng);
    }
    if (type == GGML_TYPE_F32) {
        memcpy(t->data, v.data(), n * sizeof(float));
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) t->data, (int) n);
    } else {
        ggml_internal_get_type_traits(type).from_float(v.data(), t->data, (int) n);
    }
    t->backend = GGML_BACKEND_GPU;
    ggml_cuda_transform_tensor(t->data, t);
    return t;
}

// The benchmark arguments are indices into this table, so its order has to match the ranges
// registered below: 0 to 5 for vectors, the first three for matrices.
const enum ggml_type k_types[] = { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K };

// weight, activations and result on the device; one node per iteration
void run_node(benchmark::State & state, enum ggml_type type, int64_t n, int64_t cols) {
    struct ggml_tensor * w = random_tensor(type, n, n);
    struct ggml_tensor * x = random_tensor(GGML_TYPE_F32, n, cols);
    struct ggml_tensor * d = ggml_mul_mat(g_ctx, w, x);
    d->backend = GGML_BACKEND_GPU;
    ggml_cuda_transform_tensor(d->data, d);
    struct ggml_compute_params params = {};
    params.type = GGML_TASK_COMPUTE;
    for (auto _ : state) {
        ggml_cuda_compute_forward(&params, d);
        // Kernels are launched asynchronously; without this wait the loop would time little more
        // than the launches.
        cudaDeviceSynchronize();
    }
    if (cols == 1) {
        state.counters["GB/s"] = benchmark::Counter((double) ggml_nbytes(w) * state.iterations() / 1e9,
                                                    benchmark::Counter::kIsRate);
    } else {
        // One multiplication and one addition per weight and column: 2 x 4096 x 4096 x 128 is
        // about 4.29 GFLOP a pass. Starting with 2.0 keeps the whole product in floating point.
        state.counters["TFLOP/s"] = benchmark::Counter(2.0 * n * n * cols * state.iterations() / 1e12,
                                                       benchmark::Counter::kIsRate);
    }
    state.SetLabel(ggml_type_name(type));
    ggml_cuda_free_data(w);
    ggml_cuda_free_data(x);
    ggml_cuda_free_data(d);
}

void BM_MatVec(benchmark::State & state) {
    run_node(state, k_types[state.range(0)], 4096, 1);
}
BENCHMARK(BM_MatVec)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_MatMat(benchmark::State & state) {
    run_node(state, k_types[state.range(0)], 4096, state.range(1));
}
BENCHMARK(BM_MatMat)->ArgsProduct({ { 0, 1, 2 }, { 128, 512 } })->Unit(benchmark::kMicrosecond);

// plain cuBLAS of the same shapes: 0 SGEMM, 1 HGEMM (F16 in, F16 out, tensor ops)
void BM_Cublas(benchmark::State & state) {
    const int n = 4096, cols = (int) state.range(1);
    const bool half_prec = state.range(0) == 1;
    const size_t es = half_prec ? 2 : 4;
    void * a; void * b; void * c;
    cudaMalloc(&a, (size_t) n * n * es);
    cudaMalloc(&b, (size_t) n * cols * es);
    cudaMalloc(&c, (size_t) n * cols * es);
    cudaMemset(a, 0, (size_t) n * n * es);
    cudaMemset(b, 0, (size_t) n * cols * es);
    const float alpha = 1.0f, beta = 0.0f;
    const half alpha_h = 1.0f, beta_h = 0.0f;
    cublasHandle_t h = g_cublas_handles[g_main_device];
    g_cublas.SetStream(h, g_cudaStreams[g_main_device][0]);
    for (auto _ : state) {
        // The weights are taken as rows laid end to end, which column-major cuBLAS sees as a
        // transposed matrix, hence CUBLAS_OP_T. With beta 0 the old content of c does not enter
        // the result, so c needs no clearing.
        if (half_prec) {
            g_cublas.GemmEx(h, CUBLAS_OP_T, CUBLAS_OP_N, n, cols, n, &alpha_h, a, CUDA_R_16F, n, b, CUDA_R_16F, n,
                            &beta_h, c, CUDA_R_16F, n, CUBLAS_COMPUTE_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP);
        } else {
            g_cublas.Sgemm(h, CUBLAS_OP_T, CUBLAS_OP_N, n, cols, n, &alpha, (const float *) a, n, (const float *) b, n,
                           &beta, (float *) c, n);
        }
        cudaDeviceSynchronize();
    }
    if (cols == 1) {
        state.counters["GB/s"] = benchmark::Counter((double) n * n * es * state.iterations() / 1e9,
                                                    benchmark::Counter::kIsRate);
    } else {
        state.counters["TFLOP/s"] = benchmark::Counter(2.0 * n * n * cols * state.iterations() / 1e12,
                                                       benchmark::Counter::kIsRate);
    }
    state.SetLabel(half_prec ? "cuBLAS HGEMM" : "cuBLAS SGEMM");
    cudaFree(a);
    cudaFree(b);
    cudaFree(c);
}
BENCHMARK(BM_Cublas)->ArgsProduct({ { 0, 1 }, { 1, 128, 512 } })->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char ** argv) {
    ggml_init_cublas();
    if (!ggml_cublas_loaded()) {
        printf("no usable CUDA device; GPU matrix benchmarks skipped\n");
        return 0;
    }
    struct ggml_init_params params = { (size_t) 1 << 30, nullptr, false };
    g_ctx = ggml_init(params);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ggml_free(g_ctx);
    return 0;
}
