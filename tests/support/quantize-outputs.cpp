// The quantizers' file handling, checked alike for every runtime.

#include "quantize-outputs.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include <unistd.h>

std::vector<std::string> qv_names_of_one_file(const std::string & path) {
    const size_t      slash  = path.rfind('/');
    const std::string dotted = slash == std::string::npos ? "./" + path
                                                          : path.substr(0, slash) + "/./" + path.substr(slash + 1);
    const std::string hard   = qv_temp_path("hard-link");
    const std::string soft   = qv_temp_path("soft-link");
    EXPECT_EQ(link(path.c_str(), hard.c_str()), 0) << hard;
    EXPECT_EQ(symlink(path.c_str(), soft.c_str()), 0) << soft;
    return { path, dotted, hard, soft };
}

void qv_expect_safe_quantizer_files(const qv_quantize_run & run, const std::string & good,
                                    const std::string & fails_midway, const std::string & same_file_message) {
    const std::vector<uint8_t> old_bytes = { 'o', 'l', 'd', '\n' };
    const struct {
        const char *        what;
        const std::string & in;
        bool                existing; // a file is at the output path before the run
        bool                ok;
    } rows[] = {
        { "fails part way", fails_midway, false, false },
        { "fails part way over a file", fails_midway, true, false },
        { "succeeds over a file", good, true, true },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        const std::string dir = qv_temp_subdir("out");
        ASSERT_FALSE(dir.empty());
        const std::string out = dir + "/model.bin";
        if (r.existing) {
            std::ofstream(out, std::ios::binary).write((const char *) old_bytes.data(), (std::streamsize) old_bytes.size());
        }
        const qv_quantize_outcome o = run(r.in, out);
        EXPECT_EQ(o.ok, r.ok) << o.err;
        // only the output itself, never a temporary file beside it
        const bool has_output = r.existing || r.ok;
        EXPECT_EQ(qv_dir_entries(dir), has_output ? std::vector<std::string>{ "model.bin" } : std::vector<std::string>{});
        if (r.existing) {
            EXPECT_EQ(qv_file_bytes(out) == old_bytes, !r.ok) << "the file at the output path is replaced only by a whole output";
        }
    }

    if (access("/dev/full", W_OK) == 0) {
        // a full device: the writes, or at the latest the close, fail
        EXPECT_FALSE(run(good, "/dev/full").ok);
    }

    const std::vector<uint8_t> before = qv_file_bytes(good);
    for (const std::string & out : qv_names_of_one_file(good)) {
        SCOPED_TRACE(out);
        const qv_quantize_outcome o = run(good, out);
        EXPECT_FALSE(o.ok);
        EXPECT_NE(o.err.find(same_file_message), std::string::npos) << o.err;
        EXPECT_TRUE(qv_file_bytes(good) == before) << "the input keeps its bytes";
    }
}
