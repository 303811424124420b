// The checked reader of GPT-family model files and the sections in front of
// the tensor records.

#include "gpt-file.h"

#include "ggml-file.h"
#include "ggml-pages.h"

#include <cinttypes>

// Reads the front of a GPT-family model file through a reader that tracks its own position, so
// that a length found in the file can be compared with the bytes left before it is used. Opening a
// model leaves the reader just behind the magic word, and the hyper-parameters and vocabulary must
// then be read in file order, as nothing here seeks back. The hyper-parameter checks work on
// values already read. The gpt_read and gpt_check functions print their own reason for a failure
// and leave the file open.
gpt_file::~gpt_file() {
    close();
}

bool gpt_file::open(const std::string & path, struct ggml_read_file * failed) {
    // Closing first lets one object be reused, and means a failed open leaves it empty, not still
    // on the previous file.
    close();
    const struct ggml_read_file f = ggml_open_read_file(path.c_str());
    if (f.fp == nullptr) {
        if (failed != nullptr) {
            *failed = f;
        }
        return false;
    }
    fp   = f.fp;
    size = f.size;
    pos  = 0;
    return true;
}

void gpt_file::close() {
    if (fp != nullptr) {
        fclose(fp);
        fp = nullptr;
    }
    // With size and pos both 0 the reader has nothing left and counts as at its end.
    size = 0;
    pos  = 0;
}

bool gpt_file::read(void * dst, size_t n) {
    // Testing before reading keeps pos from passing size, which matters because left() is an
    // unsigned subtraction and would wrap to a huge count.
    if (fp == nullptr || (uint64_t) n > left()) {
        return false;
    }
    // Empty names and tensors without bytes end here, so dst is not touched for them.
    if (n == 0) {
        return true;
    }
    const size_t got = fread(dst, 1, n, fp);
    // Counts what fread delivered, so pos still matches the stream after a short read.
    pos += got;
    return got == n;
}

bool gpt_open_model_file(gpt_file & file, const char * func, const std::string & path, bool short_form) {
    if (short_form) {
        printf("%s: loading model from '%s'\n", func, path.c_str());
    } else {
        printf("%s: loading model from '%s' - please wait ...\n", func, path.c_str());
    }
    struct ggml_read_file failed = {};
    if (!file.open(path, &failed)) {
        if (failed.status == GGML_FILE_NOT_REGULAR) {
            fprintf(stderr, "%s: '%s' is not a regular file\n", func, path.c_str());
        } else {
            fprintf(stderr, "%s: failed to open '%s': %s\n", func, path.c_str(), ggml_read_file_reason(&failed));
        }
        return false;
    }
    uint32_t magic = 0;
    // A file shorter than four bytes is reported as bad magic too, not as an unexpected end.
    if (!file.read_u32(magic) || magic != GPT_FILE_MAGIC) {
        fprintf(stderr, "%s: invalid model file '%s' (bad magic)\n", func, path.c_str());
        return false;
    }
    return true;
}

bool gpt_report_short_file(const char * func, const std::string & path) {
    fprintf(stderr, "%s: invalid model file '%s' (unexpected end of file)\n", func, path.c_str());
    return false;
}

bool gpt_report_context_failure(const char * func, const char * init, size_t bytes) {
    fprintf(stderr, "%s: %s() failed: cannot allocate %zu bytes for the model's tensors and key and value memory\n",
            func, init, bytes);
    return false;
}

bool gpt_pool_available(size_t bytes) {
    // The probe is given back at once, so the answer holds only for this moment and reserves
    // nothing for the pool that follows.
    void * probe = ggml_pages_alloc(bytes);
    if (probe == nullptr) {
        return false;
    }
    ggml_pages_free(probe, bytes);
    return true;
}

bool gpt_read_hparam_words(gpt_file & file, const char * func, const std::string & path, int32_t * words, int n) {
    for (int i = 0; i < n; i++) {
        if (!file.read_i32(words[i])) {
            return gpt_report_short_file(func, path);
        }
    }
    return true;
}

bool gpt_read_hparam_fields(gpt_file & file, const char * func, const std::string & path,
                            std::initializer_list<int32_t *> fields) {
    for (int32_t * field : fields) {
        if (!file.read_i32(*field)) {
            return gpt_report_short_file(func, path);
        }
    }
    return true;
}

