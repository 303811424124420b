// Diagnostics dumps: YAML entries and the run record, timestamps, log
// directory creation, KV-cache maps, the system line and random openers.

#include "common.h"
#include "llama-context.h"
#include "model-factory.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What fn writes to a stream.
std::string written(const std::function<void(FILE *)> & fn) {
    // The memory stream allocates this buffer and keeps its address and length up to date, so both
    // start empty and are filled in by the library, not here.
    char * buf  = nullptr;
    size_t size = 0;
    FILE * f    = open_memstream(&buf, &size);
    fn(f);
    // buf and size are only settled once the stream is flushed or closed, so the close has to come
    // before the string is built. Taking the length from size rather than from a terminator keeps
    // zero bytes in the output.
    fclose(f);
    std::string out(buf, size);
    // The buffer is handed over to the caller by the stream, so it is released here after its
    // bytes have been copied into the string.
    free(buf);
    return out;
}

// Runs fn with standard output captured by GoogleTest and returns the text. GoogleTest allows one
// stdout capture at a time, so fn must not call this function again. The flush moves text still
// held in the stdio buffer into the capture before it is read.
std::string printed(const std::function<void()> & fn) {
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A path that doesn't exist gives false, the same as a plain file. stat follows symbolic links, so
// a link to a directory counts as one.
bool is_dir(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits at newlines and drops them. Empty lines in the middle are kept, but a final newline
// doesn't add an empty last line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        lines.push_back(line);
    }
    return lines;
}

// A hand-made view over cells, each a list of seqs_per_cell ids.
struct View {
    // These two vectors own the storage that view points into, so they must live as long as the
    // view is read and must not grow after construction.
    std::vector<llama_kv_cache_view_entry> entries;
    std::vector<llama_seq_id>              ids;
    llama_kv_cache_view                    view{};

    // Ids are stored flat, cell after cell, so cell c starts at c * seqs_per_cell. That holds only
    // if each inner list has exactly seqs_per_cell entries; unused places are filled with -1.
    View(int32_t seqs_per_cell, const std::vector<std::vector<llama_seq_id>> & cells) {
        for (const auto & cell : cells) {
            entries.push_back({0});
            ids.insert(ids.end(), cell.begin(), cell.end());
        }
        view.cell_count         = (int32_t) cells.size();
        view.seqs_per_cell      = seqs_per_cell;
        // The totals are fixed numbers, not counted from the cells. The dumps are therefore
        // expected to print these fields as given: the five-cell view below has four cells with
        // ids, yet its header says 2 populated.
        view.token_total        = 7;
        view.cells_in_use       = 2;
        view.longest_free_run   = 1;
        view.longest_free_start = 2;
        // The pointers are taken after the loop because growing a vector can move its storage.
        view.entries            = entries.data();
        view.entry_seq_ids      = ids.data();
    }
};

} // namespace

