// The host program as a user runs it: a child process on the test model,
// whose standard output must carry the prompt and the streamed story, and
// whose command line is checked before anything is loaded.

#include "child-program.h"
#include "command-output.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <string>

namespace {

struct run_result {
    int status;
    std::string out;
};

// Standard output only, or with standard error merged into it.
run_result run_host(const std::string & args, bool with_stderr = false) {
    const qv_command_result c =
        qv_command_output(std::string(QV_HOST_PROGRAM) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null"));
    return {c.status != -1 && WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1, c.out};
}

const std::string model = qv_stories_path();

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

TEST(HostProgram, CommandLinesAndTheirOutcomes) {
    const std::string m = "-m " + model + " ";
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const std::string too_many = std::to_string(4 * hw + 1);
    struct row {
        std::string args;
        int         status;
        std::string text; // in the merged output
    };
    const std::vector<row> rows = {
        { "--help", 0, "usage: " },
        { "-h", 0, "--rep-pen R" },
        { m + "--bogus 3", 2, "error: unknown argument: --bogus" },
        { m + "--repeat-penalty 1.2", 2, "error: unknown argument: --repeat-penalty" }, // shared, not this program's
        { "-p x", 2, "error: no model given" },
        { m + "-n", 2, "error: invalid parameter for argument: -n" },
        { m + "--rep-pen", 2, "error: invalid parameter for argument: --rep-pen\n" },
        { m + "-n abc", 2, "error: invalid value for argument -n: abc" },
        { m + "--seed x", 2, "error: invalid value for argument --seed: x" },
        { m + "-t 1000000", 2, "error: -t 1000000 is more than 4 times the " },
        { m + "--threads " + too_many, 2,
          "error: --threads " + too_many + " is more than 4 times the " + std::to_string(hw) + " hardware threads\n" },
        { m + "--temp nan", 2, "error: --temp must be a finite number, not nan" },
        { m + "--temp -inf", 2, "error: --temp must be a finite number, not -inf" },
        { m + "--top-p inf", 2, "error: --top-p must be a finite number, not inf" },
        { m + "--rep-pen -inf", 2, "error: --rep-pen must be a finite number, not -inf" },
        { m + "--rep-pen NAN", 2, "error: --rep-pen must be a finite number, not NAN" },
        { "-m /nonexistent/model.gguf -n 4", 1, "failed to load /nonexistent/model.gguf" },
        // the format code reaches the library as it stands
        { m + "--format 6 -n 2", 0, "\nWARNING: FILE FORMAT FORCED TO VER 6\n" },
        { m + "--format -1 -n 2", 1, "Identified as LLAMA model: (ver -1)" },
        { m + "--format 6x", 2, "error: invalid value for argument --format: 6x" },
        { m + "--format 4294967302", 2, "error: invalid value for argument --format: 4294967302" },
        { m + "--format", 2, "error: invalid parameter for argument: --format\n" },
        { "--help", 0, "--format N" },
        // negative values keep their meanings: the hardware threads, a
        // temperature of 0 (greedy), the whole vocabulary
        { m + "-n 8 -t 0 --temp -1 --top-k 0 --seed 3", 0, "\nOnce upon a time, there was a little girl" },
        { m + "-n 2 -t -3 --seed -1", 0, "generated 2 tokens" },
        { "--model " + model + " --prompt 'Once upon' --n-predict 2 --ctx-size 64 --threads 1 --top-p 0.5 --rep-pen 1.0",
          0, "\nOnce upon" },
    };
    for (const row & r : rows) {
        const run_result got = run_host(r.args, true);
        EXPECT_EQ(got.status, r.status) << r.args << "\n" << got.out;
        EXPECT_NE(got.out.find(r.text), std::string::npos) << r.args << "\n" << got.out;
    }
}

// Stopped by a signal in the middle of the story, the program ends as that
// signal ends a program: its caller sees the signal, not an exit code.
TEST(HostProgram, EndsAsTheSignalThatStopsIt) {
    for (int sig : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(strsignal(sig));
        qv_program p;
        // a context of 2048 tokens takes about a second to fill
        ASSERT_TRUE(qv_start_program(p, { QV_HOST_PROGRAM, "-m", model, "-n", "2000", "-c", "2048", "-t", "1",
                                          "--top-k", "1" }));
        EXPECT_TRUE(qv_wait_for_program_output(p, "Once upon a time, there", 20000)) << p.output;
        kill(p.pid, sig);
        const int status = qv_finish_program(p);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << qv_describe_status(status) << "\n" << p.output;
        EXPECT_EQ(p.output.find("generated "), std::string::npos) << p.output;
    }
}
