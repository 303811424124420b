// The model record: load driver, summary, accessors, description and release.

#include "llama-model.h"

#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-offload.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>

#include <sys/mman.h>

// Unlocks what the lock holds while that memory is still there: the weight
// buffer is released before the members go, and pages of the mapping that
// were given back after loading are unlocked already (munlock of such a hole
// would fail, or touch whatever was mapped there since).
static void unlock_now(llama_mlock & lock, const llama_mmap * mapping) {
    // A size of zero means nothing is held. The function leaves that state behind at its end, so
    // calling it again for the same lock does nothing.
    if (lock.size == 0) {
        return;
    }
    const uintptr_t lo = (uintptr_t) lock.addr;
    const uintptr_t hi = lo + lock.size;
    const size_t page = llama_page_size();
    bool ok = true;
    // The end of the mapping is rounded up to a whole page before the comparison, because a lock
    // may extend to the end of the last page. With 4096-byte pages a mapping of 5000 bytes counts
    // as (5000 + 4095) & ~4095 = 8192. A lock outside the mapping, or a model without one, takes
    // the else branch and is unlocked in one piece.
    if (mapping && lo >= (uintptr_t) mapping->addr &&
        hi <= (uintptr_t) mapping->addr + ((mapping->size + page - 1) & ~(page - 1))) {
        for (const auto & frag : mapping->mapped_fragments) {
            // fragments are page-aligned offsets into the mapping
            const uintptr_t f_lo = std::max(lo & ~(uintptr_t) (page - 1), (uintptr_t) mapping->addr + frag.first);
            // Each fragment is cut down to its overlap with the locked range, so neither unmapped
            // holes nor mapped pages beyond the lock are passed to munlock.
            const uintptr_t f_hi = std::min(hi, (uintptr_t) mapping->addr + frag.second);
            // A fragment entirely before or after the lock gives f_lo >= f_hi. Without this test
            // the unsigned subtraction below would wrap to a huge length.
            if (f_lo < f_hi) {
                // The munlock call stands to the left of &&, so it still runs for later fragments
                // after an earlier one has failed.
                ok = munlock((void *) f_lo, f_hi - f_lo) == 0 && ok;
            }
        }
    } else {
        ok = munlock(lock.addr, lock.size) == 0;
    }
    // A failure is only a warning: this runs during destruction, and the release of the model goes
    // on regardless.
    if (!ok) {
        fprintf(stderr, "warning: failed to munlock buffer: %s\n", strerror(errno));
    }
    lock.size = 0;
}

llama_model::~llama_model() {
    // Both locks are dropped first, while the mapping and buf still exist. The mapping pointer may
    // be null, which unlock_now accepts.
    unlock_now(mlock_mmap, mapping.get());
    unlock_now(mlock_buf, mapping.get());

    llama_offload_free_model(*this);
    if (ctx) {
        ggml_free(ctx);
    }
    ggml_backend_buffer_free(buf);
    // the remaining members go in reverse order of declaration
}

// ---------------------------------------------------------------------------
// Summary