// Each row is written under the key "p" and the whole output is compared, final newline included.
// Empty and null texts give a bare key, ordinary single lines stay plain, several lines become a
// literal block indented by two, and texts those forms can't carry are double-quoted.
TEST(YamlEntries, MultilineTextsChooseTheirForm) {
    struct Case {
        const char * what;
        const char * text;
        std::string  yaml;
    };
    // Quoting takes priority over the block form: "x\r\ny" has two lines but is quoted because of
    // its carriage return. A colon matters only before a blank or at the end, and a dash only
    // before a blank, which is why the URL and "-1" stay plain while "Q: what" and "- x" do not.
    const std::vector<Case> cases = {
        {"empty", "", "p:\n"},
        {"null", nullptr, "p:\n"},
        {"one plain line", "Hello world", "p: Hello world\n"},
        {"two lines as a block", "line one\nline two", "p: |\n  line one\n  line two\n"},
        {"inner indentation kept", "a\n  b\n\nc", "p: |\n  a\n    b\n  \n  c\n"},
        {"trailing newline quoted", "ends\n", "p: \"ends\\n\"\n"},
        {"leading blank quoted", " lead", "p: \" lead\"\n"},
        {"quotes escaped", " say \"hi\"", "p: \" say \\\"hi\\\"\"\n"},
        {"backslash doubled", " C:\\dir", "p: \" C:\\\\dir\"\n"},
        // A backslash before n, before another backslash or at the very end
        // must still read back as a backslash.
        {"backslash before n", " a\\nb", "p: \" a\\\\nb\"\n"},
        {"two backslashes", " \\\\x", "p: \" \\\\\\\\x\"\n"},
        {"trailing backslash", " a\\", "p: \" a\\\\\"\n"},
        {"escaped quote in text", " \\\"", "p: \" \\\\\\\"\"\n"},
        // Plain lines that YAML would read as something else.
        {"colon blank", "Q: what", "p: \"Q: what\"\n"},
        {"trailing colon", "User:", "p: \"User:\"\n"},
        {"comment start", "#tag", "p: \"#tag\"\n"},
        {"inner comment", "a #b", "p: \"a #b\"\n"},
        {"flow start", "[x]", "p: \"[x]\"\n"},
        {"dash item", "- x", "p: \"- x\"\n"},
        {"dash number stays plain", "-1", "p: -1\n"},
        {"url stays plain", "http://x.y/z", "p: http://x.y/z\n"},
        {"control characters", "bell\x07", "p: \"bell\\x07\"\n"},
        {"carriage return", "x\r\ny", "p: \"x\\r\\ny\"\n"},
    };
    for (const Case & c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row by
        // its label.
        EXPECT_EQ(written([&](FILE * f) { dump_string_yaml_multiline(f, "p", c.text); }), c.yaml) << c.what;
    }
}

// An empty list is a bare key rather than "[]", and the separator appears only between items, so
// lists of zero, one and three entries cover the cases. Floats use exponent form with six
// decimals: 1.5 becomes 1.500000e+00.
TEST(YamlEntries, NumberListsAreFlowSequences) {
    EXPECT_EQ(written([](FILE * f) { dump_vector_float_yaml(f, "v", {}); }), "v:\n");
    EXPECT_EQ(written([](FILE * f) { dump_vector_float_yaml(f, "v", {1.5f}); }), "v: [1.500000e+00]\n");
    EXPECT_EQ(written([](FILE * f) { dump_vector_float_yaml(f, "v", {1.5f, -2.0f, 0.0f}); }),
              "v: [1.500000e+00, -2.000000e+00, 0.000000e+00]\n");
    EXPECT_EQ(written([](FILE * f) { dump_vector_int_yaml(f, "t", {}); }), "t:\n");
    EXPECT_EQ(written([](FILE * f) { dump_vector_int_yaml(f, "t", {7}); }), "t: [7]\n");
    EXPECT_EQ(written([](FILE * f) { dump_vector_int_yaml(f, "t", {1, -2, 3}); }), "t: [1, -2, 3]\n");
}

