// The shared output writer called directly: what every writer through it
// keeps of a plain write (the rows of quantize-outputs.h), what a plain open
// would refuse, a write that failed unseen, and outputs that are no regular
// file, written in place.

#include "ggml-file-replace.h"
#include "cut-writes.h"
#include "quantize-outputs.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kBytes = "written through the output writer\n";

// Opens path, writes kBytes and commits; false with errno as the writer left it.
bool write_through(const std::string & path) {
    struct ggml_file_replace fr;
    if (!ggml_file_replace_open(&fr, path.c_str())) {
        return false;
    }
    if (fwrite(kBytes.data(), 1, kBytes.size(), fr.fp) != kBytes.size()) {
        const int err = errno;
        ggml_file_replace_abort(&fr);
        errno = err;
        return false;
    }
    return ggml_file_replace_commit(&fr);
}

TEST(FileReplace, KeepsWhatAPlainWriteKeeps) {
    qv_expect_output_written_as_in_place(write_through);
}

// An existing file the process may not open for writing is refused as the
// open refuses it, although the folder would let a rename replace it. Run
// as root, the writer runs in a child that is another user; otherwise the
// file is the process's own, which a plain open refuses just the same.
TEST(FileReplace, AFileAPlainOpenRefusesIsRefusedAndKept) {
    const std::string dir = qv_temp_subdir("others");
    ASSERT_FALSE(dir.empty());
    const bool as_root = geteuid() == 0;
    // a folder anyone may write to, without the sticky bit
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string out = dir + "/model.bin";
    std::ofstream(out, std::ios::binary) << "old\n";
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);

    int answer = -1;
    if (as_root) {
        // the other user passes through this process's temporary folder
        ASSERT_EQ(chmod(dir.substr(0, dir.rfind('/')).c_str(), 0711), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(3);
            }
            // the other user must reach the folder, or the row shows nothing
            if (access(dir.c_str(), W_OK | X_OK) != 0) {
                _exit(4);
            }
            _exit(write_through(out) ? 0 : errno == EACCES ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        answer = WEXITSTATUS(status);
        if (answer == 3 || answer == 4) {
            GTEST_SKIP() << "cannot act as another user here (" << answer << ")";
        }
    } else {
        answer = write_through(out) ? 0 : errno == EACCES ? 1 : 2;
    }
    EXPECT_EQ(answer, 1) << "refused with \"" << strerror(EACCES) << "\"";
    EXPECT_EQ(qv_file_text(out), "old\n");
    EXPECT_EQ(qv_dir_entries(dir), std::vector<std::string>{ "model.bin" }) << "nothing made beside it";
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid()) << "still the owner's";
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A caller that does not look at its writes still gets no short file: a
// write that failed (here cut by a file-size limit, the stream unbuffered so
// that nothing is left for the close to fail on) fails the commit.
TEST(FileReplace, AWriteThatFailedUnseenFailsTheCommit) {
    const std::vector<char> big(32 * 1024, 'b');
    qv_expect_cut_write_keeps_file(
        [&](const std::string & path) {
            struct ggml_file_replace fr;
            if (!ggml_file_replace_open(&fr, path.c_str())) {
                return false;
            }
            setvbuf(fr.fp, nullptr, _IONBF, 0);
            if (fwrite(big.data(), 1, big.size(), fr.fp) != big.size()) {
                // not looked at
            }
            return ggml_file_replace_commit(&fr);
        },
        [&](const std::string & path) { return qv_file_size(path) == big.size(); });
}

TEST(FileReplace, AnEmptyPathIsNoFile) {
    struct ggml_file_replace fr;
    errno = 0;
    EXPECT_FALSE(ggml_file_replace_open(&fr, ""));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fr.fp, nullptr);
    EXPECT_EQ(fr.how, 0);
}

