#pragma once

// An output file that appears only once it is whole: the bytes go to a fresh
// file beside the one they replace, which is synced, closed with a check and
// renamed over it (and the folder synced after the rename). Every writer of a
// model, graph, GGUF or session file shares it, so that a failed run leaves
// nothing behind and a file already at the output path keeps its bytes.
//
// What a plain write to the path would have kept and refused is kept and
// refused: an empty path fails with ENOENT before anything is made; an
// existing file this process may not open for writing is refused as that
// open would refuse it (EACCES, the file untouched); a symbolic link at the
// path (also one whose target does not exist yet) stays, and the file at the
// end of its chain is the one written; a regular file that is replaced keeps
// its permission bits (and, where the process may set them, its owner and
// group). The temporary name fits the folder's name limit whatever the
// length of the output's name. An existing output that is not a regular file
// (a device, a pipe, a FIFO, which waits for its reader) is written in place:
// renaming over it would replace the device rather than write to it. So is a
// regular file that has no name (in memory, or deleted while open) reached
// through its link in /proc: the chain names no folder to replace it in. Where
// it asks more than a plain write: a regular file is replaced only in a
// folder where this process may make one.

#include <stdbool.h>
#include <stdio.h>

struct ggml_file_replace {
    FILE * fp;     // open for writing; NULL once closed
    char * target; // the file that is written: the path, or the end of the link chain at it
    char * temp;   // the file renamed over target on commit; NULL when written in place
};

// Opens fr->fp for the output at path. False, with errno set and nothing
// created, when it cannot be opened; fr then holds nothing to release.
bool ggml_file_replace_open(struct ggml_file_replace * fr, const char * path);

// Closes the file and puts it in place of the output; false (errno set) when
// a write to fp failed before (EIO), or the sync, the close or the rename
// fails, and the written file is then removed. fr holds nothing afterwards.
bool ggml_file_replace_commit(struct ggml_file_replace * fr);

// Closes and removes the written file, leaving the output as it was (a file
// written in place keeps what was written). Does nothing for a released or
// zero-filled record.
void ggml_file_replace_abort(struct ggml_file_replace * fr);
