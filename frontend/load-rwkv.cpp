// The RWKV paths of the front end: the loads of format 300 (the RWKV runtime
// of the second-generation library) and 301 (that of the current library),
// their vocabulary from the RWKV vocabulary files, the state and logits
// buffers the evaluations write, and the evaluation rows of the generation
// loop.

#include "adapter-state.h"
#include "family-runtimes.h"

#include "common.h"
#include "rwkv_v2.h"
#include "rwkv_v3.h"

#include <algorithm>
#include <cstdio>

rwkv_context *    rwkv_ctx    = nullptr;
rwkv_v2_context * rwkv_v2_ctx = nullptr;

namespace {

// The buffers the evaluations write, owned here for the life of the process:
// the output state and the logits, each 128 floats longer than the runtime
// asks for; and the input state, none (a fresh state) or the output state of
// the last evaluation.
std::vector<float> rwkv_state_out;
std::vector<float> rwkv_logits_out;
float *            rwkv_state_in = nullptr;

void copy_logits() {
    family_logits.assign(rwkv_logits_out.begin(), rwkv_logits_out.begin() + (ptrdiff_t) family_logits.size());
}

} // namespace

ModelLoadOutcome frontend_load_rwkv(const load_model_inputs & inputs, FileFormat format) {
    const bool old_runtime = format == FF_RWKV_1;
    uint32_t state_count = 0, logits_count = 0;
    if (old_runtime) {
        rwkv_v2_ctx = rwkv_v2_init_from_file(inputs.model_path, adapter_n_threads);
        if (rwkv_v2_ctx == nullptr) {
            fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", inputs.model_path);
            return MODEL_LOAD_FAILED;
        }
        read_rwkv_vocab();
        state_count = rwkv_v2_get_state_buffer_element_count(rwkv_v2_ctx);
        logits_count = rwkv_v2_get_logits_buffer_element_count(rwkv_v2_ctx);
    } else {
        rwkv_ctx = rwkv_init_from_file(inputs.model_path, (uint32_t) adapter_n_threads);
        if (rwkv_ctx == nullptr) {
            fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", inputs.model_path);
            return MODEL_LOAD_FAILED;
        }
        if (inputs.gpu_layers > 0) {
            rwkv_gpu_offload_layers(rwkv_ctx, (uint32_t) inputs.gpu_layers);
        }
        const size_t n_model_vocab = rwkv_get_n_vocab(rwkv_ctx);
        printf("\nDetected Vocab: %zu", n_model_vocab);
        if (n_model_vocab > 60000) {
            printf("\nUsing WORLD TOKENIZER");
            read_rwkv_world_vocab();
        } else {
            read_rwkv_vocab();
        }
        state_count = (uint32_t) rwkv_get_state_buffer_element_count(rwkv_ctx);
        logits_count = (uint32_t) rwkv_get_logits_buffer_element_count(rwkv_ctx);
    }

    for (size_t i = 0; i < rwkv_vocab.size(); i++) {
        family_vocab.token_to_id[rwkv_vocab[i]] = (int32_t) i;
        family_vocab.id_to_token[(int32_t) i] = rwkv_vocab[i];
    }
    printf("\nRWKV Vocab: %u\n", (unsigned) rwkv_vocab.size());

    // Only the entries that have logits are drawn: texts of a longer
    // vocabulary file past the model's logits stay out of the sampled range.
    const size_t drawable = std::min<size_t>(rwkv_vocab.size(), logits_count);
    family_logits.assign(drawable, 0.0f);
    adapter_n_batch = 1;
    model_n_vocab = (int32_t) std::min<size_t>(family_vocab.id_to_token.size(), drawable);

    const unsigned long state_bytes = (unsigned long) state_count * 4 + 512;
    const unsigned long logits_bytes = (unsigned long) logits_count * 4 + 512;
    printf(old_runtime ? "\nRWKV old Init: State Buffer:%lu, Logit Buffer:%lu\n"
                       : "\nRWKV Init: State Buffer:%lu, Logit Buffer:%lu\n",
           state_bytes, logits_bytes);
    rwkv_state_out.assign(state_bytes / 4, 0.0f);
    rwkv_logits_out.assign(logits_bytes / 4, 0.0f);
    rwkv_state_in = nullptr;

    bool warmed;
    if (old_runtime) {
        rwkv_v2_ctx->state_in = nullptr;
        rwkv_v2_ctx->state_out = rwkv_state_out.data();
        rwkv_v2_ctx->logits_out = rwkv_logits_out.data();
        warmed = rwkv_v2_eval(rwkv_v2_ctx, 0, nullptr, rwkv_state_out.data(), rwkv_logits_out.data());
    } else {
        warmed = rwkv_eval(rwkv_ctx, (uint32_t) adapter_params->n_threads, 0, nullptr, rwkv_state_out.data(),
                           rwkv_logits_out.data());
    }
    if (!warmed) {
        printf(old_runtime ? "\nError: RWKV old Init Eval Failed!\n" : "\nError: RWKV Init Eval Failed!\n");
    }
    copy_logits();
    return MODEL_LOAD_OK;
}

void frontend_rwkv_begin_request(bool fresh) {
    rwkv_state_in = fresh ? nullptr : rwkv_state_out.data();
    if (rwkv_v2_ctx != nullptr) {
        rwkv_v2_ctx->state_in = rwkv_state_in;
    }
}

bool frontend_eval_rwkv(FileFormat format, const std::vector<int32_t> & batch, int32_t n_threads, bool want_logits) {
    bool ok = false;
    if (batch.empty()) {
        return false;
    }
    if (format == FF_RWKV_1 && rwkv_v2_ctx != nullptr) {
        // The older runtime takes one token a call; its batches hold one.
        ok = rwkv_v2_eval(rwkv_v2_ctx, batch[0], rwkv_state_in, rwkv_state_out.data(), rwkv_logits_out.data());
    } else if (format == FF_RWKV_2 && rwkv_ctx != nullptr) {
        if (batch.size() > 1) {
            const std::vector<uint32_t> tokens(batch.begin(), batch.end());
            ok = rwkv_eval_sequence(rwkv_ctx, (uint32_t) n_threads, tokens.data(), tokens.size(), rwkv_state_in,
                                    rwkv_state_out.data(), rwkv_logits_out.data());
        } else {
            ok = rwkv_eval(rwkv_ctx, (uint32_t) n_threads, (uint32_t) batch[0], rwkv_state_in,
                           rwkv_state_out.data(), want_logits ? rwkv_logits_out.data() : nullptr);
        }
    } else {
        printf("\nCannot find eval function\n");
        return false;
    }
    if (!ok) {
        // Nothing was written: the state stays where the last evaluation left it.
        return false;
    }
    copy_logits();
    frontend_rwkv_begin_request(false);
    return true;
}
