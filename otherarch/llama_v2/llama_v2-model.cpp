// Model loading of the LLaMA v2 runtime: hyper-parameter checks and report,
// the weights by name and shape, and the GPU offload of the layers.

#include "llama_v2-context.h"
#include "llama_v2-impl.h"

#include "ggml_v2-cuda.h"

#include <climits>
#include <cstdio>
#include <mutex>

// Fills a context from a model file in one pass that stops with an exception at the first thing it
// cannot accept. The header is checked first, then tensor names and shapes, and only then is
// memory reserved, tensors made and data read. One numbering of the tensors, three for the model
// and nine per layer, drives the names, the expected shapes and the creation, so the tables and
// the load must change together. The size tables feed only the printed memory estimate here, and
// the optional GPU upload comes last because it needs loaded weights.
static const char * llama_v2_ftype_name(uint32_t ftype) {
    switch (ftype) {
        case 0:
            return "all F32";
        case 1:
            return "mostly F16";
        case 2:
            return "mostly Q4_0";
        case 3:
            return "mostly Q4_1";
        case 4:
            return "mostly Q4_1, some F16";
        case 5:
            return "mostly Q4_2";
        case 6:
            return "mostly Q4_3";
        case 7:
            return "mostly Q8_0";
        case 8:
            return "mostly Q5_0";
        case 9:
            return "mostly Q5_1";
        default:
            return "unknown, may not work";
    }
}

static const char * llama_v2_model_type_name(e_model2 type) {
    switch (type) {
        case MODEL_7B_2:
            return "7B";
        case MODEL_13B_2:
            return "13B";
        case MODEL_30B_2:
            return "30B";
        case MODEL_65B_2:
            return "65B";
        default:
            return "UNKNOWN";
    }
}

namespace {
// Each array is indexed directly by the numeric value of the model type, so a type passed to the
// size getters below must lie in 0 to 4.
struct size_tables {
    size_t scratch0[5];
    size_t scratch1[5];
    size_t eval[5];
    size_t kv_self[5];
};
} // namespace

// Filled on the first call and only read afterwards; call_once keeps two threads that load at the
// same time from filling it together. The lambda needs no capture because t has static storage.
static const size_tables & llama_v2_size_tables() {
    static std::once_flag once;
    static size_tables t;
    std::call_once(once, [] {
        const size_t scratch[5] = { 512 * MB_2, 512 * MB_2, 512 * MB_2, 640 * MB_2, 1024 * MB_2 };
        const size_t eval[5]    = { 800 * MB_2, 800 * MB_2, 1024 * MB_2, 1280 * MB_2, 1536 * MB_2 };
        const size_t kv[5]      = { 1026 * MB_2, 1026 * MB_2, 1608 * MB_2, 3124 * MB_2, 5120 * MB_2 };
        for (int i = 0; i < 5; i++) {
            // Both scratch buffers take their sizes from the same list, so one edit there changes
            // the two of them.
            t.scratch0[i] = scratch[i];
            t.scratch1[i] = scratch[i];
            t.eval[i]     = eval[i];
            t.kv_self[i]  = kv[i];
        }
    });
    return t;
}

size_t llama_v2_scratch0_size(e_model2 type) {
    return llama_v2_size_tables().scratch0[type];
}
size_t llama_v2_scratch1_size(e_model2 type) {
    return llama_v2_size_tables().scratch1[type];
}
size_t llama_v2_eval_size(e_model2 type) {
    return llama_v2_size_tables().eval[type];
}
size_t llama_v2_kv_self_size(e_model2 type) {
    return llama_v2_size_tables().kv_self[type];
}

// The tensors of the model in the order they are made: these three, then
// the nine of each layer ("layers.<i>" and the suffix).
static const char * const llama_v2_model_tensors[3] = { "tok_embeddings.weight", "norm.weight", "output.weight" };
// The position in this array is also the case number in llama_v2_tensor_shape and the index used
// when the layers are built, so a suffix cannot be moved or inserted here alone.
static const char * const llama_v2_layer_tensors[9] = {
    ".attention_norm.weight", ".attention.wq.weight",    ".attention.wk.weight",
    ".attention.wv.weight",   ".attention.wo.weight",    ".ffn_norm.weight",
    ".feed_forward.w1.weight", ".feed_forward.w2.weight", ".feed_forward.w3.weight",
};