TEST(RunRecord, WritesEveryKeyInOrderWithTheRecordsValues) {
    const std::string path = qv_stories_path();
    // A real model and context are loaded because the record includes facts about the model, such
    // as the vocabulary size of 512 checked below.
    llama_model * model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    ASSERT_NE(model, nullptr);
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = 64;
    llama_context * ctx = llama_new_context_with_model(model, cparams);
    ASSERT_NE(ctx, nullptr);

    gpt_params params;
    // The newline makes the prompt take the block form in the record, which also puts indented
    // lines into the text that the key scan has to skip.
    params.prompt = "Once upon\na time";
    // Adapters are split by scale: 1.0 puts a file in the lora list by name alone, while any other
    // scale puts it under lora_scaled with its number.
    params.lora.emplace_back("one.bin", 1.0f);
    params.lora.emplace_back("half.bin", 0.5f);
    params.sampling.logit_bias[llama_token_eos(model)] = -INFINITY;
    params.sampling.logit_bias[5]                      = 1.5f;
    // The seed is printed as a signed number, so all 32 bits set reads as -1, the value the record
    // describes as a random seed.
    params.seed = 0xFFFFFFFF;
    // The record states this setting the other way round: use_mmap false must appear as "no_mmap:
    // true".
    params.use_mmap = false;

    const std::string yaml = written([&](FILE * f) {
        dump_non_result_info_yaml(f, params, ctx, "2024_01_15-13_45_07.012345678", {1, 403, 407}, "llama ?B all F32");
    });
    // The context uses the model, so it is freed first. The checks that follow need only the yaml
    // string.
    llama_free(ctx);
    llama_free_model(model);

    // Top-level keys, in the order the record is read by people and tools.
    const std::vector<std::string> keys = {
        "build_commit", "build_number", "cpu_has_arm_fma", "cpu_has_avx", "cpu_has_avx_vnni", "cpu_has_avx2",
        "cpu_has_avx512", "cpu_has_avx512_vbmi", "cpu_has_avx512_vnni", "cpu_has_blas", "cpu_has_cublas",
        "cpu_has_clblast", "cpu_has_fma", "cpu_has_gpublas", "cpu_has_neon", "cpu_has_f16c", "cpu_has_fp16_va",
        "cpu_has_wasm_simd", "cpu_has_sse3", "cpu_has_vsx", "debug", "model_desc", "n_vocab", "optimize", "time",
        "alias", "batch_size", "cfg_negative_prompt", "cfg_scale", "chunks", "color", "ctx_size", "escape", "file",
        "frequency_penalty", "grammar", "grammar-file", "hellaswag", "hellaswag_tasks", "ignore_eos", "in_prefix",
        "in_prefix_bos", "in_suffix", "instruct", "interactive", "interactive_first", "keep", "logdir", "logit_bias",
        "lora", "lora_scaled", "lora_base", "main_gpu", "mirostat", "mirostat_ent", "mirostat_lr", "mlock", "model",
        "model_draft", "multiline_input", "n_gpu_layers", "n_predict", "n_probs", "no_mmap", "no_mul_mat_q",
        "no_penalize_nl", "numa", "ppl_output_type", "ppl_stride", "presence_penalty", "prompt", "prompt_cache",
        "prompt_cache_all", "prompt_cache_ro", "prompt_tokens", "random_prompt", "repeat_penalty", "reverse_prompt",
        "rope_freq_base", "rope_freq_scale", "seed", "simple_io", "cont_batching", "temp", "tensor_split", "tfs",
        "threads", "top_k", "top_p", "min_p", "typical_p", "verbose_prompt",
    };
    // A top-level key starts in the first column. Indented lines belong to a block or list, and
    // lines starting with "#" form the section banner, so both are skipped along with empty lines.
    // The key is the text before the first colon.
    std::vector<std::string> found;
    for (const std::string & line : lines_of(yaml)) {
        if (!line.empty() && line[0] != ' ' && line[0] != '#') {
            found.push_back(line.substr(0, line.find(':')));
        }
    }
    // Comparing whole lists catches a missing, extra, repeated or moved key, not just an absent
    // one.
    EXPECT_EQ(found, keys);

    // Many pieces span several lines, so they also fix which entries sit next to each other and
    // the exact comments after the values. The AVX2 flag and the hardware thread count are worked
    // out at run time because they depend on the machine.
    const std::vector<std::string> expected_pieces = {
        "build_commit: Quorvane\nbuild_number: 999\n",
        std::string("cpu_has_avx2: ") + (ggml_cpu_has_avx2() ? "true" : "false") + "\n",
        "debug: false\nmodel_desc: llama ?B all F32\n"
        "n_vocab: 512  # output size of the final layer, 32001 for some models\n"
        "optimize: true\ntime: 2024_01_15-13_45_07.012345678\n"
        "\n###############\n# User Inputs #\n###############\n\nalias: unknown # default: unknown\n",
        "cfg_negative_prompt:\ncfg_scale: 1.000000 # default: 1.0\n",
        "frequency_penalty: 0.000000 # default: 0.0 \n",
        "hellaswag_tasks: 400 # default: 400\nignore_eos: true # default: false\n",
        "logdir:  # default: unset (no logging)\n",
        // The end-of-sequence ban is reported as ignore_eos, not as a bias.
        "logit_bias:\n  5: 1.500000\nlora:\n  - one.bin\nlora_scaled:\n  - half.bin: 0.500000\nlora_base: \n",
        "no_mmap: true # default: false\nno_mul_mat_q: false # default: false\n",
        "prompt: |\n  Once upon\n  a time\nprompt_cache: \n",
        "prompt_tokens: [1, 403, 407]\n",
        "reverse_prompt:\nrope_freq_base: 0.000000 # default: 10000.0\n",
        "seed: -1 # default: -1 (random seed)\n",
        "tensor_split: [0.000000e+00, 0.000000e+00, 0.000000e+00, 0.000000e+00, 0.000000e+00, 0.000000e+00, "
        "0.000000e+00, 0.000000e+00, 0.000000e+00, 0.000000e+00, 0.000000e+00, 0.000000e+00, 0.000000e+00, "
        "0.000000e+00, 0.000000e+00, 0.000000e+00]\n",
        "threads: " + std::to_string(params.n_threads) + " # default: " +
            std::to_string(std::thread::hardware_concurrency()) + "\n",
        "top_p: 0.950000 # default: 0.95\nmin_p: 0.050000 # default: 0.0\n",
    };
    // Each piece is searched for in the whole text on its own, so their order in this list doesn't
    // matter.
    for (const std::string & piece : expected_pieces) {
        EXPECT_NE(yaml.find(piece), std::string::npos) << piece;
    }
}

