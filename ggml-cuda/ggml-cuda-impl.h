#pragma once

// What the files of the CUDA backend share: the process-wide device table and
// settings, the GPU record of a tensor, and the backend's decisions as plain
// host functions (row split, pools, placement, node claim, supported ops).
// Nothing here needs the CUDA headers, so the decisions build and are tested
// on hosts without the toolkit; the .cu files do the device work around them.
//
// Threads: the settings, the tables and placement are written by the loading
// thread before graphs are computed; the pools are guarded by one spin flag.

#include "ggml.h"
#include "ggml-cuda.h"

#include <cstddef>
#include <cstdint>

#define GGML_CUDA_MAX_STREAMS 8
#define MAX_CUDA_BUFFERS      256
#define CUDA_POOL_VMM_MAX_SIZE (1ull << 35) // 32 GiB of address space per device
#define GGML_CUDA_TEMP_EXTRAS 8192          // records in a placement ring

struct CUevent_st; // the runtime's event handle (cudaEvent_t)

// ---------------------------------------------------------------------------
// Devices and settings (start-up fills them; the loading thread changes them)

struct ggml_cuda_device_caps {
    int    cc;              // 100 * major + 10 * minor
    bool   vmm;             // the driver's virtual memory management works on it
    size_t vmm_granularity; // recommended granularity of its device memory; 0 without vmm
};

extern int   g_device_count;  // entries of the device table; -1 before start-up, 0 when off
extern bool  g_cublas_loaded; // the backend is on
extern struct ggml_cuda_device_caps g_device_caps[GGML_CUDA_MAX_DEVICES];
extern int   g_cuda_ordinal[GGML_CUDA_MAX_DEVICES]; // runtime device number of each table entry
extern int   g_main_device;
extern float g_tensor_split[GGML_CUDA_MAX_DEVICES]; // start fraction of each device's row share
extern bool  g_mul_mat_q;

// Start fractions proportional to the devices' memory: entry i is the memory
// of devices 0 .. i-1 over the total (single precision).
void ggml_cuda_split_by_memory(const size_t * total_mem, int n_devices, float * split);

// Start fractions from relative weights (the setting's rule): false, and
// split untouched, when the n weights are all 0.
bool ggml_cuda_split_by_weights(const float * weights, int n_devices, float * split);

// Row rounding of a split boundary for a type, given the highest capability
// among the devices with a share (fatal for types that cannot be split).
int64_t ggml_cuda_row_rounding_for(enum ggml_type type, int max_cc);
// The same for the current device table and split.
int64_t ggml_cuda_row_rounding(enum ggml_type type);

// Rows [*row_low, *row_high) of device id in a split matrix of nrows rows, by
// the current split; boundaries below nrows rounded down to `rounding`.
void ggml_cuda_row_range(int64_t nrows, int64_t rounding, int id, int64_t * row_low, int64_t * row_high);

// Bytes of an uploaded weight: its rows, plus the bytes of the values up to
// the next multiple of 512 in the last row when ne0 is not one (every type).
size_t ggml_cuda_weight_size(enum ggml_type type, int64_t ne0, int64_t nrows);

// ---------------------------------------------------------------------------
// Failure reports

// Prints the CUDA failure report and ends the process through the fatal
// assertion. The .cu build reads the current device; the host-only build
// prints -1.
[[noreturn]] void ggml_cuda_check_failed(const char * stmt, const char * func, int line, const char * msg);

// ---------------------------------------------------------------------------
// Device pools

struct ggml_cuda_pool_buffer {
    void * ptr;
    size_t size;
};

extern uintptr_t g_cuda_pool_addr[GGML_CUDA_MAX_DEVICES];
extern size_t    g_cuda_pool_size[GGML_CUDA_MAX_DEVICES];
extern size_t    g_cuda_pool_used[GGML_CUDA_MAX_DEVICES];
extern struct ggml_cuda_pool_buffer g_cuda_buffer_pool[GGML_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS];

// How the pools get device memory. Every slot but free_unchecked ends the
// process on failure (with the failure report naming the pool routine).
struct ggml_cuda_pool_mem_iface {
    void * (*alloc)(int device, size_t size);         // cache pool: device allocation
    void   (*free)(int device, void * ptr);           // cache pool: a release that is tested
    void   (*free_unchecked)(int device, void * ptr); // cache pool: eviction, result ignored
    // virtual-memory pool: reserves the device's range into *base when it is
    // 0, then maps size fresh bytes at *base + offset with read-write access
    void   (*vmm_map)(int device, uintptr_t * base, size_t offset, size_t size);
};

// Makes mem the pools' source of device memory and returns the previous one;
// start-up installs the CUDA source, tests their own.
const struct ggml_cuda_pool_mem_iface * ggml_cuda_pool_set_mem(const struct ggml_cuda_pool_mem_iface * mem);