void llm_load_print_meta(const llama_model_loader & ml, const llama_model & model) {
    const llama_hparams & hp    = model.hparams;
    const llama_vocab   & vocab = model.vocab;
    const char * fn = "llm_load_print_meta";

    LLAMA_LOG_INFO("%s: format           = %s\n", fn, llama_file_version_name(ml.fver));
    // at() throws for an arch without a name. During a load that exception ends in
    // llama_model_load as status -1, whereas llama_model_desc looks the name up with find() and
    // falls back to "unknown".
    LLAMA_LOG_INFO("%s: arch             = %s\n", fn, LLM_ARCH_NAMES.at(model.arch));
    // Any type other than SPM is printed as BPE, so a further vocab type would need its own case
    // here.
    LLAMA_LOG_INFO("%s: vocab type       = %s\n", fn, vocab.type == LLAMA_VOCAB_TYPE_SPM ? "SPM" : "BPE");
    LLAMA_LOG_INFO("%s: n_vocab          = %u\n", fn, hp.n_vocab);
    LLAMA_LOG_INFO("%s: n_merges         = %u\n", fn, (unsigned) vocab.bpe_ranks.size());
    LLAMA_LOG_INFO("%s: n_ctx_train      = %u\n", fn, hp.n_ctx_train);
    LLAMA_LOG_INFO("%s: n_embd           = %u\n", fn, hp.n_embd);
    LLAMA_LOG_INFO("%s: n_head           = %u\n", fn, hp.n_head);
    LLAMA_LOG_INFO("%s: n_head_kv        = %u\n", fn, hp.n_head_kv);
    LLAMA_LOG_INFO("%s: n_layer          = %u\n", fn, hp.n_layer);
    LLAMA_LOG_INFO("%s: n_rot            = %u\n", fn, hp.n_rot);
    LLAMA_LOG_INFO("%s: n_embd_head_k    = %u\n", fn, hp.n_embd_head_k);
    LLAMA_LOG_INFO("%s: n_embd_head_v    = %u\n", fn, hp.n_embd_head_v);
    LLAMA_LOG_INFO("%s: n_gqa            = %u\n", fn, hp.n_gqa());
    LLAMA_LOG_INFO("%s: n_embd_k_gqa     = %u\n", fn, hp.n_embd_k_gqa());
    LLAMA_LOG_INFO("%s: n_embd_v_gqa     = %u\n", fn, hp.n_embd_v_gqa());
    LLAMA_LOG_INFO("%s: f_norm_eps       = %.1e\n", fn, hp.f_norm_eps);
    LLAMA_LOG_INFO("%s: f_norm_rms_eps   = %.1e\n", fn, hp.f_norm_rms_eps);
    LLAMA_LOG_INFO("%s: f_clamp_kqv      = %.1e\n", fn, hp.f_clamp_kqv);
    LLAMA_LOG_INFO("%s: f_max_alibi_bias = %.1e\n", fn, hp.f_max_alibi_bias);
    LLAMA_LOG_INFO("%s: n_ff             = %u\n", fn, hp.n_ff);
    LLAMA_LOG_INFO("%s: n_expert         = %u\n", fn, hp.n_expert);
    LLAMA_LOG_INFO("%s: n_expert_used    = %u\n", fn, hp.n_expert_used);
    LLAMA_LOG_INFO("%s: rope scaling     = %s\n", fn, LLAMA_ROPE_SCALING_TYPES.at((int8_t) hp.rope_scaling_type_train));
    LLAMA_LOG_INFO("%s: freq_base_train  = %.1f\n", fn, hp.rope_freq_base_train);
    LLAMA_LOG_INFO("%s: freq_scale_train = %g\n", fn, hp.rope_freq_scale_train);
    LLAMA_LOG_INFO("%s: n_yarn_orig_ctx  = %u\n", fn, hp.n_yarn_orig_ctx);
    // A false flag is printed as "unknown" rather than "no".
    LLAMA_LOG_INFO("%s: rope_finetuned   = %s\n", fn, hp.rope_finetuned ? "yes" : "unknown");
    LLAMA_LOG_INFO("%s: model type       = %s\n", fn, llama_model_type_name(model.type));
    LLAMA_LOG_INFO("%s: model ftype      = %s\n", fn, llama_model_ftype_name(model.ftype).c_str());
    LLAMA_LOG_INFO("%s: model params     = %.2f B\n", fn, ml.n_elements * 1e-9);
    // Sizes below 1 GiB are shown in MiB. BPW is the average number of bits per element:
    // 4,000,000,000 bytes over 7,000,000,000 elements gives 32 / 7, printed as 4.57. The factor
    // 8.0 makes the division floating point.
    if (ml.n_bytes < 1024.0 * 1024.0 * 1024.0) {
        LLAMA_LOG_INFO("%s: model size       = %.2f MiB (%.2f BPW) \n", fn, ml.n_bytes / 1024.0 / 1024.0,
                       ml.n_bytes * 8.0 / ml.n_elements);
    } else {
        LLAMA_LOG_INFO("%s: model size       = %.2f GiB (%.2f BPW) \n", fn, ml.n_bytes / 1024.0 / 1024.0 / 1024.0,
                       ml.n_bytes * 8.0 / ml.n_elements);
    }
    LLAMA_LOG_INFO("%s: general.name     = %s\n", fn, model.name.c_str());

    // an id the file set outside the vocabulary is shown without its text
    const auto token_text = [&](llama_vocab::id id) -> const char * {
        // The returned pointer refers to the text stored in the vocab, so nothing has to be freed.
        // An id of 40000 in a vocabulary of 32000 yields the empty string instead of an
        // out-of-range read.
        return id >= 0 && (size_t) id < vocab.id_to_token.size() ? vocab.id_to_token[id].text.c_str() : "";
    };
    // Every format takes the same three arguments in the same order: function name, id, text. A
    // new row must keep to that, since the loop passes them all alike.
    const struct {
        const char *    fmt;
        llama_vocab::id id;
    } tokens[] = {
        { "%s: BOS token        = %d '%s'\n", vocab.bos_id      },
        { "%s: EOS token        = %d '%s'\n", vocab.eos_id      },
        { "%s: UNK token        = %d '%s'\n", vocab.unk_id      },
        { "%s: SEP token        = %d '%s'\n", vocab.sep_id      },
        { "%s: PAD token        = %d '%s'\n", vocab.pad_id      },
        { "%s: LF token         = %d '%s'\n", vocab.linefeed_id },
    };
    for (const auto & t : tokens) {
        // An id of -1 marks a token that is not set, and its line is left out.
        if (t.id != -1) {
            llama_log_internal(LLAMA_LOG_LEVEL_INFO, t.fmt, fn, t.id, token_text(t.id));
        }
    }
}

