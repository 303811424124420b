// One load attempt: the settings every runtime shares, then the path of the
// format's runtime (GGUF here in full; the older LLaMA files through their
// runtime headers; the GPT-family and RWKV files through theirs).

#include "adapter-state.h"
#include "older-runtimes.h"
#include "family-runtimes.h"

#include "common.h"
#include "ggml-cuda.h"
#include "llama-model.h"
#include "llama-vocab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Carries out one load attempt in one given format. The entry point at the end first resets the
// shared adapter state and derives threads, batch sizes, context length and RoPE values from the
// inputs, then hands over to the path of the format's runtime. The LLaMA and GGUF paths here
// create a context, apply an adapter if one is named, publish the vocabulary size and run a
// four-token warm-up. The settings must come first, since the paths read them from the shared
// state.
static bool is_gguf(FileFormat f) {
    return f == FF_GGUF || f == FF_GGUF_FALCON;
}

// ---------------------------------------------------------------------------
// Settings

int32_t frontend_context_limit(int32_t max_context_length, FileFormat format) {
    // The limit itself is allowed: 16384 passes unchanged in any format, while 32768 stays for
    // GGUF and becomes 16384 for the others.
    if (max_context_length > 16384 && !is_gguf(format)) {
        printf("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n");
        return 16384;
    }
    return max_context_length;
}

float frontend_auto_rope_base(int32_t m) {
    static const struct {
        int32_t at_most;
        float base;
    } table[] = {
        {2048, 10000.0f},   {3072, 26000.0f},   {4096, 32000.0f},   {6144, 54000.0f},
        {8192, 82684.0f},   {12288, 140000.0f}, {16384, 200000.0f}, {24576, 320000.0f},
    };
    // The rows must stay in ascending order, as the first one that holds m wins: 4096 gives 32000,
    // 5000 falls through to the 6144 row and gives 54000, and anything above 24576 gets the value
    // after the loop.
    for (const auto & row : table) {
        if (m <= row.at_most) {
            return row.base;
        }
    }
    return 440000.0f;
}

frontend_rope frontend_choose_rope(float rope_freq_scale, float rope_freq_base, int32_t c, FileFormat format,
                                   int32_t n_ctx_train) {
    // A scale above 0 marks the settings as custom, and the base is then passed on as given. With
    // a scale of 0 or less the given base is ignored.
    if (rope_freq_scale > 0.0f) {
        printf("Using Custom RoPE scaling (scale:%.3f, base:%.1f).\n", rope_freq_scale, rope_freq_base);
        return {true, rope_freq_base, rope_freq_scale};
    }
    int32_t m = c;
    // For a GGUF model trained on more than 2048 tokens, the requested length is divided by how
    // many times 2048 fits into the trained length. With c = 8192 and n_ctx_train = 8192 the
    // factor is 4, so m is 2048 and the base stays 10000. The integer division makes the factor 1
    // for a trained length of 3000, which leaves m equal to c.
    if (is_gguf(format) && c > 2048 && n_ctx_train > 2048) {
        const int32_t factor = n_ctx_train / 2048;
        m = (int32_t) ((float) c / (float) factor);
    }
    printf("Using automatic RoPE scaling. If the model has customized RoPE settings, they will be used directly "
           "instead!\n");
    return {false, frontend_auto_rope_base(m), 1.0f};
}

// Tells a real tensor split from an all-zero array, which the callers treat as no split given.
static bool any_nonzero(const float * values, int n) {
    for (int i = 0; i < n; i++) {
        if (values[i] != 0.0f) {
            return true;
        }
    }
    return false;
}

static void report_context_failure(const char * model_path) {
    fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", model_path);
}

static void announce_lora() {
    printf("\nAttempting to apply LORA adapter: %s\n", lora_filename.c_str());
    if (!lora_base.empty()) {
        printf("Using LORA base model: %s\n", lora_base.c_str());
    }
}

// Turns an empty name into a null pointer. The pointer otherwise refers to the storage of
// lora_base and holds only while that string is unchanged.
static const char * lora_base_or_null() {
    return lora_base.empty() ? nullptr : lora_base.c_str();
}

static const int32_t warmup_tokens[4] = {1, 2, 3, 4};

// ---------------------------------------------------------------------------
// LLaMA v2 and v3 paths