// A buffer of at least size bytes from the device's pool (virtual-memory or
// cache pool, by g_device_caps[device].vmm); *actual_size is what to release.
void * ggml_cuda_pool_malloc(int device, size_t size, size_t * actual_size);
// Returns a buffer; size is the actual size. The virtual-memory pool is a
// stack: buffers come back in reverse order of allocation (fatal otherwise).
void   ggml_cuda_pool_free(int device, void * ptr, size_t size);

// ---------------------------------------------------------------------------
// Placement

struct ggml_cuda_tensor_extra {
    void * data_device[GGML_CUDA_MAX_DEVICES];
    struct CUevent_st * events[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS]; // split weights only
};

extern void * g_scratch_buffer;
extern size_t g_scratch_size;
extern size_t g_scratch_offset;

// The next record of the process-wide ring of 8192 (made at first use, never
// freed), zeroed; reused silently 8192 takes later.
struct ggml_cuda_tensor_extra * ggml_cuda_alloc_temp_tensor_extra(void);

// A record of 8192-record rings owned by something else (a device buffer):
// *ring is made at first use, *index advances and wraps.
struct ggml_cuda_tensor_extra * ggml_cuda_ring_take(struct ggml_cuda_tensor_extra ** ring, int64_t * index);

enum ggml_cuda_place_kind {
    GGML_CUDA_PLACE_IN_SOURCE,  // inside the first source's device memory, at offset
    GGML_CUDA_PLACE_IN_CPY_DST, // at the copy destination's device memory
    GGML_CUDA_PLACE_SCRATCH,    // in the scratch buffer, at offset (taken already)
    GGML_CUDA_PLACE_OWN,        // a zeroed device allocation of its own
};

struct ggml_cuda_place_choice {
    enum ggml_cuda_place_kind kind;
    size_t offset;
};

// Where a graph tensor goes (steps after the view chain is placed). For the
// scratch it takes the tensor's bytes from the scratch offset (wrapping to 0
// when they do not fit at the end); fatal when the tensor exceeds the scratch.
struct ggml_cuda_place_choice ggml_cuda_place_choose(const struct ggml_tensor * tensor, bool scratch, bool force_inplace);

// Byte offset of a VIEW node into its source (first 8 bytes of op_params);
// 0 for every other node.
size_t ggml_cuda_view_offset(const struct ggml_tensor * tensor);

// ---------------------------------------------------------------------------
// Node claim

typedef void (*ggml_cuda_func_t)(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);

// A node handler per op and per unary kind; null declines the node.
struct ggml_cuda_handler_table {
    ggml_cuda_func_t op[GGML_OP_COUNT];
    ggml_cuda_func_t unary[GGML_UNARY_OP_COUNT];
};

// The backend's handlers by op; entries are filled as their launchers are
// built (all null in a build without the toolkit).
extern const struct ggml_cuda_handler_table ggml_cuda_handlers;

// The handler that computes the node, or null when the backend declines it
// (off, nothing on the GPU and not a worthwhile product, no handler).
ggml_cuda_func_t ggml_cuda_claim(const struct ggml_cuda_handler_table * table, const struct ggml_tensor * tensor);

// Whether the node's op and types are ones the backend's kernels are meant
// for (the type rules of the backend object's supports-op answer).
bool ggml_cuda_op_types_supported(const struct ggml_tensor * op);

// The backend's answer: types supported and a handler that computes it.
bool ggml_cuda_supports_op(const struct ggml_cuda_handler_table * table, const struct ggml_tensor * op);

// Bytes a device buffer sets aside for a tensor: its rows, plus padding to the
// next multiple of 512 values for quantized types only.
size_t ggml_cuda_buffer_alloc_size(const struct ggml_tensor * tensor);

// ---------------------------------------------------------------------------
// Matrix products: column chunks of the multi-device driver

#define MATRIX_ROW_PADDING      512 // q8_1 activation columns are padded to a multiple of this
#define MUL_MAT_SRC1_COL_STRIDE 128 // chunk width of a split product over several devices

