// Program arguments into the shared parameter record, and the help text.

#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Thrown inside the walk for a missing or unusable value; the walk turns it
// into the one message that names the option.
struct invalid_parameter {};

// The standard conversions throw std::out_of_range for numbers that do not
// fit; callers of the parser only expect std::invalid_argument, so both
// failures leave with the conversion's name as the text.
int32_t to_int(const std::string & s) {
    // std::logic_error is the base of both std::invalid_argument and std::out_of_range, so one
    // handler covers "abc" and 99999999999 alike. Only a leading number is needed: "8x" gives 8.
    // The exception thrown here passes the walk's handler for invalid_parameter, so its text
    // reaches the caller without the option's name.
    try {
        return std::stoi(s);
    } catch (const std::logic_error &) {
        throw std::invalid_argument("stoi");
    }
}

float to_float(const std::string & s) {
    // Trailing text is ignored as in to_int, and "inf" and "nan" count as numbers for std::stof.
    // An option with a narrower range has to check it itself, as --temp does for negative values.
    try {
        return std::stof(s);
    } catch (const std::logic_error &) {
        throw std::invalid_argument("stof");
    }
}

uint32_t to_seed(const std::string & s) {
    // std::stoul accepts a minus sign and negates in unsigned long, which is what makes -1 usable.
    // Where unsigned long has 64 bits, 4294967298 is read in full and then cut to 2; a number too
    // large even for that type is refused.
    try {
        // Wider values wrap into 32 bits, so -1 is the all-ones seed.
        return (uint32_t) std::stoul(s);
    } catch (const std::logic_error &) {
        throw std::invalid_argument("stoul");
    }
}

int32_t hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency return 0 when the count is unknown; 1 stands in for
    // it so that no thread count becomes zero.
    return n == 0 ? 1 : (int32_t) n;
}

