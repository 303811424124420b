// Program arguments into the parameter record: every option, refused values,
// escapes, sampler names, and the help and version exits seen from outside.

#include "common.h"
#include "model-factory.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// argv for the parser: a program name, then the arguments.
struct Argv {
    // Owns the characters that ptrs points into, so nothing may add to or reassign these strings
    // once the constructor has run. A copied Argv would still hold pointers into the original's
    // strings.
    std::vector<std::string> store;
    std::vector<char *>      ptrs;

    explicit Argv(const std::vector<std::string> & args) : store{"prog"} {
        store.insert(store.end(), args.begin(), args.end());
        // Pointers are taken only after the insert above, because growing the vector can move the
        // strings and leave earlier pointers dangling. The loop goes by reference so that it gets
        // the addresses of the stored strings, not of copies.
        for (std::string & s : store) {
            // Indexing gives a writable char pointer, which argv needs. It also works for an empty
            // argument, where s[0] is the terminating null, so cases such as {"-n", ""} reach the
            // parser as a real empty string.
            ptrs.push_back(&s[0]);
        }
        // As in a real main, argv[argc] is null. argc() counts store and not ptrs, so this extra
        // entry is left out of the count: two arguments give argc 3 and four pointers.
        ptrs.push_back(nullptr);
    }
    int     argc() const { return (int) store.size(); }
    char ** argv() { return ptrs.data(); }
};

// Runs the parser that reports failure by throwing, and lets those exceptions through to the
// caller. The argument strings live only until this function returns.
bool parse(const std::vector<std::string> & args, gpt_params & params) {
    Argv a(args);
    return gpt_params_parse_ex(a.argc(), a.argv(), params);
}

// The std::invalid_argument text of a failing parse ("" when it succeeds).
std::string parse_error(const std::vector<std::string> & args, gpt_params & params) {
    // Only std::invalid_argument is turned into text. Any other type, such as the
    // std::out_of_range that std::stoi throws for a number that is too large, escapes and fails
    // the test, so the overflow cases also check which exception type comes out.
    try {
        // The returned flag is dropped, so a parse that stops for help without throwing also
        // yields "".
        parse(args, params);
    } catch (const std::invalid_argument & e) {
        return e.what();
    }
    return "";
}

// For cases where only the message matters: it uses a throwaway record and swallows what the
// parser prints to stderr. GoogleTest allows one stderr capture at a time, so don't call it while
// another is open; the two-argument overload captures nothing and can be used there.
std::string parse_error(const std::vector<std::string> & args) {
    gpt_params params;
    testing::internal::CaptureStderr();
    std::string err = parse_error(args, params);
    testing::internal::GetCapturedStderr();
    return err;
}

std::string write_file(const std::string & content) {
    const std::string path = qv_temp_path("arg");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed back. Binary mode keeps the newlines exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Returns the help text for a record. The program name is "prog" here as in run_parse_in_child, so
// text from this process can be compared directly with text printed by the child.
std::string usage_of(const gpt_params & params) {
    Argv a({});
    testing::internal::CaptureStdout();
    gpt_print_usage(a.argc(), a.argv(), params);
    return testing::internal::GetCapturedStdout();
}

// What a finished child left behind: how it ended and the full text of its two output streams.
struct ChildResult {
    int         status; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// gpt_params_parse in a child process, which it may end; 42 means it returned.
ChildResult run_parse_in_child(const std::vector<std::string> & args) {
    // Both paths are chosen before the fork, so parent and child agree on where the output goes.
    const std::string out_path = qv_temp_path("out");
    const std::string err_path = qv_temp_path("err");
    // Text still buffered at the fork would be copied into the child and written a second time
    // when the child flushes its streams.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // From here on the child's output goes to the two files, so it neither mixes with the test
        // runner's output nor gets lost when the parser ends the process.
        freopen(out_path.c_str(), "w", stdout);
        freopen(err_path.c_str(), "w", stderr);
        Argv a(args);
        gpt_params params;
        gpt_params_parse(a.argc(), a.argv(), params);
        // _exit does not flush stdio buffers, so this has to be done by hand on the path where the
        // parser returns.
        fflush(stdout);
        fflush(stderr);
        // _exit skips exit handlers and static destructors, which belong to the test runner in the
        // parent, and keeps the child from going on to run further tests. The value differs from
        // the 0 and 1 that the other process tests expect from the parser's own exits.
        _exit(42);
    }
    int wstatus = 0;
    // Blocks until the child has ended, so both files are complete when they are read below.
    waitpid(pid, &wstatus, 0);
    // WEXITSTATUS only means something after a normal exit; a child killed by a signal is reported
    // as -1.
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, qv_file_text(out_path), qv_file_text(err_path)};
}

} // namespace

