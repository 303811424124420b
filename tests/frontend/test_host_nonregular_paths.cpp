// The host program given a model path that is not a regular file, or that
// names nothing, at every format code it can be told to load as: `--format N`
// replaces what detection found, so the loader of that format's runtime must
// refuse the path itself, at once, with the path and the reason, and the program must
// end with its failure status (not wait on a FIFO, not abort on a pipe).

#include "command-output.h"
#include "shared-files.h"
#include "nonregular-paths.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#ifdef QV_HOST_PROGRAM
namespace {

// Every format code a runtime loads.
const int forced_codes[] = { 1,   2,   3,   4,   5,   6,   600, 100, 101, 102, 103, 104, 200,
                             201, 202, 203, 300, 301, 400, 401, 402, 403, 404, 405, 406, 500 };

} // namespace

TEST(HostNonRegularPaths, EveryForcedFormatRefusesPathsThatAreNotRegularFiles) {
    const std::vector<uint8_t> bytes = qv_file_bytes(qv_stories_path());
    for (int code : forced_codes) {
        const std::string format = std::to_string(code);
        for (const qv_nonregular_path & p : qv_nonregular_paths()) {
            SCOPED_TRACE("--format " + format + " on " + p.name);
            const qv_child_outcome got = qv_run_on_nonregular_path(p.kind, bytes, [&format](const std::string & path) {
                execl(QV_HOST_PROGRAM, QV_HOST_PROGRAM, "-m", path.c_str(), "--format", format.c_str(), "-n", "1",
                      "-t", "1", (char *) nullptr);
                return 127;
            });
            EXPECT_TRUE(got.exited && got.code == 1) << got.describe();
            // detection says so as well; the line looked for is the loader's own
            bool named = false;
            std::istringstream lines(got.output);
            for (std::string line; std::getline(lines, line);) {
                named = named || (line.find(got.path) != std::string::npos &&
                                  line.find("not a regular file") != std::string::npos &&
                                  line.rfind("check_file_format: ", 0) != 0);
            }
            EXPECT_TRUE(named) << got.describe();
        }
    }
}

TEST(HostNonRegularPaths, AMissingModelIsRefusedWithTheSystemsReasonAtEveryFormat) {
    const std::string missing = qv_temp_path("no-such-folder") + "/model.bin";
    std::vector<int> codes = { 0 }; // detection alone
    codes.insert(codes.end(), std::begin(forced_codes), std::end(forced_codes));
    for (int code : codes) {
        SCOPED_TRACE("--format " + std::to_string(code));
        const qv_command_result run = qv_command_output(std::string(QV_HOST_PROGRAM) + " -m '" + missing +
                                                        "' --format " + std::to_string(code) + " -n 1 -t 1 2>&1");
        ASSERT_NE(run.status, -1);
        const std::string & output = run.out;
        const int           status = run.status;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
        // every refused open of the path says why, and a forced format's
        // loader says so itself, not only detection
        int naming = 0, from_loader = 0;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(missing) == std::string::npos || line.find("to open") == std::string::npos) {
                continue;
            }
            naming++;
            from_loader += line.rfind("check_file_format: ", 0) != 0;
            EXPECT_NE(line.find("No such file or directory"), std::string::npos) << line;
        }
        EXPECT_GE(naming, 1) << output;
        EXPECT_EQ(from_loader > 0, code != 0) << output;
    }
}
#endif