// The name of the k-th tensor made.
static std::string llama_v2_tensor_name(uint64_t k) {
    if (k < 3) {
        return llama_v2_model_tensors[k];
    }
    // Past the first three, the quotient by 9 is the layer and the remainder the suffix. For k =
    // 11, 8 / 9 gives layer 0 and suffix 8, "layers.0.feed_forward.w3.weight"; k = 12 starts layer
    // 1 with "layers.1.attention_norm.weight".
    return "layers." + std::to_string((k - 3) / 9) + llama_v2_layer_tensors[(k - 3) % 9];
}

// Hyper-parameters that the load divides by or sizes with must make sense
// before anything uses them.
void llama_v2_check_hparams(const llama_v2_hparams & hp) {
    // llama_v2_n_ff divides by n_mult, so this check has to run before it.
    if (hp.n_mult == 0) {
        throw std::runtime_error("llama: bad hyper-parameters: n_mult is 0");
    }
    if (hp.n_head == 0) {
        throw std::runtime_error("llama: bad hyper-parameters: n_head is 0");
    }
    // Relies on the zero test above, since the remainder divides by n_head. With n_embd 4096 and
    // n_head 32 each head gets 128 values and passes; 96 over 32 divides evenly too, but its 3
    // values per head fail the pair test that follows.
    if (hp.n_embd % hp.n_head != 0) {
        throw std::runtime_error(
            format("llama: bad hyper-parameters: n_embd %u is not a multiple of n_head %u", hp.n_embd, hp.n_head));
    }
    // the rotation turns the values of each head in pairs
    if ((hp.n_embd / hp.n_head) % 2 != 0) {
        throw std::runtime_error(format("llama: bad hyper-parameters: heads of n_embd %u / n_head %u = %u values "
                                        "cannot be rotated in pairs",
                                        hp.n_embd, hp.n_head, hp.n_embd / hp.n_head));
    }
    // The load later casts n_layer to int to limit the GPU offload, and a larger count would not
    // keep its value there.
    if (hp.n_layer > (uint32_t) INT32_MAX) {
        throw std::runtime_error(format("llama: bad hyper-parameters: n_layer %u is out of range", hp.n_layer));
    }
    if (hp.n_vocab > (uint32_t) INT32_MAX) {
        throw std::runtime_error(format("llama: bad hyper-parameters: n_vocab %u is out of range", hp.n_vocab));
    }
}

// Takes two thirds of 4 * n_embd, rounded down, and rounds it up to a multiple of n_mult, which
// must not be 0. For n_embd 4096 and n_mult 256: 32768 / 3 = 10922, plus 255 is 11177, which holds
// 43 whole multiples, giving 11008.
uint32_t llama_v2_n_ff(const llama_v2_hparams & hp) {
    return ((2 * (4 * hp.n_embd) / 3 + hp.n_mult - 1) / hp.n_mult) * hp.n_mult;
}

// The extents the k-th tensor made must have.
static std::vector<uint32_t> llama_v2_tensor_shape(uint64_t k, const llama_v2_hparams & hp, uint32_t n_ff) {
    const uint32_t n_embd = hp.n_embd;
    if (k < 3) {
        // Only k = 1, the norm, is a vector; the embeddings and the output share one shape. The
        // row length comes first in these lists.
        return k == 1 ? std::vector<uint32_t>{ n_embd } : std::vector<uint32_t>{ n_embd, hp.n_vocab };
    }
    switch ((k - 3) % 9) {
        case 0: // attention_norm
        case 5: // ffn_norm
            return { n_embd };
        case 6: // w1
        case 8: // w3
            return { n_embd, n_ff };
        case 7: // w2
            // The reverse of w1 and w3, because w2 leads from the n_ff values back to n_embd.
            return { n_ff, n_embd };
        default: // wq, wk, wv, wo
            return { n_embd, n_embd };
    }
}

