// The model quantizer: rewrites a GGUF model with its matrices in a smaller
// element type, tensor by tensor in file order, copying the metadata and every
// other tensor as they are.

#include "llama-quantize.h"
#include "llama-quantize-impl.h"

#include "llama-hparams.h"
#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-names.h"

#include "ggml-quants.h"
#include "ggml.h"
#include "gguf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The struct crosses the library boundary by pointer, so its size must match what callers were
// built with. Adding a field or widening a flag changes the 12 bytes and stops the build here.
static_assert(sizeof(llama_model_quantize_params) == 12, "the options record is part of the exported interface");

// Version of the block layouts written; readers compare it with their own.
static const uint32_t QUANTIZE_VERSION = 2;

// Elements one worker quantizes per turn: a multiple of every block size.
static const int64_t QUANTIZE_CHUNK = 16384;
// Chunk starts are multiples of 16384, so this check keeps them on block boundaries; quantize_span
// relies on that when it turns an element index into a byte offset by division.
static_assert(QUANTIZE_CHUNK % QK_K == 0, "chunks must hold whole blocks of every type");

static const char * const FN_INTERNAL = "llama_model_quantize_internal";

// ---------------------------------------------------------------------------
// Type choice

bool llama_quantize_is_sensitive(int32_t i, int32_t n) {
    // Picks the first eighth, the last eighth and one in three of the layers between. With n = 32:
    // 0 to 3, 28 to 31, and 6, 9, 12 up to 27, which makes 16 of 32. Below n = 8 the first range
    // is empty, because n / 8 is 0.
    return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2;
}

// These types pack QK_K values per block; fit_rows uses the answer to decide whether a row needs
// the QK_K divisibility test and whether the tensor enters the k-quant counters.
static bool is_k_quant(enum ggml_type type) {
    return type == GGML_TYPE_Q2_K || type == GGML_TYPE_Q3_K || type == GGML_TYPE_Q4_K || type == GGML_TYPE_Q5_K ||
           type == GGML_TYPE_Q6_K;
}

// The 32-value type of about the same bit width.
static enum ggml_type k_quant_fallback(enum ggml_type type) {
    // The replacement never has a lower nominal bit number than the type it stands in for, so a
    // fallback costs file size rather than precision: Q2_K goes to Q4_0, Q5_K to Q5_1. Other types
    // pass through unchanged.
    switch (type) {
        case GGML_TYPE_Q2_K: return GGML_TYPE_Q4_0;
        case GGML_TYPE_Q3_K: return GGML_TYPE_Q4_1;
        case GGML_TYPE_Q4_K: return GGML_TYPE_Q5_0;
        case GGML_TYPE_Q5_K: return GGML_TYPE_Q5_1;
        case GGML_TYPE_Q6_K: return GGML_TYPE_Q8_0;
        default:             return type;
    }
}

static void warn_fallback(int64_t ne0, int64_t ne1, int blck, enum ggml_type from, enum ggml_type to) {
    // The text starts with line breaks because the caller has already printed the tensor's
    // progress line without ending it.
    LLAMA_LOG_WARN("\n\n%s : tensor cols %d x %d are not divisible by %d, required for %s", "get_k_quant_type", (int) ne0,
                   (int) ne1, blck, ggml_type_name(from));
    LLAMA_LOG_WARN(" - using fallback quantization %s\n", ggml_type_name(to));
}

// Blocks never straddle rows (the reader refuses such tensors), so a row
// length a k-quant cannot hold falls back to a 32-value type, and one that no
// block of the chosen type can hold is stored in F16.
static enum ggml_type fit_rows(quantize_state & qs, enum ggml_type type, int64_t ne0, int64_t ne1, bool check_k) {
    // The two tests run in sequence, the second on the result of the first. With QK_K at 256, a
    // row of 4544 leaves 192 over, so Q4_K becomes Q5_0, and 4544 = 142 * 32 then fits. A row of
    // 100 fails both tests and ends in F16, raising both fallback counters.
    if (check_k && is_k_quant(type)) {
        if (ne0 % QK_K != 0) {
            const enum ggml_type fallback = k_quant_fallback(type);
            warn_fallback(ne0, ne1, QK_K, type, fallback);
            type = fallback;
            ++qs.fallback_count;
        } else {
            ++qs.k_quantized_count;
        }
    }
    // Runs even when check_k is false, so a type forced by the caller still cannot produce blocks
    // that straddle rows. F32 and F16 have a block length of 1 and skip the test.
    const int blck = ggml_blck_size(type);
    if (blck > 1 && ne0 % blck != 0) {
        warn_fallback(ne0, ne1, blck, type, GGML_TYPE_F16);
        type = GGML_TYPE_F16;
        ++qs.f16_fallback_count;
    }
    return type;
}

