#pragma once

// Opening a file that comes from a stranger for reading. Every reader of
// model, adapter, session and graph files of every library generation opens
// its input here, so that all of them refuse the same paths the same way.
//
// Only regular files are opened. Opening a FIFO for reading waits until a
// writer comes, which may be never; a pipe, a device or a socket has no size
// to bound the reads with, cannot seek, or delivers bytes without end; a
// directory holds no bytes at all. The path is looked at before it is opened,
// the open itself never waits (it is made non-blocking, and the flag is
// cleared once the file is known to be regular), and the opened file is
// looked at again, so a path replaced between the two looks is refused too.

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ggml_file_status {
    GGML_FILE_OK = 0,
    GGML_FILE_OPEN_FAILED, // the path cannot be looked at or opened; error holds the system's error number
    GGML_FILE_NOT_REGULAR, // a FIFO, pipe, directory, device or socket
};

struct ggml_read_file {
    FILE *                fp;     // open for binary reading, owned by the caller; NULL unless status is OK
    uint64_t              size;   // bytes of the file when it was opened
    enum ggml_file_status status;
    int                   error;  // errno of the failed call (GGML_FILE_OPEN_FAILED)
};

struct ggml_read_file ggml_open_read_file(const char * path);

// Why the open failed: "not a regular file", or the system's text of the
// error number. Empty for a file that was opened.
const char * ggml_read_file_reason(const struct ggml_read_file * file);

#ifdef __cplusplus
}
#endif