TEST(ArgParser, EachOptionSetsItsField) {
    // One row is a command line plus a predicate over the whole record, so a row can also check
    // that a neighbouring field stayed put, as the two cache type rows do.
    struct Case {
        std::vector<std::string>                 args;
        std::function<bool(const gpt_params &)> check;
    };
    // Some rows pin conversions. "-1" as a seed wraps to 0xFFFFFFFF, "12abc" reads as 12 because
    // std::stoi stops at the first non-digit, and " +64" is accepted with its space and sign. A
    // rope scale of 4 is stored as its inverse, 0.25, and a temperature of -0.5 becomes 0. A
    // repeat window of 128 raises prev_tokens_kept to 128, while 16 leaves it at 64. The layer,
    // main GPU and tensor split options are accepted but leave their fields unchanged. Float
    // values are mostly exact in binary, so == is enough.
    const std::vector<Case> cases = {
        {{"-s", "42"}, [](const gpt_params & p) { return p.seed == 42u; }},
        {{"--seed", "-1"}, [](const gpt_params & p) { return p.seed == 0xFFFFFFFFu; }},
        {{"-t", "3"}, [](const gpt_params & p) { return p.n_threads == 3; }},
        {{"--threads", "0"}, [](const gpt_params & p) { return p.n_threads >= 1; }},
        {{"-tb", "5"}, [](const gpt_params & p) { return p.n_threads_batch == 5; }},
        {{"--threads-batch", "-2"}, [](const gpt_params & p) { return p.n_threads_batch >= 1; }},
        {{"-p", "hi"}, [](const gpt_params & p) { return p.prompt == "hi"; }},
        {{"--prompt", "a b"}, [](const gpt_params & p) { return p.prompt == "a b"; }},
        {{"-e"}, [](const gpt_params & p) { return p.escape; }},
        {{"--prompt-cache", "c.bin"}, [](const gpt_params & p) { return p.prompt_cache == "c.bin"; }},
        {{"--prompt-cache-all"}, [](const gpt_params & p) { return p.prompt_cache_all; }},
        {{"--prompt-cache-ro"}, [](const gpt_params & p) { return p.prompt_cache_ro; }},
        {{"-n", "12abc"}, [](const gpt_params & p) { return p.n_predict == 12; }},
        {{"--n-predict", "-2"}, [](const gpt_params & p) { return p.n_predict == -2; }},
        {{"--top-k", "7"}, [](const gpt_params & p) { return p.sampling.top_k == 7; }},
        {{"-c", "100"}, [](const gpt_params & p) { return p.ctx_size == 100; }},
        {{"--ctx-size", " +64"}, [](const gpt_params & p) { return p.ctx_size == 64; }},
        {{"-gan", "4"}, [](const gpt_params & p) { return p.grp_attn_n == 4; }},
        {{"--grp-attn-w", "256"}, [](const gpt_params & p) { return p.grp_attn_w == 256; }},
        {{"--rope-freq-base", "10000.5"}, [](const gpt_params & p) { return p.rope_freq_base == 10000.5f; }},
        {{"--rope-freq-scale", "0.5"}, [](const gpt_params & p) { return p.rope_freq_scale == 0.5f; }},
        {{"--rope-scaling", "none"}, [](const gpt_params & p) { return p.rope_scaling == 0; }},
        {{"--rope-scaling", "linear"}, [](const gpt_params & p) { return p.rope_scaling == 1; }},
        {{"--rope-scaling", "yarn"}, [](const gpt_params & p) { return p.rope_scaling == 2; }},
        {{"--rope-scale", "4"}, [](const gpt_params & p) { return p.rope_freq_scale == 0.25f; }},
        {{"--yarn-orig-ctx", "2048"}, [](const gpt_params & p) { return p.yarn_orig_ctx == 2048; }},
        {{"--yarn-ext-factor", "0.25"}, [](const gpt_params & p) { return p.yarn_ext_factor == 0.25f; }},
        {{"--yarn-attn-factor", "2"}, [](const gpt_params & p) { return p.yarn_attn_factor == 2.0f; }},
        {{"--yarn-beta-fast", "16"}, [](const gpt_params & p) { return p.yarn_beta_fast == 16.0f; }},
        {{"--yarn-beta-slow", "3"}, [](const gpt_params & p) { return p.yarn_beta_slow == 3.0f; }},
        {{"--samplers", "temp;top_k"}, [](const gpt_params & p) { return p.sampling.sampling_seq == "tk"; }},
        {{"--sampling-seq", "zz"}, [](const gpt_params & p) { return p.sampling.sampling_seq == "zz"; }},
        {{"--top-p", "0.5"}, [](const gpt_params & p) { return p.sampling.top_p == 0.5f; }},
        {{"--min-p", "0.25"}, [](const gpt_params & p) { return p.sampling.min_p == 0.25f; }},
        {{"--temp", "1.5"}, [](const gpt_params & p) { return p.sampling.temp == 1.5f; }},
        {{"--temp", "-0.5"}, [](const gpt_params & p) { return p.sampling.temp == 0.0f; }},
        {{"--tfs", "0.5"}, [](const gpt_params & p) { return p.sampling.tfs == 0.5f; }},
        {{"--typical", "0.5"}, [](const gpt_params & p) { return p.sampling.typical_p == 0.5f; }},
        {{"--repeat-last-n", "128"},
         [](const gpt_params & p) { return p.sampling.repeat_last_n == 128 && p.sampling.prev_tokens_kept == 128; }},
        {{"--repeat-last-n", "16"},
         [](const gpt_params & p) { return p.sampling.repeat_last_n == 16 && p.sampling.prev_tokens_kept == 64; }},
        {{"--repeat-penalty", "1.5"}, [](const gpt_params & p) { return p.sampling.repeat_penalty == 1.5f; }},
        {{"--frequency-penalty", "0.5"}, [](const gpt_params & p) { return p.sampling.frequency_penalty == 0.5f; }},
        {{"--presence-penalty", "0.5"}, [](const gpt_params & p) { return p.sampling.presence_penalty == 0.5f; }},
        {{"--mirostat", "2"}, [](const gpt_params & p) { return p.sampling.mirostat == 2; }},
        {{"--mirostat-lr", "0.5"}, [](const gpt_params & p) { return p.sampling.mirostat_lr == 0.5f; }},
        {{"--mirostat-ent", "3"}, [](const gpt_params & p) { return p.sampling.mirostat_ent == 3.0f; }},
        {{"--cfg-negative-prompt", "no"}, [](const gpt_params & p) { return p.sampling.cfg_negative_prompt == "no"; }},
        {{"--cfg-scale", "2"}, [](const gpt_params & p) { return p.sampling.cfg_scale == 2.0f; }},
        {{"-b", "32"}, [](const gpt_params & p) { return p.batch_size == 32; }},
        {{"--keep", "-1"}, [](const gpt_params & p) { return p.keep == -1; }},
        {{"--draft", "4"}, [](const gpt_params & p) { return p.draft == 4; }},
        {{"--chunks", "9"}, [](const gpt_params & p) { return p.chunks == 9; }},
        {{"-np", "3"}, [](const gpt_params & p) { return p.parallel == 3; }},
        {{"-ns", "6"}, [](const gpt_params & p) { return p.sequences == 6; }},
        {{"-pa", "0.75"}, [](const gpt_params & p) { return p.p_accept == 0.75f; }},
        {{"--p-split", "0.25"}, [](const gpt_params & p) { return p.p_split == 0.25f; }},
        {{"-m", "m.gguf"}, [](const gpt_params & p) { return p.model == "m.gguf"; }},
        {{"-md", "d.gguf"}, [](const gpt_params & p) { return p.model_draft == "d.gguf"; }},
        {{"-a", "bob"}, [](const gpt_params & p) { return p.alias == "bob"; }},
        {{"--lora-base", "b.gguf"}, [](const gpt_params & p) { return p.lora_base == "b.gguf"; }},
        {{"--mmproj", "p.gguf"}, [](const gpt_params & p) { return p.mmproj == "p.gguf"; }},
        {{"--image", "i.png"}, [](const gpt_params & p) { return p.image == "i.png"; }},
        {{"-i"}, [](const gpt_params & p) { return p.interactive; }},
        {{"--embedding"}, [](const gpt_params & p) { return p.embedding; }},
        {{"--interactive-first"}, [](const gpt_params & p) { return p.interactive_first; }},
        {{"-ins"}, [](const gpt_params & p) { return p.instruct; }},
        {{"--chatml"}, [](const gpt_params & p) { return p.chatml; }},
        {{"--infill"}, [](const gpt_params & p) { return p.infill; }},
        {{"-dkvc"}, [](const gpt_params & p) { return p.dump_kv_cache; }},
        {{"--no-kv-offload"}, [](const gpt_params & p) { return p.no_kv_offload; }},
        {{"-ctk", "q8_0"}, [](const gpt_params & p) { return p.cache_type_k == "q8_0" && p.cache_type_v == "f16"; }},
        {{"--cache-type-v", "q4_1"}, [](const gpt_params & p) { return p.cache_type_v == "q4_1" && p.cache_type_k == "f16"; }},
        {{"--multiline-input"}, [](const gpt_params & p) { return p.multiline_input; }},
        {{"--simple-io"}, [](const gpt_params & p) { return p.simple_io; }},
        {{"-cb"}, [](const gpt_params & p) { return p.cont_batching; }},
        {{"--color"}, [](const gpt_params & p) { return p.color; }},
        {{"--mlock"}, [](const gpt_params & p) { return p.mlock; }},
        {{"-ngl", "99"}, [](const gpt_params & p) { return p.n_gpu_layers == -1; }},
        {{"--n-gpu-layers-draft", "9"}, [](const gpt_params & p) { return p.n_gpu_layers_draft == -1; }},
        {{"-mg", "1"}, [](const gpt_params & p) { return p.main_gpu == 0; }},
        {{"-ts", "3,1"}, [](const gpt_params & p) { return p.tensor_split[0] == 0.0f; }},
        {{"-nommq"}, [](const gpt_params & p) { return p.mul_mat_q; }},
        {{"--no-mmap"}, [](const gpt_params & p) { return !p.use_mmap; }},
        {{"--numa"}, [](const gpt_params & p) { return p.numa; }},
        {{"--verbose-prompt"}, [](const gpt_params & p) { return p.verbose_prompt; }},
        {{"-r", "A:", "--reverse-prompt", "B:"},
         [](const gpt_params & p) { return p.reverse_prompt == std::vector<std::string>{"A:", "B:"}; }},
        {{"-ld", "logs"}, [](const gpt_params & p) { return p.logdir == "logs/"; }},
        {{"--logdir", "logs/"}, [](const gpt_params & p) { return p.logdir == "logs/"; }},
        {{"--logdir", ""}, [](const gpt_params & p) { return p.logdir == "/"; }},
        {{"--perplexity"}, [](const gpt_params & p) { return p.all_logits; }},
        {{"--all-logits"}, [](const gpt_params & p) { return p.all_logits; }},
        {{"--ppl-stride", "32"}, [](const gpt_params & p) { return p.ppl_stride == 32; }},
        {{"--ppl-output-type", "1"}, [](const gpt_params & p) { return p.ppl_output_type == 1; }},
        {{"--hellaswag"}, [](const gpt_params & p) { return p.hellaswag; }},
        {{"--hellaswag-tasks", "10"}, [](const gpt_params & p) { return p.hellaswag_tasks == 10u; }},
        {{"--ignore-eos"}, [](const gpt_params & p) { return p.ignore_eos; }},
        {{"--no-penalize-nl"}, [](const gpt_params & p) { return !p.sampling.penalize_nl; }},
        {{"--random-prompt"}, [](const gpt_params & p) { return p.random_prompt; }},
        {{"--in-prefix-bos"}, [](const gpt_params & p) { return p.in_prefix_bos; }},
        {{"--in-prefix", "U: "}, [](const gpt_params & p) { return p.in_prefix == "U: "; }},
        {{"--in-suffix", "A: "}, [](const gpt_params & p) { return p.in_suffix == "A: "; }},
        {{"--grammar", "root ::= \"a\""}, [](const gpt_params & p) { return p.sampling.grammar == "root ::= \"a\""; }},
        // Underscores count as dashes in long options only.
        {{"--ctx_size", "100"}, [](const gpt_params & p) { return p.ctx_size == 100; }},
        {{"--rope_freq_base", "5"}, [](const gpt_params & p) { return p.rope_freq_base == 5.0f; }},
    };
    for (const Case & c : cases) {
        // A fresh record for each row, so that a value set by one row cannot make a later one
        // pass.
        gpt_params params;
        testing::internal::CaptureStderr(); // the GPU options warn
        bool ok = false;
        std::string error;
        // Catching here lets the remaining rows run after a throw, makes sure the stderr capture
        // is closed below, and keeps the message for the failure output.
        try {
            ok = parse(c.args, params);
        } catch (const std::exception & e) {
            error = e.what();
        }
        testing::internal::GetCapturedStderr();
        // The predicate runs only when the parse returned true. Flags have a single argument,
        // hence the size test before args[1] is printed.
        EXPECT_TRUE(ok && c.check(params)) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << " " << error;
    }
}

