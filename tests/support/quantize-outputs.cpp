// The quantizers' file handling, checked alike for every runtime.

#include "quantize-outputs.h"
#include "cut-writes.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

std::vector<std::string> qv_names_of_one_file(const std::string & path) {
    const size_t      slash  = path.rfind('/');
    // "/tmp/a/m.bin" becomes "/tmp/a/./m.bin", and a bare "m.bin" becomes "./m.bin". Comparing the
    // strings would miss that they are one file.
    const std::string dotted = slash == std::string::npos ? "./" + path
                                                          : path.substr(0, slash) + "/./" + path.substr(slash + 1);
    const std::string hard   = qv_temp_path("hard-link");
    const std::string soft   = qv_temp_path("soft-link");
    // A hard link has its own path and is no symbolic link, so resolving paths does not expose it;
    // only the device and inode numbers match. link needs both names on one file system.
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
            // The stream is a temporary, destroyed at the end of the statement, so the old bytes
            // are flushed and the file closed before run starts.
            std::ofstream(out, std::ios::binary).write((const char *) old_bytes.data(), (std::streamsize) old_bytes.size());
        }
        const qv_quantize_outcome o = run(r.in, out);
        EXPECT_EQ(o.ok, r.ok) << o.err;
        // only the output itself, never a temporary file beside it
        const bool has_output = r.existing || r.ok;
        EXPECT_EQ(qv_dir_entries(dir), has_output ? std::vector<std::string>{ "model.bin" } : std::vector<std::string>{});
        if (r.existing) {
            // The comparison works both ways: after a failed run the old bytes must still be
            // there, after a successful one they must be gone.
            EXPECT_EQ(qv_file_bytes(out) == old_bytes, !r.ok) << "the file at the output path is replaced only by a whole output";
        }
    }

    if (access("/dev/full", W_OK) == 0) {
        // a full device: the writes, or at the latest the close, fail
        EXPECT_FALSE(run(good, "/dev/full").ok);
    }

    qv_expect_output_written_as_in_place([&](const std::string & out) { return run(good, out).ok; });

    // Read once before the loop, so damage done through one name also shows in the checks of the
    // names after it.
    const std::vector<uint8_t> before = qv_file_bytes(good);
    for (const std::string & out : qv_names_of_one_file(good)) {
        SCOPED_TRACE(out);
        const qv_quantize_outcome o = run(good, out);
        EXPECT_FALSE(o.ok);
        EXPECT_NE(o.err.find(same_file_message), std::string::npos) << o.err;
        EXPECT_TRUE(qv_file_bytes(good) == before) << "the input keeps its bytes";
    }
}


void qv_expect_output_failures_say_why(const qv_quantize_run & run, const std::string & good) {
    const std::string whole = qv_temp_path("whole.bin");
    // An unhindered run comes first: it proves that good quantizes, and its size places the limits
    // in the table. The 8192 limit lies below the asserted 16384, so it is met well before the
    // end. A limit of size - 1 lets all but the last byte through: an output of 20000 bytes gets
    // 19999.
    const qv_quantize_outcome made = run(good, whole);
    ASSERT_TRUE(made.ok) << made.err;
    const size_t size = qv_file_size(whole);
    // more than the stream buffers: the writes reach the file before the close
    ASSERT_GT(size, (size_t) 16384);

    const struct {
        const char * what;
        std::string  out;
        rlim_t       limit; // of the size of files; RLIM_INFINITY: none, run here
        std::string  reason;
    } rows[] = {
        { "an output in a folder that does not exist", qv_temp_path("no-such-folder") + "/model.bin", RLIM_INFINITY,
          strerror(ENOENT) },
        { "a full device", "/dev/full", RLIM_INFINITY, strerror(ENOSPC) },
        { "a file-size limit met part way", qv_temp_path("limited.bin"), 8192, strerror(EFBIG) },
        // the buffered bytes that go out at the close are the last ones
        { "a file-size limit met at the close", qv_temp_path("limited.bin"), (rlim_t) size - 1, strerror(EFBIG) },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        if (r.out == "/dev/full" && access("/dev/full", W_OK) != 0) {
            continue;
        }
        qv_quantize_outcome o = { false, "" };
        if (r.limit == RLIM_INFINITY) {
            o = run(good, r.out);
        } else {
            // The limit applies to a whole process, so this run happens in a child. Its outcome
            // object stays there; the answer comes back as the return value and the message
            // through text into o.err.
            o.ok = qv_run_under_file_size_limit(
                [&](std::string & text) {
                    const qv_quantize_outcome in_child = run(good, r.out);
                    text                               = in_child.err;
                    return in_child.ok;
                },
                (size_t) r.limit, &o.err);
        }
        EXPECT_FALSE(o.ok);
        bool named = false;
        std::istringstream lines(o.err);
        for (std::string line; std::getline(lines, line);) {
            // Path and reason must stand in the same line. A report that gives them in two
            // separate lines does not count.
            named = named || (line.find(r.out) != std::string::npos && line.find(r.reason) != std::string::npos);
        }
        EXPECT_TRUE(named) << o.err;
        EXPECT_EQ(qv_file_size(r.out), 0u) << "no output is left";
    }
}

namespace {

mode_t qv_mode_of(const std::string & path) {
    struct stat st;
    // stat follows links, so a link gives the mode of its target. The mask drops the file type and
    // keeps the permission, set-id and sticky bits. The -1 for a failed stat lies outside that
    // range and equals no expected mode.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : (mode_t) -1;
}

std::string qv_link_of(const std::string & path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    // readlink adds no terminating zero, so the length must come from n. A path that is not a link
    // gives an empty string, which matches no target in the table.
    return n < 0 ? std::string() : std::string(buf, (size_t) n);
}

} // namespace