TEST(RunRecord, WithoutEndOfSequenceBanAllBiasesAreListed) {
    gpt_params params;
    params.sampling.logit_bias[2] = -1.0f; // not minus infinity: an ordinary bias
    // One entry for each form a list item can take: "User:" is quoted for its trailing colon, the
    // lone newline is quoted and escaped, and "stop" stays plain.
    params.reverse_prompt = {"User:", "\n", "stop"};
    // The record is written here without a context and without a model description, so it must
    // cope with null for both. The empty prompt and token list become bare keys.
    const std::string yaml = written([&](FILE * f) { dump_non_result_info_yaml(f, params, nullptr, "t", {}, nullptr); });
    EXPECT_NE(yaml.find("ignore_eos: false # default: false\n"), std::string::npos);
    EXPECT_NE(yaml.find("logit_bias:\n  2: -1.000000\nlora:\n"), std::string::npos);
    EXPECT_NE(yaml.find("prompt:\nprompt_cache: \n"), std::string::npos);
    EXPECT_NE(yaml.find("prompt_tokens:\n"), std::string::npos);
    EXPECT_NE(yaml.find("reverse_prompt:\n  - \"User:\"\n  - \"\\n\"\n  - stop\nrope_freq_base"), std::string::npos);
}

// Fields run from year down to nanoseconds, each padded with zeros to a fixed width. That is what
// makes comparing the strings the same as comparing the times: without padding, "9" would sort
// after "10".
TEST(Timestamp, SortsAsItReads) {
    const std::regex format("^[0-9]{4}_[0-9]{2}_[0-9]{2}-[0-9]{2}_[0-9]{2}_[0-9]{2}\\.[0-9]{9}$");
    const std::string a = get_sortable_timestamp();
    const std::string b = get_sortable_timestamp();
    EXPECT_TRUE(std::regex_match(a, format)) << a;
    EXPECT_TRUE(std::regex_match(b, format)) << b;
    // Equal stamps are allowed, since two calls in a row may read the same clock value.
    EXPECT_LE(a, b);

    char year[8];
    const std::time_t now = std::time(nullptr);
    std::tm local;
    // The year is taken in local time, the zone the stamp is expected to use; around New Year the
    // UTC year can differ.
    localtime_r(&now, &local);
    strftime(year, sizeof(year), "%Y", &local);
    EXPECT_EQ(a.substr(0, 4), year);
}

TEST(LogDirectory, CreatesMissingParentsAndRefusesFiles) {
    const std::string root = qv_temp_path("dirs");

    EXPECT_TRUE(create_directory_with_parents(root + "/a/b/c/"));
    EXPECT_TRUE(is_dir(root + "/a") && is_dir(root + "/a/b") && is_dir(root + "/a/b/c"));
    // Directories that already exist count as success, so callers may repeat the call, with or
    // without the final slash.
    EXPECT_TRUE(create_directory_with_parents(root + "/a/b/c/")); // already there
    EXPECT_TRUE(create_directory_with_parents(root + "/a/b/c"));

    // A last component without "/" is a directory as well.
    EXPECT_TRUE(create_directory_with_parents(root + "/x/y"));
    EXPECT_TRUE(is_dir(root + "/x/y"));
    // Repeated slashes act as one, both at the start of a component and in the middle of the path.
    EXPECT_TRUE(create_directory_with_parents(root + "//double//slash/"));
    EXPECT_TRUE(is_dir(root + "/double/slash"));

    const std::string file = root + "/a/file";
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before the next check looks at it.
    std::ofstream(file) << "x";
    // A plain file in the way must give false in all three positions: as the last component, with
    // a slash after it, and as the parent of something new.
    EXPECT_FALSE(create_directory_with_parents(file));
    EXPECT_FALSE(create_directory_with_parents(file + "/"));
    EXPECT_FALSE(create_directory_with_parents(file + "/sub/"));
    EXPECT_FALSE(is_dir(file + "/sub"));
    EXPECT_FALSE(create_directory_with_parents(""));
}

