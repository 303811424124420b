// The exported interface seen from inside the library: polling and abort from
// a second thread while a request publishes output, the retry ladder of the
// load dispatch, and what a load writes into the process environment.

#include "expose.h"
#include "model_adapter.h"
#include "model-factory.h"
#include "request-fixtures.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string piece_text(int i) {
    return "p" + std::to_string(i) + " "; // short: kept inside the string object
}

} // namespace

// A stand-in for the generation loop publishes pieces while another thread
// polls; the poller must only ever see whole pieces, and every text new_token
// handed out must still read the same once the request is over.
TEST(ExportedInterface, PollingDuringARequestSeesWholeStablePieces) {
    frontend_loaded = true; // as after a successful load
    const int n_pieces = 3000;

    std::string full;
    std::vector<size_t> boundaries = {0};
    for (int i = 0; i < n_pieces; i++) {
        full += piece_text(i);
        boundaries.push_back(full.size());
    }

    gpttype_begin_output();
    ASSERT_FALSE(has_finished());
    ASSERT_EQ(get_stream_count(), 0);
    remaining_tokens = n_pieces;

    std::thread producer([&] {
        int i = 0;
        while (remaining_tokens > 0) {
            gpttype_append_output(piece_text(i++), /*stream =*/ true);
            remaining_tokens--;
        }
        generation_finished = true;
    });

    std::vector<const char *> seen;
    std::vector<std::string> seen_text;
    bool pending_ok = true;
    bool order_ok = true;
    while (true) {
        const bool finished = has_finished();
        const int32_t count = get_stream_count();
        for (int32_t i = (int32_t) seen.size(); i < count; i++) {
            const char * p = new_token(i);
            order_ok = order_ok && p != nullptr && piece_text(i) == p;
            seen.push_back(p);
            seen_text.push_back(p != nullptr ? p : "");
        }
        const std::string pending = get_pending_output();
        const bool whole = std::binary_search(boundaries.begin(), boundaries.end(), pending.size());
        pending_ok = pending_ok && whole && full.compare(0, pending.size(), pending) == 0;
        if (finished) {
            break;
        }
    }
    producer.join();

    EXPECT_TRUE(order_ok);
    EXPECT_TRUE(pending_ok);
    ASSERT_EQ((int) seen.size(), n_pieces);
    for (int i = 0; i < n_pieces; i++) {
        ASSERT_EQ(new_token(i), seen[i]) << "piece " << i << " moved";
        ASSERT_STREQ(seen[i], seen_text[i].c_str()) << "piece " << i << " changed";
    }
    EXPECT_EQ(new_token(n_pieces), nullptr);
    EXPECT_EQ(new_token(-1), nullptr);
    EXPECT_EQ(std::string(get_pending_output()), full);
    // Two calls without new text agree.
    EXPECT_EQ(std::string(get_pending_output()), std::string(get_pending_output()));
}

TEST(ExportedInterface, StreamOffPublishesTextButNoPieces) {
    frontend_loaded = true;
    gpttype_begin_output();
    gpttype_append_output("Hello", false);
    gpttype_append_output(" world", false);
    EXPECT_EQ(get_stream_count(), 0);
    EXPECT_EQ(new_token(0), nullptr);
    EXPECT_STREQ(get_pending_output(), "Hello world");

    // The next request starts from nothing.
    gpttype_begin_output();
    EXPECT_STREQ(get_pending_output(), "");
    EXPECT_EQ(get_last_stop_reason(), 0);
}

TEST(ExportedInterface, AbortFromAnotherThreadEndsTheBudget) {
    frontend_loaded = true;
    const int32_t budget = 50000000;
    gpttype_begin_output();
    remaining_tokens = budget;
    unused_tokens = 0;

    std::atomic<int32_t> produced{0};
    std::thread producer([&] {
        while (remaining_tokens > 0) {
            remaining_tokens--;
            produced++;
        }
    });
    while (produced < 1000) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(abort_generate());
    producer.join();

    // The pass that was running when the abort came may still finish.
    EXPECT_LT(produced.load(), budget);
    const int32_t left = budget - produced.load();
    EXPECT_TRUE(unused_tokens == left || unused_tokens == left + 1) << unused_tokens << " vs " << left;

    // Once the loop has stopped, a late abort keeps the count it recorded.
    const int32_t recorded = unused_tokens;
    EXPECT_TRUE(abort_generate());
    EXPECT_EQ(unused_tokens, recorded);
}