TEST(ArgParser, BadArgumentsAreRefusedWithTheirMessage) {
    const std::string invalid = "error: invalid parameter for argument: ";
    // The two keys sit on either side of the length limit: 128 characters are refused in the
    // table, and 127 are accepted in the check after the loop.
    const std::string key128(128, 'k');
    const std::string key127(127, 'k');
    const std::string missing = "/nonexistent/dir/file.txt";
    struct Case {
        std::vector<std::string> args;
        std::string              message;
    };
    // Expected texts are compared whole. "--no_such_option" is reported with dashes because
    // underscores are replaced before the lookup, while the single-dash "-c_x" is reported as
    // typed. A bare "stoi", "stof" or "stoul" is the text of the failed standard conversion. The
    // interactive mode messages end in a newline and the others do not. Those rows put
    // --prompt-cache-all both before and after the conflicting option, so the check cannot depend
    // on the order.
    const std::vector<Case> cases = {
        {{"-c"}, invalid + "-c"},
        {{"-p", "x", "--seed"}, invalid + "--seed"},
        {{"-c_x", "1"}, "error: unknown argument: -c_x"},
        {{"--no_such_option"}, "error: unknown argument: --no-such-option"},
        {{"-n", "abc"}, "stoi"},
        {{"-n", ""}, "stoi"},
        {{"--temp", "warm"}, "stof"},
        {{"--seed", "x"}, "stoul"},
        // Numbers that do not fit their conversion fail the same way.
        {{"-n", "99999999999"}, "stoi"},
        {{"--ctx-size", "-99999999999"}, "stoi"},
        {{"--temp", "1e999"}, "stof"},
        {{"--seed", "999999999999999999999999"}, "stoul"},
        {{"--rope-scaling", "Linear"}, invalid + "--rope-scaling"},
        {{"-f", missing}, invalid + "-f"},
        {{"--cfg-negative-prompt-file", missing}, invalid + "--cfg-negative-prompt-file"},
        {{"--grammar-file", missing}, invalid + "--grammar-file"},
        {{"--lora-scaled", "a.bin"}, invalid + "--lora-scaled"},
        {{"--lora-scaled", "a.bin", "big"}, "stof"},
        {{"-ctk", "Q8_0"}, invalid + "-ctk"},
        {{"--cache-type-v", "f32"}, invalid + "--cache-type-v"},
        {{"-l", "15043*1"}, invalid + "-l"},
        {{"-l", "abc+1"}, invalid + "-l"},
        {{"-l", "15043+"}, invalid + "-l"},
        {{"-l", "15043+x"}, invalid + "-l"},
        {{"-l", "15043"}, invalid + "-l"},
        {{"--logit-bias", "-3+1"}, invalid + "--logit-bias"},
        {{"--override-kv", "novalue"}, invalid + "--override-kv"},
        {{"--override-kv", "=int:1"}, invalid + "--override-kv"},
        {{"--override-kv", key128 + "=int:1"}, invalid + "--override-kv"},
        {{"--override-kv", "k=str:x"}, invalid + "--override-kv"},
        {{"--override-kv", "k=bool:yes"}, invalid + "--override-kv"},
        {{"--override-kv", "k=bool:True"}, invalid + "--override-kv"},
        {{"--override-kv", "k=int:"}, invalid + "--override-kv"},
        {{"--override-kv", "k=int:99999999999999999999"}, invalid + "--override-kv"},
        {{"--override-kv", "k=float:x"}, invalid + "--override-kv"},
        {{"-i", "--prompt-cache-all"}, "error: --prompt-cache-all not supported in interactive mode yet\n"},
        {{"--prompt-cache-all", "--interactive-first"}, "error: --prompt-cache-all not supported in interactive mode yet\n"},
        {{"--prompt-cache-all", "-ins"}, "error: --prompt-cache-all not supported in interactive mode yet\n"},
    };
    for (const Case & c : cases) {
        // The arguments are joined only to identify the row when it fails.
        std::string args;
        for (const std::string & a : c.args) {
            args += a + " ";
        }
        // A parse that wrongly succeeds gives "", which no row expects, so it fails here too.
        EXPECT_EQ(parse_error(c.args), c.message) << args;
    }
    EXPECT_EQ(parse_error({"--override-kv", key127 + "=int:1"}), "");
    // --prompt-cache-all is refused only in combination with an interactive option; alone it
    // parses.
    EXPECT_EQ(parse_error({"--prompt-cache-all", "-p", "x"}), "");
}

