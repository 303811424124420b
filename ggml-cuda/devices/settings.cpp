// The device table and settings of the CUDA backend, and the row split that
// placement, the matrix driver and the path choice share.

#include "ggml-cuda-impl.h"

#include <cstdio>

int   g_device_count  = -1;
bool  g_cublas_loaded = false;
struct ggml_cuda_device_caps g_device_caps[GGML_CUDA_MAX_DEVICES];
int   g_cuda_ordinal[GGML_CUDA_MAX_DEVICES];
int   g_main_device = 0;
// Entry 0 is 0 under both split functions, and a share ends where the next entry starts, or at 1
// for the last device.
float g_tensor_split[GGML_CUDA_MAX_DEVICES];
bool  g_mul_mat_q = false;

bool ggml_cublas_loaded(void) {
    return g_cublas_loaded;
}

void ggml_cuda_split_by_memory(const size_t * total_mem, int n_devices, float * split) {
    size_t total = 0;
    for (int id = 0; id < n_devices; ++id) {
        // The running total is stored before the device's own memory is added. Memories of 8, 8
        // and 16 GiB give starts of 0, 0.25 and 0.5.
        split[id] = (float) total;
        total += total_mem[id];
    }
    for (int id = 0; id < n_devices; ++id) {
        split[id] /= (float) total;
    }
}

bool ggml_cuda_split_by_weights(const float * weights, int n_devices, float * split) {
    bool all_zero = true;
    for (int i = 0; i < n_devices; ++i) {
        if (weights[i] != 0.0f) {
            all_zero = false;
            break;
        }
    }
    // Returning before the first write keeps the caller's split intact and avoids dividing by a
    // zero sum.
    if (all_zero) {
        return false;
    }
    float sum = 0.0f;
    for (int i = 0; i < n_devices; ++i) {
        split[i] = sum;
        sum += weights[i];
    }
    for (int i = 0; i < n_devices; ++i) {
        split[i] /= sum;
    }
    return true;
}

void ggml_cuda_set_tensor_split(const float * tensor_split) {
    // The count is -1 until start-up, so weights passed before then are dropped, not remembered.
    if (tensor_split == nullptr || g_device_count <= 0) {
        return;
    }
    // Only the first g_device_count weights are read. The result can be ignored, since all-zero
    // weights leave the current split in place.
    ggml_cuda_split_by_weights(tensor_split, g_device_count, g_tensor_split);
}

void ggml_cuda_set_mul_mat_q(bool mul_mat_q) {
    g_mul_mat_q = mul_mat_q;
}

int64_t ggml_cuda_row_rounding_for(enum ggml_type type, int max_cc) {
    switch (type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
            return 1;
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_IQ2_XXS:
            // Capability changes the rounding for this group only; the other types have a fixed
            // value.
            return max_cc >= 700 ? 128 : 64;
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q6_K:
            return 64;
        default:
            GGML_ASSERT(false);
    }
}

// Equal neighbouring starts mean an empty share: weights 1, 0, 1 give starts 0, 0.5, 0.5, so
// device 1 has none.
static bool ggml_cuda_has_share(int id) {
    const float end = id + 1 < g_device_count ? g_tensor_split[id + 1] : 1.0f;
    return g_tensor_split[id] < end;
}

int64_t ggml_cuda_row_rounding(enum ggml_type type) {
    // Devices without a share don't raise the rounding. With none at all, -1 is passed on and
    // selects the value for capabilities below 700.
    int max_cc = -1;
    for (int id = 0; id < g_device_count; ++id) {
        if (ggml_cuda_has_share(id) && g_device_caps[id].cc > max_cc) {
            max_cc = g_device_caps[id].cc;
        }
    }
    return ggml_cuda_row_rounding_for(type, max_cc);
}

// A device's upper boundary is computed just like the next one's lower boundary, so the ranges
// meet without gap or overlap. With 1000 rows, starts 0 and 0.5 and a rounding of 64, the boundary
// 500 drops to 448, giving [0, 448) and [448, 1000). An end equal to nrows is not rounded, which
// keeps the last rows.
void ggml_cuda_row_range(int64_t nrows, int64_t rounding, int id, int64_t * row_low, int64_t * row_high) {
    int64_t low  = id == 0 ? 0 : (int64_t) (nrows * g_tensor_split[id]);
    int64_t high = id == g_device_count - 1 ? nrows : (int64_t) (nrows * g_tensor_split[id + 1]);
    if (low < nrows) {
        low -= low % rounding;
    }
    if (high < nrows) {
        high -= high % rounding;
    }
    *row_low  = low;
    *row_high = high;
}

size_t ggml_cuda_weight_size(enum ggml_type type, int64_t ne0, int64_t nrows) {
    size_t size = ggml_row_size(type, ne0) * nrows;
    // The remainder is tested for every type, unlike in ggml_cuda_buffer_alloc_size. An F32 row of
    // 800 values adds 224 values, or 896 bytes, once after the last row.
    if (ne0 % 512 != 0) {
        size += ggml_row_size(type, 512 - ne0 % 512);
    }
    return size;
}