TEST(ExportedInterface, LateAbortKeepsTheUnusedCountOfAStop) {
    // The loop stopped on an end-of-sequence token with 7 tokens unused.
    remaining_tokens = 0;
    unused_tokens = 7;
    EXPECT_TRUE(abort_generate());
    EXPECT_EQ(unused_tokens, 7);
    EXPECT_EQ(remaining_tokens, 0);

    // The next request's budget is its own.
    remaining_tokens = 10;
    unused_tokens = 0;
    EXPECT_TRUE(abort_generate());
    EXPECT_EQ(unused_tokens, 10);
    EXPECT_EQ(remaining_tokens, 0);
}

// ---------------------------------------------------------------------------
// Load dispatch

namespace {

std::vector<int> attempted;
std::vector<ModelLoadOutcome> scripted;

ModelLoadOutcome scripted_attempt(const load_model_inputs, FileFormat ff, FileFormatExtraMeta) {
    attempted.push_back((int) ff);
    const size_t i = attempted.size() - 1;
    return i < scripted.size() ? scripted[i] : MODEL_LOAD_RETRY;
}

size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        n++;
    }
    return n;
}

} // namespace

TEST(LoadDispatch, RetryLadderPerFamily) {
    const auto R = MODEL_LOAD_RETRY, OK = MODEL_LOAD_OK, NO = MODEL_LOAD_FAILED;
    struct Case {
        int first;
        std::vector<ModelLoadOutcome> answers;
        std::vector<int> tried;
        bool loaded;
    };
    const std::vector<Case> cases = {
        {100, {R, R, R, OK}, {100, 103, 102, 101}, true},
        {100, {R, R, R, R}, {100, 103, 102, 101}, false}, // the last rung's answer is final
        {102, {R, R, R}, {102, 102, 101}, false},
        {104, {R, OK}, {104, 102}, true},
        {200, {R, R, NO}, {200, 202, 201}, false},
        {203, {R, OK}, {203, 202}, true},
        {401, {R, R, OK}, {401, 402, 400}, true},
        {403, {R, R, R}, {403, 404, 400}, false},
        {406, {NO}, {406}, false}, // only a retry answer climbs the ladder
        {500, {R}, {500}, false},
        {300, {R}, {300}, false},
        {600, {OK}, {600}, true},
        {6, {OK}, {6}, true},
        {0, {NO}, {0}, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.first);
        attempted.clear();
        scripted = c.answers;
        testing::internal::CaptureStdout();
        const bool ok = frontend_load_with_retries(qv_blank_load_request(""), c.first, FileFormatExtraMeta{},
                                                   scripted_attempt);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.loaded);
        EXPECT_EQ(attempted, c.tried);
        EXPECT_EQ(count_of(out, "Identified as"), 1u);
        EXPECT_EQ(count_of(out, "Retrying as"), c.tried.size() - 1);
    }
}