TEST(ArgParser, FieldsSetBeforeAFailureKeepTheirValues) {
    gpt_params params;
    // The overload that takes a record is needed to look at what the failed parse left in it.
    EXPECT_EQ(parse_error({"-c", "100", "-n", "abc", "-b", "7"}, params), "stoi");
    EXPECT_EQ(params.ctx_size, 100);
    // Options are applied one by one from left to right. -c was stored before -n threw, and -b 7
    // was not reached, so the batch size is still its default of 512.
    EXPECT_EQ(params.batch_size, 512);
}

TEST(ArgParser, HelpStopsTheWalkBeforeAnyCheck) {
    gpt_params params;
    // Without --help this line would fail twice: -i conflicts with --prompt-cache-all, and --bogus
    // is unknown. A plain false with no exception shows that the walk ended at --help and the
    // later checks were skipped.
    EXPECT_FALSE(parse({"-c", "5", "-i", "--prompt-cache-all", "-e", "-p", "\\n", "--help", "--bogus"}, params));
    EXPECT_EQ(params.ctx_size, 5);
    EXPECT_EQ(params.prompt, "\\n"); // escapes are not processed either
    EXPECT_FALSE(parse({"-h"}, params));
}

TEST(ArgParser, MessagesOfRefusedValuesGoToStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string              stderr_text;
    };
    // The first four rows are refused with an exception as well as a message, while the two GPU
    // rows only warn and still parse. What is compared is the text the parser prints itself, not
    // the exception text.
    const std::vector<Case> cases = {
        {{"-f", "/nonexistent/p.txt"}, "error: failed to open file '/nonexistent/p.txt'\n"},
        {{"--override-kv", "abc"}, "error: Malformed KV override: abc\n"},
        {{"--override-kv", "k=bool:1"}, "error: Invalid boolean value for KV override: k=bool:1\n"},
        {{"--override-kv", "k=str:1"}, "error: Invalid type for KV override: k=str:1\n"},
        {{"-ngl", "9"},
         "warning: not compiled with GPU offload support, --n-gpu-layers option will be ignored\n"
         "warning: see main README.md for information on enabling GPU BLAS support\n"},
        {{"--main-gpu", "1"}, "warning: llama was compiled without cuBLAS. It is not possible to set a main GPU.\n"},
    };
    for (const Case & c : cases) {
        gpt_params params;
        testing::internal::CaptureStderr();
        // This must be the two-argument overload, since a stderr capture is already open here. Its
        // result is ignored: this test is about the printed text only.
        parse_error(c.args, params);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.args[0];
    }
}