static ModelLoadOutcome load_llama_v2(const load_model_inputs & inputs, FileFormat format, int32_t c) {
    // The flag is process-wide and on only for FF_LLAMA_GGJT2. It has to be set before the file is
    // read.
    SetQuantsUnshuffled(format == FF_LLAMA_GGJT2);
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = c;
    p.n_gpu_layers = inputs.gpu_layers;
    p.seed = -1;
    p.f16_kv = true;
    p.logits_all = false;
    p.use_mmap = inputs.use_mmap && lora_filename.empty();
    p.use_mlock = inputs.use_mlock;

    llama_v2_ctx = llama_v2_init_from_file(inputs.model_path, p);
    if (llama_v2_ctx == nullptr) {
        report_context_failure(inputs.model_path);
        return MODEL_LOAD_FAILED;
    }
    printf("\n---\nWarning: Your model may be an OUTDATED format (ver %d). Please reconvert it for better "
           "results!\n---\n",
           (int) format);
    if (!lora_filename.empty()) {
        announce_lora();
        if (llama_v2_apply_lora_from_file(llama_v2_ctx, lora_filename.c_str(), lora_base_or_null(),
                                          adapter_n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
            return MODEL_LOAD_FAILED;
        }
    }
    // Reached only when the load and any adapter succeeded; after a failure model_n_vocab keeps
    // the 0 set by the entry point.
    model_n_vocab = llama_v2_n_vocab(llama_v2_ctx);
    llama_v2_eval(llama_v2_ctx, warmup_tokens, 4, 0, adapter_params->n_threads);
    return MODEL_LOAD_OK;
}

static ModelLoadOutcome load_llama_v3(const load_model_inputs & inputs, int32_t c, int32_t main_device,
                                      const frontend_rope & rope) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed = 0xFFFFFFFF;
    p.n_ctx = c;
    // Prompts may be fed in either batch size, so the context is made for the larger one.
    p.n_batch = std::max(adapter_blas_batch, adapter_n_batch);
    p.n_gpu_layers = inputs.gpu_layers;
    p.main_gpu = main_device;
    // With no split the default of the parameter record stays. Otherwise the pointer refers to the
    // caller's inputs, which must outlive the load.
    if (any_nonzero(inputs.tensor_split, QV_MAX_TENSOR_SPLIT)) {
        p.tensor_split = inputs.tensor_split;
    }
    p.rope_freq_base = rope.base;
    p.rope_freq_scale = rope.scale;
    p.low_vram = inputs.low_vram;
    p.mul_mat_q = inputs.use_mmq;
    p.kv_f16 = true;
    p.logits_all_rows = false;
    p.map_file = inputs.use_mmap && lora_filename.empty();
    p.lock_memory = inputs.use_mlock;

    llama_v3_ctx = llama_v3_init_from_file(inputs.model_path, p);
    if (llama_v3_ctx == nullptr) {
        report_context_failure(inputs.model_path);
        return MODEL_LOAD_FAILED;
    }
    if (!lora_filename.empty()) {
        announce_lora();
        if (llama_v3_apply_lora_from_file(llama_v3_ctx, lora_filename.c_str(), lora_base_or_null(),
                                          adapter_n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
            return MODEL_LOAD_FAILED;
        }
    }
    model_n_vocab = llama_v3_n_vocab(llama_v3_ctx);
    // A warm-up that fails is only reported; the load still counts as good.
    if (llama_v3_eval(llama_v3_ctx, warmup_tokens, 4, 0, adapter_params->n_threads) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return MODEL_LOAD_OK;
}

// ---------------------------------------------------------------------------
// GGUF path

static ModelLoadOutcome load_gguf(const load_model_inputs & inputs, FileFormatExtraMeta meta, int32_t c,
                                  int32_t main_device, const frontend_rope & rope) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = inputs.gpu_layers;
    mp.main_gpu = main_device;
    mp.tensor_split = any_nonzero(inputs.tensor_split, QV_MAX_TENSOR_SPLIT) ? inputs.tensor_split : nullptr;
    // The adapter is added into the weights, which a file mapping keeps read-only.
    mp.use_mmap = inputs.use_mmap && lora_filename.empty();
    mp.use_mlock = inputs.use_mlock;

    llama_context_params cp = llama_context_default_params();
    cp.seed = 0xFFFFFFFF;
    // Context shifting gets 80 extra cells in the runtime's context: c = 4096 makes 4176.
    // adapter_n_ctx stays at c, so the rest of the front end does not count on them.
    cp.n_ctx = (uint32_t) (c + (context_shift_enabled ? 80 : 0));
    // A decode may carry at most n_batch tokens, and both batch sizes of the
    // load are used for prompts (and 4 for the warm-up below).
    cp.n_batch = (uint32_t) std::max(std::max(adapter_blas_batch, adapter_n_batch), 4);
    cp.n_threads = (uint32_t) adapter_n_threads;
    cp.n_threads_batch = (uint32_t) adapter_blas_threads;
    cp.mul_mat_q = inputs.use_mmq;
    cp.logits_all = false;
    // The sense is reversed: asking for low VRAM keeps the key-value cache off the GPU.
    cp.offload_kqv = !inputs.low_vram;

    if (meta.file_version == 1) {
        printf("\nUsing older tokenizer for GGUFv1...");
        use_older_tokenizer = true;
    }

    // The contexts of an earlier load are not used again; release them
    // before the new weights take their memory.
    if (llama_ctx != nullptr) {
        // The model is reachable only through its context, so its pointer is fetched before the
        // context is freed. The context goes first because it refers to the model, and llama_ctx
        // is cleared so that a failure further down leaves no dangling pointer.
        const llama_model * old_model = llama_get_model(llama_ctx);
        llama_free(llama_ctx);
        llama_ctx = nullptr;
        llama_free_model(const_cast<llama_model *>(old_model));
    }

    llama_model * model = llama_load_model_from_file(inputs.model_path, mp);
    if (model == nullptr) {
        report_context_failure(inputs.model_path);
        return MODEL_LOAD_FAILED;
    }

    // The RoPE choice is finished only now because the automatic case has to see the values stored
    // in the model.
    if (rope.custom) {
        cp.rope_freq_base = rope.base;
        cp.rope_freq_scale = rope.scale;
    } else {
        const llama_hparams & hp = model->hparams;
        // The automatic base replaces only plain training values: base 10000, scale 1 and no YaRN.
        // A model trained with base 1000000, for example, fails the test, and cp keeps its
        // defaults so that the model's own settings apply.
        if (hp.rope_freq_base_train == 10000.0f && hp.rope_freq_scale_train == 1.0f &&
            hp.rope_scaling_type_train != LLAMA_ROPE_SCALING_YARN) {
            cp.rope_freq_base = rope.base;
            cp.rope_freq_scale = rope.scale;
            printf("Automatic RoPE Scaling: Using (scale:%.3f, base:%.1f).\n", rope.scale, rope.base);
        } else {
            printf("Automatic RoPE Scaling: Using model internal value.\n");
        }
    }

    llama_ctx = llama_new_context_with_model(model, cp);
    if (llama_ctx == nullptr) {
        // No context refers to the model yet, so the release at the start of the next load could
        // not find it; it has to be freed here.
        llama_free_model(model);
        report_context_failure(inputs.model_path);
        return MODEL_LOAD_FAILED;
    }

    if (!lora_filename.empty()) {
        announce_lora();
        if (llama_apply_lora_from_file(llama_ctx, lora_filename.c_str(), 1.0f, lora_base_or_null(),
                                       adapter_n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
            // llama_ctx stays set after a failed adapter, and the next GGUF load releases it
            // together with its model.
            return MODEL_LOAD_FAILED;
        }
    }

    model_n_vocab = llama_n_vocab(model);

    llama_kv_cache_clear(llama_ctx);
    // A local array is used because llama_batch_get_one takes a pointer to non-const tokens, which
    // the shared constant array cannot give.
    int32_t warmup[4] = {1, 2, 3, 4};
    if (llama_decode(llama_ctx, llama_batch_get_one(warmup, 4, 0, 0)) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return MODEL_LOAD_OK;
}

// ---------------------------------------------------------------------------
// Entry

ModelLoadOutcome gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                    FileFormatExtraMeta in_file_format_meta) {
    ggml_time_init();

    gpt_params * params = frontend_new_params();
    // Format, path and settings are recorded before the outcome is known, so after a failure they
    // describe the attempt and not a usable model.
    loaded_file_format = in_file_format;

    // A thread count below 1 would stall the executor; the host means "few".
    adapter_n_threads = std::max(inputs.threads, 1);
    adapter_blas_threads = std::max(inputs.blas_threads, 1);
    params->n_threads = adapter_n_threads;
    params->n_threads_batch = adapter_blas_threads;

    const bool gguf = is_gguf(in_file_format);
    adapter_n_batch = gguf ? 32 : 8;
    params->batch_size = adapter_n_batch;
    // A batch size of 0 or less selects the default, 16 for GGUF and 8 for the others; a positive
    // one is taken as it is.
    adapter_blas_batch = inputs.blas_batch_size > 0 ? inputs.blas_batch_size : (gguf ? 16 : 8);

    params->model = inputs.model_path;
    loaded_model_path = inputs.model_path;
    smart_context_enabled = inputs.use_smart_context;
    context_shift_enabled = inputs.use_context_shift;
    adapter_debug_mode = inputs.debug_mode;

    const int32_t c = frontend_context_limit(inputs.max_context_length, in_file_format);
    params->ctx_size = c;
    adapter_n_ctx = c;

    const frontend_rope rope = frontend_choose_rope(inputs.rope_freq_scale, inputs.rope_freq_base, c, in_file_format,
                                                    in_file_format_meta.n_ctx_train);
    params->rope_freq_base = rope.base;
    params->rope_freq_scale = rope.scale;
    // Runs on each attempt, before the format is dispatched, because the family loaders work on
    // records that should already hold the context size and RoPE values.
    frontend_preset_family_records(c, rope.base, rope.scale);

    banned_token_texts.clear();
    // Unused slots may be null or empty and are skipped. Texts and ids are both emptied first, so
    // no ban from an earlier attempt carries over.
    for (const char * text : inputs.banned_tokens) {
        if (text != nullptr && text[0] != '\0') {
            banned_token_texts.push_back(text);
        }
    }
    banned_token_ids.clear();

    // What the model context held belongs to the model being replaced.
    current_context_tokens.clear();
    evaluated_context_len = 0;
    n_past = 0;
    // Stays 0 until the chosen path has a model and fills in its vocabulary size.
    model_n_vocab = 0;

    printf("System Info: %s\n", llama_print_system_info());
    // A negative device number means the first device. The CUDA call below is made only for
    // numbers above 0, while the parameter record gets the value in either case.
    const int32_t main_device = inputs.cuda_main_device < 0 ? 0 : inputs.cuda_main_device;
    params->main_gpu = main_device;
    if (ggml_cpu_has_gpublas() && inputs.cuda_main_device > 0) {
        printf("CUBLAS: Set main device to %d\n", main_device);
        ggml_cuda_set_main_device(main_device);
    }

    // Clears what an earlier FF_LLAMA_GGJT2 attempt may have left on; load_llama_v2 sets it again
    // when its format needs it.
    SetQuantsUnshuffled(false);

    // The range tests here and below rely on the order of the FileFormat values, so a new code
    // placed inside a range is sent to that runtime.
    if (in_file_format >= FF_LLAMA_GGML && in_file_format <= FF_LLAMA_GGJT2) {
        return load_llama_v2(inputs, in_file_format, c);
    }
    if (in_file_format == FF_LLAMA_GGJT3) {
        return load_llama_v3(inputs, c, main_device, rope);
    }
    if (gguf) {
        return load_gguf(inputs, in_file_format_meta, c, main_device, rope);
    }
    const bool family = (in_file_format >= FF_GPTJ_1 && in_file_format <= FF_GPTJ_5) ||
                        (in_file_format >= FF_GPT2_1 && in_file_format <= FF_GPT2_4) ||
                        in_file_format == FF_RWKV_1 || in_file_format == FF_RWKV_2 ||
                        (in_file_format >= FF_NEOX_1 && in_file_format <= FF_NEOX_7) || in_file_format == FF_MPT_1;
    if (family) {
        // An adapter named for these families is reported and passed over, and the load goes on;
        // in the LLaMA paths an adapter that cannot be applied fails the load.
        if (!lora_filename.empty()) {
            // only the LLaMA runtimes apply adapters
            printf("\nLORA adapter %s is not used: this model family takes no LORA adapter.\n",
                   lora_filename.c_str());
        }
        return gpttype_load_family_model(inputs, in_file_format);
    }
    // Any code that matched no path ends here, after the shared state has already been reset.
    printf("\nUnknown Model, cannot load.\n");
    return MODEL_LOAD_FAILED;
}