TEST(KvCacheMap, CountsSequencesPerCell) {
    // Each cell is shown by how many of its ids are not -1, wherever they stand: {5, -1, 7} gives
    // 2 and an empty cell gives a dot. With two cells per row, the row labels are the cell indexes
    // 0, 2 and 4.
    const View v(3, {{0, -1, -1}, {0, 1, 2}, {-1, -1, -1}, {5, -1, 7}, {-1, -1, 9}});
    EXPECT_EQ(printed([&] { dump_kv_cache_view(v.view, 2); }),
              "=== Dumping KV cache. total cells 5, max sequences per cell 3, populated cells 2, total tokens in cache 7, "
              "largest empty slot=1 @ 2"
              "\n    0: 13"
              "\n    2: .2"
              "\n    4: 1"
              "\n=== Done dumping\n");

    // 61 ids are the last letter; 62 and more run out of letters.
    std::vector<llama_seq_id> ids61(64, -1), ids62(64, -1), ids64(64);
    // The count symbols are 1 to 9, then A to Z for 10 to 35, then a to z for 36 to 61. The three
    // cells hold 61, 62 and 64 ids, so they should print as "z", "+" and "+".
    for (int i = 0; i < 64; i++) {
        ids64[i] = i;
        if (i < 61) ids61[i] = i;
        if (i < 62) ids62[i] = i;
    }
    const View wide(64, {ids61, ids62, ids64});
    // A row size of 80 is larger than the number of cells, so all three land on a single row.
    const std::string out = printed([&] { dump_kv_cache_view(wide.view, 80); });
    EXPECT_NE(out.find("\n    0: z++\n=== Done dumping\n"), std::string::npos) << out;
}

TEST(KvCacheMap, LettersEachSequence) {
    // Symbols are handed out in the order in which ids first appear, not by id value: 0 gets "0"
    // and 5 gets "1", so the cell {5, 0} prints as "10". Each cell takes seqs_per_cell characters
    // and a blank, with a dot for an unused place.
    const View v(2, {{0, -1}, {5, 0}, {-1, -1}});
    EXPECT_EQ(printed([&] { dump_kv_cache_view_seqs(v.view, 2); }),
              "=== Dumping KV cache. total cells 3, max sequences per cell 2, populated cells 2, total tokens in cache 7, "
              "largest empty slot=1 @ 2\n"
              "=== Sequence legend: 0=0, 1=5, '+'=other sequence ids"
              "\n    0: 0. 10 "
              "\n    2: .. "
              "\n=== Done dumping\n");

    // Seventy sequences: the first 62 get letters, the rest share "+".
    std::vector<std::vector<llama_seq_id>> cells;
    // One id per cell, from 100 to 169. Symbol number 61, the "z", falls to id 161, and ids 162 to
    // 169 become the eight plus signs at the end of the row.
    for (int i = 0; i < 70; i++) {
        cells.push_back({100 + i});
    }
    const View many(1, cells);
    const std::string out = printed([&] { dump_kv_cache_view_seqs(many.view, 70); });
    EXPECT_NE(out.find("61=161, '+'=other sequence ids"), std::string::npos);
    // Ids without a symbol of their own must not be listed in the legend; the "+" entry stands for
    // them together.
    EXPECT_EQ(out.find("62=162"), std::string::npos);
    EXPECT_NE(out.find("\n    0: 0 1 2 3 4 5 6 7 8 9 A "), std::string::npos);
    EXPECT_NE(out.find("x y z + + + + + + + + \n=== Done dumping\n"), std::string::npos) << out;
}

