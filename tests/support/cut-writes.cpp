// A write cut short by a file-size limit, for every writer of a whole file,
// and what the writers report when they cannot open or write their file.

#include "cut-writes.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs file writers in a forked child under a lowered file-size limit and checks what they leave
// at the path. The child's answer comes back as its exit code (0 for true, 1 for false, 2 when the
// body could not be run or its text not sent), and its text through a pipe. The keep-file check
// takes a reference copy from an unlimited write, then compares each case with those bytes or with
// the old ones. The dot and session checks build on the same pieces and also compare the messages
// printed or logged.
bool qv_run_under_file_size_limit(const std::function<bool(std::string & text)> & body, size_t limit,
                                  std::string * text) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return true;
    }
    // The child inherits a copy of the unflushed stdio buffers, so text still pending here could
    // be printed a second time if body flushes.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(fds[0]);
        close(fds[1]);
        return true;
    }
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        if (getrlimit(RLIMIT_FSIZE, &lim) != 0) {
            _exit(2);
        }
        // Only the soft limit is lowered, and only in the child, so the parent's own writes stay
        // unlimited.
        lim.rlim_cur = (rlim_t) limit;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) {
            _exit(2);
        }
        std::string out;
        const bool ok = body(out);
        // The file-size limit does not apply to a pipe, so the text may be longer than limit;
        // write may take only part of it, hence the loop.
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) {
                _exit(2);
            }
            done += (size_t) n;
        }
        // _exit skips the exit handlers and stdio flushing that the child inherited from the test
        // process.
        _exit(ok ? 0 : 1);
    }
    // The parent has to drop its own write end, or the read loop below would never see the end of
    // the pipe. Reading comes before waitpid because a child with more text than the pipe holds
    // would block in write until someone reads.
    close(fds[1]);
    std::string got;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got.append(chunk, (size_t) n);
    }
    close(fds[0]);
    int status = 0;
    // A child ended by a signal lands here as well as one that exits with 2, and *text is then
    // left as it was.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 2) {
        ADD_FAILURE() << "the child did not run the write (status " << status << ")";
        return true;
    }
    if (text != nullptr) {
        *text = got;
    }
    return WEXITSTATUS(status) == 0;
}

namespace {

bool write_under_limit(const qv_file_call & write, const std::string & path, rlim_t limit) {
    return qv_run_under_file_size_limit([&](std::string &) { return write(path); }, limit, nullptr);
}

} // namespace

void qv_expect_cut_write_keeps_file(const qv_file_call & write, const qv_file_call & read, size_t limit) {
    const std::string ref_dir = qv_temp_subdir("whole");
    ASSERT_FALSE(ref_dir.empty());
    const std::string ref = ref_dir + "/file.bin";
    ASSERT_TRUE(write(ref));
    const std::vector<uint8_t> want = qv_file_bytes(ref);
    // The comparison is strict because a file of exactly limit bytes still fits: with 16384, a
    // file of 16384 bytes would be written whole.
    ASSERT_GT(want.size(), limit) << "the limit must cut the write short";

    // what is at the path before the write
    enum before { NOTHING, A_WHOLE_FILE, OTHER_BYTES };
    const struct {
        const char * what;
        before       at_path;
        bool         limited; // the write runs under the file-size limit
    } rows[] = {
        { "cut short over a whole file", A_WHOLE_FILE, true },
        { "cut short at a new path", NOTHING, true },
        { "whole over other bytes", OTHER_BYTES, false },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        const std::string dir = qv_temp_subdir("cut");
        ASSERT_FALSE(dir.empty());
        const std::string path = dir + "/file.bin";
        if (r.at_path == A_WHOLE_FILE) {
            ASSERT_TRUE(write(path));
        } else if (r.at_path == OTHER_BYTES) {
            std::ofstream(path, std::ios::binary) << "old\n";
        }
        const std::vector<uint8_t> old_bytes = qv_file_bytes(path);
        const bool ok = r.limited ? write_under_limit(write, path, (rlim_t) limit) : write(path);
        EXPECT_EQ(ok, !r.limited);
        // A file is expected unless the path was empty and the write failed. The first row keeps
        // old_bytes, the second expects an empty folder, and the third expects the bytes of the
        // reference.
        const bool has_file = r.at_path != NOTHING || ok;
        EXPECT_EQ(qv_dir_entries(dir), has_file ? std::vector<std::string>{ "file.bin" } : std::vector<std::string>{})
            << "nothing beside the file";
        if (has_file) {
            EXPECT_TRUE(qv_file_bytes(path) == (ok ? want : old_bytes)) << "the old file or the whole new one";
        }
        // The "old\n" bytes are no readable file, so that row is read back only once the write has
        // replaced them.
        if (r.at_path == A_WHOLE_FILE || ok) {
            EXPECT_TRUE(read(path)) << "the file at the path reads back";
        }
    }
}

void qv_expect_cut_dot_file_keeps_file(const std::function<void(const std::string & path)> & dump) {
    // The limit passed is 256 instead of the default 16 KB, so a dot file needs just over 256
    // bytes to be cut.
    qv_expect_cut_write_keeps_file(
        [&](const std::string & path) {
            // dump returns nothing, so success is judged by an empty standard error. Standard
            // output is captured too and its text dropped; fetching it ends the capture, which
            // gtest needs before another can start.
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            dump(path);
            testing::internal::GetCapturedStdout();
            return testing::internal::GetCapturedStderr().empty();
        },
        [](const std::string & path) {
            const std::string text = qv_file_text(path);
            return text.rfind("digraph G {\n", 0) == 0 && text.size() > 2 && text.substr(text.size() - 2) == "}\n";
        },
        256);
}

void qv_expect_dot_dump_reports_unopenable(const std::function<void(const char * path)> & dump,
                                           const std::string & func) {
    const std::string dir = qv_temp_subdir("unopenable");
    ASSERT_FALSE(dir.empty());
    const std::string missing = dir + "/missing/g.dot";
    const struct {
        const char * path;
        const char * shown;
        int          err;
    } rows[] = {
        { nullptr, "(null)", EFAULT },
        { missing.c_str(), missing.c_str(), ENOENT },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.shown);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        dump(r.path);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The whole text is compared, so an extra line fails too; strerror supplies the reason in
        // the platform's own wording.
        EXPECT_EQ(err, func + ": failed to open " + r.shown + ": " + strerror(r.err) + "\n");
    }
    EXPECT_TRUE(qv_dir_entries(dir).empty()) << "nothing made";
}

void qv_expect_failed_save_names_the_file(const qv_logged_save & save, const std::string & prefix, size_t limit) {
    std::string log;
    EXPECT_FALSE(save(nullptr, log));
    // A search rather than an equality, since the log may hold other lines around this one.
    EXPECT_NE(log.find(prefix + "(null): failed to open (null): " + strerror(EFAULT) + "\n"), std::string::npos) << log;

    const std::string dir = qv_temp_subdir("cut-log");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/session.bin";
    log.clear();
    // What save logs in the child stays in the child's memory, so it is handed over as body's text
    // and reaches log through the pipe.
    EXPECT_FALSE(qv_run_under_file_size_limit([&](std::string & text) { return save(path.c_str(), text); }, limit, &log));
    EXPECT_NE(log.find(prefix + path + ": write error: " + strerror(EFBIG) + "\n"), std::string::npos) << log;
    EXPECT_TRUE(qv_dir_entries(dir).empty()) << "a cut save at a new path leaves nothing";
}
