/* A C11 program on the public headers and the shared library: every public
 * header compiles as C, and a few calls per module work across the C
 * boundary (records by value, exported data, the model runtime end to end on
 * the shared test model). Prints one line per failed check and a summary;
 * exits non-zero when a check failed. */

#include "ggml.h"
#include "gguf.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-quants.h"
#include "ggml-cuda.h"
#include "llama.h"
#include "llama_v3.h"
#include "llama_v2.h"
#include "ggml_v2.h"
#include "ggml_v1.h"
#include "rwkv_v2.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

static int n_passed = 0;
static int n_failed = 0;

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (cond) {                                                        \
            n_passed++;                                                    \
        } else {                                                           \
            n_failed++;                                                    \
            printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);       \
        }                                                                  \
    } while (0)

static const char * model_path(void) {
    return QV_SHARED_DIR "/models/stories260K.gguf";
}

/* Tensor library: a context, a two-node graph computed on the CPU, the half
 * table (exported data) and the traits. */
static void check_tensors(void) {
    struct ggml_init_params params = { 1024 * 1024, NULL, false };
    struct ggml_context * ctx = ggml_init(params);
    CHECK(ctx != NULL);
    if (ctx == NULL) {
        return;
    }
    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    struct ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    for (int i = 0; i < 4; i++) {
        ggml_set_f32_1d(a, i, (float) i);
        ggml_set_f32_1d(b, i, 0.5f);
    }
    struct ggml_tensor * sum = ggml_mul(ctx, ggml_add(ctx, a, b), b);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, sum);
    ggml_graph_compute_with_ctx(ctx, gf, 2);
    CHECK(gf->n_nodes == 2);
    for (int i = 0; i < 4; i++) {
        CHECK(ggml_get_f32_1d(sum, i) == ((float) i + 0.5f) * 0.5f);
    }

    CHECK(ggml_table_f32_f16[ggml_fp32_to_fp16(-2.5f)] == -2.5f);
    CHECK(ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.1f)) == ggml_table_f32_f16[ggml_fp32_to_fp16(0.1f)]);
    CHECK(strcmp(ggml_type_name(GGML_TYPE_Q4_K), "q4_K") == 0);

    ggml_type_traits_t traits = ggml_internal_get_type_traits(GGML_TYPE_Q8_0);
    CHECK(traits.blck_size == QK8_0 && traits.type_size == sizeof(block_q8_0));
    ggml_free(ctx);
}

/* Quantized blocks: the packed layout as C sees it and a reference round trip. */
static void check_quants(void) {
    CHECK(sizeof(block_q8_0) == 34 && sizeof(block_q4_K) == 144 && sizeof(block_q8_K) == 292);

    float x[QK8_0];
    float y[QK8_0];
    for (int i = 0; i < QK8_0; i++) {
        x[i] = (float) (i - 16) / 8.0f;
    }
    block_q8_0 q;
    quantize_row_q8_0_reference(x, &q, QK8_0);
    dequantize_row_q8_0(&q, y, QK8_0);
    float err = 0.0f;
    for (int i = 0; i < QK8_0; i++) {
        err = fmaxf(err, fabsf(x[i] - y[i]));
    }
    CHECK(err <= 2.0f / 127.0f); /* half a step of amax / 127, with the fp16 scale */
}

/* Backend and allocator handles, and the CUDA backend that stays off. */
static void check_backend(void) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    CHECK(cpu != NULL && strcmp(ggml_backend_name(cpu), "CPU") == 0);
    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(cpu, 256);
    CHECK(buf != NULL && ggml_backend_buffer_get_size(buf) >= 256 && ggml_backend_buffer_is_host(buf));
    ggml_allocr_t alloc = ggml_allocr_new_from_buffer(buf);
    CHECK(alloc != NULL && !ggml_allocr_is_measure(alloc));
    ggml_allocr_free(alloc);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);

    CHECK(!ggml_cublas_loaded());
}

/* GGUF reader: metadata of the test model without its data. */
static void check_gguf(void) {
    struct ggml_context * meta = NULL;
    struct gguf_init_params params = { true, &meta };
    struct gguf_context * gguf = gguf_init_from_file(model_path(), params);
    CHECK(gguf != NULL);
    if (gguf == NULL) {
        return;
    }
    CHECK(gguf_get_version(gguf) == 3);
    CHECK(gguf_get_n_kv(gguf) == 18);
    CHECK(gguf_get_n_tensors(gguf) == 48);
    const int arch = gguf_find_key(gguf, "general.architecture");
    CHECK(arch >= 0 && gguf_get_kv_type(gguf, arch) == GGUF_TYPE_STRING &&
          strcmp(gguf_get_val_str(gguf, arch), "llama") == 0);
    const int tokens = gguf_find_key(gguf, "tokenizer.ggml.tokens");
    CHECK(tokens >= 0 && gguf_get_arr_n(gguf, tokens) == 512 && strcmp(gguf_get_arr_str(gguf, tokens, 1), "<s>") == 0);
    CHECK(gguf_find_tensor(gguf, "token_embd.weight") >= 0);
    CHECK(meta != NULL && ggml_get_tensor(meta, "output_norm.weight") != NULL);
    gguf_free(gguf);
    ggml_free(meta);
}