void qv_expect_output_written_as_in_place(const std::function<bool(const std::string & out)> & write) {
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 a new
    // file is expected to have 0666 & ~022 = 0644.
    const mode_t mask = umask(0022);
    umask(mask);
    const std::vector<uint8_t> old_bytes = { 'o', 'l', 'd', '\n' };

    const std::string ref_dir = qv_temp_subdir("plain");
    ASSERT_FALSE(ref_dir.empty());
    ASSERT_TRUE(write(ref_dir + "/model.bin"));
    // These bytes are the reference for every later case, which is why write must produce the same
    // output each time.
    const std::vector<uint8_t> want = qv_file_bytes(ref_dir + "/model.bin");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(qv_mode_of(ref_dir + "/model.bin"), 0666 & ~mask) << "a new file takes the mask's bits";
    EXPECT_EQ(qv_dir_entries(ref_dir), std::vector<std::string>{ "model.bin" });

    const struct {
        const char * what;
        // links made at out, in order: each names the next (the last names file)
        std::vector<const char *> links;
        bool   file_exists;
        mode_t file_mode;
        // what the folder of the output and its subfolder hold afterwards
        std::vector<std::string> top, in_sub;
    } rows[] = {
        { "a file of mode 0600", {}, true, 0600, { "model.bin", "sub" }, {} },
        { "a link to a file", { "real.bin" }, true, 0640, { "model.bin", "real.bin", "sub" }, {} },
        { "a chain of two links", { "sub/hop.bin", "../real.bin" }, true, 0604, { "model.bin", "real.bin", "sub" },
          { "hop.bin" } },
        { "a link to a file not made yet", { "sub/later.bin" }, false, 0, { "model.bin", "sub" }, { "later.bin" } },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        const std::string dir = qv_temp_subdir("out");
        ASSERT_FALSE(dir.empty());
        // Made for every row, even those without links into it, so each expected listing in top
        // contains "sub".
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
        const std::string out = dir + "/model.bin";
        // where each link lies, and the file at the end
        std::vector<std::string> at   = { out };
        std::string              file = out;
        for (const char * target : r.links) {
            // symlink does not need its target to exist, so the chain can be built from the output
            // towards the file.
            ASSERT_EQ(symlink(target, at.back().c_str()), 0) << at.back();
            // A relative target counts from the folder of the link that holds it. For the chain of
            // two, dir/model.bin leads to dir/sub/hop.bin, and from there "../real.bin" gives
            // dir/sub/../real.bin, which is dir/real.bin.
            const std::string here = at.back().substr(0, at.back().rfind('/') + 1);
            at.push_back(here + target);
            file = at.back();
        }
        if (r.file_exists) {
            std::ofstream(file, std::ios::binary).write((const char *) old_bytes.data(),
                                                        (std::streamsize) old_bytes.size());
            // The mode is set explicitly because the stream creates the file with bits that depend
            // on the process's mask.
            ASSERT_EQ(chmod(file.c_str(), r.file_mode), 0);
        }

        ASSERT_TRUE(write(out));
        EXPECT_TRUE(qv_file_bytes(file) == want) << file;
        EXPECT_EQ(qv_mode_of(file), r.file_exists ? r.file_mode : 0666 & ~mask) << file;
        for (size_t i = 0; i < r.links.size(); i++) {
            // at[i] is where link i lies, and at has one more entry for the file itself. A writer
            // that renamed its temporary file over the link would leave a regular file here, and
            // the link's target would read as empty.
            EXPECT_EQ(qv_link_of(at[i]), r.links[i]) << at[i] << " stays a link";
        }
        // nothing beside them
        EXPECT_EQ(qv_dir_entries(dir), r.top);
        EXPECT_EQ(qv_dir_entries(dir + "/sub"), r.in_sub);
    }

    // A name a few characters short of what a folder takes: the temporary
    // name beside it must fit as well, new or over a file.
    {
        SCOPED_TRACE("a name of 250 characters");
        const std::string dir = qv_temp_subdir("long");
        ASSERT_FALSE(dir.empty());
        // Common file systems take 255 bytes in a name, so 250 leaves room for 5. A temporary name
        // made by adding a longer suffix would be refused.
        const std::string name(250, 'n');
        const std::string out = dir + "/" + name;
        ASSERT_TRUE(write(out));
        EXPECT_TRUE(qv_file_bytes(out) == want);
        // The second round starts from a file with other bytes and its own mode, so it checks
        // replacement where the first checked creation.
        std::ofstream(out, std::ios::binary | std::ios::trunc).write((const char *) old_bytes.data(),
                                                                     (std::streamsize) old_bytes.size());
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        ASSERT_TRUE(write(out));
        EXPECT_TRUE(qv_file_bytes(out) == want);
        EXPECT_EQ(qv_mode_of(out), 0640u);
        EXPECT_EQ(qv_dir_entries(dir), std::vector<std::string>{ name });
    }

    // An empty path names no file: refused, and nothing made in the working
    // folder (where a temporary file beside "" would land).
    {
        SCOPED_TRACE("an empty path");
        const std::string dir = qv_temp_subdir("cwd");
        ASSERT_FALSE(dir.empty());
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // This is an EXPECT because an ASSERT would return from the function with the working
        // folder still changed, and later tests would run there.
        EXPECT_FALSE(write(""));
        EXPECT_EQ(chdir(here), 0);
        EXPECT_EQ(qv_dir_entries(dir), std::vector<std::string>{});
    }
}