// Creates no tensors and leaves the loader unchanged, so it can run before any memory is set
// aside. The quantizer calls it as well, with unshuffled set to true because that is the layout it
// writes.
void llama_v2_check_tensors(const llama_v2_model_loader & ml, const llama_v2_hparams & hp, bool unshuffled) {
    // Q4_2 and Q4_3 exist only in the older block layout.
    if (unshuffled) {
        for (const llama_v2_load_tensor & lt : ml.tensors_map.tensors) {
            if (lt.type == GGML_V2_TYPE_Q4_2 || lt.type == GGML_V2_TYPE_Q4_3) {
                throw std::runtime_error(
                    format("llama: tensor '%s' is of type %s, which the unshuffled block layout cannot compute",
                           lt.name.c_str(), ggml_v2_type_name(lt.type)));
            }
        }
    }
    // The names are distinct, so a layer count the file's tensors cannot
    // fill meets a name it lacks within the first size + 1 of them: nothing
    // is sized by the header's count.
    const uint32_t n_ff      = llama_v2_n_ff(hp);
    // The cast makes the product 64 bits wide, as nine times the largest accepted layer count does
    // not fit in 32. A model of 32 layers needs 3 + 288 = 291 tensors.
    const uint64_t n_tensors = 3 + 9 * (uint64_t) hp.n_layer;
    for (uint64_t k = 0; k < n_tensors; k++) {
        ml.check_tensor(llama_v2_tensor_name(k), llama_v2_tensor_shape(k, hp, n_ff));
    }
    // By now each expected name has been found, so a different count can only mean tensors the
    // model has no place for.
    if (ml.tensors_map.tensors.size() != n_tensors) {
        throw std::runtime_error("llama: file contained more tensors than expected");
    }
}