/* Model runtime: load, tokenize, pieces, and a few greedy decode steps. */
static void check_llama(void) {
    llama_backend_init(false);

    struct llama_model_params mp = llama_model_default_params();
    struct llama_model * model = llama_load_model_from_file(model_path(), mp);
    CHECK(model != NULL);
    if (model == NULL) {
        return;
    }
    CHECK(llama_n_vocab(model) == 512 && llama_vocab_type(model) == LLAMA_VOCAB_TYPE_SPM);
    CHECK(llama_token_bos(model) == 1 && llama_token_eos(model) == 2);

    const char * text = "Once upon a time";
    const llama_token expected[] = { 1, 403, 407, 261, 378 };
    llama_token ids[16];
    const int32_t n = llama_tokenize(model, text, (int32_t) strlen(text), ids, 16, true, false);
    CHECK(n == 5 && memcmp(ids, expected, sizeof(expected)) == 0);
    CHECK(llama_tokenize(model, text, (int32_t) strlen(text), ids, 2, true, false) == -5);

    char pieces[64] = "";
    for (int i = 1; i < n && i < 5; i++) {
        char piece[16];
        const int32_t len = llama_token_to_piece(model, ids[i], piece, (int32_t) sizeof(piece) - 1);
        CHECK(len > 0);
        if (len > 0) {
            piece[len] = '\0';
            strcat(pieces, piece);
        }
    }
    CHECK(strcmp(pieces, " Once upon a time") == 0);

    struct llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = 64;
    cp.n_threads       = 2;
    cp.n_threads_batch = 2;
    struct llama_context * ctx = llama_new_context_with_model(model, cp);
    CHECK(ctx != NULL);
    if (ctx != NULL) {
        CHECK(llama_n_ctx(ctx) == 64);
        /* Greedy from BOS alone: the model's story opening, token by token. */
        llama_token tok = llama_token_bos(model);
        for (int pos = 0; pos < 4; pos++) {
            CHECK(llama_decode(ctx, llama_batch_get_one(&tok, 1, pos, 0)) == 0);
            const float * logits = llama_get_logits(ctx);
            llama_token best = 0;
            for (llama_token t = 1; t < 512; t++) {
                if (logits[t] > logits[best]) {
                    best = t;
                }
            }
            CHECK(best == expected[pos + 1]);
            tok = best;
        }
        llama_free(ctx);
    }
    llama_free_model(model);
    llama_backend_free();
}

/* The older tensor-library generations: a context and an element each. */
static void check_older_generations(void) {
    struct ggml_v2_init_params p2 = { 64 * 1024, NULL, false };
    struct ggml_v2_context * c2 = ggml_v2_init(p2);
    CHECK(c2 != NULL);
    if (c2 != NULL) {
        struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(c2, GGML_V2_TYPE_F32, 8);
        ggml_v2_set_f32_1d(t, 3, 1.25f);
        CHECK(ggml_v2_get_f32_1d(t, 3) == 1.25f);
        ggml_v2_free(c2);
    }

    struct ggml_v1_init_params p1 = { 64 * 1024, NULL };
    struct ggml_v1_context * c1 = ggml_v1_init(p1);
    CHECK(c1 != NULL);
    if (c1 != NULL) {
        struct ggml_v1_tensor * t = ggml_v1_new_tensor_1d(c1, GGML_V1_TYPE_F32, 8);
        ggml_v1_set_f32_1d(t, 5, -0.5f);
        CHECK(ggml_v1_get_f32_1d(t, 5) == -0.5f);
        ggml_v1_free(c1);
    }

    struct llama_v3_context_params pv3 = llama_v3_context_default_params();
    CHECK(pv3.n_ctx > 0);

    /* the version 100 RWKV runtime answers NULL for a file that is not there */
    CHECK(rwkv_v2_init_from_file(QV_SHARED_DIR "/no-such-rwkv-model.bin", 1) == NULL);
    CHECK(strncmp(rwkv_v2_get_system_info_string(), "AVX = ", 6) == 0);
    struct llama_v2_context_params pv2 = llama_v2_context_default_params();
    CHECK(pv2.n_ctx == 512 && pv2.f16_kv && pv2.use_mmap);
    CHECK(llama_v2_eval(NULL, NULL, 0, 0, 1) == 1); /* refused, with its message */
}

int main(void) {
    check_tensors();
    check_quants();
    check_backend();
    check_gguf();
    check_llama();
    check_older_generations();
    printf("c_api: %d passed, %d failed\n", n_passed, n_failed);
    return n_failed == 0 ? 0 : 1;
}