// ne10 rounded up to a multiple of 512: the values per q8_1 activation column.
int64_t ggml_cuda_mul_mat_padded_cols(int64_t ne10);
// Columns per chunk: 128 for a split weight on more than one working device,
// else all ne11 in one chunk.
int64_t ggml_cuda_mul_mat_col_stride(int64_t ne11, bool split, int used_devices);
// The stream index of the chunk starting at column src1_col_0: chunk k runs on
// stream k mod 8 with a split weight, on stream 0 otherwise.
int ggml_cuda_mul_mat_chunk_stream(int64_t src1_col_0, int64_t stride, bool split);
// How many streams per device the main device's stream 0 waits for after a
// split product: min(8, ceil(ne11 / 128)).
int ggml_cuda_mul_mat_streams_waited(int64_t ne11);
// Leading dimension of a launcher's result: ne0 when the node is on the GPU
// and the device is the main device (the result goes straight into the
// node's memory), else the device's row count.
int64_t ggml_cuda_mul_mat_ldc(bool dst_on_gpu, bool is_main_device, int64_t ne0, int64_t row_diff);
// Float offset of a launcher's result for plane i0 and chunk start
// src1_col_0 in the device's result buffer (the node's memory when it is
// on the GPU and this is the main device, then shifted to row_low).
int64_t ggml_cuda_mul_mat_dst_offset(bool dst_on_gpu, bool is_main_device, int64_t i0, int64_t ne1, int64_t src1_col_0,
                                     int64_t ne0, int64_t row_low, int64_t row_high);

// ---------------------------------------------------------------------------
// Matrix products: the path a MUL_MAT node takes

enum ggml_cuda_mul_mat_path {
    GGML_CUDA_MUL_MAT_BATCHED_CUBLAS, // one batched half-precision GEMM of an F16 src0 (no driver)
    GGML_CUDA_MUL_MAT_VEC_P021,       // single-column kernel of a permuted F16 src0 (no driver)
    GGML_CUDA_MUL_MAT_VEC_NC,         // single-column kernel of a non-contiguous F16 src0 (no driver)
    GGML_CUDA_MUL_MAT_CUBLAS,         // the driver with the cuBLAS launcher, float activations
    GGML_CUDA_MUL_MAT_MMVQ,           // the driver with the quantized matrix-vector kernels, q8_1 activations
    GGML_CUDA_MUL_MAT_DMMV,           // the driver with the dequantizing matrix-vector kernels, float activations
    GGML_CUDA_MUL_MAT_MMQ,            // the driver with the quantized matrix-matrix kernels, q8_1 activations
    GGML_CUDA_MUL_MAT_NO_PATH,        // a src0 type no path computes (the handler's fatal assertion)
};

// The lowest capability among the devices with a share of the row split, the
// largest int when none has one.
int ggml_cuda_mul_mat_min_cc(void);

// Whether batches of a weight type go to the quantized matrix-matrix kernels:
// a type they cover, every working device with the byte dot product (6.1),
// and below tensor cores (7.0), or preferred by the setting, or at most 32
// columns.
bool ggml_cuda_mul_mat_use_mmq(enum ggml_type type, int min_cc, int64_t ne11, bool mul_mat_q);

// The path of dst = src0 × src1 from the operands' types, layouts and
// placement, the lowest working capability and the matrix-matrix setting; the
// first of the rules that matches (listed in matmul/path.cpp). Pure: reads only
// its arguments.
enum ggml_cuda_mul_mat_path ggml_cuda_mul_mat_choose(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                                     const struct ggml_tensor * dst, int min_cc, bool mul_mat_q);

// ---------------------------------------------------------------------------
// Matrix products: the quantized matrix-matrix kernels' tiles and grid

struct ggml_cuda_mmq_shape {
    int m; // result rows per thread block
    int n; // result columns per thread block
    int w; // warps per thread block
};

// The tile shape of a weight type on a device of capability cc: one shape
// for 6.1 to 6.x, one for 7.0 and above; all zero for a type the kernels do
// not cover or a device without the byte dot product.
struct ggml_cuda_mmq_shape ggml_cuda_mmq_shape_for(enum ggml_type type, int cc);

// Bytes of shared memory the tiles of one thread block take (0 where the
// shape is all zero).
size_t ggml_cuda_mmq_shared_bytes(enum ggml_type type, int cc);

struct ggml_cuda_mmq_grid {
    int  blocks_x;   // tiles of weight rows
    int  blocks_y;   // tiles of activation columns
    int  threads_y;  // warps per thread block (32 threads each)
    bool row_check;  // the variant that clamps weight rows beyond the last
};

// The launch of row_diff weight rows times ncols columns (the shape must not
// be all zero).
struct ggml_cuda_mmq_grid ggml_cuda_mmq_grid_for(struct ggml_cuda_mmq_shape shape, int64_t row_diff, int64_t ncols);

// ---------------------------------------------------------------------------
// Matrix products: expert routing

// The expert of activation row i01: the int32 at byte i01·nb1 + id·nb0 of the
// ids tensor's bytes.
int32_t ggml_cuda_mul_mat_id_expert(const char * ids, size_t nb0, size_t nb1, int id, int64_t i01);

// Checks every expert id of the n_rows rows against n_as experts (fatal:
// "row_id >= 0 && row_id < n_as").
void ggml_cuda_mul_mat_id_check(const char * ids, size_t nb0, size_t nb1, int id, int64_t n_rows, int n_as);