// Replaces out with the file's bytes unchanged: binary mode prevents newline translation, and the
// stream-buffer iterators do not skip blanks. If the file cannot be opened, out keeps its old
// content and the callers turn the false result into invalid_parameter.
bool read_file(const std::string & path, std::string & out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fprintf(stderr, "error: failed to open file '%s'\n", path.c_str());
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// A text file's final newline would otherwise become part of the prompt. Only one is removed, so
// "a\n\n" keeps its first, and an empty string is left alone.
void drop_one_trailing_newline(std::string & s) {
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
}

// Takes a token id, a sign and a magnitude: "15043-1" is read as key 15043, sign '-' and rest "1",
// which gives a bias of -1. A later entry for the same token replaces the earlier one, and nothing
// is stored unless all parts were valid.
void parse_logit_bias(const std::string & value, gpt_params & params) {
    std::stringstream ss(value);
    llama_token key;
    char sign;
    if (!(ss >> key) || !(ss >> sign) || (sign != '+' && sign != '-')) {
        throw invalid_parameter{};
    }
    // Token ids index the logits row; a negative one can never be valid.
    if (key < 0) {
        throw invalid_parameter{};
    }
    // The magnitude goes through std::stof because stream extraction does not portably take "inf",
    // which the help allows. The '\0' delimiter makes getline take everything left instead of
    // stopping at a line end; an empty rest makes stof throw and is refused.
    std::string rest;
    std::getline(ss, rest, '\0');
    float bias;
    try {
        bias = std::stof(rest);
    } catch (const std::logic_error &) {
        throw invalid_parameter{};
    }
    params.sampling.logit_bias[key] = sign == '-' ? -bias : bias;
}

// Splits KEY=TYPE:VALUE at the first '=' and appends one typed record: "a.b=int:7" gives the key
// "a.b", the integer tag and the value 7. Each failure prints its own reason before throwing,
// since the walk's message names only the option, and appends nothing. The list keeps the order of
// the options.
void parse_kv_override(const std::string & value, gpt_params & params) {
    const char * text = value.c_str();
    const char * sep  = strchr(text, '=');
    // An empty key would read as the list's terminator and hide every later
    // override, so it is as malformed as a missing "=".
    if (sep == nullptr || sep == text || sep - text > 127) {
        fprintf(stderr, "error: Malformed KV override: %s\n", text);
        throw invalid_parameter{};
    }
    llama_model_kv_override kvo;
    // The zeroed record is what terminates the key, because memcpy copies no zero byte; the length
    // test above caps the key at 127 characters to leave room for one.
    memset(&kvo, 0, sizeof(kvo));
    memcpy(kvo.key, text, (size_t) (sep - text));

    const char * rest = sep + 1;
    if (strncmp(rest, "int:", 4) == 0) {
        rest += 4;
        char * end = nullptr;
        // strtoll leaves errno alone on success, so an old ERANGE would look like an overflow if
        // it were not cleared first. end == rest means that no digits were found, as in "int:x";
        // text after the digits is ignored, so "int:12x" gives 12.
        errno = 0;
        const long long v = strtoll(rest, &end, 10);
        if (end == rest || errno == ERANGE) {
            fprintf(stderr, "error: Invalid integer value for KV override: %s\n", text);
            throw invalid_parameter{};
        }
        kvo.tag       = LLAMA_KV_OVERRIDE_INT;
        kvo.int_value = (int64_t) v;
    } else if (strncmp(rest, "float:", 6) == 0) {
        rest += 6;
        char * end = nullptr;
        errno = 0;
        const double v = strtod(rest, &end);
        if (end == rest || errno == ERANGE) {
            fprintf(stderr, "error: Invalid float value for KV override: %s\n", text);
            throw invalid_parameter{};
        }
        kvo.tag         = LLAMA_KV_OVERRIDE_FLOAT;
        kvo.float_value = v;
    } else if (strncmp(rest, "bool:", 5) == 0) {
        rest += 5;
        // Only these two exact spellings count; "True" or "1" is an error. The tag is set after
        // the value has been accepted and tells a reader of the record which value field applies.
        if (strcmp(rest, "true") == 0) {
            kvo.bool_value = true;
        } else if (strcmp(rest, "false") == 0) {
            kvo.bool_value = false;
        } else {
            fprintf(stderr, "error: Invalid boolean value for KV override: %s\n", text);
            throw invalid_parameter{};
        }
        kvo.tag = LLAMA_KV_OVERRIDE_BOOL;
    } else {
        fprintf(stderr, "error: Invalid type for KV override: %s\n", text);
        throw invalid_parameter{};
    }
    params.kv_overrides.push_back(kvo);
}

// One option at argv[i]; advances i past the values it takes. Returns false
// for help. Unknown options throw std::invalid_argument, unusable values
// invalid_parameter.
bool parse_option(const std::string & arg, int argc, char ** argv, int & i, gpt_params & params) {
    // Returns the following argument whatever it looks like, so "-n -1" works, and an option name
    // in that place is taken as the value. It leaves i on the value it returned; the caller's loop
    // increment then moves on to the next option. Running out of arguments throws before argv is
    // read.
    auto next = [&]() -> std::string {
        if (++i >= argc) {
            throw invalid_parameter{};
        }
        return argv[i];
    };
    // Compares whole names, so "--threads=4" is not recognised. The caller has already turned
    // underscores into dashes in names that start with "--", so long names must be spelt with
    // dashes here.
    auto is = [&](const char * a, const char * b = nullptr) {
        return arg == a || (b != nullptr && arg == b);
    };
    auto & sp = params.sampling;

    if (is("-s", "--seed")) {
        params.seed = to_seed(next());
    } else if (is("-t", "--threads")) {
        params.n_threads = to_int(next());
        // Zero or a negative count asks for every hardware thread: "-t 0" on a machine that
        // reports 16 stores 16.
        if (params.n_threads <= 0) {
            params.n_threads = hardware_threads();
        }
    } else if (is("-tb", "--threads-batch")) {
        params.n_threads_batch = to_int(next());
        if (params.n_threads_batch <= 0) {
            params.n_threads_batch = hardware_threads();
        }
    } else if (is("-p", "--prompt")) {
        // Assigns, while --file appends, so order counts: "-p A -f F" yields A followed by the
        // file's text, "-f F -p A" yields A alone.
        params.prompt = next();
    } else if (is("-e", "--escape")) {
        params.escape = true;
    } else if (is("--prompt-cache")) {
        params.prompt_cache = next();
    } else if (is("--prompt-cache-all")) {
        params.prompt_cache_all = true;
    } else if (is("--prompt-cache-ro")) {
        params.prompt_cache_ro = true;
    } else if (is("-f", "--file")) {
        const std::string path = next();
        std::string content;
        if (!read_file(path, content)) {
            throw invalid_parameter{};
        }
        params.file = path;
        params.prompt += content;
        // Applied to the joined prompt, not to the file's text alone: with an empty file, it is a
        // newline ending the earlier --prompt that goes.
        drop_one_trailing_newline(params.prompt);
    } else if (is("-n", "--n-predict")) {
        params.n_predict = to_int(next());
    } else if (is("--top-k")) {
        sp.top_k = to_int(next());
    } else if (is("-c", "--ctx-size")) {
        params.ctx_size = to_int(next());
    } else if (is("--grp-attn-n", "-gan")) {
        params.grp_attn_n = to_int(next());
    } else if (is("--grp-attn-w", "-gaw")) {
        params.grp_attn_w = to_int(next());
    } else if (is("--rope-freq-base")) {
        params.rope_freq_base = to_float(next());
    } else if (is("--rope-freq-scale")) {
        params.rope_freq_scale = to_float(next());
    } else if (is("--rope-scaling")) {
        const std::string value = next();
        if (value == "none") {
            params.rope_scaling = LLAMA_ROPE_SCALING_NONE;
        } else if (value == "linear") {
            params.rope_scaling = LLAMA_ROPE_SCALING_LINEAR;
        } else if (value == "yarn") {
            params.rope_scaling = LLAMA_ROPE_SCALING_YARN;
        } else {
            throw invalid_parameter{};
        }
    } else if (is("--rope-scale")) {
        // Stores the reciprocal in the field that --rope-freq-scale writes directly: a factor of 4
        // becomes 0.25. Whichever of the two options comes last wins.
        params.rope_freq_scale = 1.0f / to_float(next());
    } else if (is("--yarn-orig-ctx")) {
        params.yarn_orig_ctx = to_int(next());
    } else if (is("--yarn-ext-factor")) {
        params.yarn_ext_factor = to_float(next());
    } else if (is("--yarn-attn-factor")) {
        params.yarn_attn_factor = to_float(next());
    } else if (is("--yarn-beta-fast")) {
        params.yarn_beta_fast = to_float(next());
    } else if (is("--yarn-beta-slow")) {
        params.yarn_beta_slow = to_float(next());
    } else if (is("--samplers")) {
        // Translates names into the letter codes that --sampling-seq stores as given; both write
        // the same field, so the later option replaces the earlier.
        sp.sampling_seq = parse_samplers_input(next());
    } else if (is("--sampling-seq")) {
        sp.sampling_seq = next();
    } else if (is("--top-p")) {
        sp.top_p = to_float(next());
    } else if (is("--min-p")) {
        sp.min_p = to_float(next());
    } else if (is("--temp")) {
        sp.temp = to_float(next());
        if (sp.temp < 0.0f) {
            sp.temp = 0.0f;
        }
    } else if (is("--tfs")) {
        sp.tfs = to_float(next());
    } else if (is("--typical")) {
        sp.typical_p = to_float(next());
    } else if (is("--repeat-last-n")) {
        sp.repeat_last_n = to_int(next());
        // Keeps the stored history at least as long as the penalty window: asking for 256 when 64
        // are kept raises it to 256. It is never lowered here, and -1 leaves it as it is.
        if (sp.repeat_last_n > sp.prev_tokens_kept) {
            sp.prev_tokens_kept = sp.repeat_last_n;
        }
    } else if (is("--repeat-penalty")) {
        sp.repeat_penalty = to_float(next());
    } else if (is("--frequency-penalty")) {
        sp.frequency_penalty = to_float(next());
    } else if (is("--presence-penalty")) {
        sp.presence_penalty = to_float(next());
    } else if (is("--mirostat")) {
        sp.mirostat = to_int(next());
    } else if (is("--mirostat-lr")) {
        sp.mirostat_lr = to_float(next());
    } else if (is("--mirostat-ent")) {
        sp.mirostat_ent = to_float(next());
    } else if (is("--cfg-negative-prompt")) {
        sp.cfg_negative_prompt = next();
    } else if (is("--cfg-negative-prompt-file")) {
        std::string content;
        if (!read_file(next(), content)) {
            throw invalid_parameter{};
        }
        sp.cfg_negative_prompt += content;
        drop_one_trailing_newline(sp.cfg_negative_prompt);
    } else if (is("--cfg-scale")) {
        sp.cfg_scale = to_float(next());
    } else if (is("-b", "--batch-size")) {
        params.batch_size = to_int(next());
    } else if (is("--keep")) {
        params.keep = to_int(next());
    } else if (is("--draft")) {
        params.draft = to_int(next());
    } else if (is("--chunks")) {
        params.chunks = to_int(next());
    } else if (is("-np", "--parallel")) {
        params.parallel = to_int(next());
    } else if (is("-ns", "--sequences")) {
        params.sequences = to_int(next());
    } else if (is("--p-accept", "-pa")) {
        params.p_accept = to_float(next());
    } else if (is("--p-split", "-ps")) {
        params.p_split = to_float(next());
    } else if (is("-m", "--model")) {
        params.model = next();
    } else if (is("-md", "--model-draft")) {
        params.model_draft = next();
    } else if (is("-a", "--alias")) {
        params.alias = next();
    } else if (is("--lora")) {
        params.lora.emplace_back(next(), 1.0f);
        // Adapters rewrite the weights in place, which a read-only mapping forbids.
        params.use_mmap = false;
    } else if (is("--lora-scaled")) {
        // Two statements, because C++ does not fix the order in which function arguments are
        // evaluated: two next() calls inside emplace_back could swap the path and the scale. If
        // the scale is missing, nothing has been added yet.
        const std::string path  = next();
        const float       scale = to_float(next());
        params.lora.emplace_back(path, scale);
        params.use_mmap = false;
    } else if (is("--lora-base")) {
        params.lora_base = next();
    } else if (is("--mmproj")) {
        params.mmproj = next();
    } else if (is("--image")) {
        params.image = next();
    } else if (is("-i", "--interactive")) {
        params.interactive = true;
    } else if (is("--embedding")) {
        params.embedding = true;
    } else if (is("--interactive-first")) {
        params.interactive_first = true;
    } else if (is("-ins", "--instruct")) {
        params.instruct = true;
    } else if (is("-cml", "--chatml")) {
        params.chatml = true;
    } else if (is("--infill")) {
        params.infill = true;
    } else if (is("-dkvc", "--dump-kv-cache")) {
        params.dump_kv_cache = true;
    } else if (is("-nkvo", "--no-kv-offload")) {
        params.no_kv_offload = true;
    } else if (is("-ctk", "--cache-type-k") || is("-ctv", "--cache-type-v")) {
        const std::string value = next();
        // Checked here so that a misspelt type is reported with the help
        // rather than as an error when the context is created.
        try {
            // Called only for its exception; the result is dropped and the text itself is stored.
            // The spelling of the option then selects which of the two fields receives it.
            parse_kv_cache_type(value);
        } catch (const std::runtime_error &) {
            throw invalid_parameter{};
        }
        (arg == "-ctk" || arg == "--cache-type-k" ? params.cache_type_k : params.cache_type_v) = value;
    } else if (is("--multiline-input")) {
        params.multiline_input = true;
    } else if (is("--simple-io")) {
        params.simple_io = true;
    } else if (is("-cb", "--cont-batching")) {
        params.cont_batching = true;
    } else if (is("--color")) {
        params.color = true;
    } else if (is("--mlock")) {
        params.mlock = true;
    } else if (is("--gpu-layers", "-ngl") || is("--n-gpu-layers")) {
        // The value is taken and dropped so that the walk does not meet it as an unknown option;
        // without a value the option still fails. The other options here that take a value and
        // only warn do the same.
        next();
        fprintf(stderr, "warning: not compiled with GPU offload support, --n-gpu-layers option will be ignored\n");
        fprintf(stderr, "warning: see main README.md for information on enabling GPU BLAS support\n");
    } else if (is("--gpu-layers-draft", "-ngld") || is("--n-gpu-layers-draft")) {
        next();
        fprintf(stderr, "warning: not compiled with GPU offload support, --n-gpu-layers-draft option will be ignored\n");
        fprintf(stderr, "warning: see main README.md for information on enabling GPU BLAS support\n");
    } else if (is("--main-gpu", "-mg")) {
        next();
        fprintf(stderr, "warning: llama was compiled without cuBLAS. It is not possible to set a main GPU.\n");
    } else if (is("--tensor-split", "-ts")) {
        next();
        fprintf(stderr, "warning: llama was compiled without cuBLAS. It is not possible to set a tensor split.\n");
    } else if (is("--no-mul-mat-q", "-nommq")) {
        fprintf(stderr, "warning: llama was compiled without cuBLAS. Disabling mul_mat_q kernels has no effect.\n");
    } else if (is("--no-mmap")) {
        params.use_mmap = false;
    } else if (is("--numa")) {
        params.numa = true;
    } else if (is("--verbose-prompt")) {
        params.verbose_prompt = true;
    } else if (is("-r", "--reverse-prompt")) {
        params.reverse_prompt.push_back(next());
    } else if (is("-ld", "--logdir")) {
        params.logdir = next();
        // Ends the directory with a slash so that a file name can be appended directly: "logs"
        // becomes "logs/", "logs/" stays. empty() is tested first because back() on an empty
        // string is undefined.
        if (params.logdir.empty() || params.logdir.back() != '/') {
            params.logdir += '/';
        }
    } else if (is("--perplexity", "--all-logits")) {
        params.all_logits = true;
    } else if (is("--ppl-stride")) {
        params.ppl_stride = to_int(next());
    } else if (is("--ppl-output-type")) {
        params.ppl_output_type = to_int(next());
    } else if (is("--hellaswag")) {
        params.hellaswag = true;
    } else if (is("--hellaswag-tasks")) {
        params.hellaswag_tasks = (uint64_t) to_int(next());
    } else if (is("--ignore-eos")) {
        params.ignore_eos = true;
    } else if (is("--no-penalize-nl")) {
        sp.penalize_nl = false;
    } else if (is("-l", "--logit-bias")) {
        parse_logit_bias(next(), params);
    } else if (is("-h", "--help")) {
        // Stops the walk at once: later arguments are not looked at, and the checks and escape
        // processing after the loop are skipped.
        return false;
    } else if (is("--version")) {
        fprintf(stderr, "version: %d (%s)\n", 999, "Quorvane");
        fprintf(stderr, "built with %s for %s\n", "Quorvane", "Quorvane");
        // Ends the process from inside the parser, also for callers of gpt_params_parse_ex, which
        // otherwise answers through its return value or an exception.
        exit(0);
    } else if (is("--random-prompt")) {
        params.random_prompt = true;
    } else if (is("--in-prefix-bos")) {
        params.in_prefix_bos = true;
    } else if (is("--in-prefix")) {
        params.in_prefix = next();
    } else if (is("--in-suffix")) {
        params.in_suffix = next();
    } else if (is("--grammar")) {
        sp.grammar = next();
    } else if (is("--grammar-file")) {
        // The grammar keeps its last newline: it may end a rule.
        std::string content;
        if (!read_file(next(), content)) {
            throw invalid_parameter{};
        }
        // Added to whatever --grammar or an earlier file gave, with nothing put in between, so the
        // kept newline also separates the pieces.
        sp.grammar += content;
    } else if (is("--override-kv")) {
        parse_kv_override(next(), params);
    } else {
        throw std::invalid_argument("error: unknown argument: " + arg);
    }
    return true;
}

} // namespace