// ---------------------------------------------------------------------------
// Loading

struct llama_model_params llama_model_default_params(void) {
    // The struct is declared without an initializer, so a field added to it needs its own
    // assignment here.
    struct llama_model_params result;
    result.n_gpu_layers                = 0;
    result.main_gpu                    = 0;
    result.tensor_split                = nullptr;
    // A null callback makes llama_load_model_from_file install llama_progress_dots.
    result.progress_callback           = nullptr;
    result.progress_callback_user_data = nullptr;
    result.kv_overrides                = nullptr;
    result.vocab_only                  = false;
    result.use_mmap                    = true;
    result.use_mlock                   = false;
    return result;
}

// One dot each time the whole percentage rises, the line ended at 100.
bool llama_progress_dots(float progress, void * user_data) {
    // user_data must point to an unsigned that starts at 0 and outlives the load; it carries the
    // last percentage from call to call.
    unsigned * cur_percentage_p = (unsigned *) user_data;
    // The fraction is cut off, so 0.429 counts as 42. A jump from 10 to 15 percent prints one dot,
    // not five.
    const unsigned percentage = (unsigned) (100.0f * progress);
    if (percentage > *cur_percentage_p) {
        *cur_percentage_p = percentage;
        LLAMA_LOG_INFO(".");
        // Being inside the test for a rise, the newline is printed once even if progress 1.0 is
        // reported repeatedly.
        if (percentage >= 100) {
            LLAMA_LOG_INFO("\n");
        }
    }
    return true;
}

// 0 loaded, -1 failed (after the error lines), -2 cancelled.
static int llama_model_load(const std::string & fname, llama_model & model, const llama_model_params & params) {
    try {
        llama_model_loader ml(fname, params.use_mmap, params.kv_overrides);

        // Set before the loading steps, which all receive the model and can therefore see the
        // flag.
        model.hparams.vocab_only = params.vocab_only;

        llm_load_arch(ml, model);
        llm_load_hparams(ml, model);
        llm_load_vocab(ml, model);

        // The summary reads the arch, hparams and vocab filled in above. It comes before the size
        // check, so the log shows the values even when that check rejects the file.
        llm_load_print_meta(ml, model);

        // This also applies to vocab-only loads. For example, 32000 token entries against an
        // n_vocab of 32001 end in status -1.
        if (model.vocab.id_to_token.size() != model.hparams.n_vocab) {
            throw std::runtime_error("vocab size mismatch");
        }

        if (params.vocab_only) {
            LLAMA_LOG_INFO("%s: vocab only - skipping tensors\n", "llama_model_load");
            return 0;
        }

        // A false result means cancelled and becomes -2; errors arrive as exceptions and become -1
        // below.
        if (!llm_load_tensors(ml, model, params.n_gpu_layers, params.main_gpu, params.tensor_split, params.use_mlock,
                              params.progress_callback, params.progress_callback_user_data)) {
            return -2;
        }
    } catch (const std::exception & err) {
        LLAMA_LOG_ERROR("error loading model: %s\n", err.what());
        return -1;
    }
    return 0;
}

struct llama_model * llama_load_model_from_file(const char * path_model, struct llama_model_params params) {
    ggml_time_init();

    llama_model * model = nullptr;
    int status = -1;
    unsigned cur_percentage = 0;
    try {
        // Allocated inside the try block, so a failed allocation is logged and leaves model null
        // for the cleanup at the end.
        model = new llama_model;
        // The caller's user data is replaced together with the callback, because
        // llama_progress_dots writes through that pointer as an unsigned. The counter is a local
        // of this function, which is enough as it is used only during the load. params is a copy,
        // so the caller's struct stays unchanged.
        if (params.progress_callback == nullptr) {
            params.progress_callback_user_data = &cur_percentage;
            params.progress_callback           = llama_progress_dots;
        }
        // A null path becomes an empty string, since a std::string must not be built from a null
        // pointer.
        status = llama_model_load(path_model ? path_model : "", *model, params);
    } catch (const std::exception & err) {
        // allocation failures outside the load proper
        LLAMA_LOG_ERROR("error loading model: %s\n", err.what());
        status = -1;
    }