static bool has(const std::string & name, const char * part) {
    // A match anywhere in the name, so the layer prefix in front of the part does not matter.
    return name.find(part) != std::string::npos;
}

// Chooses the type in three steps: start from the base type, adjust it by tensor role and file
// type, then let fit_rows correct it for the row length. The attn_v and ffn_down branches advance
// counters in qs that serve as layer index, so call it once per tensor and in file order; a
// repeated call would shift the choices for later layers.
enum ggml_type llama_quantize_tensor_type(quantize_state & qs, enum ggml_type base, llama_ftype ftype, bool single_type,
                                          const std::string & name, int64_t ne0, int64_t ne1) {
    // Returns before the role rules, so the seen counters stay put and even the output matrix gets
    // the base type, subject to the row length.
    if (single_type) {
        return fit_rows(qs, base, ne0, ne1, true);
    }

    const llama_model & model = qs.model;
    const bool falcon = model.arch == LLM_ARCH_FALCON;
    const std::string name_output = LLM_TN(model.arch)(LLM_TENSOR_OUTPUT, "weight");

    enum ggml_type type = base;
    bool check_k = true;

    // The output matrix settles its own row-length question: rows that are not a multiple of QK_K
    // go straight to Q8_0. That is why it counts its k-quant here and turns check_k off; leaving
    // it on would count the tensor twice.
    if (name == name_output) {
        if (falcon || ne0 % QK_K != 0) {
            type = GGML_TYPE_Q8_0;
        } else if (base != GGML_TYPE_Q8_0) {
            type = GGML_TYPE_Q6_K;
            ++qs.k_quantized_count;
        }
        check_k = false;
    } else if (has(name, "attn_v.weight")) {
        // The index is read before the increment below, so the first value matrix is 0. Q3_K_M,
        // for example, gives Q5_K to matrices 0 and 1 and Q4_K from 2 on.
        const int32_t k = qs.attention_wv_seen;
        switch ((int) ftype) {
            case LLAMA_FTYPE_MOSTLY_Q2_K:   type = GGML_TYPE_Q3_K; break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_M: type = k < 2 ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K; break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_L: type = GGML_TYPE_Q5_K; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_S: type = k < 4 ? GGML_TYPE_Q5_K : base; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_M:
            case LLAMA_FTYPE_MOSTLY_Q5_K_M:
                // The pattern depends on the total as well as the index, so n_attention_wv must be
                // complete before the first call. With 32 matrices, 16 get Q6_K and the rest keep
                // the base type.
                type = llama_quantize_is_sensitive(k, qs.n_attention_wv) ? GGML_TYPE_Q6_K : base;
                break;
            default: break;
        }
        // grouped-query attention makes the value matrix several times
        // smaller than the query matrix: more bits cost little there
        if (model.type == MODEL_70B && (type == GGML_TYPE_Q3_K || type == GGML_TYPE_Q4_K)) {
            type = GGML_TYPE_Q5_K;
        }
        // Stands after the file-type switch and the 70B rule so that it overrides both. Q8_0 is
        // not a k-quant, so the QK_K test is switched off with it.
        if (model.hparams.n_expert == 8) {
            type = GGML_TYPE_Q8_0;
            check_k = false;
        }
        // Advances whatever type was picked, because the next value matrix needs its own index
        // even when this one was overridden.
        ++qs.attention_wv_seen;
    } else if (has(name, "attn_k.weight")) {
        if (model.hparams.n_expert == 8) {
            type = GGML_TYPE_Q8_0;
            check_k = false;
        }
    } else if (has(name, "ffn_down.weight")) {
        // Same scheme as the value matrices, with a separate index and total, since the two kinds
        // need not occur equally often.
        const int32_t f = qs.feed_forward_w2_seen;
        const bool sensitive = llama_quantize_is_sensitive(f, qs.n_feed_forward_w2);
        switch ((int) ftype) {
            case LLAMA_FTYPE_MOSTLY_Q2_K: type = GGML_TYPE_Q3_K; break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_M:
                // The first two matrices get Q5_K on every architecture; only from index 2 on does
                // Falcon take the alternating pattern, where sensitive layers get Q4_K and the
                // others Q3_K.
                if (f < 2) {
                    type = GGML_TYPE_Q5_K;
                } else if (falcon) {
                    type = sensitive ? GGML_TYPE_Q4_K : GGML_TYPE_Q3_K;
                } else {
                    type = GGML_TYPE_Q4_K;
                }
                break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_L: type = falcon ? GGML_TYPE_Q4_K : GGML_TYPE_Q5_K; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_S: type = f < 4 && !falcon ? GGML_TYPE_Q5_K : base; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_M:
                if (falcon) {
                    // The index test comes first, so matrices 0 and 1 get Q6_K although they may
                    // also count as sensitive; the remaining sensitive ones get Q5_K.
                    type = f < 2 ? GGML_TYPE_Q6_K : sensitive ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K;
                } else {
                    type = sensitive ? GGML_TYPE_Q6_K : base;
                }
                break;
            case LLAMA_FTYPE_MOSTLY_Q5_K_M: type = sensitive ? GGML_TYPE_Q6_K : base; break;
            default: break;
        }
        ++qs.feed_forward_w2_seen;
    } else if (has(name, "attn_output.weight")) {
        // Non-Falcon models raise this matrix for the Q2_K, Q3_K_M and Q3_K_L mixes. Falcon does
        // so for Q3_K_L alone, and one step lower (Q4_K instead of Q5_K).
        if (!falcon) {
            switch ((int) ftype) {
                case LLAMA_FTYPE_MOSTLY_Q2_K:   type = GGML_TYPE_Q3_K; break;
                case LLAMA_FTYPE_MOSTLY_Q3_K_M: type = GGML_TYPE_Q4_K; break;
                case LLAMA_FTYPE_MOSTLY_Q3_K_L: type = GGML_TYPE_Q5_K; break;
                default: break;
            }
        } else if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L) {
            type = GGML_TYPE_Q4_K;
        }
    } else if (has(name, "attn_qkv.weight")) {
        // Query, key and value share one matrix here, so a single type has to serve all three.
        // File types not listed keep the base type.
        switch ((int) ftype) {
            case LLAMA_FTYPE_MOSTLY_Q3_K_M:
            case LLAMA_FTYPE_MOSTLY_Q3_K_L: type = GGML_TYPE_Q4_K; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_M: type = GGML_TYPE_Q5_K; break;
            case LLAMA_FTYPE_MOSTLY_Q5_K_M: type = GGML_TYPE_Q6_K; break;
            default: break;
        }
    } else if (has(name, "ffn_gate.weight") || has(name, "ffn_up.weight")) {
        // In the Q2_K mix this lifts the remaining feed-forward matrices to Q3_K, while a matrix
        // that no branch names, such as attn_q, stays at Q2_K.
        if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K) {
            type = GGML_TYPE_Q3_K;
        }
    }

    // Every role choice passes through here, so the row-length rule holds whichever branch was
    // taken.
    return fit_rows(qs, type, ne0, ne1, check_k);
}

