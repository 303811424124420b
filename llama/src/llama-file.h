#pragma once

// The runtime's file resources: a binary file with exact-size reads and
// writes, a read-only mapping of a whole file that can give pages back, and a
// memory lock that pins a growing prefix of a region. Each releases its
// resource when destroyed, cannot be copied, and is used by one thread.

#include "ggml-file-replace.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The open, close, position and seek of llama_file, shared with the older
// runtimes' file records. A read mode ("rb") opens only a regular file,
// without ever waiting on a FIFO (the reason is "not a regular file"
// otherwise); size is the file's length then. A write mode ("wb") writes
// through out (ggml-file-replace.h): the file at the path is replaced only by
// llama_file_commit, once every byte is written, and keeps its bytes when the
// file is closed without it; size is 0. A NULL path is refused as the
// system's open refuses it ("failed to open (null): Bad address"). Throw
// "failed to open <path>: <reason>", "write error: <reason>" (a short write,
// the path in the caller's message), "failed to <step> <path>: <reason>" (a
// failed commit, <step>
// as ggml_file_replace names it: "write", "sync", "rename the new file over",
// ...), "cannot tell the file position: <reason>" and "cannot seek to offset
// <n>: <reason>". fname is the path as the caller named it, for the messages.
FILE * llama_file_open(const char * fname, const char * mode, size_t * size, struct ggml_file_replace * out);
// Exactly len bytes to fp; 0 bytes never touches the stream.
void   llama_file_write(FILE * fp, const void * ptr, size_t len);
void   llama_file_commit(FILE *& fp, struct ggml_file_replace * out, const char * fname);
// Closes fp and drops what was written and not committed; fp is then NULL.
void   llama_file_close(FILE *& fp, struct ggml_file_replace * out);
size_t llama_file_tell(FILE * fp);
void   llama_file_seek(FILE * fp, size_t offset, int whence);

// A path as the messages show it: "(null)" for none, as printf shows it, so
// that no NULL reaches a %s or a std::string.
const char * llama_file_path_text(const char * fname);

struct llama_file {
    FILE * fp;   // owned; NULL once closed
    size_t size; // file length, measured when opened

    // Through llama_file_open, llama_file_tell and llama_file_seek.
    llama_file(const char * fname, const char * mode);
    ~llama_file();

    // A file opened for writing takes the path's place (llama_file_commit);
    // without this the path keeps what it held.
    void commit();

    llama_file(const llama_file &) = delete;
    llama_file & operator=(const llama_file &) = delete;

    size_t tell() const;
    void   seek(size_t offset, int whence) const;

    // Exactly len bytes or a runtime error ("read error: ...",
    // "unexpectedly reached end of file"); 0 bytes always succeeds.
    void     read_raw(void * ptr, size_t len) const;
    uint32_t read_u32() const;

    // Exactly len bytes or a runtime error ("write error: ...").
    void write_raw(const void * ptr, size_t len) const;
    void write_u32(uint32_t val) const;

  private:
    std::string              path; // as named by the caller, for the messages
    struct ggml_file_replace out = {};
};

struct llama_mmap {
    void * addr;
    size_t size;

    // Half-open byte ranges [first, last) still mapped, ascending and disjoint.
    std::vector<std::pair<size_t, size_t>> mapped_fragments;

    // Maps the first len bytes of the file (all of it when len is beyond its
    // end) read-only and shared; nothing past them is mapped or read.
    // prefetch: bytes to read ahead (SIZE_MAX for the whole mapping, 0 for
    // none); numa turns prefetch off and advises random access. Throws
    // "mmap failed: ..."; advice failures only warn.
    llama_mmap(const llama_file * file, size_t prefetch = (size_t) -1, bool numa = false, size_t len = (size_t) -1);
    ~llama_mmap();

    llama_mmap(const llama_mmap &) = delete;
    llama_mmap & operator=(const llama_mmap &) = delete;

    // Gives back the whole pages inside [first, last) that are still mapped.
    void unmap_fragment(size_t first, size_t last);
};

struct llama_mlock {
    void * addr           = nullptr;
    size_t size           = 0; // bytes locked from addr, a multiple of the page size
    bool   failed_already = false;

    llama_mlock() = default;
    ~llama_mlock();

    llama_mlock(const llama_mlock &) = delete;
    llama_mlock & operator=(const llama_mlock &) = delete;

    void init(void * ptr);
    // Locks up to target rounded up to a page; after one failure it stops trying.
    void grow_to(size_t target_size);
};

size_t llama_page_size();