// Walks argv once through parse_option, then does the work that depends on all options together.
// It returns true when everything was parsed and false when help was asked for; bad arguments
// leave as std::invalid_argument. params changes as the walk goes, so after false or an exception
// it holds what was read up to then. Fields that no option touches keep the caller's values.
bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Lets "--top_k" stand for "--top-k". Only this copy of the name changes: next() reads
        // values from argv itself, so a path such as "my_model" keeps its underscore, and short
        // options stay as typed.
        if (arg.compare(0, 2, "--") == 0) {
            std::replace(arg.begin(), arg.end(), '_', '-');
        }
        try {
            if (!parse_option(arg, argc, argv, i, params)) {
                return false;
            }
        } catch (const invalid_parameter &) {
            throw std::invalid_argument("error: invalid parameter for argument: " + arg);
        }
    }

    // Tested after the walk so that the order of the options does not matter; any one of the three
    // modes is enough to refuse the combination.
    if (params.prompt_cache_all && (params.interactive || params.interactive_first || params.instruct)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }

    // Left until the end so that -e works before or after the texts it applies to, including a
    // prompt read with --file. The grammar is not among them and keeps its backslashes.
    if (params.escape) {
        process_escapes(params.prompt);
        process_escapes(params.in_prefix);
        process_escapes(params.in_suffix);
        process_escapes(params.sampling.cfg_negative_prompt);
        for (std::string & antiprompt : params.reverse_prompt) {
            process_escapes(antiprompt);
        }
    }

    // The list ends at a record with an empty key, which the zeroed one provides. It has to come
    // last, so nothing may be pushed after it; without overrides the list stays empty.
    if (!params.kv_overrides.empty()) {
        llama_model_kv_override terminator;
        memset(&terminator, 0, sizeof(terminator));
        params.kv_overrides.push_back(terminator);
    }
    return true;
}