// What a writer puts into the FIFO at path before it closes it; what came
// by then when none did so within timeout_ms. The FIFO is opened at once (a
// writer never waits on it, and this reader never on a writer that does not
// come).
std::string read_fifo(const std::string & path, int timeout_ms) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return std::string();
    }
    const auto  deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    bool        seen = false; // bytes came: the end of the writer's is the end
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char          buf[256];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            got.append(buf, (size_t) n);
            seen = true;
        } else if (seen) {
            break;
        } else {
            // no writer yet, or one that left without a byte
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    close(fd);
    return got;
}

enum special_kind { FIFO_WITH_READER, PIPE_THROUGH_PROC, DEVICE, IN_MEMORY_FILE, DELETED_FILE };

// Outputs that are no regular file are written where they are: renaming
// over them would replace them instead of writing to them. A FIFO waits
// for its reader, as a plain write does; a pipe is reached through its
// link in /proc (as standard output is), which names no file of its own.
// So is a regular file that has no name (in memory, or deleted while open),
// reached through its link in /proc: there is no folder to replace it in.
TEST(FileReplace, OutputsThatAreNoRegularFileAreWrittenInPlace) {
    const std::string dir = qv_temp_subdir("special");
    ASSERT_FALSE(dir.empty());
    const struct {
        const char * what;
        special_kind kind;
    } rows[] = {
        { "a FIFO with a reader", FIFO_WITH_READER },
        { "a pipe through /proc/self/fd", PIPE_THROUGH_PROC },
        { "a device", DEVICE },
        { "an in-memory file through /proc/self/fd", IN_MEMORY_FILE },
        { "a deleted file through /proc/self/fd", DELETED_FILE },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        // a device of the test's own (the system's null device where none
        // can be made), so that a writer renaming over it breaks nothing else
        std::string path = dir + "/null";
        if (r.kind == DEVICE && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            path = "/dev/null";
        }
        std::string got;
        std::thread reader;
        int         fds[2] = { -1, -1 };
        if (r.kind == FIFO_WITH_READER) {
            path = dir + "/fifo";
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            reader = std::thread([&] { got = read_fifo(path, 5000); });
        } else if (r.kind == PIPE_THROUGH_PROC) {
            ASSERT_EQ(pipe(fds), 0);
            path = "/proc/self/fd/" + std::to_string(fds[1]);
        } else if (r.kind == IN_MEMORY_FILE || r.kind == DELETED_FILE) {
            const std::string gone = dir + "/gone";
            fds[0] = r.kind == IN_MEMORY_FILE ? memfd_create("out", 0) : open(gone.c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(fds[0], 0);
            if (r.kind == DELETED_FILE) {
                ASSERT_EQ(unlink(gone.c_str()), 0);
            }
            // longer than what replaces it, so that a write in place must truncate
            const std::string old(3 * kBytes.size(), 'x');
            ASSERT_EQ(pwrite(fds[0], old.data(), old.size(), 0), (ssize_t) old.size());
            path = "/proc/self/fd/" + std::to_string(fds[0]);
        }
        const bool ok  = write_through(path);
        const int  err = errno;
        if (reader.joinable()) {
            reader.join();
        }
        if (r.kind == PIPE_THROUGH_PROC) {
            close(fds[1]);
            char          buf[256];
            const ssize_t n = read(fds[0], buf, sizeof(buf));
            got             = n > 0 ? std::string(buf, (size_t) n) : std::string();
            close(fds[0]);
        } else if (r.kind == IN_MEMORY_FILE || r.kind == DELETED_FILE) {
            char          buf[256];
            const ssize_t n = pread(fds[0], buf, sizeof(buf), 0);
            got             = n > 0 ? std::string(buf, (size_t) n) : std::string();
            close(fds[0]);
        }
        EXPECT_TRUE(ok) << strerror(err);
        struct stat st;
        if (r.kind == DEVICE) {
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device stays";
        } else {
            EXPECT_EQ(got, kBytes);
        }
        if (r.kind == FIFO_WITH_READER) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays";
        }
        if ((r.kind == FIFO_WITH_READER || r.kind == DEVICE) && path != "/dev/null") {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        EXPECT_EQ(qv_dir_entries(dir), std::vector<std::string>{});
    }
}

} // namespace