// ---------------------------------------------------------------------------
// Output file

// The output file is written through quantize_out_file (llama-quantize-impl.h).

// An output that names the input is refused: the model would be replaced by
// its own rewrite (or, written in place, the mapping being read would lose its
// pages). Links and other names of the same file are caught by comparing
// device and inode.
bool llama_quantize_same_file(const std::string & fname_inp, const std::string & fname_out) {
    struct stat st_inp;
    struct stat st_out;
    // Both calls must succeed: an output that does not exist yet cannot be the input, and a
    // missing input also answers false and is left for the loader to report. stat follows symbolic
    // links, so a link is compared by its target.
    return stat(fname_inp.c_str(), &st_inp) == 0 && stat(fname_out.c_str(), &st_out) == 0 &&
           st_inp.st_dev == st_out.st_dev && st_inp.st_ino == st_out.st_ino;
}

void llama_quantize_refuse_same_file(const std::string & fname_inp, const std::string & fname_out) {
    if (llama_quantize_same_file(fname_inp, fname_out)) {
        throw std::runtime_error(format("output file %s is the input file %s: refusing to overwrite the model being read",
                                        fname_out.c_str(), fname_inp.c_str()));
    }
}

void llama_quantize_refuse_empty_output(const std::string & fname_out) {
    if (fname_out.empty()) {
        throw std::runtime_error(format("failed to open %s: %s", fname_out.c_str(), strerror(ENOENT)));
    }
}

std::unique_ptr<quantize_out_file> quantize_out_file_open(const std::string & fname) noexcept {
    try {
        // If the constructor throws, new releases the memory itself and nothing is left to clean
        // up.
        return std::unique_ptr<quantize_out_file>(new quantize_out_file(fname));
    } catch (const std::system_error & e) {
        // The number is taken from the exception because unwinding may have changed errno since
        // the failed call. This handler must come before the general one, since system_error also
        // derives from std::exception.
        errno = e.code().value();
    } catch (const std::exception &) {
        // Exceptions without an error number of their own, such as a failed allocation, are
        // reported as out of memory.
        errno = ENOMEM;
    }
    return nullptr;
}