TEST(LoadDispatch, AnnouncementsNameTheFamily) {
    const std::vector<std::pair<int, std::string>> cases = {
        {101, "GPT-J"}, {201, "GPT-2"}, {405, "GPT-NEO-X"}, {500, "MPT"}, {301, "RWKV"},
        {600, "FALCON"}, {6, "LLAMA"}, {3, "LLAMA"}, {0, "LLAMA"}, {-4, "LLAMA"}, {999, "LLAMA"},
    };
    for (const auto & c : cases) {
        attempted.clear();
        scripted = {MODEL_LOAD_OK};
        testing::internal::CaptureStdout();
        frontend_load_with_retries(qv_blank_load_request(""), c.first, FileFormatExtraMeta{}, scripted_attempt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\n---\nIdentified as " + c.second + " model: (ver " + std::to_string(c.first) +
                      ")\nAttempting to Load...\n---\n");
        // a code that names no format is attempted as an unknown one
        EXPECT_EQ(attempted, std::vector<int>{c.first == -4 || c.first == 999 ? 0 : c.first});
    }
    attempted.clear();
    scripted = {MODEL_LOAD_RETRY, MODEL_LOAD_OK};
    testing::internal::CaptureStdout();
    frontend_load_with_retries(qv_blank_load_request(""), FF_GPT2_1, FileFormatExtraMeta{}, scripted_attempt);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n---\nRetrying as GPT-2 model: (ver 202)\nAttempting to Load...\n---\n"), std::string::npos);
}

TEST(LoadDispatch, DeviceSelectorBecomesEnvironment) {
    struct Case {
        int selector;
        const char * configured;
        const char * platform;
        const char * device;
    };
    const std::vector<Case> cases = {
        {12, "1", "1", "2"},
        {105, "1", "0", "5"},
        {0, "0", "0", "0"},
        {-7, "0", "0", "-7"},
    };
    const std::string missing = qv_temp_path("missing.gguf");
    for (const Case & c : cases) {
        SCOPED_TRACE(c.selector);
        load_model_inputs in = qv_blank_load_request(missing.c_str());
        in.opencl_selector = c.selector;
        EXPECT_FALSE(qv_load_quietly(in));
        EXPECT_STREQ(getenv("GGML_OPENCL_CONFIGURED"), c.configured);
        EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), c.platform);
        EXPECT_STREQ(getenv("GGML_OPENCL_DEVICE"), c.device);
        EXPECT_EQ(platformenv, std::string("GGML_OPENCL_PLATFORM=") + c.platform);
        EXPECT_EQ(deviceenv, std::string("GGML_OPENCL_DEVICE=") + c.device);
    }
}

TEST(LoadDispatch, NullTextsReadAsEmpty) {
    load_model_inputs in;
    memset(&in, 0, sizeof(in)); // every text pointer NULL
    std::string err;
    EXPECT_FALSE(qv_load_quietly(in, nullptr, &err));
    EXPECT_EQ(err, "check_file_format: failed to open '': No such file or directory\n");
    EXPECT_EQ(lora_filename, "");
    EXPECT_EQ(executable_path, "");
    EXPECT_FALSE(frontend_loaded);
}

// A model path that is a FIFO is refused by detection; the load fails at
// once instead of waiting for a writer that never comes.
TEST(LoadDispatch, FifoModelPathFailsWithoutWaiting) {
    const std::string fifo = qv_temp_path("model.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const load_model_inputs in = qv_blank_load_request(fifo.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::future<bool> loaded = std::async(std::launch::async, [&in] { return load_model(in); });
    if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "load_model waits on the FIFO";
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); // releases the waiting open
        if (fd >= 0) {
            close(fd);
        }
    }
    EXPECT_FALSE(loaded.get());
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("check_file_format: '" + fifo + "' is not a regular file\n"), std::string::npos) << err;
    EXPECT_FALSE(frontend_loaded);
    remove(fifo.c_str());
}

// A forced code is announced and used as it stands; one that names no format
// (negative codes are allowed) loads nothing.
TEST(LoadDispatch, ForcedFormatIsAnnouncedAndUsed) {
    struct Case {
        int32_t forced;
        FileFormat loaded_as;
        bool unknown; // "Unknown Model, cannot load."
    };
    const std::vector<Case> cases = {
        {5, FF_LLAMA_GGJT3, false}, // a GGUF file is no "ggjt" file for the LLaMA v3 runtime
        {-1, FF_UNKNOWN, true},
        {70000, FF_UNKNOWN, true},
    };
    const std::string path = qv_stories_path();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.forced);
        load_model_inputs in = qv_blank_load_request(path.c_str());
        in.forced_file_format = c.forced;
        std::string out;
        EXPECT_FALSE(qv_load_quietly(in, &out));
        const std::string ver = std::to_string(c.forced);
        EXPECT_NE(out.find("\nWARNING: FILE FORMAT FORCED TO VER " + ver + "\nIf incorrect, loading may fail or crash.\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Identified as LLAMA model: (ver " + ver + ")"), std::string::npos) << out;
        EXPECT_EQ(out.find("\nUnknown Model, cannot load.\n") != std::string::npos, c.unknown) << out;
        EXPECT_EQ(loaded_file_format, c.loaded_as);
        EXPECT_FALSE(frontend_loaded);
    }
}
