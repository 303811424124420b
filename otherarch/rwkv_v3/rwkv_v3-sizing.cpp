// The dry run's record sizes and totals.

#include "rwkv_v3-sizing.h"

// Tallies what tensors to come will cost without creating any: alloc and the add_ methods only
// raise the counters of a rwkv_future_ctx. Padding rounds up to 16, so 17 bytes count as 32.
static uint64_t rwkv_pad16(uint64_t n) {
    return (n + 15) / 16 * 16;
}

uint64_t rwkv_future_tensor::size(enum ggml_type type, uint64_t width, uint64_t height) {
    // Dividing last keeps partial rows: with 32-element blocks, 16 x 2 elements make one block,
    // while 16 / 32 first would give 0.
    return width * height * ggml_type_size(type) / ggml_blck_size(type);
}

uint64_t rwkv_tensor_record_size(void) {
    // The overhead includes the object header, taken off here because headers are counted through
    // object_count.
    return ggml_tensor_overhead() - GGML_OBJECT_SIZE;
}

uint64_t rwkv_object_header_size(void) {
    return GGML_OBJECT_SIZE;
}

rwkv_future_tensor rwkv_future_ctx::declare(enum ggml_type type, uint64_t width, uint64_t height) {
    return { type, width, height };
}

rwkv_future_tensor rwkv_future_ctx::alloc(enum ggml_type type, uint64_t width, uint64_t height, bool use_scratch) {
    const rwkv_future_tensor tensor = { type, width, height };
    const uint64_t           data   = rwkv_pad16(tensor.size());
    object_count += 1;
    tensor_count += 1;
    record_bytes += rwkv_tensor_record_size();
    (use_scratch ? scratch_bytes : record_bytes) += data;
    return tensor;
}

void rwkv_future_ctx::add_in_place() {
    object_count += 1;
    tensor_count += 1;
    record_bytes += rwkv_tensor_record_size();
}

void rwkv_future_ctx::add_view() {
    // The second object takes pool space but does not raise tensor_count, the bound on graph
    // nodes.
    object_count += 2;
    tensor_count += 1;
    record_bytes += 2 * rwkv_tensor_record_size() + 16;
}

void rwkv_future_ctx::add_set_1d_inplace() {
    object_count += 2;
    tensor_count += 1;
    record_bytes += 2 * rwkv_tensor_record_size() + 32;
}

void rwkv_future_ctx::add_custom(const rwkv_future_tensor & result) {
    object_count += 2;
    tensor_count += 1;
    record_bytes += 2 * rwkv_tensor_record_size() + 16;
    scratch_bytes += rwkv_pad16(result.size());
}