bool quantize_out_file_finish(quantize_out_file & out) noexcept {
    try {
        // The caller keeps the object on failure, so failed_step() can still be asked; its
        // destructor later drops what was written.
        out.close();
        return true;
    } catch (const std::system_error & e) {
        errno = e.code().value();
    } catch (const std::exception &) {
        errno = ENOMEM;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Workers

void llama_quantize_join_all(std::vector<std::thread> & workers) {
    for (auto & w : workers) {
        if (w.joinable()) {
            w.join();
        }
    }
    // The thread objects go but the vector keeps its capacity, so the next tensor starts from an
    // empty list without a new allocation.
    workers.clear();
}

// The tensor's data as 32-bit floats in output (grown to fit, never shrunk).
static void convert_to_f32(const struct ggml_tensor * tensor, std::vector<float> & output, int64_t nelements, int nthread,
                           bool accept_quantized_input, std::vector<std::thread> & workers) {
    const enum ggml_type type = tensor->type;
    const bool quantized = ggml_is_quantized(type);
    // Going through floats a second time adds to the loss already in the weights, so the caller
    // has to opt in.
    if (quantized && !accept_quantized_input) {
        throw std::runtime_error(format("requantizing from type %s is disabled", ggml_type_name(type)));
    }
    // The buffer is shared by successive tensors and may be longer than this one; only the first
    // nelements values are meaningful afterwards.
    if (output.size() < (size_t) nelements) {
        output.resize(nelements);
    }
    float * f32_output = output.data();

    ggml_type_traits_t traits = {};
    // Quantized types need a decoder from the traits table and F16 has its own routine. F32 is
    // refused as well, because the caller uses such data directly and never converts it.
    if (quantized) {
        traits = ggml_internal_get_type_traits(type);
        if (traits.to_float == nullptr) {
            throw std::runtime_error(
                format("type %s unsupported for integer quantization: no dequantization available", ggml_type_name(type)));
        }
    } else if (type != GGML_TYPE_F16) {
        throw std::runtime_error(format("cannot dequantize/convert tensor type %s", ggml_type_name(type)));
    }

    // Type and traits are captured by value, so each thread works on its own copy of the lambda.
    // The count is narrowed to int, which holds because the run rejects tensors above INT_MAX
    // elements first.
    const auto convert = [type, traits](const uint8_t * in, float * out, int64_t n) {
        if (type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t *) in, out, (int) n);
        } else {
            traits.to_float(in, out, (int) n);
        }
    };

    if (nthread < 2) {
        convert((const uint8_t *) tensor->data, f32_output, nelements);
        return;
    }

    const int64_t block_size       = type == GGML_TYPE_F16 ? 1 : ggml_blck_size(type);
    const size_t  block_size_bytes = ggml_type_size(type);

    LLAMA_ASSERT(nelements % block_size == 0);
    const int64_t nblocks           = nelements / block_size;
    // The split is by whole blocks, since a block cannot be decoded in parts. 1000 blocks on 16
    // threads give 62 each with 8 spare, and the last thread takes 70. With fewer blocks than
    // threads the share is 0 and the last thread does all the work.
    const int64_t blocks_per_thread = nblocks / nthread;
    const int64_t spare_blocks      = nblocks - blocks_per_thread * nthread;

    // The input offset counts bytes and the output offset counts floats; both advance by the same
    // blocks, so the threads write disjoint ranges.
    size_t  in_offs  = 0;
    int64_t out_offs = 0;
    try {
        for (int t = 0; t < nthread; t++) {
            const int64_t thr_blocks = blocks_per_thread + (t == nthread - 1 ? spare_blocks : 0);
            const int64_t thr_elems  = thr_blocks * block_size;
            // Unlike the chunk quantizer, the calling thread takes no share here; it starts
            // nthread workers and waits.
            workers.emplace_back(convert, (const uint8_t *) tensor->data + in_offs, f32_output + out_offs, thr_elems);
            in_offs  += (size_t) thr_blocks * block_size_bytes;
            out_offs += thr_elems;
        }
    } catch (...) {
        // Threads already started still write into the output buffer, so they must finish before
        // the exception unwinds to the owner of that buffer.
        llama_quantize_join_all(workers);
        throw;
    }
    llama_quantize_join_all(workers);
}

// One span of whole blocks, addressed by pointer so that positions past 2^31
// values stay exact; the bytes are those of a call given the span's start.
static size_t quantize_span(enum ggml_type type, const float * f32, uint8_t * out, int64_t first, int64_t n,
                            int64_t * hist) {
    // Exact because first is a multiple of the block length. For Q4_0 (32 values in 18 bytes)
    // element 16384 starts at 512 * 18 = byte 9216.
    const size_t out_off = (size_t) (first / ggml_blck_size(type)) * ggml_type_size(type);
    // The start argument is 0 because both pointers have already been moved to the span.
    return ggml_quantize_chunk(type, f32 + first, out + out_off, 0, (int) n, hist);
}

