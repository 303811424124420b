// YAML run records: scalars quoted only where YAML would read them back
// differently, the value dumpers and the record of a run's settings.

#include "common.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Writes the settings of a run to a stream as YAML, one key after another, with list values in
// brackets or as indented items. Short texts go through a check that leaves them bare when they
// are unambiguous and puts them in escaped double quotes otherwise. Prompts, grammars and similar
// texts go through a dumper that can also write an indented block when they span lines. The record
// function at the end ties these helpers together and takes its values from the parameters, the
// CPU feature queries and, when there is a context, its model.
bool starts_or_ends_with_space(const std::string & s) {
    // The casts matter because isspace is undefined for a negative value, which a UTF-8 byte can
    // be where char is signed.
    return !s.empty() && (isspace((unsigned char) s.front()) || isspace((unsigned char) s.back()));
}

// Characters YAML does not carry verbatim in plain or block scalars.
bool has_control_chars(const std::string & s, bool allow_newline) {
    // Reading the bytes as unsigned keeps those from 0x80 up out of the "below 0x20" test, so
    // UTF-8 text does not count as control characters. Tabs are always accepted, newlines only on
    // request.
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\t' && !(allow_newline && c == '\n')) || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// Whether s reads back as itself when written unquoted after "key: " or "- ".
bool is_plain_scalar(const std::string & s) {
    // The empty test comes first because the code below reads s[0] and s.back(). Newlines are
    // refused here, since a plain scalar has to stay on its line.
    if (s.empty() || starts_or_ends_with_space(s) || has_control_chars(s, false)) {
        return false;
    }
    const char first = s[0];
    // These characters have a meaning of their own at the start of a value, such as '[' for a list
    // or '#' for a comment. strchr would also match a null byte against the end of its list, but
    // the control character test has already turned such a text away.
    if (strchr(",[]{}#&*!|>'\"%@`", first) != nullptr) {
        return false;
    }
    // These three are indicators only when alone or followed by a blank: "-5" and "?x" stay plain,
    // while "-" and "- x" are quoted.
    if ((first == '-' || first == '?' || first == ':') && (s.size() == 1 || s[1] == ' ' || s[1] == '\t')) {
        return false;
    }
    // A colon before a blank or at the end would make the text look like a key, and a '#' after a
    // blank would start a comment. So "a:b" and "a#b" stay plain, but "a: b", "a:" and "a #b" are
    // quoted.
    if (s.back() == ':' || s.find(": ") != std::string::npos || s.find(":\t") != std::string::npos ||
        s.find(" #") != std::string::npos || s.find("\t#") != std::string::npos) {
        return false;
    }
    return true;
}

// Double-quoted YAML scalar. The backslash goes first so that the escapes
// added after it stay single.
std::string yaml_quoted(const std::string & s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"':  out += "\\\""; break;
            case '\n': out += "\\n";  break;
            case '\r': out += "\\r";  break;
            default:
                // Control characters without a short escape become two hex digits, so byte 0x1B is
                // written as \x1B. A tab may stand as it is inside double quotes, and bytes from
                // 0x80 up are copied so that UTF-8 sequences stay whole.
                if ((c < 0x20 && c != '\t') || c == 0x7F) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\x%02X", c);
                    out += buf;
                } else {
                    out += (char) c;
                }
        }
    }
    out += '"';
    return out;
}

// A free text as a scalar value: unchanged when YAML reads it back as the
// same text, quoted otherwise.
std::string yaml_scalar(const std::string & s) {
    // An empty text is passed through before the plain test, which would refuse it. The key then
    // stands with no value instead of with a pair of quotes.
    return s.empty() || is_plain_scalar(s) ? s : yaml_quoted(s);
}

const char * yaml_bool(bool b) {
    return b ? "true" : "false";
}

} // namespace

