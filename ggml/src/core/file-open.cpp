// The one way the library's readers open their input files.

#include "ggml-file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens a path for reading only if it is a regular file, and returns the stream and size, or a
// status and errno value that ggml_read_file_reason turns into text. On success the caller owns
// the stream.
static struct ggml_read_file ggml_read_file_failed(enum ggml_file_status status, int error) {
    struct ggml_read_file f = { NULL, 0, status, error };
    return f;
}

struct ggml_read_file ggml_open_read_file(const char * path) {
    if (path == NULL) {
        return ggml_read_file_failed(GGML_FILE_OPEN_FAILED, EINVAL);
    }
    struct stat st;
    // Checked before the open, because merely opening a device or FIFO can have effects.
    if (stat(path, &st) != 0) {
        return ggml_read_file_failed(GGML_FILE_OPEN_FAILED, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return ggml_read_file_failed(GGML_FILE_NOT_REGULAR, 0);
    }
    // The path may lead elsewhere since stat; without O_NONBLOCK, opening a FIFO would wait for a
    // writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return ggml_read_file_failed(GGML_FILE_OPEN_FAILED, errno);
    }
    // Asks the descriptor itself, so type and size belong to the file opened.
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return ggml_read_file_failed(GGML_FILE_OPEN_FAILED, error);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return ggml_read_file_failed(GGML_FILE_NOT_REGULAR, 0);
    }
    // Reads of a regular file never wait; the flag only mattered for the open.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    FILE * fp = fdopen(fd, "rb");
    if (fp == NULL) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        close(fd);
        return ggml_read_file_failed(GGML_FILE_OPEN_FAILED, error);
    }
    struct ggml_read_file f = { fp, (uint64_t) st.st_size, GGML_FILE_OK, 0 };
    return f;
}

const char * ggml_read_file_reason(const struct ggml_read_file * file) {
    switch (file->status) {
        case GGML_FILE_OK:
            return "";
        case GGML_FILE_NOT_REGULAR:
            return "not a regular file";
        case GGML_FILE_OPEN_FAILED:
            break;
    }
    return strerror(file->error);
}
