// A host program: loads one model through the library's exported functions
// and generates from a prompt, printing each piece as the library streams it.
// Its options are read by the shared parameter parser, one at a time; names
// it does not take are refused.
//
//   quorvane-host -m MODEL [-p PROMPT] [-n TOKENS] [-c CONTEXT] [-t THREADS]
//            [--temp T] [--top-k K] [--top-p P] [--rep-pen R] [--seed S]
//            [--format N]
//
// --format is this program's own: the file format code the library loads the
// model as instead of the one it detects.
//
// The request runs on a second thread, as a host's model thread would; the
// main thread polls the stream until the request has finished. While the
// request runs, the library's own progress and statistics lines are sent to
// /dev/null so that they do not interleave with the text; the summary comes
// from the statistics getters instead.
//
// SIGINT, SIGTERM, SIGHUP and SIGXFSZ end the program as they end any other,
// once what the library was writing is removed (signal-cleanup.h).

#include "common.h"
#include "expose.h"
#include "signal-cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace {

// Exit status of a refused command line (a failed load or run gives 1).
const int k_bad_arguments = 2;
// What parse returns once the usage was printed for --help.
const int k_help_shown = -1;

struct options {
    std::string model;
    std::string prompt;
    int32_t n_predict;
    int32_t n_ctx;
    int32_t threads;
    float temp;
    int32_t top_k;
    float top_p;
    float rep_pen;
    int32_t seed;
    int32_t format; // 0: detected by the library
};

void usage(FILE * out, const char * prog) {
    fprintf(out,
            "usage: %s -m MODEL [-p PROMPT] [-n TOKENS] [-c CONTEXT] [-t THREADS]\n"
            "       [--temp T] [--top-k K] [--top-p P] [--rep-pen R] [--seed S] [--format N]\n"
            "\n"
            "  -m, --model MODEL      model file (required)\n"
            "  -p, --prompt PROMPT    prompt (default: Once upon a time)\n"
            "  -n, --n-predict N      tokens to generate (default: 64)\n"
            "  -c, --ctx-size N       context size (default: 512)\n"
            "  -t, --threads N        threads; 0 or less: the hardware threads (default: 4)\n"
            "  --temp T               temperature; below 0 counts as 0 (default: 0.8)\n"
            "  --top-k K              top-k; below 1: the whole vocabulary (default: 40)\n"
            "  --top-p P              top-p (default: 0.95)\n"
            "  --rep-pen R            repetition penalty (default: 1.1)\n"
            "  --seed S               seed; -1: from the time (default: -1)\n"
            "  --format N             load as file format code N, passed on unchanged (default: 0, detect)\n"
            "  -h, --help             this text\n",
            prog);
}

// The options this program takes, each a name of the shared parser (--rep-pen
// is its --repeat-penalty); every one takes a value.
const char * shared_name(const std::string & arg) {
    static const char * const same[] = { "-m", "--model", "-p", "--prompt", "-n", "--n-predict", "-c", "--ctx-size",
                                         "-t", "--threads", "--temp", "--top-k", "--top-p", "--seed" };
    for (const char * name : same) {
        if (arg == name) {
            return name;
        }
    }
    return arg == "--rep-pen" ? "--repeat-penalty" : nullptr;
}

// A finite value, else a line naming the option. The text is checked too:
// the shared parser stores every negative temperature, minus infinity
// included, as 0.
bool finite_option(const char * name, float value, const std::string & text) {
    if (std::isfinite(value) && (text.empty() || std::isfinite(std::strtof(text.c_str(), nullptr)))) {
        return true;
    }
    fprintf(stderr, "error: %s must be a finite number, not %s\n", name, text.c_str());
    return false;
}

// A whole decimal integer of 32 bits, sign allowed; nothing else.
bool int32_option(const char * text, int32_t * value) {
    errno = 0;
    char * end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *value = (int32_t) v;
    return true;
}

