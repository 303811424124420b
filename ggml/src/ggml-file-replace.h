#pragma once

// An output file that changes only once it is whole, and otherwise looks
// afterwards exactly as a plain write (fopen(path, "wb")) would leave it.
// Every writer of a model, graph, GGUF or session file shares it.
//
// The output is opened through the system with a plain write's flags less the
// truncation, so every protection a plain open meets applies (permission bits,
// ACLs, protected links and regular files in sticky folders, read-only mounts,
// immutable and append-only files) and what it refuses is refused with its
// errno, the file untouched: a NULL path with EFAULT, an empty one with ENOENT.
// Where the file lies is learnt from the opened descriptor, never from the
// path, and the folder is worked in through its own descriptor, so a path near
// PATH_MAX takes a temporary name as well as any other.
//
// Then one of two ways, chosen so that the result is the same:
// - Replaced: the bytes go to a fresh file beside the output, which is made
//   the same file in every way a user can see (owner and group, permission
//   bits, every extended attribute and the ACL, the inode flags), synced and
//   renamed over it; the folder is synced after the rename. Taken only where
//   all of that holds and the output has one name.
// - Written in place: for another user's file, a file with more than one name
//   (hard links), attributes the process cannot give a new file, a folder that
//   takes no new file, a bind-mounted file, a file that has no name (in memory,
//   deleted while open) or a rename the folder refuses (sticky folders). The
//   bytes are first made in a file of no name (beside the output, or in the
//   system's temporary folder where the output's folder takes no new file);
//   on commit the room for them is reserved in the output and only then are
//   they copied in and the output cut to their length. Where the output's
//   file system cannot reserve room, or no file can be had to stage the bytes
//   in, they go in as a plain write's would, and a failure part way leaves
//   the output mixed (or short) as a failed plain write leaves it.
// An output that is no regular file (a device, a pipe, a FIFO, which waits for
// its reader) is written where it is, as a plain write writes it.
//
// Either way a failed write (full disk, file-size limit, a caller that did
// not check its writes) keeps the old bytes, and an output that did not exist
// is removed again. Both ways need room for the old and the new copy at once:
// a disk with room for only one refuses the write and keeps the old file.
//
// An output that did not exist is made empty at open time, as a plain open
// makes it, and a replaced one has a temporary file beside it
// (<name>.tmp-<pid>-<n>) until commit; ggml_remove_unfinished_outputs (ggml.h)
// removes both from a signal handler.

#include <stdbool.h>
#include <stdio.h>
#include <sys/types.h>

struct ggml_file_replace {
    FILE * fp; // open for writing the new bytes; NULL once closed
    // What failed, to be read as "failed to <failed> <path>": "open" after a
    // failed open, "write" from a successful one on (the writes to fp), and
    // after a failed commit its step: "write", "sync", "close", "reserve room
    // in", "copy the new bytes into" or "rename the new file over". Kept when
    // the record is released.
    const char * failed;

    // the writer's own; all zero: nothing held
    int    how;      // 0 nothing, or how the bytes reach the output
    int    out_fd;   // the output as opened, when how != 0
    int    dir_fd;   // its folder, -1 when not known
    int    slot;     // where a signal handler finds the names to remove, -1 none
    bool   created;  // the output was made by the open
    char * name;     // the output's name in dir_fd
    char * temp;     // the file renamed over it, in dir_fd; NULL when none
};

// Opens fr->fp for the output at path. False, with errno set and nothing
// created or changed, when it cannot be opened; fr then holds nothing.
bool ggml_file_replace_open(struct ggml_file_replace * fr, const char * path);

// Closes the file and puts its bytes in place of the output; false (errno
// set, fr->failed naming the step) when a write to fp failed before (EIO), or
// the sync, the close, the reservation, the copy or the rename fails; the
// output then keeps its old bytes (or is removed again when it was new). fr
// holds nothing afterwards.
bool ggml_file_replace_commit(struct ggml_file_replace * fr);

// Closes and removes what was written, leaving the output as it was (an
// output that is no regular file keeps what was written). Does nothing for a
// released or zero-filled record.
void ggml_file_replace_abort(struct ggml_file_replace * fr);
