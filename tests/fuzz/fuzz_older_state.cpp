// libFuzzer target for what the older LLaMA runtimes restore from outside
// bytes: session files, state images and LoRA adapters. The first input byte
// picks the runtime and the job (the byte modulo 6: LLaMA v2 session file,
// state image, adapter, then the same three of LLaMA v3; for an adapter the
// quotient's lowest bit also names the model file as the base model); the
// rest is the file or the image. Every input must be installed or refused
// without a fault.
//
// A tiny model of each runtime (QV_FUZZ_OLDER_MODELS/llama-v2.bin and
// llama-v3.bin, written by fuzz_older_seeds) is loaded once, and a context
// over it evaluates a short prompt. That state is put back after every input
// and the weights are copied back after every adapter, so that inputs do not
// build on each other. A restored state must be usable: one more token is
// evaluated after it. State images get a buffer of exactly the context's
// state bound, the input at its start and zeros after it, as the contract of
// the image readers asks. With QV_FUZZ_OLDER_STATE_SEEDS set, the session
// file and the state image of each context are written there first, as seeds.

#include "fuzz-input.h"

#include "ggml_v2.h"
#include "llama_v2.h"
#include "llama_v3-context.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

enum older_job {
    JOB_SESSION, // llama_v*_load_session_file
    JOB_IMAGE,   // llama_v*_set_state_data
    JOB_LORA,    // llama_v*_apply_lora_from_file
    JOB_COUNT,
};

const int N_CTX    = 16;
const int N_PROMPT = 4;

const int32_t PROMPT[N_PROMPT] = { 1, 5, 9, 13 };

// A weight's bytes as loaded, to undo what an adapter patched.
struct weight_copy {
    void *               data;
    std::vector<uint8_t> bytes;
};

// One runtime's entry points over its context, and what undoes an input.
struct older_runtime {
    const char * name;       // "llama-v2": the model file's and the seeds' stem
    size_t       head_bytes; // a session file's bytes before its tokens

    bool (*load)(const char * path); // the context over the model, after the prompt
    bool (*save_session)(const char * path);
    bool (*load_session)(const char * path);
    size_t (*state_size)();
    size_t (*copy_state)(uint8_t * dst);
    size_t (*set_state)(const uint8_t * src);
    int (*apply_lora)(const char * path, const char * base);
    int (*kv_count)();
    void (*eval_next)(int n_past);
    void (*copy_weights)(std::vector<weight_copy> & out);

    std::string              model_path;
    std::vector<uint8_t>     baseline; // the state image after the prompt, in a buffer of the state bound
    std::vector<weight_copy> weights;
};

struct llama_v2_context * g_v2 = nullptr;
struct llama_v3_context * g_v3 = nullptr;

older_runtime g_runtimes[2] = {
    {
        "llama-v2", 8 + 32 + 4,
        [](const char * path) {
            struct llama_v2_context_params params = llama_v2_context_default_params();
            params.n_ctx             = N_CTX;
            params.seed              = 1;
            params.use_mmap          = false; // adapters patch the weights in place
            params.progress_callback = [](float, void *) {};
            g_v2 = llama_v2_init_from_file(path, params);
            return g_v2 != nullptr && llama_v2_eval(g_v2, PROMPT, N_PROMPT, 0, 1) == 0;
        },
        [](const char * path) { return llama_v2_save_session_file(g_v2, path, PROMPT, N_PROMPT); },
        [](const char * path) {
            llama_v2_token tokens[N_CTX];
            size_t n_tokens = 0;
            return llama_v2_load_session_file(g_v2, path, tokens, N_CTX, &n_tokens);
        },
        []() { return llama_v2_get_state_size(g_v2); },
        [](uint8_t * dst) { return llama_v2_copy_state_data(g_v2, dst); },
        [](const uint8_t * src) { return llama_v2_set_state_data(g_v2, src); },
        [](const char * path, const char * base) { return llama_v2_apply_lora_from_file(g_v2, path, base, 1); },
        []() { return llama_v2_get_kv_cache_token_count(g_v2); },
        [](int n_past) {
            const llama_v2_token next = 2;
            llama_v2_eval(g_v2, &next, 1, n_past, 1);
        },
        [](std::vector<weight_copy> & out) {
            for (const auto & kv : llama_v2_internal_get_tensor_map(g_v2)) {
                const uint8_t * p = (const uint8_t *) kv.second->data;
                out.push_back({ kv.second->data, std::vector<uint8_t>(p, p + ggml_v2_nbytes(kv.second)) });
            }
        },
        "", {}, {},
    },
    {
        "llama-v3", 8 + 52 + 4,
        [](const char * path) {
            struct llama_v3_context_params params = llama_v3_context_default_params();
            params.n_ctx    = N_CTX;
            params.seed     = 1;
            params.map_file = false; // adapters patch the weights in place
            g_v3 = llama_v3_init_from_file(path, params);
            return g_v3 != nullptr && llama_v3_eval(g_v3, PROMPT, N_PROMPT, 0, 1) == 0;
        },
        [](const char * path) { return llama_v3_save_session_file(g_v3, path, PROMPT, N_PROMPT); },
        [](const char * path) {
            llama_v3_token tokens[N_CTX];
            size_t n_tokens = 0;
            return llama_v3_load_session_file(g_v3, path, tokens, N_CTX, &n_tokens);
        },
        []() { return llama_v3_get_state_size(g_v3); },
        [](uint8_t * dst) { return llama_v3_copy_state_data(g_v3, dst); },
        [](const uint8_t * src) { return llama_v3_set_state_data(g_v3, src); },
        [](const char * path, const char * base) { return llama_v3_apply_lora_from_file(g_v3, path, base, 1); },
        []() { return llama_v3_get_kv_cache_token_count(g_v3); },
        [](int n_past) {
            const llama_v3_token next = 2;
            llama_v3_eval(g_v3, &next, 1, n_past, 1);
        },
        [](std::vector<weight_copy> & out) {
            for (const auto & kv : llama_v3_internal_get_tensor_map(g_v3)) {
                const uint8_t * p = (const uint8_t *) kv.second->data;
                out.push_back({ kv.second->data, std::vector<uint8_t>(p, p + ggml_nbytes(kv.second)) });
            }
        },
        "", {}, {},
    },
};