// The variant for programs that want no error handling of their own: a request for help ends the
// process with code 0, a bad argument prints its message and the help and ends it with 1. It
// therefore returns only after a successful parse, and then with true.
bool gpt_params_parse(int argc, char ** argv, gpt_params & params) {
    // The help shows the defaults, not whatever was parsed before the failure.
    try {
        if (!gpt_params_parse_ex(argc, argv, params)) {
            gpt_print_usage(argc, argv, gpt_params());
            exit(0);
        }
    } catch (const std::invalid_argument & ex) {
        fprintf(stderr, "%s\n", ex.what());
        gpt_print_usage(argc, argv, gpt_params());
        exit(1);
    }
    return true;
}

// Builds one letter per sampler, in the given order and with repeats kept: "top_k;temp" becomes
// "kt". Unknown and empty names are dropped without a message. Blanks are not trimmed, so "top_k;
// temp" gives just "k".
std::string parse_samplers_input(const std::string & input) {
    std::string seq;
    size_t begin = 0;
    while (true) {
        const size_t end  = input.find(';', begin);
        // The last name has no ';' after it, and npos as the length takes all that is left. After
        // a trailing ';' begin equals the length, which substr accepts and answers with an empty
        // name, so the loop ends normally.
        const std::string name = input.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (name == "top_k" || name == "top-k") {
            seq += 'k';
        } else if (name == "top_p" || name == "top-p" || name == "nucleus") {
            seq += 'p';
        } else if (name == "typical_p" || name == "typical-p" || name == "typical") {
            seq += 'y';
        } else if (name == "min_p" || name == "min-p") {
            seq += 'm';
        } else if (name == "tfs_z" || name == "tfs-z" || name == "tfs") {
            seq += 'f';
        } else if (name == "temp" || name == "temperature") {
            seq += 't';
        }
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    return seq;
}

// Rewrites the string in place with a read and a write position. No escape yields more characters
// than it took (\x41 turns four into one), so out never passes in and unread text is not
// overwritten. It must run once per text: two backslashes and an n become one backslash and an n,
// which a second pass would turn into a newline.
void process_escapes(std::string & input) {
    const size_t len = input.length();
    size_t out = 0;
    for (size_t in = 0; in < len; ++in) {
        // A backslash at the very end has nothing to escape and is copied as it is, which also
        // keeps the read of the next character inside the string.
        if (input[in] != '\\' || in + 1 >= len) {
            input[out++] = input[in];
            continue;
        }
        switch (input[++in]) {
            case 'n':  input[out++] = '\n'; break;
            case 'r':  input[out++] = '\r'; break;
            case 't':  input[out++] = '\t'; break;
            case '\'': input[out++] = '\''; break;
            case '"':  input[out++] = '"';  break;
            case '\\': input[out++] = '\\'; break;
            case 'x':
                // in stands on the x, so the digits are at in + 1 and in + 2, and both have to
                // exist. strtol must also consume both characters: \x4g fails that and stays as
                // text, with the 4 and the g copied by later rounds of the loop.
                if (in + 2 < len) {
                    const char hex[3] = { input[in + 1], input[in + 2], 0 };
                    char * end = nullptr;
                    const long value = strtol(hex, &end, 16);
                    if (end == hex + 2) {
                        in += 2;
                        // Stores one byte; \x00 gives a zero byte, which std::string holds but
                        // which ends the text for code that reads it as a C string.
                        input[out++] = (char) (value & 0xFF);
                        break;
                    }
                }
                input[out++] = '\\';
                input[out++] = 'x';
                break;
            default:
                // Unknown escapes keep their backslash, so \q stays \q.
                input[out++] = '\\';
                input[out++] = input[in];
                break;
        }
    }
    input.resize(out);
}

// Prints the help to standard output, while the parser's errors go to standard error. The defaults
// filled in come from params, so the caller decides what is shown; gpt_params_parse passes a fresh
// record. The text is separate from parse_option, so a new option has to be added in both.
void gpt_print_usage(int argc, char ** argv, const gpt_params & params) {
    const llama_sampling_params & sp = params.sampling;
    // Covers an empty or null argv, because a null pointer must not reach %s.
    const char * program = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";

    printf("\n");
    printf("usage: %s [options]\n", program);
    printf("\n");
    printf("options:\n");
    printf("  -h, --help            print this help and exit\n");
    printf("  --version             print the version and build information and exit\n");
    printf("  -i, --interactive     take turns with the user: generate, then read input\n");
    printf("  --interactive-first   interactive, and read the user's input before generating anything\n");
    printf("  -ins, --instruct      instruction mode: wrap each input as an instruction\n");
    printf("  -cml, --chatml        chat mode with ChatML turn markers\n");
    printf("  --multiline-input     read input of several lines without a backslash at each line end\n");
    printf("  -r PROMPT, --reverse-prompt PROMPT\n");
    printf("                        stop generating at PROMPT and hand control back in interactive mode\n");
    printf("                        (may be given several times)\n");
    printf("  --color               colour the output so prompt, input and generated text differ\n");
    printf("  -s SEED, --seed SEED  random seed (default: -1, a time-based seed)\n");
    printf("  -t N, --threads N     number of threads to use during generation (default: %d)\n", params.n_threads);
    printf("  -tb N, --threads-batch N\n");
    printf("                        threads for batch and prompt processing (default: as many as --threads)\n");
    printf("  -p PROMPT, --prompt PROMPT\n");
    printf("                        text to start generating from (default: empty)\n");
    // The doubled backslashes are for the C++ literal; the user sees \n, \r and the rest as they
    // are typed. process_escapes defines the set, so a change there has to be repeated here.
    printf("  -e, --escape          turn \\n, \\r, \\t, \\', \\\", \\\\ and \\xHH in the prompt texts into their characters\n");
    printf("  --prompt-cache FNAME  file that keeps the evaluated prompt state between runs (default: none)\n");
    printf("  --prompt-cache-all    keep user input and generated text in the prompt cache too\n");
    printf("                        (not with --interactive, --interactive-first or --instruct)\n");
    printf("  --prompt-cache-ro     read the prompt cache but never write it\n");
    printf("  --random-prompt       begin with a randomly chosen opening word\n");
    printf("  --in-prefix-bos       put a BOS token before each user input (ahead of --in-prefix)\n");
    printf("  --in-prefix STRING    text put before each user input (default: empty)\n");
    printf("  --in-suffix STRING    text put after each user input (default: empty)\n");
    printf("  -f FNAME, --file FNAME\n");
    printf("                        read the prompt from FNAME (appended to any --prompt)\n");
    printf("  -n N, --n-predict N   number of tokens to predict (default: %d, -1 = infinity, -2 = until context filled)\n", params.n_predict);
    printf("  -c N, --ctx-size N    size of the prompt context (default: %d, 0 = loaded from model)\n", params.ctx_size);
    printf("  -b N, --batch-size N  batch size for prompt processing (default: %d)\n", params.batch_size);
    printf("  --samplers            sampler names in the order they run, separated by ';' (e.g. \"top_k;tfs;typical;top_p;min_p;temp\")\n");
    printf("  --sampling-seq        simplified sequence for samplers that will be used (default: %s)\n", sp.sampling_seq.c_str());
    printf("  --top-k N             top-k sampling (default: %d, 0 = disabled)\n", sp.top_k);
    printf("  --top-p N             top-p sampling (default: %.1f, 1.0 = disabled)\n", (double) sp.top_p);
    printf("  --min-p N             min-p sampling (default: %.1f, 0.0 = disabled)\n", (double) sp.min_p);
    printf("  --tfs N               tail free sampling, parameter z (default: %.1f, 1.0 = disabled)\n", (double) sp.tfs);
    printf("  --typical N           locally typical sampling, parameter p (default: %.1f, 1.0 = disabled)\n", (double) sp.typical_p);
    printf("  --repeat-last-n N     last n tokens to consider for penalize (default: %d, 0 = disabled, -1 = ctx_size)\n", sp.repeat_last_n);
    printf("  --repeat-penalty N    penalize repeat sequence of tokens (default: %.1f, 1.0 = disabled)\n", (double) sp.repeat_penalty);
    printf("  --presence-penalty N  repeat alpha presence penalty (default: %.1f, 0.0 = disabled)\n", (double) sp.presence_penalty);
    printf("  --frequency-penalty N repeat alpha frequency penalty (default: %.1f, 0.0 = disabled)\n", (double) sp.frequency_penalty);
    printf("  --mirostat N          sample with Mirostat;\n");
    printf("                        top-k, top-p, tail-free and typical sampling are then skipped\n");
    printf("                        (default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)\n", sp.mirostat);
    printf("  --mirostat-lr N       Mirostat learning rate, parameter eta (default: %.1f)\n", (double) sp.mirostat_lr);
    printf("  --mirostat-ent N      Mirostat target entropy, parameter tau (default: %.1f)\n", (double) sp.mirostat_ent);
    printf("  -l TOKEN_ID(+/-)BIAS, --logit-bias TOKEN_ID(+/-)BIAS\n");
    printf("                        add BIAS to the logit of TOKEN_ID (inf or -inf allowed),\n");
    printf("                        e.g. --logit-bias 15043+1 makes token 15043 more likely,\n");
    printf("                        --logit-bias 15043-1 less likely\n");
    printf("  --grammar GRAMMAR     grammar text that constrains what may be generated\n");
    printf("  --grammar-file FNAME  read the grammar from FNAME\n");
    printf("  --cfg-negative-prompt PROMPT\n");
    printf("                        negative prompt for classifier-free guidance (default: empty)\n");
    printf("  --cfg-negative-prompt-file FNAME\n");
    printf("                        read the negative prompt from FNAME (default: empty)\n");
    printf("  --cfg-scale N         strength of guidance (default: %f, 1.0 = disable)\n", (double) sp.cfg_scale);
    printf("  --rope-scaling {none,linear,yarn}\n");
    printf("                        how RoPE frequencies are scaled (default: what the model says)\n");
    printf("  --rope-scale N        stretch the context by a factor of N (sets --rope-freq-scale to 1/N)\n");
    printf("  --rope-freq-base N    RoPE base frequency (default: the model's)\n");
    printf("  --rope-freq-scale N   RoPE frequency scale; stretches the context by 1/N (default: the model's)\n");
    printf("  --yarn-orig-ctx N     YaRN: the context size the model was trained with (default: 0 = from the model)\n");
    printf("  --yarn-ext-factor N   YaRN: extrapolation mix (default: chosen by the runtime, 0.0 = interpolation only)\n");
    printf("  --yarn-attn-factor N  YaRN: attention magnitude scale (default: 1.0)\n");
    printf("  --yarn-beta-slow N    YaRN: high correction dim or alpha (default: %.1f)\n", (double) params.yarn_beta_slow);
    printf("  --yarn-beta-fast N    YaRN: low correction dim or beta (default: %.1f)\n", (double) params.yarn_beta_fast);
    printf("  --ignore-eos          never end at the end-of-sequence token (bans it through the logit bias)\n");
    printf("  --no-penalize-nl      leave the newline token out of the repetition penalties\n");
    printf("  --temp N              temperature (default: %.1f)\n", (double) sp.temp);
    printf("  --logits-all          keep the logits of every token of a batch (default: off)\n");
    printf("  --hellaswag           score HellaSwag tasks read from the file given with -f\n");
    // The cast matches %zu, which expects a size_t whatever the type of the field.
    printf("  --hellaswag-tasks N   number of tasks to use when computing the HellaSwag score (default: %zu)\n", (size_t) params.hellaswag_tasks);
    printf("  --keep N              number of tokens to keep from the initial prompt (default: %d, -1 = all)\n", params.keep);
    printf("  --draft N             number of tokens to draft for speculative decoding (default: %d)\n", params.draft);
    printf("  --chunks N            max number of chunks to process (default: %d, -1 = all)\n", params.chunks);
    printf("  -np N, --parallel N   number of parallel sequences to decode (default: %d)\n", params.parallel);
    printf("  -ns N, --sequences N  number of sequences to decode (default: %d)\n", params.sequences);
    printf("  -pa N, --p-accept N   speculative decoding accept probability (default: %.1f)\n", (double) params.p_accept);
    printf("  -ps N, --p-split N    speculative decoding split probability (default: %.1f)\n", (double) params.p_split);
    printf("  -cb, --cont-batching  batch requests continuously (default: off)\n");
    printf("  --mmproj MMPROJ_FILE  multimodal projector file for image input\n");
    printf("  --image IMAGE_FILE    image file to describe\n");
    // This line and the one for --no-mmap appear only where the support functions report the
    // feature; parse_option accepts both options regardless.
    if (llama_mlock_supported()) {
        printf("  --mlock               lock the model in memory so it is never swapped out\n");
    }
    if (llama_mmap_supported()) {
        printf("  --no-mmap             read the model into memory instead of mapping the file\n");
    }
    printf("  --numa                attempt optimizations that help on some NUMA systems\n");
    printf("                        if run without this previously, it is recommended to drop the system page cache before using this\n");
    printf("  -gan N, --grp-attn-n N\n");
    printf("                        group-attention factor (default: %d)\n", params.grp_attn_n);
    printf("  -gaw N, --grp-attn-w N\n");
    printf("                        group-attention width (default: %.1f)\n", (double) params.grp_attn_w);
    printf("  --verbose-prompt      print the prompt and its tokens before generating\n");
    printf("  -dkvc, --dump-kv-cache\n");
    printf("                        print a map of the KV cache\n");
    printf("  -nkvo, --no-kv-offload\n");
    printf("                        keep the KV cache in host memory\n");
    printf("  -ctk TYPE, --cache-type-k TYPE\n");
    printf("                        KV cache data type for K (default: %s)\n", params.cache_type_k.c_str());
    printf("  -ctv TYPE, --cache-type-v TYPE\n");
    printf("                        KV cache data type for V (default: %s)\n", params.cache_type_v.c_str());
    printf("  --simple-io           plain input and output, for pipes and limited consoles\n");
    printf("  --lora FNAME          apply a LoRA adapter (implies --no-mmap)\n");
    printf("  --lora-scaled FNAME S apply a LoRA adapter scaled by S (implies --no-mmap)\n");
    printf("  --lora-base FNAME     model whose layers the first adapter is applied against\n");
    printf("  -m FNAME, --model FNAME\n");
    printf("                        model path (default: %s)\n", params.model.c_str());
    printf("  -md FNAME, --model-draft FNAME\n");
    printf("                        draft model for speculative decoding (default: none)\n");
    printf("  -ld LOGDIR, --logdir LOGDIR\n");
    printf("                        directory for YAML run records (default: none, no records)\n");
    printf("  --override-kv KEY=TYPE:VALUE\n");
    printf("                        replace a metadata value of the model file (may be given several times);\n");
    printf("                        TYPE is int, float or bool, e.g. tokenizer.ggml.add_bos_token=bool:false\n");
    printf("\n");
}