size_t llama_quantize_chunks_with(const llama_quantize_span_fn & span, int64_t nelements, int nthread, int64_t * hist,
                                  std::vector<std::thread> & workers, std::mutex & mutex) {
    // Rounds up so that a short tail gets its own chunk: 40000 elements make 3 chunks, the last
    // one holding 7232.
    const int64_t nchunk = (nelements + QUANTIZE_CHUNK - 1) / QUANTIZE_CHUNK;
    // One thread or one chunk needs no locking, so the mutex stays untouched. The span goes
    // through in a single call while its length fits an int, otherwise chunk by chunk.
    if (nthread <= 1 || nchunk <= 1) {
        if (nelements <= INT_MAX) {
            return span(0, nelements, hist);
        }
        size_t size = 0;
        for (int64_t first = 0; first < nelements; first += QUANTIZE_CHUNK) {
            size += span(first, std::min(QUANTIZE_CHUNK, nelements - first), hist);
        }
        return size;
    }

    int64_t counter  = 0;
    size_t  new_size = 0;
    // Each worker loops: take the next chunk under the lock, quantize it unlocked, and keep size
    // and histogram to itself until the chunks run out. The mutex guards counter, new_size and
    // hist.
    const auto compute = [&]() {
        int64_t local_hist[16] = { 0 };
        size_t  local_size     = 0;
        while (true) {
            std::unique_lock<std::mutex> lock(mutex);
            const int64_t first = counter;
            counter += QUANTIZE_CHUNK;
            // The lock is still held here, so the merge into the shared totals cannot interleave
            // with another worker's. The counter may run past nelements, once per worker, which is
            // harmless because each claim is tested first.
            if (first >= nelements) {
                // A worker that came too late for a chunk has nothing to add.
                if (local_size > 0) {
                    for (int j = 0; j < 16; ++j) {
                        hist[j] += local_hist[j];
                    }
                    new_size += local_size;
                }
                break;
            }
            // Must come before the span call; with the lock held the workers would run one after
            // another.
            lock.unlock();
            const int64_t last = std::min(nelements, first + QUANTIZE_CHUNK);
            local_size += span(first, last - first, local_hist);
        }
    };

    // More threads than chunks would find no work. One fewer is started than counted, because the
    // calling thread runs the same loop below.
    const int nthread_use = (int) std::min<int64_t>(nthread, nchunk);
    try {
        for (int t = 0; t < nthread_use - 1; ++t) {
            workers.emplace_back(compute);
        }
    } catch (...) {
        // the started workers finish the tensor on their own
        llama_quantize_join_all(workers);
        throw;
    }
    compute();
    // new_size is complete only after this join, and the workers hold references to locals of this
    // function, so it cannot return earlier.
    llama_quantize_join_all(workers);
    return new_size;
}

size_t llama_quantize_chunks(enum ggml_type type, const float * f32, uint8_t * out, int64_t nelements, int nthread,
                             int64_t * hist, std::vector<std::thread> & workers, std::mutex & mutex) {
    const llama_quantize_span_fn span = [type, f32, out](int64_t first, int64_t n, int64_t * h) {
        return quantize_span(type, f32, out, first, n, h);
    };
    return llama_quantize_chunks_with(span, nelements, nthread, hist, workers, mutex);
}

// ---------------------------------------------------------------------------
// The run

struct gguf_context_deleter {
    void operator()(struct gguf_context * ctx) const { gguf_free(ctx); }
};

static enum ggml_type base_type_of(int32_t ftype) {
    // Takes the raw integer so that an unknown code is refused before it becomes an enum value.
    // The S, M and L variants share one base type and differ only in the role rules of
    // llama_quantize_tensor_type.
    switch (ftype) {
        case LLAMA_FTYPE_ALL_F32:        return GGML_TYPE_F32;
        case LLAMA_FTYPE_MOSTLY_F16:     return GGML_TYPE_F16;
        case LLAMA_FTYPE_MOSTLY_Q4_0:    return GGML_TYPE_Q4_0;
        case LLAMA_FTYPE_MOSTLY_Q4_1:    return GGML_TYPE_Q4_1;
        case LLAMA_FTYPE_MOSTLY_Q8_0:    return GGML_TYPE_Q8_0;
        case LLAMA_FTYPE_MOSTLY_Q5_0:    return GGML_TYPE_Q5_0;
        case LLAMA_FTYPE_MOSTLY_Q5_1:    return GGML_TYPE_Q5_1;
        case LLAMA_FTYPE_MOSTLY_Q2_K:    return GGML_TYPE_Q2_K;
        case LLAMA_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_FTYPE_MOSTLY_Q3_K_L:  return GGML_TYPE_Q3_K;
        case LLAMA_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_FTYPE_MOSTLY_Q4_K_M:  return GGML_TYPE_Q4_K;
        case LLAMA_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_FTYPE_MOSTLY_Q5_K_M:  return GGML_TYPE_Q5_K;
        case LLAMA_FTYPE_MOSTLY_Q6_K:    return GGML_TYPE_Q6_K;
        case LLAMA_FTYPE_MOSTLY_IQ2_XXS:
            // the block layout can be read, but there is no encoder to write it
            throw std::runtime_error(format("output file type %d (IQ2_XXS) is not supported: no encoder\n", ftype));
        default:
            throw std::runtime_error(format("invalid output file type %d\n", ftype));
    }
}

