// The host program as a user runs it: a child process on the test model,
// whose standard output must carry the prompt and the streamed story.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct run_result {
    int status;
    std::string out;
};

run_result run_host(const std::string & args) {
    const std::string cmd = std::string(QV_HOST_PROGRAM) + " " + args + " 2>/dev/null";
    run_result r{-1, ""};
    FILE * pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        r.out.append(buf, n);
    }
    r.status = pclose(pipe);
    return r;
}

const std::string model = std::string(QV_SHARED_DIR) + "/models/stories260K.gguf";

} // namespace

TEST(HostProgram, StreamsGreedyTextFromTheTestModel) {
    const run_result r = run_host("-m " + model + " -p 'Once upon a time' -n 24 -t 1 --top-k 1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nOnce upon a time, there was a little girl named Lily"), std::string::npos) << r.out;
    // The library's statistics line is kept out of the text.
    EXPECT_EQ(r.out.find("ContextLimit"), std::string::npos);
}

TEST(HostProgram, BadArgumentsAndMissingModelFail) {
    EXPECT_NE(run_host("-p x").status, 0);
    EXPECT_NE(run_host("-m /nonexistent/model.gguf -n 4").status, 0);
}
