// The host program given a model path that is not a regular file, at every
// format code it can be told to load as: `--format N` skips detection, so
// the loader of that format's runtime must refuse the path itself, at once,
// with the path and the reason, and the program must end with its failure
// status (not wait on a FIFO, not abort on a pipe).

#include "shared-files.h"
#include "nonregular-paths.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef QV_HOST_PROGRAM
TEST(HostNonRegularPaths, EveryForcedFormatRefusesPathsThatAreNotRegularFiles) {
    const int codes[] = { 1,   2,   3,   4,   5,   6,   600, 100, 101, 102, 103, 104, 200,
                          201, 202, 203, 300, 301, 400, 401, 402, 403, 404, 405, 406, 500 };
    const std::vector<uint8_t> bytes = qv_file_bytes(qv_stories_path());
    for (int code : codes) {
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
#endif
