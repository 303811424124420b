// What ggml_remove_unfinished_outputs leaves of outputs still being written:
// what was there before, as it was, whichever way the writer takes; and what
// the writer then says when it is committed after all.

#include "ggml-file-replace.h"
#include "ggml.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

bool write_and_commit(const std::string & path, const std::string & bytes) {
    struct ggml_file_replace fr;
    return ggml_file_replace_open(&fr, path.c_str()) && fwrite(bytes.data(), 1, bytes.size(), fr.fp) == bytes.size() &&
           ggml_file_replace_commit(&fr);
}

TEST(UnfinishedOutputs, RemovedWhileWrittenLeaveWhatWasThere) {
    // more outputs than are ever written at once, each finished: none may
    // hold on to what lets the handler find the next ones
    const std::string done = qv_temp_path("done.bin");
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(write_and_commit(done, "done\n"));
    }

    const struct {
        const char * what;
        bool         existing;  // a file is at the output path
        bool         hard_link; // with a second name, so that it is written in place
    } rows[] = {
        { "a new output", false, false },
        { "a file that is replaced", true, false },
        { "a file written in place", true, true },
    };
    const std::string bytes(64 * 1024, 'n');
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        const std::string dir = qv_temp_subdir("out");
        ASSERT_FALSE(dir.empty());
        const std::string out = dir + "/model.bin";
        std::vector<std::string> before;
        if (r.existing) {
            std::ofstream(out, std::ios::binary) << "old\n";
            before.push_back("model.bin");
        }
        if (r.hard_link) {
            ASSERT_EQ(link(out.c_str(), (dir + "/other.bin").c_str()), 0);
            before.push_back("other.bin"); // sorted, as the folder is listed
        }

        // removed while written, then given up or committed after all
        for (const bool commit : { false, true }) {
            SCOPED_TRACE(commit ? "committed" : "given up");
            struct ggml_file_replace fr;
            ASSERT_TRUE(ggml_file_replace_open(&fr, out.c_str())) << strerror(errno);
            ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fr.fp), bytes.size());
            ASSERT_EQ(fflush(fr.fp), 0);

            ggml_remove_unfinished_outputs();
            EXPECT_EQ(qv_dir_entries(dir), before);
            if (r.existing) {
                EXPECT_EQ(qv_file_text(out), "old\n");
            }
            if (!commit) {
                ggml_file_replace_abort(&fr);
            } else if (r.hard_link) {
                // nothing of it was removed: the bytes go in
                EXPECT_TRUE(ggml_file_replace_commit(&fr)) << strerror(errno);
                EXPECT_EQ(qv_file_text(dir + "/other.bin"), bytes);
                continue;
            } else {
                // the new file is gone, and the commit says so
                EXPECT_FALSE(ggml_file_replace_commit(&fr));
                EXPECT_EQ(errno, ENOENT);
                EXPECT_STREQ(fr.failed, "rename the new file over");
            }
            EXPECT_EQ(qv_dir_entries(dir), before);
            if (r.existing) {
                EXPECT_EQ(qv_file_text(out), "old\n");
            }
        }
    }
}

} // namespace