[[noreturn]] void fail(const std::string & what) {
    fprintf(stderr, "fuzz_older_state: %s\n", what.c_str());
    exit(1);
}

void write_seed(const std::string & path, int selector, const uint8_t * data, size_t size) {
    FILE * f = fopen(path.c_str(), "wb");
    const uint8_t first = (uint8_t) selector;
    if (f == nullptr || fwrite(&first, 1, 1, f) != 1 || fwrite(data, 1, size, f) != size) {
        fail("cannot write the seed " + path);
    }
    fclose(f);
}

std::vector<uint8_t> read_file(const std::string & path) {
    std::vector<uint8_t> bytes;
    FILE * f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fail("cannot read " + path);
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    fclose(f);
    return bytes;
}

void init_runtime(int index, const std::string & dir, const char * seeds) {
    older_runtime & rt = g_runtimes[index];
    rt.model_path = dir + "/" + rt.name + ".bin";
    if (!rt.load(rt.model_path.c_str())) {
        fail("cannot load " + rt.model_path + " and evaluate a prompt on it");
    }
    rt.baseline.resize(rt.state_size());
    if (rt.copy_state(rt.baseline.data()) == 0) {
        fail(std::string("cannot copy the state of ") + rt.name);
    }
    rt.copy_weights(rt.weights);

    if (seeds) {
        // the session file, and the state image it ends with
        fuzz_memfile session("older_state_seed");
        if (!rt.save_session(session.path.c_str())) {
            fail(std::string("cannot write a session of ") + rt.name);
        }
        const std::vector<uint8_t> bytes = read_file(session.path);
        const size_t head = rt.head_bytes + sizeof(int32_t) * N_PROMPT;
        if (bytes.size() < head) {
            fail(std::string("short session of ") + rt.name);
        }
        const std::string stem = std::string(seeds) + "/" + rt.name;
        write_seed(stem + "-session", index * JOB_COUNT + JOB_SESSION, bytes.data(), bytes.size());
        write_seed(stem + "-image", index * JOB_COUNT + JOB_IMAGE, bytes.data() + head, bytes.size() - head);
        close(session.fd);
    }
}

void run(older_runtime & rt, int job, const uint8_t * data, size_t size, bool with_base) {
    static fuzz_memfile input("older_state_input");
    bool restored = false;
    if (job == JOB_SESSION) {
        input.store(data, size);
        restored = rt.load_session(input.path.c_str());
    } else if (job == JOB_IMAGE) {
        std::vector<uint8_t> image(rt.baseline.size(), 0);
        memcpy(image.data(), data, size < image.size() ? size : image.size());
        restored = rt.set_state(image.data()) != 0;
    } else {
        input.store(data, size);
        rt.apply_lora(input.path.c_str(), with_base ? rt.model_path.c_str() : nullptr);
        for (const weight_copy & w : rt.weights) {
            memcpy(w.data, w.bytes.data(), w.bytes.size());
        }
        return;
    }
    if (restored) {
        const int n_past = rt.kv_count();
        if (n_past < N_CTX) {
            rt.eval_next(n_past);
        }
        if (rt.set_state(rt.baseline.data()) == 0) {
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    llama_v3_log_set([](enum llama_v3_log_level, const char *, void *) {}, nullptr);

    const char * dir = getenv("QV_FUZZ_OLDER_MODELS");
    if (dir == nullptr || dir[0] == '\0') {
        fail("set QV_FUZZ_OLDER_MODELS to the directory of fuzz_older_seeds' models");
    }
    const char * seeds = getenv("QV_FUZZ_OLDER_STATE_SEEDS");
    if (seeds != nullptr && seeds[0] == '\0') {
        seeds = nullptr;
    }
    for (int i = 0; i < 2; i++) {
        init_runtime(i, dir, seeds);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * bytes, size_t size) {
    if (size < 1) {
        return 0;
    }
    const int  which     = bytes[0] % (2 * JOB_COUNT);
    const bool with_base = (bytes[0] / (2 * JOB_COUNT)) & 1;
    run(g_runtimes[which / JOB_COUNT], which % JOB_COUNT, bytes + 1, size - 1, with_base);
    return 0;
}
