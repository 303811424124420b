#pragma once

// Paths that are not regular files, as a stranger may name them for a model,
// an adapter or a session: a FIFO nobody writes to (an open for reading waits
// for a writer), a FIFO whose writer has put bytes in, standard input fed by
// a pipe (`cat model | program /dev/stdin`), and a directory. A reader handed
// one of them must refuse it at once; one that waits or ends the process is
// caught here, because the reader runs in a child process under an alarm.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum qv_nonregular_kind {
    QV_FIFO_WITHOUT_WRITER,
    QV_FIFO_WITH_WRITER,
    QV_STDIN_FROM_PIPE,
    QV_DIRECTORY,
};

struct qv_nonregular_path {
    const char *    name;
    qv_nonregular_kind kind;
};

// The four kinds, for the rows of a table.
const std::vector<qv_nonregular_path> & qv_nonregular_paths();

struct qv_child_outcome {
    std::string path;   // the path the reader was given
    bool        exited; // ended by returning; false: killed by a signal (an abort, the alarm)
    int         code;   // the reader's answer when exited, else the signal
    std::string output; // standard output (unbuffered) and standard error of the child, in order

    // "exit <code>" or "signal <n> (<name>)", then the output, for messages.
    std::string describe() const;
};

// Makes a path of that kind (the writer's bytes and the pipe's are the first
// bytes of data, as many as a pipe holds without a reader), then runs
// reader(path) in a forked child with an alarm of timeout_s seconds and
// answers how the child ended: its exit code is the reader's answer.
qv_child_outcome qv_run_on_nonregular_path(qv_nonregular_kind kind, const std::vector<uint8_t> & data,
                                        const std::function<int(const std::string & path)> & reader,
                                        unsigned timeout_s = 10);

// One reader of a table: read(path) answers 0 when it refused the path.
struct qv_nonregular_reader {
    const char *                                  name;
    std::function<int(const std::string & path)> read;
};

// Runs every reader on every kind of path (data as above): each must answer 0
// and have printed "failed to open <path>: not a regular file\n".
void qv_expect_nonregular_paths_refused(const std::vector<qv_nonregular_reader> & readers, const std::vector<uint8_t> & data);
