// Model file-format detection from the first header words of a file.

#include "file-format.h"

#include "gguf.h"
#include "ggml-file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// ---------------------------------------------------------------------------
// Header words

namespace {

struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};

// Little-endian 32-bit words read one after another from the start of the
// file. A short file leaves ok false; every later read then fails too, so a
// branch can read all its words and check once.
struct header_reader {
    FILE * f;
    bool ok = true;

    uint32_t next() {
        uint8_t b[4];
        if (!ok || fread(b, 1, 4, f) != 4) {
            ok = false;
            return 0;
        }
        return (uint32_t) b[0] | (uint32_t) b[1] << 8 | (uint32_t) b[2] << 16 | (uint32_t) b[3] << 24;
    }
};

constexpr uint32_t MAGIC_GGML = 0x67676D6C;
constexpr uint32_t MAGIC_GGMF = 0x67676D66;
constexpr uint32_t MAGIC_GGJT = 0x67676A74;
constexpr uint32_t MAGIC_GGUF = 0x46554747;

} // namespace

// Word at 4 is 50400: the GPT-J generations differ only by file type at 28.
static FileFormat detect_gptj(header_reader & r) {
    uint32_t f = 0;
    for (int i = 0; i < 6; i++) {
        f = r.next(); // words 8..28; the last is the file type
    }
    if (!r.ok) {
        return FF_UNKNOWN;
    }
    if (f < 2) {
        return FF_GPTJ_1;
    }
    if (f < 1000) {
        return FF_GPTJ_3;
    }
    if (f < 2000) {
        return FF_GPTJ_4;
    }
    return FF_GPTJ_5;
}

// GPT-2 vocabulary sizes; one GPT-NeoX model shares a vocabulary size with
// them and is told apart by its exact shape.
static FileFormat detect_gpt2(header_reader & r, uint32_t n_vocab) {
    const uint32_t n_ctx   = r.next();
    const uint32_t n_embd  = r.next();
    const uint32_t n_head  = r.next();
    const uint32_t n_layer = r.next();
    if (!r.ok) {
        return FF_UNKNOWN;
    }
    if (n_vocab == 49152 && n_ctx == 4096 && n_embd == 2560 && n_head == 32 && n_layer == 32) {
        return FF_NEOX_6;
    }
    const uint32_t f = r.next();
    if (!r.ok) {
        return FF_UNKNOWN;
    }
    if (f <= 1) {
        return FF_GPT2_1;
    }
    if (f < 1000) {
        return FF_GPT2_2;
    }
    if (f < 2000) {
        return FF_GPT2_3;
    }
    return FF_GPT2_4;
}

// Everything else under "ggml" is GPT-NeoX: the parallel-residual flag at 28
// and the versioned file type at 32 give the generation.
static FileFormat detect_neox(header_reader & r) {
    uint32_t res = 0;
    for (int i = 0; i < 6; i++) {
        res = r.next(); // words 8..28; the last is the parallel-residual flag
    }
    if (!r.ok) {
        return FF_UNKNOWN;
    }
    if (res > 1) {
        return FF_NEOX_2;
    }
    const uint32_t f = r.next();
    if (!r.ok) {
        return FF_UNKNOWN;
    }
    if (f < 1000 || f > 9000) {
        if (f > 1 || res > 1) {
            return FF_NEOX_2;
        }
        return res == 1 ? FF_NEOX_6 : FF_NEOX_7;
    }
    if (f % 1000 >= 20) {
        return FF_NEOX_2;
    }
    if (f < 2000) {
        return res == 1 ? FF_NEOX_4 : FF_NEOX_5;
    }
    return res == 1 ? FF_NEOX_6 : FF_NEOX_7;
}

static FileFormat detect_ggml_family(header_reader & r) {
    const uint32_t n_vocab = r.next();
    if (!r.ok) {
        return FF_UNKNOWN;
    }
    if (n_vocab == 4096 || n_vocab == 7168) {
        return FF_MPT_1;
    }
    if (n_vocab == 50400) {
        return detect_gptj(r);
    }
    if (n_vocab == 50257 || (n_vocab >= 49152 && n_vocab <= 49157)) {
        return detect_gpt2(r, n_vocab);
    }
    if (n_vocab >= 31998 && n_vocab <= 33000) {
        return FF_LLAMA_GGML;
    }
    return detect_neox(r);
}

