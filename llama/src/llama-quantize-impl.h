#pragma once

// Pieces of the model quantizer that the older runtimes' quantizers share:
// the refusal of an output that is the input, the output file that changes
// only once whole, and the chunked, multi-threaded quantization of one
// tensor's floats.

#include "llama-impl.h"

#include "ggml.h"
#include "ggml-file-replace.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// The output with checked writes and close: a full disk must fail the run,
// not leave a file that looks complete. It is written through
// ggml_file_replace (ggml-file-replace.h): it changes only once whole and
// closed, so a failed run leaves no partial output behind and a file already
// at the output path stays as it was; otherwise it ends up as a plain write
// leaves it (links written through, owner, bits and attributes kept).
struct quantize_out_file {
    FILE *      fp = nullptr;
    std::string path; // the output as named by the caller

    explicit quantize_out_file(const std::string & fname) : path(fname) {
        if (!ggml_file_replace_open(&out, fname.c_str())) {
            // "failed to open <path>: <reason>", the error number kept with it
            throw std::system_error(errno, std::generic_category(), format("failed to open %s", fname.c_str()));
        }
        fp = out.fp;
    }
    ~quantize_out_file() { ggml_file_replace_abort(&out); }
    quantize_out_file(const quantize_out_file &) = delete;
    quantize_out_file & operator=(const quantize_out_file &) = delete;

    void write(const void * data, size_t n) {
        if (n > 0 && std::fwrite(data, 1, n, fp) != n) {
            throw std::runtime_error(format("write error on %s: %s", path.c_str(), strerror(errno)));
        }
    }
    void write_zeros(size_t n) {
        static const char zeros[4096] = { 0 };
        while (n > 0) {
            const size_t k = std::min(n, sizeof(zeros));
            write(zeros, k);
            n -= k;
        }
    }
    void rewind_to_start() {
        if (std::fseek(fp, 0, SEEK_SET) != 0) {
            throw std::runtime_error(format("seek error on %s: %s", path.c_str(), strerror(errno)));
        }
    }
    // Closes the file and puts it in place of the output; a failure throws
    // "failed to <step> <path>: <reason>" with the step that failed.
    void close() {
        fp = nullptr;
        if (!ggml_file_replace_commit(&out)) {
            throw std::system_error(errno, std::generic_category(),
                                    format("failed to %s %s", failed_step(), path.c_str()));
        }
    }
    // After a failed close, the step that failed ("write", "sync", "rename
    // the new file over", ...), to be read as "failed to <step> <path>".
    const char * failed_step() const { return out.failed; }

  private:
    struct ggml_file_replace out = {};
};

// A "ggjt" file written through a quantize_out_file. The output keeps no
// position of its own, so the writer counts the bytes: each record's data
// start at a multiple of 32 from the start of the file.
struct quantize_ggjt_writer {
    quantize_out_file & out;
    size_t              position = 0;

    explicit quantize_ggjt_writer(quantize_out_file & f) : out(f) {}

    void put(const void * data, size_t n) {
        out.write(data, n);
        position += n;
    }
    void put_u32(uint32_t v) { put(&v, sizeof(v)); }
    // The file's head: magic, version, the six hyper-parameters of hp and
    // the file type.
    template <typename hparams_t>
    void put_head(uint32_t magic, uint32_t version, const hparams_t & hp, uint32_t ftype) {
        const uint32_t words[] = { magic,     version,   hp.n_vocab, hp.n_embd, hp.n_mult,
                                   hp.n_head, hp.n_layer, hp.n_rot,   ftype };
        put(words, sizeof(words));
    }
    // A tensor record up to its data: the extent count, the name's length,
    // the type code, the extents, the name and the zeros before the data.
    void put_record_head(const std::vector<uint32_t> & ne, const std::string & name, uint32_t type) {
        put_u32((uint32_t) ne.size());
        put_u32((uint32_t) name.size());
        put_u32(type);
        put(ne.data(), sizeof(ne[0]) * ne.size());
        put(name.data(), name.size());
        const size_t pad = (32 - position % 32) % 32;
        out.write_zeros(pad);
        position += pad;
    }
};

// True when fname_out names the file fname_inp names (same device and inode,
// however either path is spelled: links, "./", another hard link). Writing
// such an output would destroy the model being read, so every quantizer
// refuses it before anything is opened for writing.
bool llama_quantize_same_file(const std::string & fname_inp, const std::string & fname_out);

// The same as a refusal: throws a runtime error naming both paths.
void llama_quantize_refuse_same_file(const std::string & fname_inp, const std::string & fname_out);

// An empty output path names no file: refused before the input is read, in
// the words of the output's open ("failed to open : <ENOENT text>").
void llama_quantize_refuse_empty_output(const std::string & fname_out);

// For callers that report failures through their own checks instead of
// exceptions: the output file, or NULL when it cannot be made; and its
// commit, false when it fails (what was written is then dropped with the
// object). After a failure errno holds the failed call's error, and
// after a failed finish out.failed_step() names the step.
std::unique_ptr<quantize_out_file> quantize_out_file_open(const std::string & fname) noexcept;
bool quantize_out_file_finish(quantize_out_file & out) noexcept;

// Joins whatever was started, also when starting another thread throws (a
// joinable std::thread destroyed would end the process).
void llama_quantize_join_all(std::vector<std::thread> & workers);

// Quantizes nelements floats into out; returns the bytes written and adds the
// codes into hist (16 bins). Chunks of 16,384 values are handed out under
// mutex to min(nthread, chunks) threads (the caller's among them); each lands
// at its own place in out and the sums are integers, so the bytes do not
// depend on the thread count or timing. workers must be empty; it is empty
// again on return.
size_t llama_quantize_chunks(enum ggml_type type, const float * f32, uint8_t * out, int64_t nelements, int nthread,
                             int64_t * hist, std::vector<std::thread> & workers, std::mutex & mutex);

// The same loop over any block quantizer: span(first, n, hist) quantizes the
// n values from element first on (a multiple of the block length) into their
// place in the output, adds their codes to hist and answers the bytes
// written; it is called from several threads at once on disjoint spans.
typedef std::function<size_t(int64_t first, int64_t n, int64_t * hist)> llama_quantize_span_fn;
size_t llama_quantize_chunks_with(const llama_quantize_span_fn & span, int64_t nelements, int nthread, int64_t * hist,
                                  std::vector<std::thread> & workers, std::mutex & mutex);
