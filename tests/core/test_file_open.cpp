// The one open of every file reader: a regular file opens with its size and
// reads without waiting; a FIFO, a pipe or a directory is refused at once
// (here and by the graph file reader, which opens its input the same way).

#include "ggml-file.h"
#include "ggml.h"
#include "nonregular-paths.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

TEST(FileOpen, RegularFilesOpenWithTheirSizeAndOthersSayWhy) {
    const std::string path = qv_temp_path("regular.bin");
    std::ofstream(path, std::ios::binary) << "0123456789";
    struct ggml_read_file f = ggml_open_read_file(path.c_str());
    ASSERT_NE(f.fp, nullptr);
    EXPECT_EQ(f.status, GGML_FILE_OK);
    EXPECT_EQ(f.size, 10u);
    EXPECT_STREQ(ggml_read_file_reason(&f), "");
    // the open did not wait, and the reads that follow may
    EXPECT_EQ(fcntl(fileno(f.fp), F_GETFL) & O_NONBLOCK, 0);
    char buf[11] = {};
    EXPECT_EQ(fread(buf, 1, 10, f.fp), 10u);
    EXPECT_STREQ(buf, "0123456789");
    fclose(f.fp);

    const std::string missing = qv_temp_path("missing.bin");
    f = ggml_open_read_file(missing.c_str());
    EXPECT_EQ(f.fp, nullptr);
    EXPECT_EQ(f.status, GGML_FILE_OPEN_FAILED);
    EXPECT_EQ(f.error, ENOENT);
    EXPECT_STREQ(ggml_read_file_reason(&f), strerror(ENOENT));

    f = ggml_open_read_file(nullptr);
    EXPECT_EQ(f.status, GGML_FILE_OPEN_FAILED);
    EXPECT_EQ(f.error, EINVAL);
}

TEST(FileOpen, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
    struct reader {
        const char * name;
        std::function<int(const std::string &)> read; // 0 when refused
        std::function<std::string(const std::string &)> line;
    };
    const std::vector<reader> readers = {
        { "open",
          [](const std::string & path) {
              const struct ggml_read_file f = ggml_open_read_file(path.c_str());
              fprintf(stderr, "status %d: %s\n", (int) f.status, ggml_read_file_reason(&f));
              return f.fp == nullptr ? 0 : 1;
          },
          [](const std::string &) { return std::string("status 2: not a regular file\n"); } },
        { "graph import",
          [](const std::string & path) {
              struct ggml_context * ctx_data = nullptr;
              struct ggml_context * ctx_eval = nullptr;
              struct ggml_cgraph * g = ggml_graph_import(path.c_str(), &ctx_data, &ctx_eval);
              return g == nullptr && ctx_data == nullptr && ctx_eval == nullptr ? 0 : 1;
          },
          [](const std::string & path) { return "ggml_graph_import: " + path + " is not a regular file\n"; } },
    };
    const std::vector<uint8_t> bytes(4096, 'l');
    for (const reader & r : readers) {
        for (const qv_nonregular_path & p : qv_nonregular_paths()) {
            SCOPED_TRACE(std::string(r.name) + " of " + p.name);
            const qv_child_outcome got = qv_run_on_nonregular_path(p.kind, bytes, r.read);
            EXPECT_TRUE(got.exited && got.code == 0) << got.describe();
            EXPECT_EQ(got.output, r.line(got.path)) << got.describe();
        }
    }
}