// The architecture decides between the two GGUF codes; a known architecture
// also supplies the training context and the container version. Keys of an
// unexpected type are treated as absent rather than read with the wrong getter.
static FileFormat detect_gguf(const std::string & fname, FileFormatExtraMeta * meta) {
    struct gguf_init_params params = { /*no_alloc =*/ true, /*ctx =*/ nullptr };
    struct gguf_context * ctx = gguf_init_from_file(fname.c_str(), params);
    if (ctx == nullptr) {
        // The load would fail in the model loader anyway; answering unknown
        // keeps a broken file from being announced as a loadable one.
        return FF_UNKNOWN;
    }

    std::string arch;
    const int arch_key = gguf_find_key(ctx, "general.architecture");
    if (arch_key >= 0 && gguf_get_kv_type(ctx, arch_key) == GGUF_TYPE_STRING) {
        arch = gguf_get_val_str(ctx, arch_key);
    }

    const FileFormat answer = arch == "falcon" ? FF_GGUF_FALCON : FF_GGUF;
    printf("\nThe reported GGUF Arch is: %s\n", arch.empty() ? "unknown" : arch.c_str());

    if (!arch.empty() && meta != nullptr) {
        const std::string ctx_key = arch + ".context_length";
        const int key = gguf_find_key(ctx, ctx_key.c_str());
        if (key >= 0 && gguf_get_kv_type(ctx, key) == GGUF_TYPE_UINT32) {
            meta->n_ctx_train = (int32_t) gguf_get_val_u32(ctx, key);
        }
        meta->file_version = gguf_get_version(ctx);
    }

    gguf_free(ctx);
    return answer;
}

// The file at fname opened for reading, or NULL (after a line on stderr that
// says why) when it cannot be opened or is not a regular file (a FIFO, whose
// open would wait for a writer, a pipe, a device or a directory).
static FILE * open_regular_file(const std::string & fname) {
    const struct ggml_read_file f = ggml_open_read_file(fname.c_str());
    if (f.status == GGML_FILE_NOT_REGULAR) {
        fprintf(stderr, "%s: '%s' is not a regular file\n", "check_file_format", fname.c_str());
    } else if (f.fp == nullptr) {
        fprintf(stderr, "%s: failed to open '%s': %s\n", "check_file_format", fname.c_str(), ggml_read_file_reason(&f));
    }
    return f.fp;
}

FileFormat file_format_of_code(int32_t code) {
    static const FileFormat named[] = {
        FF_LLAMA_GGML, FF_LLAMA_GGMF, FF_LLAMA_GGJT1, FF_LLAMA_GGJT2, FF_LLAMA_GGJT3, FF_GGUF,   FF_GGUF_FALCON,
        FF_GPTJ_1,     FF_GPTJ_2,     FF_GPTJ_3,      FF_GPTJ_4,      FF_GPTJ_5,      FF_GPT2_1, FF_GPT2_2,
        FF_GPT2_3,     FF_GPT2_4,     FF_RWKV_1,      FF_RWKV_2,      FF_NEOX_1,      FF_NEOX_2, FF_NEOX_3,
        FF_NEOX_4,     FF_NEOX_5,     FF_NEOX_6,      FF_NEOX_7,      FF_MPT_1,
    };
    for (FileFormat f : named) {
        if (code == (int32_t) f) {
            return f;
        }
    }
    return FF_UNKNOWN;
}

FileFormat check_file_format(const std::string & fname, FileFormatExtraMeta * meta) {
    // Declared before the stream, so the stream is closed before its buffer goes.
    std::vector<char> buffer;
    std::unique_ptr<FILE, file_closer> f(open_regular_file(fname));
    if (!f) {
        return FF_UNKNOWN;
    }
    // Only a few header words are read; one large buffered read spares each of
    // them a round trip on slow storage.
    buffer.resize(1 << 20);
    setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());

    header_reader r{f.get()};
    const uint32_t magic = r.next();
    if (!r.ok) {
        return FF_UNKNOWN;
    }

    switch (magic) {
        case MAGIC_GGML:
            return detect_ggml_family(r);
        case MAGIC_GGMF: {
            const uint32_t version = r.next();
            if (!r.ok) {
                return FF_UNKNOWN;
            }
            if (version == 100) {
                return FF_RWKV_1;
            }
            if (version == 101) {
                return FF_RWKV_2;
            }
            return FF_LLAMA_GGMF;
        }
        case MAGIC_GGJT: {
            const uint32_t version = r.next();
            if (!r.ok) {
                return FF_UNKNOWN;
            }
            if (version == 1) {
                return FF_LLAMA_GGJT1;
            }
            if (version == 2) {
                return FF_LLAMA_GGJT2;
            }
            return FF_LLAMA_GGJT3;
        }
        case MAGIC_GGUF:
            f.reset(); // the GGUF reader opens the file itself
            return detect_gguf(fname, meta);
        default:
            return FF_UNKNOWN;
    }
}