// Writes the values in exponent form on one line, so {1.5, 0} becomes "[1.500000e+00,
// 0.000000e+00]". An empty vector gives the bare key. The last value is printed after the loop so
// that no comma follows it, and data.back() relies on the early return for empty data.
void dump_vector_float_yaml(FILE * stream, const char * prop_name, const std::vector<float> & data) {
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    fprintf(stream, "%s: [", prop_name);
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        fprintf(stream, "%e, ", (double) data[i]);
    }
    fprintf(stream, "%e]\n", (double) data.back());
}

// Same layout as the float dumper, with plain decimals: {1, 25} becomes "[1, 25]".
void dump_vector_int_yaml(FILE * stream, const char * prop_name, const std::vector<int> & data) {
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    fprintf(stream, "%s: [", prop_name);
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        fprintf(stream, "%d, ", data[i]);
    }
    fprintf(stream, "%d]\n", data.back());
}

// Picks the form by a series of tests whose order matters: bare key for null or empty text, quotes
// for what a block cannot hold, a scalar for a single line, and a block for the rest. Each form
// ends its own line, so callers add nothing after it.
void dump_string_yaml_multiline(FILE * stream, const char * prop_name, const char * data) {
    const std::string text = data == nullptr ? "" : data;

    if (text.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    // Blanks at either end are lost in a block and control characters are
    // not allowed in one, so such texts go in quotes.
    if (starts_or_ends_with_space(text) || has_control_chars(text, true)) {
        fprintf(stream, "%s: %s\n", prop_name, yaml_quoted(text).c_str());
        return;
    }
    // A single line needs no block, but it may still be quoted here, for instance when it contains
    // ": ".
    if (text.find('\n') == std::string::npos) {
        fprintf(stream, "%s: %s\n", prop_name, yaml_scalar(text).c_str());
        return;
    }
    fprintf(stream, "%s: |\n", prop_name);
    size_t begin = 0;
    size_t end;
    // Each line gets two spaces of indentation, which is what keeps it inside the block; without
    // them a prompt line such as "seed: 1" would read as a key of the record. "a\n\nb" gives three
    // lines, the middle one holding only the indentation.
    while ((end = text.find('\n', begin)) != std::string::npos) {
        fprintf(stream, "  %s\n", text.substr(begin, end - begin).c_str());
        begin = end + 1;
    }
    // The piece after the last newline has no newline of its own, so the loop leaves it. It is not
    // empty, because a text ending in a newline was already quoted above.
    fprintf(stream, "  %s\n", text.substr(begin).c_str());
}

// Both lctx and model_desc may be null: the first then gives a vocabulary size of 0 and no
// end-of-sequence lookup, the second an empty description. The stream is written from its current
// position and left open for the caller.
void dump_non_result_info_yaml(FILE * stream, const gpt_params & params, const llama_context * lctx,
                               const std::string & timestamp, const std::vector<int> & prompt_tokens,
                               const char * model_desc) {
    const llama_sampling_params & sp = params.sampling;
    const llama_model * model = lctx != nullptr ? llama_get_model(lctx) : nullptr;

    fprintf(stream, "build_commit: %s\n", "Quorvane");
    fprintf(stream, "build_number: %d\n", 999);
    fprintf(stream, "cpu_has_arm_fma: %s\n", yaml_bool(ggml_cpu_has_arm_fma()));
    fprintf(stream, "cpu_has_avx: %s\n", yaml_bool(ggml_cpu_has_avx()));
    fprintf(stream, "cpu_has_avx_vnni: %s\n", yaml_bool(ggml_cpu_has_avx_vnni()));
    fprintf(stream, "cpu_has_avx2: %s\n", yaml_bool(ggml_cpu_has_avx2()));
    fprintf(stream, "cpu_has_avx512: %s\n", yaml_bool(ggml_cpu_has_avx512()));
    fprintf(stream, "cpu_has_avx512_vbmi: %s\n", yaml_bool(ggml_cpu_has_avx512_vbmi()));
    fprintf(stream, "cpu_has_avx512_vnni: %s\n", yaml_bool(ggml_cpu_has_avx512_vnni()));
    fprintf(stream, "cpu_has_blas: %s\n", yaml_bool(ggml_cpu_has_blas()));
    fprintf(stream, "cpu_has_cublas: %s\n", yaml_bool(ggml_cpu_has_cublas()));
    fprintf(stream, "cpu_has_clblast: %s\n", yaml_bool(ggml_cpu_has_clblast()));
    fprintf(stream, "cpu_has_fma: %s\n", yaml_bool(ggml_cpu_has_fma()));
    fprintf(stream, "cpu_has_gpublas: %s\n", yaml_bool(ggml_cpu_has_gpublas()));
    fprintf(stream, "cpu_has_neon: %s\n", yaml_bool(ggml_cpu_has_neon()));
    fprintf(stream, "cpu_has_f16c: %s\n", yaml_bool(ggml_cpu_has_f16c()));
    fprintf(stream, "cpu_has_fp16_va: %s\n", yaml_bool(ggml_cpu_has_fp16_va()));
    fprintf(stream, "cpu_has_wasm_simd: %s\n", yaml_bool(ggml_cpu_has_wasm_simd()));
    fprintf(stream, "cpu_has_sse3: %s\n", yaml_bool(ggml_cpu_has_sse3()));
    fprintf(stream, "cpu_has_vsx: %s\n", yaml_bool(ggml_cpu_has_vsx()));

    fprintf(stream, "debug: false\n");
    fprintf(stream, "model_desc: %s\n", yaml_scalar(model_desc == nullptr ? "" : model_desc).c_str());
    fprintf(stream, "n_vocab: %d  # output size of the final layer, 32001 for some models\n",
            model != nullptr ? llama_n_vocab(model) : 0);
    fprintf(stream, "optimize: true\n");
    fprintf(stream, "time: %s\n", yaml_scalar(timestamp).c_str());

    fprintf(stream, "\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "# User Inputs #\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "\n");

    // The default sits in a YAML comment on the same line. This works because yaml_scalar quotes
    // any text containing " #", so a value cannot be cut short by a comment of its own.
    fprintf(stream, "alias: %s # default: unknown\n", yaml_scalar(params.alias).c_str());
    fprintf(stream, "batch_size: %d # default: 512\n", params.batch_size);
    // Free texts that may span lines use the multiline dumper and carry no default note, since a
    // '#' placed after block text would become part of that text.
    dump_string_yaml_multiline(stream, "cfg_negative_prompt", sp.cfg_negative_prompt.c_str());
    fprintf(stream, "cfg_scale: %f # default: 1.0\n", (double) sp.cfg_scale);
    fprintf(stream, "chunks: %d # default: -1 (unlimited)\n", params.chunks);
    fprintf(stream, "color: %s # default: false\n", yaml_bool(params.color));
    fprintf(stream, "ctx_size: %d # default: 512\n", params.ctx_size);
    fprintf(stream, "escape: %s # default: false\n", yaml_bool(params.escape));
    fprintf(stream, "file: # never logged, see prompt instead. Can still be specified for input.\n");
    fprintf(stream, "frequency_penalty: %f # default: 0.0 \n", (double) sp.frequency_penalty);
    dump_string_yaml_multiline(stream, "grammar", sp.grammar.c_str());
    fprintf(stream, "grammar-file: # never logged, see grammar instead. Can still be specified for input.\n");
    fprintf(stream, "hellaswag: %s # default: false\n", yaml_bool(params.hellaswag));
    fprintf(stream, "hellaswag_tasks: %zu # default: 400\n", (size_t) params.hellaswag_tasks);

    // The end-of-sequence ban is how ignore_eos reaches the sampler, so it is
    // reported as that switch rather than as a bias.
    const bool        has_eos = model != nullptr;
    // Without a model there is no token to look up. The id is then -1 and the iterator is the end
    // of the map, which makes ignore_eos false.
    const llama_token eos     = has_eos ? llama_token_eos(model) : -1;
    const auto        eos_it  = has_eos ? sp.logit_bias.find(eos) : sp.logit_bias.end();
    // The end test must come first, as it guards the two reads of the iterator. Only minus
    // infinity counts as a ban: a bias of -5 on the same token leaves the switch false and is
    // listed under logit_bias.
    const bool ignore_eos = eos_it != sp.logit_bias.end() && std::isinf(eos_it->second) && eos_it->second < 0.0f;
    fprintf(stream, "ignore_eos: %s # default: false\n", yaml_bool(ignore_eos));

    dump_string_yaml_multiline(stream, "in_prefix", params.in_prefix.c_str());
    fprintf(stream, "in_prefix_bos: %s # default: false\n", yaml_bool(params.in_prefix_bos));
    dump_string_yaml_multiline(stream, "in_suffix", params.in_suffix.c_str());
    fprintf(stream, "instruct: %s # default: false\n", yaml_bool(params.instruct));
    fprintf(stream, "interactive: %s # default: false\n", yaml_bool(params.interactive));
    fprintf(stream, "interactive_first: %s # default: false\n", yaml_bool(params.interactive_first));
    fprintf(stream, "keep: %d # default: 0\n", params.keep);
    fprintf(stream, "logdir: %s # default: unset (no logging)\n", yaml_scalar(params.logdir).c_str());

    fprintf(stream, "logit_bias:\n");
    // The ban already reported as ignore_eos is left out so that it is not recorded twice. The map
    // is unordered, so the order of these entries is not fixed and can differ between records.
    for (const auto & lb : sp.logit_bias) {
        if (ignore_eos && lb.first == eos) {
            continue;
        }
        fprintf(stream, "  %d: %f", lb.first, (double) lb.second);
        fprintf(stream, "\n");
    }

    fprintf(stream, "lora:\n");
    // Adapters are split over two lists by their scale. This one takes those at exactly 1.0 and
    // names just the path; the loop below uses the opposite test, so each adapter lands in one of
    // the two.
    for (const auto & adapter : params.lora) {
        if (std::get<1>(adapter) != 1.0f) {
            continue;
        }
        fprintf(stream, "  - %s\n", yaml_scalar(std::get<0>(adapter)).c_str());
    }
    fprintf(stream, "lora_scaled:\n");
    for (const auto & adapter : params.lora) {
        if (std::get<1>(adapter) == 1.0f) {
            continue;
        }
        // Here an item is a small mapping from path to scale, for example "- a.bin: 0.500000".
        fprintf(stream, "  - %s: %f\n", yaml_scalar(std::get<0>(adapter)).c_str(), (double) std::get<1>(adapter));
    }
    fprintf(stream, "lora_base: %s\n", yaml_scalar(params.lora_base).c_str());
    fprintf(stream, "main_gpu: %d # default: 0\n", params.main_gpu);
    fprintf(stream, "mirostat: %d # default: 0 (disabled)\n", sp.mirostat);
    fprintf(stream, "mirostat_ent: %f # default: 5.0\n", (double) sp.mirostat_ent);
    fprintf(stream, "mirostat_lr: %f # default: 0.1\n", (double) sp.mirostat_lr);
    fprintf(stream, "mlock: %s # default: false\n", yaml_bool(params.mlock));
    fprintf(stream, "model: %s # default: models/7B/ggml-model.bin\n", yaml_scalar(params.model).c_str());
    fprintf(stream, "model_draft: %s # default:\n", yaml_scalar(params.model_draft).c_str());
    fprintf(stream, "multiline_input: %s # default: false\n", yaml_bool(params.multiline_input));
    fprintf(stream, "n_gpu_layers: %d # default: -1\n", params.n_gpu_layers);
    fprintf(stream, "n_predict: %d # default: -1 (unlimited)\n", params.n_predict);
    fprintf(stream, "n_probs: %d # only used by server binary, default: 0\n", sp.n_probs);
    // The record names the switches that turn a feature off, while the parameters hold whether it
    // is on, hence the negation here and in the similar no_ keys.
    fprintf(stream, "no_mmap: %s # default: false\n", yaml_bool(!params.use_mmap));
    fprintf(stream, "no_mul_mat_q: %s # default: false\n", yaml_bool(!params.mul_mat_q));
    fprintf(stream, "no_penalize_nl: %s # default: false\n", yaml_bool(!sp.penalize_nl));
    fprintf(stream, "numa: %s # default: false\n", yaml_bool(params.numa));
    fprintf(stream, "ppl_output_type: %d # default: 0\n", params.ppl_output_type);
    fprintf(stream, "ppl_stride: %d # default: 0\n", params.ppl_stride);
    fprintf(stream, "presence_penalty: %f # default: 0.0\n", (double) sp.presence_penalty);
    dump_string_yaml_multiline(stream, "prompt", params.prompt.c_str());
    fprintf(stream, "prompt_cache: %s\n", yaml_scalar(params.prompt_cache).c_str());
    fprintf(stream, "prompt_cache_all: %s # default: false\n", yaml_bool(params.prompt_cache_all));
    fprintf(stream, "prompt_cache_ro: %s # default: false\n", yaml_bool(params.prompt_cache_ro));
    // The ids come from the caller and are written as passed in; they are not derived here from
    // the prompt text above.
    dump_vector_int_yaml(stream, "prompt_tokens", prompt_tokens);
    fprintf(stream, "random_prompt: %s # default: false\n", yaml_bool(params.random_prompt));
    fprintf(stream, "repeat_penalty: %f # default: 1.1\n", (double) sp.repeat_penalty);

    fprintf(stream, "reverse_prompt:\n");
    // One item per prompt, in stored order. Quoting matters here as these are free texts: "User:"
    // ends in a colon and is written with quotes.
    for (const std::string & ap : params.reverse_prompt) {
        fprintf(stream, "  - %s\n", yaml_scalar(ap).c_str());
    }

    fprintf(stream, "rope_freq_base: %f # default: 10000.0\n", (double) params.rope_freq_base);
    fprintf(stream, "rope_freq_scale: %f # default: 1.0\n", (double) params.rope_freq_scale);
    // Printed as a signed number so that an unsigned seed with all 32 bits set shows as -1, the
    // value the note gives for a random seed.
    fprintf(stream, "seed: %d # default: -1 (random seed)\n", (int) params.seed);
    fprintf(stream, "simple_io: %s # default: false\n", yaml_bool(params.simple_io));
    fprintf(stream, "cont_batching: %s # default: false\n", yaml_bool(params.cont_batching));
    fprintf(stream, "temp: %f # default: 0.8\n", (double) sp.temp);

    // The vector dumper needs a vector, so the whole fixed-size array is copied. Its length is
    // LLAMA_MAX_DEVICES whatever the number of devices in use, and unused entries are written too.
    const std::vector<float> tensor_split(params.tensor_split, params.tensor_split + LLAMA_MAX_DEVICES);
    dump_vector_float_yaml(stream, "tensor_split", tensor_split);

    fprintf(stream, "tfs: %f # default: 1.0\n", (double) sp.tfs);
    // The default shown is the thread count this machine reports while the record is written. The
    // standard library may return 0 when it cannot tell.
    fprintf(stream, "threads: %d # default: %u\n", params.n_threads, std::thread::hardware_concurrency());
    fprintf(stream, "top_k: %d # default: 40\n", sp.top_k);
    fprintf(stream, "top_p: %f # default: 0.95\n", (double) sp.top_p);
    fprintf(stream, "min_p: %f # default: 0.0\n", (double) sp.min_p);
    fprintf(stream, "typical_p: %f # default: 1.0\n", (double) sp.typical_p);
    fprintf(stream, "verbose_prompt: %s # default: false\n", yaml_bool(params.verbose_prompt));
}