// Zero and negative row sizes are accepted, and all cells then go on one row labelled 0 instead of
// being broken up.
TEST(KvCacheMap, RowSizeBelowOneIsOneRow) {
    const View v(1, {{0}, {-1}, {1}});
    EXPECT_NE(printed([&] { dump_kv_cache_view(v.view, 0); }).find("\n    0: 1.1\n=== Done"), std::string::npos);
    EXPECT_NE(printed([&] { dump_kv_cache_view_seqs(v.view, -3); }).find("\n    0: 0 . 1 \n=== Done"),
              std::string::npos);
}

TEST(SystemLine, NamesThreadCountsAndFeatures) {
    gpt_params params;
    params.n_threads = 3;
    // The hardware thread count and feature list vary between machines, so the expected tail is
    // built from the same calls at run time.
    const std::string tail =
        " / " + std::to_string(std::thread::hardware_concurrency()) + " | " + llama_print_system_info();
    EXPECT_EQ(get_system_info(params), "system_info: n_threads = 3" + tail);
    // Until this is set, the line must leave out the batch thread count altogether; the first
    // check covers that case.
    params.n_threads_batch = 5;
    EXPECT_EQ(get_system_info(params), "system_info: n_threads = 3 (n_threads_batch = 5)" + tail);
}

TEST(RandomPrompt, OneDrawPicksTheOpener) {
    const char * openers[10] = {"So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They"};
    std::set<std::string> seen;
    // ref starts from the same seed as rng and supplies the expected index. The standard fixes the
    // output of mt19937, so the result for each seed, and the check that 200 seeds reach all ten
    // openers, is repeatable.
    for (uint32_t seed = 0; seed < 200; seed++) {
        std::mt19937 rng(seed);
        std::mt19937 ref(seed);
        const std::string prompt = gpt_random_prompt(rng);
        EXPECT_EQ(prompt, openers[ref() % 10]);
        EXPECT_TRUE(rng == ref); // exactly one draw
        seen.insert(prompt);
    }
    EXPECT_EQ(seen.size(), 10u);
}

TEST(KvCacheMap, ShowsALiveContextsCells) {
    const std::string path = qv_stories_path();
    llama_model * model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    ASSERT_NE(model, nullptr);
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = 32;
    llama_context * ctx = llama_new_context_with_model(model, cparams);
    ASSERT_NE(ctx, nullptr);

    // Cells reserved the way a decode does, without running the graph.
    llama_batch batch = llama_batch_init(3, 0, 1);
    for (int32_t i = 0; i < 3; i++) {
        batch.token[i]     = 1;
        batch.pos[i]       = i;
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = 0;
    }
    // The loop fills the arrays directly, so the row count has to be set by hand before the batch
    // is used.
    batch.n_tokens = 3;
    ASSERT_TRUE(llama_kv_cache_find_slot(ctx->kv_self, batch));
    llama_batch_free(batch);
    // Adds sequence 1 to the cells of sequence 0 at positions 0 up to, but not including, 3. Each
    // of the three cells then carries two ids, which is why the dump reports 6 tokens in 3 cells.
    llama_kv_cache_seq_cp(ctx, 0, 1, 0, 3);

    // The view has room for four ids per cell, so a cell with two prints as "01..". The counts are
    // read only after the update call has filled the view from the cache.
    llama_kv_cache_view view = llama_kv_cache_view_init(ctx, 4);
    llama_kv_cache_view_update(ctx, &view);
    const std::string counts = printed([&] { dump_kv_cache_view(view, 80); });
    const std::string seqs   = printed([&] { dump_kv_cache_view_seqs(view, 40); });
    llama_kv_cache_view_free(&view);
    llama_free(ctx);
    llama_free_model(model);

    // 32 cells less the 3 in use leave 29 free in one run, starting at cell 3.
    EXPECT_NE(counts.find("populated cells 3, total tokens in cache 6, largest empty slot=29 @ 3"), std::string::npos)
        << counts;
    EXPECT_NE(counts.find("\n    0: 222.............................\n=== Done dumping\n"), std::string::npos) << counts;
    EXPECT_NE(seqs.find("=== Sequence legend: 0=0, 1=1, '+'=other sequence ids\n    0: 01.. 01.. 01.. .... "),
              std::string::npos)
        << seqs;
}