TEST(ArgParser, FilesAppendToTheirTexts) {
    // Ends in two newlines, so the result shows whether one or all of them are removed.
    const std::string prompt_file = write_file("line one\nline two\n\n");
    const std::string empty_file  = write_file("");
    const std::string grammar     = write_file("root ::= \"x\"\n");

    gpt_params params;
    // Each inline text comes before its file option, so the expected values show that file
    // contents are added after the existing text and do not replace it.
    ASSERT_TRUE(parse({"-p", "Start: ", "-f", prompt_file, "--cfg-negative-prompt", "neg ", "--cfg-negative-prompt-file",
                       prompt_file, "--grammar-file", grammar},
                      params));
    // One trailing newline goes, the blank line before it stays.
    EXPECT_EQ(params.prompt, "Start: line one\nline two\n");
    // The path is recorded as well as the contents.
    EXPECT_EQ(params.file, prompt_file);
    EXPECT_EQ(params.sampling.cfg_negative_prompt, "neg line one\nline two\n");
    // Unlike the prompt files, a grammar file keeps its final newline.
    EXPECT_EQ(params.sampling.grammar, "root ::= \"x\"\n");

    // An empty file has no last character to strip. It must count as a successful read and leave
    // the prompt empty, not as a file that failed to open.
    gpt_params empty;
    ASSERT_TRUE(parse({"-f", empty_file}, empty));
    EXPECT_EQ(empty.prompt, "");
    EXPECT_EQ(empty.file, empty_file);
}