void gpt_print_hparam(const char * func, const char * name, int32_t value) {
    printf("%s: %-7s = %d\n", func, name, value);
}

void gpt_print_n_ctx_pair(const char * func, int32_t file_n_ctx, int32_t caller_n_ctx) {
    printf("%s: n_ctx   = %d (%d)\n", func, file_n_ctx, caller_n_ctx);
}

int32_t gpt_split_ftype(const char * func, int32_t ftype) {
    gpt_print_hparam(func, "ftype", ftype);
    gpt_print_hparam(func, "qntvr", ftype / 1000);
    // A word of 2007 prints ftype 2007 and qntvr 2 and answers 7. A negative word gives a negative
    // or zero remainder.
    return ftype % 1000;
}

bool gpt_weight_type(int32_t code, enum ggml_type * type) {
    switch (code) {
        case 0: case 1: case 2: case 3: case 7: case 8: case 9:
        case 10: case 11: case 12: case 13: case 14: case 15:
            *type = ggml_ftype_to_ggml_type((enum ggml_ftype) code);
            return true;
        // On a refused code, such as 4, 5 or 6, *type is left as it was.
        default:
            return false;
    }
}

bool gpt_check_hparams(const char * func, const std::string & path, int32_t n_vocab, int32_t n_ctx, int32_t n_embd,
                       int32_t n_head, int32_t n_layer, int32_t n_rot) {
    char reason[96] = {0};
    if (n_vocab <= 0) {
        snprintf(reason, sizeof(reason), "n_vocab %d", n_vocab);
    } else if (n_ctx <= 0) {
        snprintf(reason, sizeof(reason), "n_ctx %d", n_ctx);
    } else if (n_embd <= 0) {
        snprintf(reason, sizeof(reason), "n_embd %d", n_embd);
    } else if (n_head <= 0) {
        snprintf(reason, sizeof(reason), "n_head %d", n_head);
    } else if (n_layer < 0) {
        snprintf(reason, sizeof(reason), "n_layer %d", n_layer);
    } else if (n_embd % n_head != 0) {
        snprintf(reason, sizeof(reason), "n_embd %d is not a multiple of n_head %d", n_embd, n_head);
    } else if (n_rot >= 0 && (n_rot % 2 != 0 || n_rot > n_embd / n_head)) {
        snprintf(reason, sizeof(reason), "n_rot %d for heads of %d", n_rot, n_embd / n_head);
    } else {
        return true;
    }
    fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: %s)\n", func, path.c_str(), reason);
    return false;
}

bool gpt_check_whole_blocks(const char * func, const std::string & path, int32_t n_embd, int blck) {
    // The sign test guards the remainder. For blocks of 32 values, rows of 4096 make 128 blocks
    // and pass, and rows of 4100 are refused.
    if (blck > 0 && n_embd % blck == 0) {
        return true;
    }
    fprintf(stderr, "%s: invalid model file '%s' (weight rows are not whole blocks of the weight type)\n", func,
            path.c_str());
    return false;
}

bool gpt_read_vocab(gpt_file & file, const char * func, const std::string & path, gpt_vocab & vocab, int32_t n_vocab,
                    bool count_word) {
    if (count_word) {
        uint32_t count = 0;
        if (!file.read_u32(count)) {
            return gpt_report_short_file(func, path);
        }
        // A count above the int32 range turns negative in the cast, so it cannot equal a positive
        // n_vocab.
        if ((int32_t) count != n_vocab) {
            fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", func, path.c_str(),
                    (int32_t) count, n_vocab);
            return false;
        }
    }
    std::string word;
    for (int32_t i = 0; i < n_vocab; i++) {
        uint32_t len = 0;
        if (!file.read_u32(len) || (uint64_t) len > file.left()) {
            return gpt_report_short_file(func, path);
        }
        word.resize(len);
        if (!file.read(&word[0], len)) {
            return gpt_report_short_file(func, path);
        }
        // When two entries have the same text, the later id wins in this direction while both ids
        // keep their text: for equal entries 5 and 9, the text maps to 9.
        vocab.token_to_id[word] = i;
        vocab.id_to_token[i]    = word;
    }
    return true;
}