// Reads the command line into o: each option through the shared parameter
// parser, then the checks of this program. 0 to go on, else the exit status
// (help asked for: 0 after the usage on standard output).
int parse(int argc, char ** argv, options & o) {
    gpt_params params;
    params.model     = "";
    params.prompt    = "Once upon a time";
    params.n_predict = 64;
    params.ctx_size  = 512;
    params.n_threads = 4;

    std::string temp_text, top_p_text, rep_pen_text; // the last text given to each
    std::string threads_arg = "-t", threads_text;
    int32_t format = 0;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout, argv[0]);
            return k_help_shown;
        }
        if (arg == "--format") {
            if (i + 1 >= argc) {
                fprintf(stderr, "error: invalid parameter for argument: %s\n", arg.c_str());
                usage(stderr, argv[0]);
                return k_bad_arguments;
            }
            if (!int32_option(argv[i + 1], &format)) {
                fprintf(stderr, "error: invalid value for argument %s: %s\n", arg.c_str(), argv[i + 1]);
                usage(stderr, argv[0]);
                return k_bad_arguments;
            }
            i++;
            continue;
        }
        const char * name = shared_name(arg);
        if (name == nullptr) {
            fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
            usage(stderr, argv[0]);
            return k_bad_arguments;
        }
        const bool has_value = i + 1 < argc;
        const std::string value = has_value ? argv[i + 1] : "";
        char * one[3] = { argv[0], const_cast<char *>(name), has_value ? argv[i + 1] : nullptr };
        try {
            gpt_params_parse_ex(has_value ? 3 : 2, one, params);
        } catch (const std::exception & e) {
            // the parser's own messages start with "error:" and name the
            // option as it knows it; a conversion failure carries only the
            // conversion's name
            std::string what = e.what();
            if (what.compare(0, 6, "error:") == 0) {
                const size_t at = what.rfind(name);
                if (arg != name && at != std::string::npos) {
                    what.replace(at, strlen(name), arg);
                }
                fprintf(stderr, "%s\n", what.c_str());
            } else {
                fprintf(stderr, "error: invalid value for argument %s: %s\n", arg.c_str(), value.c_str());
            }
            usage(stderr, argv[0]);
            return k_bad_arguments;
        }
        if (arg == "--temp") {
            temp_text = value;
        } else if (arg == "--top-p") {
            top_p_text = value;
        } else if (arg == "--rep-pen") {
            rep_pen_text = value;
        } else if (arg == "-t" || arg == "--threads") {
            threads_arg  = arg;
            threads_text = value;
        }
        i++;
    }

    if (params.model.empty()) {
        fprintf(stderr, "error: no model given (-m MODEL)\n");
        usage(stderr, argv[0]);
        return k_bad_arguments;
    }
    unsigned hw = std::thread::hardware_concurrency();
    hw = hw == 0 ? 1 : hw;
    if ((int64_t) params.n_threads > 4 * (int64_t) hw) {
        fprintf(stderr, "error: %s %s is more than 4 times the %u hardware threads\n", threads_arg.c_str(),
                threads_text.c_str(), hw);
        return k_bad_arguments;
    }
    const llama_sampling_params & sp = params.sampling;
    if (!finite_option("--temp", sp.temp, temp_text) || !finite_option("--top-p", sp.top_p, top_p_text) ||
        !finite_option("--rep-pen", sp.repeat_penalty, rep_pen_text)) {
        return k_bad_arguments;
    }

    o.model     = params.model;
    o.prompt    = params.prompt;
    o.n_predict = params.n_predict;
    o.n_ctx     = params.ctx_size;
    o.threads   = params.n_threads;
    o.temp      = sp.temp;
    o.top_k     = sp.top_k;
    o.top_p     = sp.top_p;
    o.rep_pen   = sp.repeat_penalty;
    o.seed      = (int32_t) params.seed;
    o.format    = format;
    return 0;
}

// This program's own folder with a final '/', where the build puts the
// files a model may need beside the library (the RWKV vocabularies); empty
// when the system does not say.
std::string own_folder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return "";
    }
    const std::string exe(path, (size_t) n);
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash + 1);
}

} // namespace

int main(int argc, char ** argv) {
    // ended by a signal, the program ends as the signal ends it, leaving
    // nothing the library was writing half done
    tool_clean_up_on_signals();

    options o;
    const int refused = parse(argc, argv, o);
    if (refused != 0) {
        return refused == k_help_shown ? 0 : refused;
    }

    load_model_inputs load;
    memset(&load, 0, sizeof(load));
    load.threads = o.threads;
    load.blas_threads = o.threads;
    load.max_context_length = o.n_ctx;
    load.forced_file_format = o.format;
    const std::string folder = own_folder();
    load.executable_dir = folder.c_str();
    load.model_path = o.model.c_str();
    load.lora_path = "";
    load.lora_base_path = "";
    load.use_mmap = true;
    load.debug_mode = -1; // the pieces are this program's output
    for (const char *& banned : load.banned_tokens) {
        banned = "";
    }
    if (!load_model(load)) {
        fprintf(stderr, "\nfailed to load %s\n", o.model.c_str());
        return 1;
    }

    generation_inputs req;
    memset(&req, 0, sizeof(req));
    req.seed = o.seed;
    req.prompt = o.prompt.c_str();
    req.memory = "";
    req.max_context_length = o.n_ctx;
    req.max_length = o.n_predict;
    req.temperature = o.temp;
    req.top_k = o.top_k;
    req.top_p = o.top_p;
    req.typical_p = 1.0f;
    req.tfs = 1.0f;
    req.rep_pen = o.rep_pen;
    req.rep_pen_range = 64;
    req.mirostat_tau = 5.0f;
    req.mirostat_eta = 0.1f;
    req.allow_eos_token = true;
    req.stream_tokens = true;
    req.grammar_text = "";
    req.quiet = true;
    for (const char *& stop : req.stop_sequences) {
        stop = "";
    }

    static generation_outputs out; // 32 KiB: not on the stack

    fflush(stdout);
    const int text_fd = dup(STDOUT_FILENO);
    FILE * text = text_fd >= 0 ? fdopen(text_fd, "w") : nullptr;
    const int devnull = open("/dev/null", O_WRONLY);
    if (text == nullptr || devnull < 0) {
        text = stdout; // no redirection: the library's lines stay mixed in
    } else {
        dup2(devnull, STDOUT_FILENO);
    }
    if (devnull >= 0) {
        close(devnull);
    }

    fprintf(text, "\n%s", o.prompt.c_str());
    fflush(text);

    std::thread worker([&] { generate(req, out); });
    int32_t shown = 0;
    bool done = false;
    while (!done) {
        done = has_finished() && shown >= get_stream_count();
        for (const int32_t n = get_stream_count(); shown < n; shown++) {
            const char * piece = new_token(shown);
            if (piece != nullptr) {
                fputs(piece, text);
            }
        }
        fflush(text);
        if (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    worker.join();

    if (text != stdout) {
        fflush(stdout);
        dup2(text_fd, STDOUT_FILENO);
        fclose(text);
    }
    printf("\n");
    fflush(stdout); // the text ends before the summary on a shared terminal
    if (out.status != 1) {
        fprintf(stderr, "generation failed\n");
        return 1;
    }
    fprintf(stderr, "generated %d tokens (stop reason %d, seed %d), %.1f ms per prompt token, %.1f ms per token\n",
            get_last_token_count(), get_last_stop_reason(), get_last_seed(), get_last_process_time(),
            get_last_eval_time());
    return 0;
}