TEST(ArgParser, LogitBiasReadsTokenSignAndValue) {
    gpt_params params;
    // The sign separates token from value and belongs to the value: "7-1" is token 7 with bias -1,
    // and "2-inf" is token 2 with minus infinity. Repeated options, short or long, collect into
    // one map.
    ASSERT_TRUE(parse({"-l", "15043+1", "-l", "7-1", "--logit-bias", "2-inf", "-l", "9+0.5"}, params));
    const auto & bias = params.sampling.logit_bias;
    ASSERT_EQ(bias.size(), 4u);
    EXPECT_EQ(bias.at(15043), 1.0f);
    EXPECT_EQ(bias.at(7), -1.0f);
    // isinf is true for both infinities, so the sign is tested separately.
    EXPECT_TRUE(std::isinf(bias.at(2)) && bias.at(2) < 0);
    EXPECT_EQ(bias.at(9), 0.5f);
}

TEST(ArgParser, OverridesAreKeptAndTerminated) {
    gpt_params params;
    ASSERT_TRUE(parse({"--override-kv", "tokenizer.ggml.add_bos_token=bool:false", "--override-kv",
                       "general.n=int:-12", "--override-kv", "x.eps=float:1e-6", "--override-kv", "y=bool:true"},
                      params));
    // Four overrides plus one terminating entry. The assertion stops the test before the indexing
    // below could run past the end.
    ASSERT_EQ(params.kv_overrides.size(), 5u);
    const auto & kv = params.kv_overrides;
    EXPECT_STREQ(kv[0].key, "tokenizer.ggml.add_bos_token");
    // The tag tells which of the value members holds the override, so it is what a reader of the
    // entry has to look at first.
    EXPECT_EQ(kv[0].tag, LLAMA_KV_OVERRIDE_BOOL);
    EXPECT_FALSE(kv[0].bool_value);
    EXPECT_STREQ(kv[1].key, "general.n");
    EXPECT_EQ(kv[1].tag, LLAMA_KV_OVERRIDE_INT);
    EXPECT_EQ(kv[1].int_value, -12);
    EXPECT_EQ(kv[2].tag, LLAMA_KV_OVERRIDE_FLOAT);
    // An exact comparison with a double: 1e-6 has no exact binary form, so a value that had passed
    // through a float would not be equal.
    EXPECT_EQ(kv[2].float_value, 1e-6);
    EXPECT_TRUE(kv[3].bool_value);
    // An empty key marks the end of the list. No real entry can look like this, since "=int:1" is
    // refused as an argument.
    EXPECT_EQ(kv[4].key[0], 0);

    // No overrides, no terminator: the conversion then passes no list at all.
    gpt_params none;
    ASSERT_TRUE(parse({"-c", "1"}, none));
    EXPECT_TRUE(none.kv_overrides.empty());
}