// Whether the tensor is a matrix the target type applies to.
static bool wants_quantizing(const struct ggml_tensor * tensor, const std::string & name,
                             const llama_model_quantize_params & params) {
    // A suffix test. The length check matters because size() - 6 wraps around for shorter names:
    // for a 5-character name it would equal npos and a failed search would look like a match.
    const size_t pos = name.rfind("weight");
    bool quantize = name.size() >= 6 && pos == name.size() - 6;
    // One-dimensional tensors such as norms and biases are copied as they are.
    quantize = quantize && ggml_n_dims(tensor) == 2;
    quantize = quantize && (params.quantize_output_matrix || name != "output.weight");
    quantize = quantize && !params.copy_tensors_unchanged;
    // the expert router is small and decides which experts run
    quantize = quantize && !has(name, "ffn_gate_inp.weight");
    return quantize;
}

// Works in one pass over the tensors. The metadata is sized first and its place filled with zeros,
// each tensor is then loaded, converted and written in turn, and the finished metadata goes over
// the zeros last, when the final types and offsets are known. A failure at any step throws, and
// fout drops the unfinished output.
static void llama_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                          const llama_model_quantize_params & params) {
    // base_type_of refuses unknown codes, so the conversion below is of a known one
    const enum ggml_type base = base_type_of(params.ftype);
    llama_ftype ftype = (llama_ftype) params.ftype;

    int nthread = params.thread_count;
    if (nthread <= 0) {
        // hardware_concurrency may answer 0 when the count is unknown, hence the lower bound of 1.
        nthread = (int) std::thread::hardware_concurrency();
        nthread = std::max(nthread, 1);
    }

    llama_quantize_refuse_same_file(fname_inp, fname_out);

    llama_model_loader ml(fname_inp, /*use_mmap*/ true, /*param_overrides_p*/ nullptr);
    ml.init_mapping(/*prefetch*/ false);

    // Filled with architecture and hyper-parameters only, which the type choice needs; the weights
    // stay with the loader.
    llama_model model;
    llm_load_arch(ml, model);
    llm_load_hparams(ml, model);

    if (params.copy_tensors_unchanged) {
        // a guessed type is what the weights are; the flag is not a file type
        ftype = (llama_ftype) (ml.ftype & ~LLAMA_FTYPE_GUESSED);
    }

    std::unique_ptr<struct gguf_context, gguf_context_deleter> ctx_out(gguf_init_empty());
    // Copies the input's metadata first, so the values set below replace the input's own entries
    // instead of being overwritten by them.
    gguf_set_kv(ctx_out.get(), ml.ctx_gguf);
    gguf_set_val_u32(ctx_out.get(), "general.quantization_version", QUANTIZE_VERSION);
    gguf_set_val_u32(ctx_out.get(), "general.file_type", (uint32_t) ftype);
    // the writer lays the output out with its own alignment, whatever the input said
    if (gguf_find_key(ctx_out.get(), "general.alignment") >= 0) {
        gguf_set_val_u32(ctx_out.get(), "general.alignment", (uint32_t) gguf_get_alignment(ctx_out.get()));
    }
    const size_t alignment = gguf_get_alignment(ctx_out.get());

    quantize_state qs(model);
    // A counting pass ahead of the real one: llama_quantize_is_sensitive needs the totals before
    // the first tensor is typed. A fused attn_qkv matrix counts as its layer's value matrix.
    for (int i = 0; i < ml.n_tensors; ++i) {
        const std::string name = ml.get_tensor_name(i);
        if (has(name, "attn_v.weight") || has(name, "attn_qkv.weight")) {
            ++qs.n_attention_wv;
        } else if (has(name, "ffn_down.weight")) {
            ++qs.n_feed_forward_w2;
        }
    }
    // Only a warning, because the counts steer precision and not the validity of the output.
    if (qs.n_attention_wv != qs.n_feed_forward_w2 || (uint32_t) qs.n_attention_wv != model.hparams.n_layer) {
        LLAMA_LOG_WARN("%s ============ Strange model: n_attention_wv = %d, n_feed_forward_w2 = %d, hparams.n_layer = %d\n",
                       FN_INTERNAL, qs.n_attention_wv, qs.n_feed_forward_w2, (int) model.hparams.n_layer);
    }

    for (int i = 0; i < ml.n_tensors; ++i) {
        // Tensors enter with their input types so that the metadata size can be computed now; the
        // loop below replaces the type of each.
        gguf_add_tensor(ctx_out.get(), ml.get_tensor_meta(i));
    }

    // The output is opened only once the input has been parsed, so an unreadable model fails
    // before this point.
    quantize_out_file fout(fname_out);
    const size_t meta_size = gguf_get_meta_size(ctx_out.get());
    LLAMA_LOG_INFO("%s: meta size = %zu bytes\n", FN_INTERNAL, meta_size);
    // Reserves the space the metadata is written into at the end, so tensor data can follow at its
    // final position.
    fout.write_zeros(meta_size);

    std::vector<uint8_t>     read_data;
    std::vector<float>       f32_conv_buf;
    std::vector<uint8_t>     work;
    std::vector<std::thread> workers;
    // Room for the largest number of threads, so adding one never has to grow the vector while
    // others are running.
    workers.reserve(nthread);
    std::mutex mutex;

    int64_t hist_all[16] = { 0 };
    size_t  total_size_org = 0;
    size_t  total_size_new = 0;

    for (int i = 0; i < ml.n_tensors; ++i) {
        struct ggml_tensor * tensor = ml.get_tensor_meta(i);
        const std::string name = ggml_get_name(tensor);

        if (!ml.mapping) {
            const size_t nbytes = ggml_nbytes(tensor);
            // At least one byte is kept so that data() is a real pointer even for an empty tensor.
            // The buffer is reused, so a tensor's data holds only until the next one is loaded.
            if (read_data.size() < std::max<size_t>(nbytes, 1)) {
                read_data.resize(std::max<size_t>(nbytes, 1));
            }
            tensor->data = read_data.data();
        }
        ml.load_data_for(tensor);

        LLAMA_LOG_INFO("[%4d/%4d] %36s - [%s], type = %6s, ", i + 1, ml.n_tensors, name.c_str(),
                       llama_format_tensor_shape(tensor).c_str(), ggml_type_name(tensor->type));

        bool quantize = wants_quantizing(tensor, name, params);
        enum ggml_type new_type = tensor->type;
        if (quantize) {
            new_type = llama_quantize_tensor_type(qs, base, ftype, params.single_type, name, tensor->ne[0], tensor->ne[1]);
            // A tensor already in the chosen type is copied byte for byte, so it is not decoded
            // and needs no permission to requantize.
            quantize = new_type != tensor->type;
        }

        const void * new_data;
        size_t new_size;
        if (!quantize) {
            new_type = tensor->type;
            new_data = tensor->data;
            new_size = ggml_nbytes(tensor);
            LLAMA_LOG_INFO("size = %8.3f MB\n", (double) ggml_nbytes(tensor) / 1024.0 / 1024.0);
        } else {
            const int64_t nelements = ggml_nelements(tensor);
            // the chunk quantizer counts elements in int
            if (nelements > INT_MAX) {
                throw std::runtime_error(format("tensor '%s' has %lld elements, more than can be quantized at once",
                                                name.c_str(), (long long) nelements));
            }

            const float * f32_data;
            // F32 data is quantized straight from where it was loaded; other types pass through
            // the shared float buffer.
            if (tensor->type == GGML_TYPE_F32) {
                f32_data = (const float *) tensor->data;
            } else {
                convert_to_f32(tensor, f32_conv_buf, nelements, nthread, params.accept_quantized_input, workers);
                f32_data = f32_conv_buf.data();
            }

            LLAMA_LOG_INFO("quantizing to %s .. ", ggml_type_name(new_type));
            fflush(stdout);

            // Four bytes per value is the size of F32 and an upper bound for the targets: F16
            // needs 2 and Q8_0 34 bytes per 32 values.
            if (work.size() < (size_t) nelements * 4) {
                work.resize((size_t) nelements * 4);
            }
            int64_t hist_cur[16] = { 0 };
            new_size = llama_quantize_chunks(new_type, f32_data, work.data(), nelements, nthread, hist_cur, workers, mutex);
            new_data = work.data();

            // the reader sizes the tensor from its shape and type
            const size_t expected = ggml_row_size(new_type, nelements);
            // A mismatch would shift every later tensor against its recorded offset. For Q4_0,
            // 4096 x 4096 values must give 524288 * 18 = 9437184 bytes.
            if (new_size != expected) {
                throw std::runtime_error(format("quantizing '%s' to %s wrote %zu bytes instead of %zu", name.c_str(),
                                                ggml_type_name(new_type), new_size, expected));
            }

            LLAMA_LOG_INFO("size = %8.2f MiB -> %8.2f MiB | hist: ", (double) ggml_nbytes(tensor) / 1024.0 / 1024.0,
                           (double) new_size / 1024.0 / 1024.0);
            int64_t tot_count = 0;
            for (int j = 0; j < 16; ++j) {
                hist_all[j] += hist_cur[j];
                tot_count += hist_cur[j];
            }
            if (tot_count > 0) {
                for (int j = 0; j < 16; ++j) {
                    LLAMA_LOG_INFO("%5.3f ", (float) hist_cur[j] / (float) nelements);
                }
            }
            LLAMA_LOG_INFO("\n");
        }

        total_size_org += ggml_nbytes(tensor);
        total_size_new += new_size;

        // Records the final type and size, so that the metadata produced after the loop describes
        // the bytes written here.
        gguf_set_tensor_type(ctx_out.get(), name.c_str(), new_type);
        gguf_set_tensor_data(ctx_out.get(), name.c_str(), new_data, new_size);

        // Written at once, because the work buffer is overwritten by the next quantized tensor.
        fout.write(new_data, new_size);
        // Pads each tensor to the alignment its successor must start at: 100 bytes at alignment 32
        // are followed by 28 zeros.
        fout.write_zeros(GGML_PAD(new_size, alignment) - new_size);
    }

    // only types and offsets changed, and both are stored at fixed width
    std::vector<uint8_t> meta(gguf_get_meta_size(ctx_out.get()));
    // Larger metadata would run over the first tensor's data and smaller metadata would leave the
    // offsets pointing wrong, so the size must equal the space reserved.
    if (meta.size() != meta_size) {
        throw std::runtime_error(format("metadata grew from %zu to %zu bytes", meta_size, meta.size()));
    }
    gguf_get_meta_data(ctx_out.get(), meta.data());
    fout.rewind_to_start();
    fout.write(meta.data(), meta.size());
    // The output path takes on the new content only here, so this has to follow the last write; an
    // exception before it leaves the old file in place.
    fout.close();
    ctx_out.reset();

    LLAMA_LOG_INFO("%s: model size  = %8.2f MB\n", FN_INTERNAL, (double) total_size_org / 1024.0 / 1024.0);
    LLAMA_LOG_INFO("%s: quant size  = %8.2f MB\n", FN_INTERNAL, (double) total_size_new / 1024.0 / 1024.0);

    int64_t sum_all = 0;
    for (int j = 0; j < 16; ++j) {
        sum_all += hist_all[j];
    }
    if (sum_all > 0) {
        LLAMA_LOG_INFO("%s: hist: ", FN_INTERNAL);
        for (int j = 0; j < 16; ++j) {
            // Shares of all recorded codes, whereas the per-tensor lines divide by that tensor's
            // element count.
            LLAMA_LOG_INFO("%5.3f ", (double) hist_all[j] / (double) sum_all);
        }
        LLAMA_LOG_INFO("\n");
    }

    if (qs.fallback_count > 0) {
        // The second number counts the tensors for which a k-quant was chosen, whether it fitted
        // or not: 3 fallbacks and 221 successes print as 3 of 224.
        LLAMA_LOG_WARN("%s: WARNING: %d of %d tensor(s) incompatible with k-quants and required fallback quantization\n",
                       FN_INTERNAL, qs.fallback_count, qs.fallback_count + qs.k_quantized_count);
    }
    // Counted separately from the warning above; a tensor that failed both row tests appears in
    // both.
    if (qs.f16_fallback_count > 0) {
        LLAMA_LOG_WARN("%s: WARNING: %d tensor(s) with rows no block of their type can hold were stored as f16\n",
                       FN_INTERNAL, qs.f16_fallback_count);
    }
}

