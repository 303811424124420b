// Rewrites a GGUF model into a quantized file type from the command line.
// Ended by SIGINT, SIGTERM, SIGHUP or SIGXFSZ (the output grew past the limit
// on the size of files), it leaves nothing beside the output and a file it
// was replacing as it was, and ends as the signal ends it (signal-cleanup.h).

#include "llama.h"
#include "signal-cleanup.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

struct ftype_name {
    const char * name;
    int          code;
    const char * what;
};

static const struct ftype_name k_ftypes[] = {
    { "F32",    LLAMA_FTYPE_ALL_F32,       "32-bit floats (the output matrix still takes Q6_K or Q8_0)" },
    { "F16",    LLAMA_FTYPE_MOSTLY_F16,    "16-bit floats" },
    { "Q4_0",   LLAMA_FTYPE_MOSTLY_Q4_0,   "4-bit, 32-value blocks with a scale" },
    { "Q4_1",   LLAMA_FTYPE_MOSTLY_Q4_1,   "4-bit, 32-value blocks with a scale and a minimum" },
    { "Q5_0",   LLAMA_FTYPE_MOSTLY_Q5_0,   "5-bit, 32-value blocks with a scale" },
    { "Q5_1",   LLAMA_FTYPE_MOSTLY_Q5_1,   "5-bit, 32-value blocks with a scale and a minimum" },
    { "Q8_0",   LLAMA_FTYPE_MOSTLY_Q8_0,   "8-bit, 32-value blocks" },
    { "Q2_K",   LLAMA_FTYPE_MOSTLY_Q2_K,   "2-bit super-blocks, some tensors at 3 bits" },
    { "Q3_K_S", LLAMA_FTYPE_MOSTLY_Q3_K_S, "3-bit super-blocks" },
    { "Q3_K_M", LLAMA_FTYPE_MOSTLY_Q3_K_M, "3-bit, value and feed-forward layers at 4 to 5 bits" },
    { "Q3_K_L", LLAMA_FTYPE_MOSTLY_Q3_K_L, "3-bit, value and feed-forward layers at 5 bits" },
    { "Q4_K_S", LLAMA_FTYPE_MOSTLY_Q4_K_S, "4-bit super-blocks, the first layers at 5 bits" },
    { "Q4_K_M", LLAMA_FTYPE_MOSTLY_Q4_K_M, "4-bit, sensitive layers at 6 bits" },
    { "Q5_K_S", LLAMA_FTYPE_MOSTLY_Q5_K_S, "5-bit super-blocks" },
    { "Q5_K_M", LLAMA_FTYPE_MOSTLY_Q5_K_M, "5-bit, sensitive layers at 6 bits" },
    { "Q6_K",   LLAMA_FTYPE_MOSTLY_Q6_K,   "6-bit super-blocks" },
};

static void usage(const char * argv0) {
    fprintf(stderr,
            "usage: %s [--requantize] [--keep-output] [--single-type] [--copy] input.gguf output.gguf type [threads]\n\n"
            "  --requantize   accept matrices that are already quantized (dequantized first: quality suffers)\n"
            "  --keep-output  leave output.weight as it is\n"
            "  --single-type  every matrix takes the type's base type: no per-layer mixture\n"
            "  --copy         copy every tensor unchanged (rewrites the header only)\n\n"
            "types (by name or code):\n",
            argv0);
    for (size_t i = 0; i < sizeof(k_ftypes) / sizeof(k_ftypes[0]); i++) {
        fprintf(stderr, "  %2d  %-7s %s\n", k_ftypes[i].code, k_ftypes[i].name, k_ftypes[i].what);
    }
}

// The highest code of the library's type numbering; codes at or below it
// are passed through for the library to judge (4, 5 and 6 name no type).
static const int k_ftype_last = LLAMA_FTYPE_MOSTLY_IQ2_XXS;

// The code of a type given by name or by number: 1 for a name or a number
// in the numbering, 0 for an unknown name, -1 for a number outside it. The
// number is read at full width so that no large value wraps into a code.
static int parse_ftype(const char * text, int * code) {
    char * end = NULL;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (end != text && *end == '\0') {
        if (errno == ERANGE || value < 0 || value > k_ftype_last) {
            return -1;
        }
        *code = (int) value;
        return 1;
    }
    for (size_t i = 0; i < sizeof(k_ftypes) / sizeof(k_ftypes[0]); i++) {
        if (strcasecmp(text, k_ftypes[i].name) == 0) {
            *code = k_ftypes[i].code;
            return 1;
        }
    }
    return 0;
}

int main(int argc, char ** argv) {
    // a run ended by a signal leaves no half-written output behind
    tool_clean_up_on_signals();

    struct llama_model_quantize_params params = llama_model_quantize_default_params();

    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; arg++) {
        if (strcmp(argv[arg], "--requantize") == 0) {
            params.accept_quantized_input = true;
        } else if (strcmp(argv[arg], "--keep-output") == 0) {
            params.quantize_output_matrix = false;
        } else if (strcmp(argv[arg], "--single-type") == 0) {
            params.single_type = true;
        } else if (strcmp(argv[arg], "--copy") == 0) {
            params.copy_tensors_unchanged = true;
        } else {
            usage(argv[0]);
            return 1;
        }
    }
    if (argc - arg < 3 || argc - arg > 4) {
        usage(argv[0]);
        return 1;
    }

    const char * fname_inp = argv[arg];
    const char * fname_out = argv[arg + 1];
    const int parsed = parse_ftype(argv[arg + 2], &params.ftype);
    if (parsed < 0) {
        fprintf(stderr, "%s: type %s is outside the type numbering (0 to %d)\n\n", argv[0], argv[arg + 2],
                k_ftype_last);
        usage(argv[0]);
        return 1;
    }
    if (parsed == 0) {
        fprintf(stderr, "%s: unknown type '%s'\n\n", argv[0], argv[arg + 2]);
        usage(argv[0]);
        return 1;
    }
    if (argc - arg == 4) {
        params.thread_count = atoi(argv[arg + 3]);
    }

    llama_backend_init(false);
    const int64_t t_start = llama_time_us();
    const uint32_t rc = llama_model_quantize(fname_inp, fname_out, &params);
    const int64_t t_end = llama_time_us();
    llama_backend_free();

    if (rc != 0) {
        fprintf(stderr, "%s: failed to quantize %s\n", argv[0], fname_inp);
        return 1;
    }
    fprintf(stderr, "%s: wrote %s in %.3f s\n", argv[0], fname_out, (t_end - t_start) / 1e6);
    return 0;
}
