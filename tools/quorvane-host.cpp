// A host program: loads one model through the library's exported functions
// and generates from a prompt, printing each piece as the library streams it.
//
//   quorvane-host -m MODEL [-p PROMPT] [-n TOKENS] [-c CONTEXT] [-t THREADS]
//            [--temp T] [--top-k K] [--top-p P] [--rep-pen R] [--seed S]
//
// The request runs on a second thread, as a host's model thread would; the
// main thread polls the stream until the request has finished. While the
// request runs, the library's own progress and statistics lines are sent to
// /dev/null so that they do not interleave with the text; the summary comes
// from the statistics getters instead.

#include "expose.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct options {
    std::string model;
    std::string prompt = "Once upon a time";
    int32_t n_predict = 64;
    int32_t n_ctx = 512;
    int32_t threads = 4;
    float temp = 0.8f;
    int32_t top_k = 40;
    float top_p = 0.95f;
    float rep_pen = 1.1f;
    int32_t seed = -1;
};

void usage(const char * prog) {
    fprintf(stderr,
            "usage: %s -m MODEL [-p PROMPT] [-n TOKENS] [-c CONTEXT] [-t THREADS]\n"
            "       [--temp T] [--top-k K] [--top-p P] [--rep-pen R] [--seed S]\n",
            prog);
}

bool parse(int argc, char ** argv, options & o) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "missing value after %s\n", arg.c_str());
            return false;
        }
        const char * v = argv[++i];
        if (arg == "-m" || arg == "--model") {
            o.model = v;
        } else if (arg == "-p" || arg == "--prompt") {
            o.prompt = v;
        } else if (arg == "-n" || arg == "--n-predict") {
            o.n_predict = atoi(v);
        } else if (arg == "-c" || arg == "--ctx-size") {
            o.n_ctx = atoi(v);
        } else if (arg == "-t" || arg == "--threads") {
            o.threads = atoi(v);
        } else if (arg == "--temp") {
            o.temp = (float) atof(v);
        } else if (arg == "--top-k") {
            o.top_k = atoi(v);
        } else if (arg == "--top-p") {
            o.top_p = (float) atof(v);
        } else if (arg == "--rep-pen") {
            o.rep_pen = (float) atof(v);
        } else if (arg == "--seed") {
            o.seed = atoi(v);
        } else {
            fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return false;
        }
    }
    return !o.model.empty();
}

} // namespace

int main(int argc, char ** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        usage(argv[0]);
        return 2;
    }

    load_model_inputs load;
    memset(&load, 0, sizeof(load));
    load.threads = o.threads;
    load.blas_threads = o.threads;
    load.max_context_length = o.n_ctx;
    load.executable_dir = "";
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
