// libFuzzer target for the GGUF reader: every input must be read or refused
// without a fault; what is read is walked through every getter, and its
// metadata, written back, must read again.

#include "fuzz-input.h"
#include "gguf/gguf-impl.h"

#include <stdlib.h>
#include <string.h>

namespace {

volatile uint8_t g_sink;

void walk(const struct gguf_context * ctx, struct ggml_context * data) {
    uint8_t acc = 0;
    for (int i = 0; i < gguf_get_n_kv(ctx); i++) {
        acc ^= (uint8_t) gguf_get_key(ctx, i)[0];
        const enum gguf_type type = gguf_get_kv_type(ctx, i);
        if (type == GGUF_TYPE_STRING) {
            acc ^= (uint8_t) gguf_get_val_str(ctx, i)[0];
        } else if (type == GGUF_TYPE_ARRAY) {
            const int n = gguf_get_arr_n(ctx, i);
            if (gguf_get_arr_type(ctx, i) == GGUF_TYPE_STRING) {
                for (int j = 0; j < n; j++) {
                    acc ^= (uint8_t) gguf_get_arr_str(ctx, i, j)[0];
                }
            } else if (n > 0) {
                const size_t bytes = (size_t) n * GGUF_TYPE_SIZE[gguf_get_arr_type(ctx, i)];
                acc ^= ((const uint8_t *) gguf_get_arr_data(ctx, i))[bytes - 1];
            }
        } else {
            acc ^= *(const uint8_t *) gguf_get_val_data(ctx, i);
        }
    }
    for (int i = 0; i < gguf_get_n_tensors(ctx); i++) {
        acc ^= (uint8_t) gguf_get_tensor_name(ctx, i)[0];
        acc ^= (uint8_t) gguf_get_tensor_offset(ctx, i);
    }
    if (data != NULL && gguf_get_data(ctx) != NULL) {
        // every tensor's bytes must lie inside the loaded data section
        for (struct ggml_tensor * t = ggml_get_first_tensor(data); t != NULL; t = ggml_get_next_tensor(data, t)) {
            const size_t n = ggml_nbytes(t);
            if (t->data != NULL && n > 0) {
                acc ^= ((const uint8_t *) t->data)[0] ^ ((const uint8_t *) t->data)[n - 1];
            }
        }
    }
    g_sink = acc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * bytes, size_t size) {
    static fuzz_memfile input("gguf_input");
    static fuzz_memfile rewritten("gguf_meta");
    input.store(bytes, size);

    for (int mode = 0; mode < 3; mode++) {
        struct ggml_context * data = NULL;
        struct gguf_init_params params = { mode == 1, mode == 0 ? NULL : &data };
        struct gguf_context * ctx = gguf_init_from_file(input.path.c_str(), params);
        if (ctx == NULL) {
            continue;
        }
        walk(ctx, data);

        // A valid file may ask for an alignment up to 2^31; writing its metadata
        // back would then pad to gigabytes, which says nothing about the reader.
        if (mode == 0 && gguf_get_alignment(ctx) <= (1u << 16)) {
            // the metadata as this library writes it must read back the same
            const size_t n = gguf_get_meta_size(ctx);
            void * meta = malloc(n);
            gguf_get_meta_data(ctx, meta);
            rewritten.store(meta, n);
            free(meta);
            struct gguf_init_params again_params = { true, NULL };
            struct gguf_context * again = gguf_init_from_file(rewritten.path.c_str(), again_params);
            if (again == NULL || gguf_get_n_kv(again) != gguf_get_n_kv(ctx) ||
                gguf_get_n_tensors(again) != gguf_get_n_tensors(ctx) ||
                gguf_get_data_offset(again) != n) {
                abort();
            }
            gguf_free(again);

            struct gguf_context * copy = gguf_init_empty();
            gguf_set_kv(copy, ctx);
            gguf_free(copy);
        }

        gguf_free(ctx);
        ggml_free(data);
    }
    return 0;
}
