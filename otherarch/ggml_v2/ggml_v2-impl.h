#pragma once

// Shared inside the second-generation tensor library: the context and object
// records, the per-type tables, the lookup tables and the context-table lock.

#include "ggml_v2.h"

// Assertions inside the library name the library's unit, not the source file.
#undef GGML_V2_ASSERT_FILE
#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"

#define GGML_V2_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// The header in front of every object of a pool.
struct ggml_v2_object {
    size_t offs; // payload offset from the pool start
    size_t size; // payload bytes

    struct ggml_v2_object * next;

    char padding[8];
};

struct ggml_v2_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;

    int n_objects;

    struct ggml_v2_object * objects_begin;
    struct ggml_v2_object * objects_end;

    struct ggml_v2_scratch scratch;
    struct ggml_v2_scratch scratch_save;
};

struct ggml_v2_context_slot {
    bool used;
    struct ggml_v2_context context;
};

// Context-table lock: an atomic counter used as a spin lock that yields.
void ggml_v2_critical_section_start(void);
void ggml_v2_critical_section_end(void);

// Per-type constants, indexed by type code.
extern const int         GGML_V2_BLCK_SIZE[GGML_V2_TYPE_COUNT];
extern const size_t      GGML_V2_TYPE_SIZE[GGML_V2_TYPE_COUNT];
extern const char * const GGML_V2_TYPE_NAME[GGML_V2_TYPE_COUNT];
extern const bool        GGML_V2_IS_QUANTIZED[GGML_V2_TYPE_COUNT];

// Row-function tables of the unshuffled and the old layout.
extern const ggml_v2_quantize_fns_t ggml_v2_quantize_fns[GGML_V2_TYPE_COUNT];
extern const ggml_v2_quantize_fns_t ggml_v2_quantize_fns_v2[GGML_V2_TYPE_COUNT];

// Half-precision lookup tables (bit pattern -> value, or -> encoded result),
// filled once by the first ggml_v2_init and only read afterwards. Visible for
// the tests of their contents.
GGML_V2_API float          ggml_v2_table_f32_f16[1 << 16];
GGML_V2_API ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
GGML_V2_API ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
GGML_V2_API ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

// Fills the four tables; called inside the start-up critical section.
void ggml_v2_init_tables(void);

#define GGML_V2_FP16_TO_FP32(x) (ggml_v2_table_f32_f16[(ggml_v2_fp16_t) (x)])
#define GGML_V2_FP32_TO_FP16(x) ggml_v2_fp32_to_fp16(x)