// Errors are thrown, not returned, and may leave lctx partly filled. The loader lives only as long
// as this call, so whatever the model still needs afterwards must be moved or copied out of it.
void llama_v2_model_load_internal(const std::string & fname, llama_v2_context & lctx, int n_ctx, int n_gpu_layers,
                                  enum ggml_v2_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v2_progress_callback progress_callback, void * progress_callback_user_data) {
    lctx.t_start_us = ggml_v2_time_us();

    std::unique_ptr<llama_v2_model_loader> ml(new llama_v2_model_loader(fname, use_mmap, vocab_only));

    // The cache is sized by the context length, and no evaluation fits in
    // fewer than one position; a vocabulary-only load builds no cache.
    if (!vocab_only && n_ctx < 1) {
        throw std::runtime_error(format("llama: invalid context length %d; it must be at least 1", n_ctx));
    }

    // The vocabulary is moved, not copied, so the first file loader's copy must not be read after
    // this line. Header values come from the first part alone.
    lctx.vocab                         = std::move(ml->file_loaders.at(0)->vocab);
    llama_v2_model & model             = lctx.model;
    model.hparams                      = ml->file_loaders.at(0)->hparams;
    llama_v2_file_version file_version = ml->file_loaders.at(0)->file_version;
    llama_v2_hparams & hparams         = model.hparams;
    // Must come before llama_v2_n_ff, which divides by a header value.
    llama_v2_check_hparams(hparams);
    const uint32_t n_ff = llama_v2_n_ff(hparams);

    // The layer count alone decides the type, which selects the entries of the size tables and the
    // name in the report.
    switch (hparams.n_layer) {
        case 32:
            model.type = MODEL_7B_2;
            break;
        case 40:
            model.type = MODEL_13B_2;
            break;
        case 60:
            model.type = MODEL_30B_2;
            break;
        case 80:
            model.type = MODEL_65B_2;
            break;
        default:
            model.type = MODEL_UNKNOWN_2;
            break;
    }
    // hparams is a reference into the model, so this stores the caller's context length there. It
    // replaces whatever the header struct held.
    hparams.n_ctx = n_ctx;

    const char * fn = "llama_v2_model_load_internal";
    fprintf(stderr, "%s: format     = %s\n", fn, llama_v2_file_version_name(file_version));
    fprintf(stderr, "%s: n_vocab    = %u\n", fn, hparams.n_vocab);
    fprintf(stderr, "%s: n_ctx      = %u\n", fn, hparams.n_ctx);
    fprintf(stderr, "%s: n_embd     = %u\n", fn, hparams.n_embd);
    fprintf(stderr, "%s: n_mult     = %u\n", fn, hparams.n_mult);
    fprintf(stderr, "%s: n_head     = %u\n", fn, hparams.n_head);
    fprintf(stderr, "%s: n_layer    = %u\n", fn, hparams.n_layer);
    fprintf(stderr, "%s: n_rot      = %u\n", fn, hparams.n_rot);
    fprintf(stderr, "%s: ftype      = %u (%s)\n", fn, hparams.ftype, llama_v2_ftype_name(hparams.ftype));
    fprintf(stderr, "%s: n_ff       = %u\n", fn, n_ff);
    fprintf(stderr, "%s: n_parts    = %zu\n", fn, ml->file_loaders.size());
    if (model.type == MODEL_UNKNOWN_2) {
        printf("\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n");
    }
    fprintf(stderr, "%s: model size = %s\n", fn, llama_v2_model_type_name(model.type));

    // These two notes only print, and one file can trigger both, for example a GGJT v1 file with
    // ftype 2.
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V1 && hparams.ftype != 0 && hparams.ftype != 1 &&
        hparams.ftype != 7) {
        printf("\nLegacy LLAMA GGJT v1 compatability changes triggered.\n");
    }
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V2 &&
        (hparams.ftype == 2 || hparams.ftype == 3 || hparams.ftype == 7)) {
        printf("\nLegacy LLAMA GGJT v2 compatability changes triggered.\n");
    }

    // A vocabulary-only load ends here with the vocabulary and hyper-parameters set; no ggml
    // context or layers are built and t_load_us is not written.
    if (vocab_only) {
        return;
    }

    // a file the model cannot be built from is refused before anything is
    // sized for it, and before the layer records are sized by the header's count
    llama_v2_check_tensors(*ml, hparams, GetQuantsUnshuffled());

    size_t ctx_size;
    size_t mmapped_size;
    ml->calc_sizes(&ctx_size, &mmapped_size);
    fprintf(stderr, "%s: ggml ctx size = %6.2f MB\n", fn, ctx_size / 1024.0 / 1024.0);

    {
        // F32 cache values take twice the bytes of F16 ones, so a table entry of 1026 * MB_2 is
        // reported as 2052 * MB_2. These sums are only printed; nothing below allocates from them.
        const size_t scale        = memory_type == GGML_V2_TYPE_F32 ? 2 : 1;
        const size_t mem_required = ctx_size + mmapped_size + llama_v2_scratch0_size(model.type) +
                                    llama_v2_scratch1_size(model.type) + llama_v2_eval_size(model.type);
        const size_t mem_required_state = scale * llama_v2_kv_self_size(model.type);
        fprintf(stderr, "%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", fn, mem_required / 1024.0 / 1024.0,
                mem_required_state / 1024.0 / 1024.0);
    }

    // The buffer gets its final size before its address is given to the memory lock and to ggml,
    // since a later resize could move it.
    model.buf.resize(ctx_size);
    if (use_mlock) {
        model.mlock_buf.attach(model.buf.addr);
        model.mlock_buf.extend_to(model.buf.size);
    }

    {
        struct ggml_v2_init_params params;
        params.mem_size   = model.buf.size;
        // The context works inside model.buf and does not own it, so the buffer must outlive the
        // context.
        params.mem_buffer = model.buf.addr;
        // With a mapped file the context holds only tensor records, and the data stays in the
        // mapping. The flag is the loader's own, not the use_mmap argument.
        params.no_alloc   = ml->use_mmap;
        model.ctx         = ggml_v2_init(params);
        if (!model.ctx) {
            throw std::runtime_error("ggml_v2_init() failed");
        }
    }
    // Has to be set before the first get_tensor call, which makes its tensors in this context.
    ml->ggml_ctx = model.ctx;

    {
        const uint32_t n_embd  = hparams.n_embd;
        const uint32_t n_layer = hparams.n_layer;
        const uint32_t n_vocab = hparams.n_vocab;

        const char * const * const m = llama_v2_model_tensors;
        model.tok_embeddings = ml->get_tensor(m[0], { n_embd, n_vocab });
        model.norm           = ml->get_tensor(m[1], { n_embd });
        model.output         = ml->get_tensor(m[2], { n_embd, n_vocab });

        const char * const * const t = llama_v2_layer_tensors;
        // Safe to size by the header's count only because llama_v2_check_tensors has matched that
        // count to the tensors present.
        model.layers.resize(n_layer);
        for (uint32_t i = 0; i < n_layer; ++i) {
            llama_v2_layer & layer     = model.layers[i];
            const std::string layers_i = "layers." + std::to_string(i);

            // The shapes here repeat those of llama_v2_tensor_shape, suffix by suffix; a change to
            // one needs the same change in the other.
            layer.attention_norm = ml->get_tensor(layers_i + t[0], { n_embd });
            layer.wq             = ml->get_tensor(layers_i + t[1], { n_embd, n_embd });
            layer.wk             = ml->get_tensor(layers_i + t[2], { n_embd, n_embd });
            layer.wv             = ml->get_tensor(layers_i + t[3], { n_embd, n_embd });
            layer.wo             = ml->get_tensor(layers_i + t[4], { n_embd, n_embd });
            layer.ffn_norm       = ml->get_tensor(layers_i + t[5], { n_embd });
            layer.w1             = ml->get_tensor(layers_i + t[6], { n_embd, n_ff });
            layer.w2             = ml->get_tensor(layers_i + t[7], { n_ff, n_embd });
            layer.w3             = ml->get_tensor(layers_i + t[8], { n_embd, n_ff });
        }
    }

    if (ml->n_created != ml->tensors_map.tensors.size()) {
        throw std::runtime_error("llama: file contained more tensors than expected");
    }

    // Copies the names and tensor pointers out while the loader's records still exist; the tensors
    // themselves belong to the model's context.
    for (const llama_v2_load_tensor & lt : ml->tensors_map.tensors) {
        model.tensors_by_name.emplace_back(lt.name, lt.ggml_v2_tensor);
    }

    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.mlock_mmap : NULL);

    // Tensors of a mapped file point into this mapping. Left in the loader, it would be released
    // on return and the weights would dangle.
    model.mapping = std::move(ml->mapping);

    {
        // The request is capped at the layer count: 33 asked of a 32-layer model gives 32. A
        // negative request stays negative, and the upload loop then does not run.
        const int n_gpu = std::min(n_gpu_layers, (int) hparams.n_layer);
        if (GetQuantsUnshuffled()) {
            if (!ggml_v2_cuda_available()) {
                // no GPU unit in this build: nothing is uploaded
                fprintf(stderr, "%s: no GPU unit is available; all %u layers stay on the CPU\n", fn, hparams.n_layer);
            } else {
                fprintf(stderr, "%s: [old cublas] offloading %d layers to GPU\n", fn, n_gpu);
                size_t vram_total = 0;
                for (int i = 0; i < n_gpu; ++i) {
                    const llama_v2_layer & layer       = model.layers[i];
                    // Only the seven matrices of a layer are uploaded; its two norm vectors stay
                    // on the CPU.
                    struct ggml_v2_tensor * weights[7] = { layer.wq, layer.wk, layer.wv, layer.wo,
                                                           layer.w1, layer.w2, layer.w3 };
                    for (struct ggml_v2_tensor * w : weights) {
                        ggml_v2_cuda_transform_tensor(w);
                        vram_total += ggml_v2_nbytes(w);
                    }
                }
                // Compares the uncapped request, so asking for at least one more than the layer
                // count, such as 33 for 32 layers, adds the output matrix.
                if (n_gpu_layers > (int) hparams.n_layer) {
                    fprintf(stderr, "%s: [old cublas] offloading output layer to GPU\n", fn);
                    ggml_v2_cuda_transform_tensor(model.output);
                    vram_total += ggml_v2_nbytes(model.output);
                }
                fprintf(stderr, "%s: [old cublas] total VRAM used: %zu MB\n", fn, vram_total >> 20);
            }
        } else if (n_gpu > 0) {
            printf("\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n");
        }
    }

    // Taken last, so the time covers reading the data and any GPU upload.
    lctx.t_load_us = ggml_v2_time_us() - lctx.t_start_us;
}
