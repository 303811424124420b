#pragma once

// Reading the GPT-family model container (GPT-J, GPT-2, GPT-NeoX, MPT): the
// checked file reader, the hyper-parameter words and their printed lines,
// the weight word split and the vocabulary. The tensor records are read by
// gpt-records.h.
//
// The file comes from strangers: every read is checked against the bytes
// left, so a length or count larger than the file is refused before anything
// is allocated. Failures print one line on standard error beginning with the
// loader's name (func) and answer false. Not thread-safe: one load at a time.

#include "ggml.h"
#include "gpt-vocab.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#define GPT_FILE_MAGIC 0x67676d6cu // "lmgg" on disk

struct ggml_read_file;

// A model file open for binary reading, with the read position kept here so
// that the bytes left are always known. Closed by the destructor.
struct gpt_file {
    FILE *   fp   = nullptr;
    uint64_t size = 0;
    uint64_t pos  = 0;

    gpt_file() = default;
    ~gpt_file();
    gpt_file(const gpt_file &) = delete;
    gpt_file & operator=(const gpt_file &) = delete;

    // False when the file cannot be opened or is not a regular file (a FIFO,
    // a pipe, a device, a directory: ggml-file.h); failed, when given, then
    // holds the open's answer, which tells the two apart and gives the
    // system's reason (ggml_read_file_reason).
    bool open(const std::string & path, struct ggml_read_file * failed = nullptr);
    void close();

    uint64_t left() const { return size - pos; }
    bool     at_end() const { return pos >= size; }

    // Reads exactly n bytes into dst; false (nothing consumed) when fewer
    // than n are left or the read comes up short.
    bool read(void * dst, size_t n);
    bool read_i32(int32_t & v) { return read(&v, sizeof(v)); }
    bool read_u32(uint32_t & v) { return read(&v, sizeof(v)); }
};

// "%s: loading model from '%s' - please wait ...\n" on standard output
// (short_form: "%s: loading model from '%s'\n"), then opens the file and
// checks the magic word. On failure prints "%s: failed to open '%s': %s\n"
// (with the system's reason), "%s: '%s' is not a regular file\n" or "%s:
// invalid model file '%s' (bad magic)\n" and answers false.
bool gpt_open_model_file(gpt_file & file, const char * func, const std::string & path, bool short_form = false);

// Prints "%s: invalid model file '%s' (unexpected end of file)\n" on
// standard error; answers false so that callers can return it.
bool gpt_report_short_file(const char * func, const std::string & path);

// Prints "<func>: <init>() failed: cannot allocate <bytes> bytes for the
// model's tensors and key and value memory\n" on standard error, init naming
// the tensor library's context constructor; answers false.
bool gpt_report_context_failure(const char * func, const char * init, size_t bytes);

// Whether a pool of bytes can be had now, asked of the allocator the tensor
// libraries take their pools from (for a library that treats a pool it
// cannot allocate as fatal).
bool gpt_pool_available(size_t bytes);

// Reads n int32 words over words[0..n-1] (the hyper-parameter block, read
// straight over the record's fields); a short file is reported as above.
// Words read before a failure stay written.
bool gpt_read_hparam_words(gpt_file & file, const char * func, const std::string & path, int32_t * words, int n);

// The same over the given fields in order, for records whose fields are not
// one block.
bool gpt_read_hparam_fields(gpt_file & file, const char * func, const std::string & path,
                            std::initializer_list<int32_t *> fields);

// One hyper-parameter line: "%s: <name padded to 7> = %d\n" on standard
// output (the form of n_vocab, n_ctx, n_embd, n_head, n_layer, n_rot,
// par_res, ftype, qntvr and f16).
void gpt_print_hparam(const char * func, const char * name, int32_t value);

// "%s: n_ctx   = %d (%d)\n": the file's context length and the caller's.
void gpt_print_n_ctx_pair(const char * func, int32_t file_n_ctx, int32_t caller_n_ctx);

// Prints the ftype and qntvr lines of a weight word (ftype as read, then
// ftype / 1000) and answers the weight code ftype % 1000.
int32_t gpt_split_ftype(const char * func, int32_t ftype);

// The weight codes of a current-library file (0 to 3, 7 to 15): the tensor
// type of the code, or false for any other code.
bool gpt_weight_type(int32_t code, enum ggml_type * type);

// Checks the attention geometry before anything is sized: n_vocab, n_embd,
// n_head and n_ctx positive, n_layer not negative, n_embd a multiple of
// n_head, and, when n_rot >= 0 is given, n_rot even and at most the head
// width. On failure prints "%s: invalid model file '%s' (bad hyper-parameters:
// <reason>)\n" and answers false.
bool gpt_check_hparams(const char * func, const std::string & path, int32_t n_vocab, int32_t n_ctx, int32_t n_embd,
                       int32_t n_head, int32_t n_layer, int32_t n_rot = -1);

// Refuses weights whose rows are not whole blocks of the weight type (blck
// values a block): every weight row of the GPT families is n_embd values long
// or a multiple of that, and the tensor library makes rows of whole blocks
// only. Prints "%s: invalid model file '%s' (weight rows are not whole blocks
// of the weight type)\n" and answers false.
bool gpt_check_whole_blocks(const char * func, const std::string & path, int32_t n_embd, int blck);

// Reads the vocabulary into vocab: with count_word a uint32 count that must
// equal n_vocab ("%s: invalid model file '%s' (bad vocab size %d != %d)\n"
// with the count and n_vocab), then n_vocab entries of a uint32 length and
// that many bytes. Entry i sets token_to_id[text] = i and id_to_token[i] =
// text; nothing is cleared first, and entries read before a failure stay. A
// token length beyond the bytes left is refused as a short file.
bool gpt_read_vocab(gpt_file & file, const char * func, const std::string & path, gpt_vocab & vocab, int32_t n_vocab,
                    bool count_word);