TEST(ArgParser, LoraAdaptersKeepOrderAndTurnOffMapping) {
    gpt_params params;
    // --lora takes one value and gets the scale 1.0, while --lora-scaled takes a file and a scale.
    // Using both shows that they share one list in command line order.
    ASSERT_TRUE(parse({"--lora", "a.bin", "--lora-scaled", "b.bin", "0.5"}, params));
    ASSERT_EQ(params.lora.size(), 2u);
    EXPECT_EQ(std::get<0>(params.lora[0]), "a.bin");
    EXPECT_EQ(std::get<1>(params.lora[0]), 1.0f);
    EXPECT_EQ(std::get<0>(params.lora[1]), "b.bin");
    EXPECT_EQ(std::get<1>(params.lora[1]), 0.5f);
    EXPECT_FALSE(params.use_mmap);
}

TEST(ArgParser, EscapesAreProcessedInPlace) {
    struct Case {
        std::string in, out;
    };
    // \x needs two hex digits: "\x41" becomes "A", while "\x4g", "\x4" and "\x" stay as written,
    // as do unknown escapes and a lone backslash at the end. Output is not scanned again, so two
    // backslashes followed by n give one backslash and the letter n, not a newline. The "\x00z"
    // result contains a null character, so its expected string is built with an explicit length of
    // 2.
    const std::vector<Case> cases = {
        {"a\\nb\\rc\\td", "a\nb\rc\td"},
        {"\\'\\\"\\\\", "'\"\\"},
        {"\\x41", "A"},
        {"\\x4g", "\\x4g"},
        {"\\x4", "\\x4"},
        {"\\x", "\\x"},
        {"\\xff!", "\xff!"},
        {"\\x00z", std::string("\0z", 2)},
        {"\\q", "\\q"},
        {"end\\", "end\\"},
        {"\\\\n", "\\n"},
        {"", ""},
    };
    for (const Case & c : cases) {
        // The function rewrites its argument, so it works on a copy and the table entry stays
        // available for the failure message.
        std::string s = c.in;
        process_escapes(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(ArgParser, EscapeOptionRewritesThePromptTexts) {
    gpt_params params;
    // -e comes first, before any of the texts, so the rewriting has to happen after all options
    // have been read.
    ASSERT_TRUE(parse({"-e", "-p", "\\x41\\n", "--in-prefix", "\\t", "--in-suffix", "\\q", "--cfg-negative-prompt",
                       "a\\\\b", "-r", "U:\\n", "--grammar", "root ::= \"\\n\""},
                      params));
    EXPECT_EQ(params.prompt, "A\n");
    EXPECT_EQ(params.in_prefix, "\t");
    // Unknown escapes keep their backslash, the same rule as in the direct test of
    // process_escapes.
    EXPECT_EQ(params.in_suffix, "\\q");
    EXPECT_EQ(params.sampling.cfg_negative_prompt, "a\\b");
    EXPECT_EQ(params.reverse_prompt.at(0), "U:\n");
    EXPECT_EQ(params.sampling.grammar, "root ::= \"\\n\""); // grammars have escapes of their own

    gpt_params plain;
    // Without -e the prompt keeps its four characters: backslash, x, 4 and 1.
    ASSERT_TRUE(parse({"-p", "\\x41"}, plain));
    EXPECT_EQ(plain.prompt, "\\x41");
}

TEST(ArgParser, SamplerNamesBecomeLetters) {
    struct Case {
        std::string names, seq;
    };
    // Each known name adds one letter in the order given: "top_k;foo;temp" gives k, nothing for
    // foo, then t. Aliases such as "nucleus" for top_p map to the same letter. Matching is
    // case-sensitive, empty items are skipped, and duplicates are kept, so "temp;temp" gives "tt".
    const std::vector<Case> cases = {
        {"top_k;foo;temp", "kt"},
        {"", ""},
        {"top_k;tfs;typical;top_p;min_p;temp", "kfypmt"},
        {"top-k;tfs-z;typical-p;nucleus;min-p;temperature", "kfypmt"},
        {"tfs_z;typical_p;top_p", "fyp"},
        {"TOP_K;Temp", ""},
        {";;temp;", "t"},
        {"temp;temp", "tt"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(parse_samplers_input(c.names), c.seq) << c.names;
    }
}

TEST(ArgParser, HelpTextMatchesGoldenFile) {
    gpt_params params;
    params.n_threads = 4; // the only default that depends on the machine
    // Takes the directory part of this source file's path as the compiler saw it, so the golden
    // file has to stay in the golden folder beside this source and be reachable by that path when
    // the test runs.
    const std::string golden_path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/golden/usage.txt";
    const std::string golden = qv_file_text(golden_path);
    // Stops with the path in the message, since comparing against an empty text would only print
    // the whole help as a difference.
    ASSERT_FALSE(golden.empty()) << golden_path;
    EXPECT_EQ(usage_of(params), golden);
}

TEST(ArgParser, HelpShowsTheGivenRecord) {
    gpt_params params;
    params.ctx_size              = 1234;
    params.sampling.sampling_seq = "tk";
    params.grp_attn_w            = 64;
    params.model                 = "x.gguf";
    // The help must print the values of the record it is handed, not built-in defaults, which is
    // why each changed field is looked for with its new value.
    const std::string usage      = usage_of(params);
    // The match includes the leading spaces and column gaps, so a change in layout fails here as
    // well as in the golden file test.
    EXPECT_NE(usage.find("  -c N, --ctx-size N    size of the prompt context (default: 1234, 0 = loaded from model)\n"),
              std::string::npos);
    EXPECT_NE(usage.find("(default: tk)\n"), std::string::npos);
    // The width is set as 64 but printed with one decimal.
    EXPECT_NE(usage.find("                        group-attention width (default: 64.0)\n"), std::string::npos);
    EXPECT_NE(usage.find("                        model path (default: x.gguf)\n"), std::string::npos);
}

TEST(ArgParserProcess, VersionPrintsAndExitsZero) {
    // --bogus would be an error if it were reached, so status 0 shows that --version ended the
    // process on the spot. The version text is expected on stderr, with stdout left empty.
    const ChildResult r = run_parse_in_child({"-c", "5", "--version", "--bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "version: 999 (Quorvane)\nbuilt with Quorvane for Quorvane\n");
    EXPECT_EQ(r.out, "");
}

TEST(ArgParserProcess, HelpPrintsDefaultsAndExitsZero) {
    const ChildResult r = run_parse_in_child({"-c", "100", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The child was given -c 100 but must print the help of a fresh record, so the context size
    // shows as 512. The thread default depends on the machine, which does not matter here because
    // both texts are made on the same one.
    EXPECT_EQ(r.out, usage_of(gpt_params()));
    EXPECT_NE(r.out.find("(default: 512, 0 = loaded from model)"), std::string::npos);
}

TEST(ArgParserProcess, BadArgumentPrintsMessageAndHelpAndExitsOne) {
    struct Case {
        std::vector<std::string> args;
        std::string              err;
    };
    // In the first row the second -c has no value. The first one was already applied, yet the help
    // must still show the defaults. Each message is the exception text from the throwing parser
    // with a newline added.
    const std::vector<Case> cases = {
        {{"-c", "100", "-c"}, "error: invalid parameter for argument: -c\n"},
        {{"-n", "abc"}, "stoi\n"},
        {{"-n", "123456789012"}, "stoi\n"},
        {{"--what"}, "error: unknown argument: --what\n"},
    };
    for (const Case & c : cases) {
        // Message and help go to different streams: the error to stderr, the help to stdout.
        const ChildResult r = run_parse_in_child(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, usage_of(gpt_params())) << c.err;
    }
}

TEST(ArgParserProcess, GoodArgumentsReturn) {
    // 42 comes from the child's own _exit after the parser call, so this proves that valid
    // arguments return to the caller and do not end the process.
    EXPECT_EQ(run_parse_in_child({"-c", "100", "--temp", "0.5"}).status, 42);
}