    if (status == 0) {
        // Ownership passes to the caller, who releases the model with llama_free_model.
        return model;
    }
    if (status == -2) {
        LLAMA_LOG_INFO("%s: cancelled model load\n", "llama_load_model_from_file");
    } else {
        LLAMA_LOG_ERROR("%s: failed to load model\n", "llama_load_model_from_file");
    }
    // The destructor also handles a partly loaded model, and deleting null has no effect.
    delete model;
    return nullptr;
}

void llama_free_model(struct llama_model * model) {
    delete model;
}

// ---------------------------------------------------------------------------
// Accessors

int32_t llama_n_ctx_train(const struct llama_model * model) {
    return (int32_t) model->hparams.n_ctx_train;
}

int32_t llama_n_embd(const struct llama_model * model) {
    return (int32_t) model->hparams.n_embd;
}

float llama_rope_freq_scale_train(const struct llama_model * model) {
    return model->hparams.rope_freq_scale_train;
}

static void clear_text(char * buf, size_t buf_size) {
    // With a size of 0 nothing is written, so buf may then be null.
    if (buf_size > 0) {
        buf[0] = '\0';
    }
}

int32_t llama_model_meta_val_str(const struct llama_model * model, const char * key, char * buf, size_t buf_size) {
    const auto it = model->gguf_kv.find(key);
    if (it == model->gguf_kv.end()) {
        clear_text(buf, buf_size);
        return -1;
    }
    // snprintf returns the full length without the terminator, even when the text was cut. The
    // value "llama" with buf_size 3 stores "ll" and returns 5, so a result >= buf_size means
    // truncation. An empty value returns 0, which keeps it distinct from the -1 of a missing key.
    return snprintf(buf, buf_size, "%s", it->second.c_str());
}

int32_t llama_model_meta_count(const struct llama_model * model) {
    return (int32_t) model->gguf_kv.size();
}

// The map is never changed after the load, so its iteration order stays put
// and both by-index accessors walk the same pairs.
static const std::pair<const std::string, std::string> * meta_at(const struct llama_model * model, int32_t i) {
    // Valid indexes run from 0 to llama_model_meta_count - 1; anything else gives null, which both
    // callers turn into -1 and an empty text.
    if (i < 0 || (size_t) i >= model->gguf_kv.size()) {
        return nullptr;
    }
    // The pointer refers to the pair inside the map, so it must not be used after the model is
    // freed.
    return &*std::next(model->gguf_kv.begin(), i);
}

int32_t llama_model_meta_key_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size) {
    const auto * kv = meta_at(model, i);
    if (kv == nullptr) {
        clear_text(buf, buf_size);
        return -1;
    }
    return snprintf(buf, buf_size, "%s", kv->first.c_str());
}

int32_t llama_model_meta_val_str_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size) {
    const auto * kv = meta_at(model, i);
    if (kv == nullptr) {
        clear_text(buf, buf_size);
        return -1;
    }
    return snprintf(buf, buf_size, "%s", kv->second.c_str());
}

int32_t llama_model_desc(const struct llama_model * model, char * buf, size_t buf_size) {
    const auto it = LLM_ARCH_NAMES.find(model->arch);
    const char * arch = it != LLM_ARCH_NAMES.end() ? it->second : "unknown";
    // With 8 experts and a type name of "7B" the description reads "8x7B"; without experts the
    // prefix is empty.
    const std::string experts = model->hparams.n_expert > 0 ? std::to_string(model->hparams.n_expert) + "x" : "";
    return snprintf(buf, buf_size, "%s %s%s %s", arch, experts.c_str(), llama_model_type_name(model->type),
                    llama_model_ftype_name(model->ftype).c_str());
}

uint64_t llama_model_size(const struct llama_model * model) {
    uint64_t size = 0;
    // The sum covers the tensors registered in the model, so a vocab-only load, which skips them,
    // reports 0 here and in llama_model_n_params.
    for (const auto & it : model->tensors_by_name) {
        size += ggml_nbytes(it.second);
    }
    return size;
}

uint64_t llama_model_n_params(const struct llama_model * model) {
    uint64_t n = 0;
    for (const auto & it : model->tensors_by_name) {
        n += (uint64_t) ggml_nelements(it.second);
    }
    return n;
}

struct ggml_tensor * llama_get_model_tensor(struct llama_model * model, const char * name) {
    // A model loaded without tensors may have no ctx, and ggml_get_tensor would dereference it.
    // Null is also the result for an unknown name.
    if (model->ctx == nullptr) {
        return nullptr;
    }
    return ggml_get_tensor(model->ctx, name);
}