// ---------------------------------------------------------------------------
// Exported entry points

struct llama_model_quantize_params llama_model_quantize_default_params(void) {
    struct llama_model_quantize_params result;
    // Zero asks for one thread per hardware thread, resolved when the run starts.
    result.thread_count           = 0;
    result.ftype                  = LLAMA_FTYPE_MOSTLY_Q5_1;
    result.accept_quantized_input = false;
    result.quantize_output_matrix = true;
    result.copy_tensors_unchanged = false;
    result.single_type            = false;
    return result;
}

uint32_t llama_model_quantize(const char * fname_inp, const char * fname_out, const struct llama_model_quantize_params * params) {
    // Exceptions must not cross the exported interface, so each failure derived from
    // std::exception becomes a log line and the return value 1; success is 0.
    try {
        // Tested before the paths turn into std::string, which may not be built from a null
        // pointer.
        if (fname_inp == nullptr || fname_out == nullptr) {
            throw std::runtime_error("a model path is missing (NULL)");
        }
        if (params == nullptr) {
            throw std::runtime_error("no quantize options given (NULL)");
        }
        llama_quantize_refuse_empty_output(fname_out);
        llama_model_quantize_internal(fname_inp, fname_out, *params);
        return 0;
    } catch (const std::exception & err) {
        LLAMA_LOG_ERROR("%s: failed to quantize: %s\n", "llama_model_quantize", err.what());
        return 1;
    }
}
