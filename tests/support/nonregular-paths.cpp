// Readers run on FIFOs, pipes and directories in a child process.

#include "nonregular-paths.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes as much of data as the pipe takes without a reader.
void fill_pipe(int fd, const std::vector<uint8_t> & data) {
    const int flags = fcntl(fd, F_GETFL);
    // A full pipe now makes write fail at once. Without the flag, data larger than the pipe's
    // capacity would block here for good, since nobody reads yet.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        // A full pipe ends the loop here, as does any other error, and the rest of data is
        // dropped. A short write only moves done forward.
        if (n <= 0) {
            break;
        }
        done += (size_t) n;
    }
}

} // namespace

const std::vector<qv_nonregular_path> & qv_nonregular_paths() {
    static const std::vector<qv_nonregular_path> paths = {
        { "FIFO without a writer", QV_FIFO_WITHOUT_WRITER },
        { "FIFO with a writer", QV_FIFO_WITH_WRITER },
        { "/dev/stdin from a pipe", QV_STDIN_FROM_PIPE },
        { "directory", QV_DIRECTORY },
    };
    return paths;
}

std::string qv_child_outcome::describe() const {
    std::string s = exited ? "exit " + std::to_string(code)
                           : "signal " + std::to_string(code) + " (" + strsignal(code) + ")";
    return s + " on " + path + "; output:\n" + output;
}

qv_child_outcome qv_run_on_nonregular_path(qv_nonregular_kind kind, const std::vector<uint8_t> & data,
                                        const std::function<int(const std::string & path)> & reader,
                                        unsigned timeout_s) {
    // The preset reads as "not exited", so an early return after a failed setup can never look
    // like a reader that answered 0.
    qv_child_outcome r{ "", false, -1, "" };
    int writer = -1;
    switch (kind) {
        case QV_FIFO_WITHOUT_WRITER:
        case QV_FIFO_WITH_WRITER:
            r.path = qv_temp_path("nonregular.fifo");
            if (mkfifo(r.path.c_str(), 0600) != 0) {
                ADD_FAILURE() << "mkfifo " << r.path << ": " << strerror(errno);
                return r;
            }
            if (kind == QV_FIFO_WITH_WRITER) {
                // read and write: the open does not wait, and the FIFO has its writer
                writer = open(r.path.c_str(), O_RDWR | O_NONBLOCK);
                if (writer < 0) {
                    ADD_FAILURE() << "open " << r.path << ": " << strerror(errno);
                    return r;
                }
                // The bytes live only as long as some descriptor holds the FIFO open, so writer is
                // closed after the child has ended.
                fill_pipe(writer, data);
            }
            break;
        case QV_STDIN_FROM_PIPE:
            r.path = "/dev/stdin";
            break;
        case QV_DIRECTORY:
            r.path = qv_temp_subdir("nonregular.dir");
            break;
    }
    const std::string out_path = qv_temp_path("nonregular.out");

    // fork copies unwritten stdio buffers. Text still pending here would otherwise turn up in the
    // child's captured output as well.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return r;
    }
    if (pid == 0) {
        // Set before any work in the child, so a reader stuck in open or read is ended by SIGALRM.
        // A timeout_s of 0 would set no alarm.
        alarm(timeout_s);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) {
            _exit(127);
        }
        // Both descriptors share one open file and so one offset. Two separate opens would
        // overwrite each other's text.
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        close(out);
        // both streams in the order they were written
        setvbuf(stdout, nullptr, _IONBF, 0);
        if (kind == QV_STDIN_FROM_PIPE) {
            // the write end stays open, as while the feeding program still writes
            int fds[2];
            if (pipe(fds) != 0) {
                _exit(127);
            }
            fill_pipe(fds[1], data);
            dup2(fds[0], STDIN_FILENO);
            close(fds[0]);
        }
        const int code = reader(r.path);
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers and static destructors copied from the test process, and
        // stdio's flush with them, hence the two flushes above. Only the low 8 bits of code reach
        // the parent: 256 would arrive as 0.
        _exit(code);
    }
    int status = 0;
    // A signal in the parent can interrupt the wait. Going on with status still 0 would read as a
    // clean exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (writer >= 0) {
        close(writer);
    }
    r.exited = WIFEXITED(status);
    r.code   = r.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    r.output = qv_file_text(out_path);
    return r;
}

void qv_expect_nonregular_paths_refused(const std::vector<qv_nonregular_reader> & readers, const std::vector<uint8_t> & data) {
    for (const qv_nonregular_reader & r : readers) {
        for (const qv_nonregular_path & p : qv_nonregular_paths()) {
            SCOPED_TRACE(std::string(r.name) + " from " + p.name);
            const qv_child_outcome got = qv_run_on_nonregular_path(p.kind, data, r.read);
            EXPECT_TRUE(got.exited && got.code == 0) << got.describe();
            // An answer of 0 is not enough: the message must name the very path, for example
            // "failed to open /dev/stdin: not a regular file".
            EXPECT_NE(got.output.find("failed to open " + got.path + ": not a regular file\n"), std::string::npos)
                << got.describe();
        }
    }
}
