// File, mapping and memory lock of the model runtime.

#include "llama-file.h"
#include "llama-impl.h"

#include "ggml-file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives the model runtime its access to files and memory: streams for reading and writing,
// read-only mappings that can be given back piece by piece, and page locks that grow step by step.
// The free functions hold the stream logic and llama_file wraps them around one stream, its size
// and its replacement record. A mapping is made from an open llama_file and keeps a list of the
// byte ranges it still holds, which its destructor unmaps. Failed reads, writes and mappings
// throw, while failed access hints, unmaps and locks only print a warning.
size_t llama_page_size() {
    return (size_t) sysconf(_SC_PAGESIZE);
}

// ---------------------------------------------------------------------------
// llama_file

// Reading opens only a regular file, whose size bounds what the readers take
// from it (ggml-file.h); writing goes to a file that replaces the path's only
// once committed, so a failed save keeps the file it would have replaced.
const char * llama_file_path_text(const char * fname) {
    return fname != NULL ? fname : "(null)";
}

// Answers an open stream or throws. When writing, the same stream is also held in out, and that
// shared pointer is how commit and close tell a writer from a reader.
FILE * llama_file_open(const char * fname, const char * mode, size_t * size, struct ggml_file_replace * out) {
    *out = {};
    const char * shown = llama_file_path_text(fname);
    // A mode with "+" falls through to the check below and is refused, so a stream is for reading
    // or for writing, not both.
    if (mode[0] == 'r' && strchr(mode, '+') == NULL) {
        const struct ggml_read_file f = ggml_open_read_file(fname);
        if (f.fp == NULL) {
            throw std::runtime_error(format("failed to open %s: %s", shown, ggml_read_file_reason(&f)));
        }
        *size = (size_t) f.size;
        return f.fp;
    }
    if (strcmp(mode, "wb") != 0) {
        throw std::runtime_error(format("failed to open %s: mode \"%s\" is neither \"rb\" nor \"wb\"", shown, mode));
    }
    // no path is refused here as the system's open refuses it (EFAULT)
    if (!ggml_file_replace_open(out, fname)) {
        throw std::runtime_error(format("failed to open %s: %s", shown, strerror(errno)));
    }
    *size = 0;
    return out->fp;
}

void llama_file_write(FILE * fp, const void * ptr, size_t len) {
    // fwrite answers 0 for an empty item, which the check below would take for a failure.
    if (len == 0) {
        return;
    }
    // Cleared so that the message cannot show an error left over from an earlier call.
    errno = 0;
    if (std::fwrite(ptr, len, 1, fp) != 1) {
        throw std::runtime_error(format("write error: %s", strerror(errno)));
    }
}

// Puts the written file in place of the target path. It works once, and only on a stream opened
// for writing; a second call finds fp null and throws.
void llama_file_commit(FILE *& fp, struct ggml_file_replace * out, const char * fname) {
    if (fp == NULL || fp != out->fp) {
        throw std::runtime_error("write error: the file is not open for writing");
    }
    // Cleared before the commit, so that neither success nor failure leaves the caller with a
    // stream the record has taken over.
    fp = NULL;
    if (!ggml_file_replace_commit(out)) {
        // the step that failed outlives the released record
        throw std::runtime_error(format("failed to %s %s: %s", out->failed,
                                        llama_file_path_text(fname), strerror(errno)));
    }
}

// Releases the stream of a reader directly and leaves that of a writer to the record, so it is not
// closed twice. A write that was never committed is given up here.
void llama_file_close(FILE *& fp, struct ggml_file_replace * out) {
    if (fp != NULL && fp != out->fp) {
        std::fclose(fp);
    }
    fp = NULL;
    ggml_file_replace_abort(out);
}

// ftell answers -1 on failure, which must be caught before the cast turns it into a huge offset.
size_t llama_file_tell(FILE * fp) {
    const long ret = std::ftell(fp);
    if (ret == -1) {
        throw std::runtime_error(format("cannot tell the file position: %s", strerror(errno)));
    }
    return (size_t) ret;
}

void llama_file_seek(FILE * fp, size_t offset, int whence) {
    // Offsets come from file metadata; one that long cannot hold is refused
    // rather than wrapped to a negative position.
    if (offset > (size_t) LONG_MAX) {
        throw std::runtime_error(format("cannot seek to offset %zu: beyond a file position", offset));
    }
    if (std::fseek(fp, (long) offset, whence) != 0) {
        throw std::runtime_error(format("cannot seek to offset %zu: %s", offset, strerror(errno)));
    }
}

// If opening throws, the destructor does not run, so llama_file_open must leave nothing behind for
// it.
llama_file::llama_file(const char * fname, const char * mode) : path(llama_file_path_text(fname)) {
    fp = llama_file_open(fname, mode, &size, &out);
}

llama_file::~llama_file() {
    llama_file_close(fp, &out);
}

// Has to be called explicitly after the last write; destruction alone leaves the target path as it
// was.
void llama_file::commit() {
    llama_file_commit(fp, &out, path.c_str());
}

size_t llama_file::tell() const {
    return llama_file_tell(fp);
}

void llama_file::seek(size_t offset, int whence) const {
    llama_file_seek(fp, offset, whence);
}

// Reads exactly len bytes or throws. The bytes are requested as one item, so a short read counts
// as 0 items, and ferror then separates a read error from the end of the file.
void llama_file::read_raw(void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    errno = 0;
    const size_t ret = std::fread(ptr, len, 1, fp);
    if (ferror(fp)) {
        throw std::runtime_error(format("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

// The four bytes are taken in the machine's own order, without conversion; write_u32 does the
// same.
uint32_t llama_file::read_u32() const {
    uint32_t ret;
    read_raw(&ret, sizeof(ret));
    return ret;
}

void llama_file::write_raw(const void * ptr, size_t len) const {
    llama_file_write(fp, ptr, len);
}

void llama_file::write_u32(uint32_t val) const {
    write_raw(&val, sizeof(val));
}

// ---------------------------------------------------------------------------
// llama_mmap

llama_mmap::llama_mmap(const llama_file * file, size_t prefetch, bool numa, size_t len) {
    // len can limit the mapping to the front of the file, but never extends it past the end.
    size = std::min(file->size, len);
    const int fd = fileno(file->fp);
    int flags = MAP_SHARED;
    if (numa) {
        // Pages should land on the node of the thread that first touches them.
        prefetch = 0;
    }
    // The access hints here and below affect speed only, so a refusal is logged and the mapping
    // goes on.
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL)) {
        LLAMA_LOG_WARN("warning: posix_fadvise(.., POSIX_FADV_SEQUENTIAL) failed: %s\n", strerror(errno));
    }
    // Any nonzero prefetch asks the kernel to fill in the pages during mmap.
    if (prefetch) {
        flags |= MAP_POPULATE;
    }
    addr = mmap(NULL, size, PROT_READ, flags, fd, 0);
    if (addr == MAP_FAILED) {
        throw std::runtime_error(format("mmap failed: %s", strerror(errno)));
    }

    if (prefetch > 0) {
        if (posix_madvise(addr, std::min(size, prefetch), POSIX_MADV_WILLNEED)) {
            LLAMA_LOG_WARN("warning: posix_madvise(.., POSIX_MADV_WILLNEED) failed: %s\n", strerror(errno));
        }
    }
    if (numa) {
        if (posix_madvise(addr, size, POSIX_MADV_RANDOM)) {
            LLAMA_LOG_WARN("warning: posix_madvise(.., POSIX_MADV_RANDOM) failed: %s\n", strerror(errno));
        }
    }

    // Starts as one range covering the whole mapping; unmap_fragment cuts pieces out of it.
    mapped_fragments.emplace_back(0, size);
}

static void llama_munmap_range(void * addr, size_t len) {
    if (munmap(addr, len)) {
        LLAMA_LOG_WARN("warning: munmap failed: %s\n", strerror(errno));
    }
}

// Gives back the whole pages inside the byte range from first up to, but not including, last.
// Pages only partly covered stay mapped, since their other bytes may still be in use.
void llama_mmap::unmap_fragment(size_t first, size_t last) {
    const size_t page_size = llama_page_size();

    // Never reach past the mapping: the pages behind it belong to someone else.
    if (last > size) {
        last = size;
    }
    // Rounds inwards. With 4096-byte pages, 5000 to 13000 becomes 8192 to 12288, so one page is
    // freed. A range from 100 to 4000 becomes 4096 to 0 and nothing happens.
    first = (first + page_size - 1) & ~(page_size - 1);
    last  = last & ~(page_size - 1);
    if (last <= first) {
        return;
    }

    // Only the parts still listed are unmapped: a range given back earlier
    // may already hold another mapping of this process.
    std::vector<std::pair<size_t, size_t>> new_fragments;
    for (const auto & frag : mapped_fragments) {
        const size_t lo = std::max(frag.first, first);
        const size_t hi = std::min(frag.second, last);
        if (lo < hi) {
            llama_munmap_range((char *) addr + lo, hi - lo);
        }

        // Each listed range is reduced to what lies outside the freed one. A hole in the middle
        // leaves two pieces: 0 to 40960 without 8192 to 12288 becomes 0 to 8192 and 12288 to
        // 40960. The next two cases cut off the tail or the front, and a range that does not
        // overlap is kept as it is.
        if (frag.first < first && frag.second > last) {
            new_fragments.emplace_back(frag.first, first);
            new_fragments.emplace_back(last, frag.second);
        } else if (frag.first < first && frag.second > first) {
            new_fragments.emplace_back(frag.first, first);
        } else if (frag.first < last && frag.second > last) {
            new_fragments.emplace_back(last, frag.second);
        } else if (frag.first >= first && frag.second <= last) {
            // wholly given back
        } else {
            new_fragments.push_back(frag);
        }
    }
    mapped_fragments = std::move(new_fragments);
}

// Unmaps just the ranges still listed, including a last partial page that unmap_fragment does not
// release.
llama_mmap::~llama_mmap() {
    for (const auto & frag : mapped_fragments) {
        llama_munmap_range((char *) addr + frag.first, frag.second - frag.first);
    }
}

// ---------------------------------------------------------------------------
// llama_mlock

void llama_mlock::init(void * ptr) {
    // One lock serves one region; init must come before grow_to and cannot be repeated once an
    // address is set.
    LLAMA_ASSERT(addr == NULL && size == 0);
    addr = ptr;
}

// Extends the locked part from the start of the region to target_size. It does not shrink, and a
// smaller target is ignored.
void llama_mlock::grow_to(size_t target_size) {
    LLAMA_ASSERT(addr);
    // After one refusal no more is attempted; what was locked before stays locked.
    if (failed_already) {
        return;
    }
    const size_t granularity = llama_page_size();
    // Rounds up to whole pages: a target of 10000 becomes 12288 with 4096-byte pages, and if 8192
    // bytes are already locked, only the remaining 4096 are added.
    target_size = (target_size + granularity - 1) & ~(granularity - 1);
    if (target_size <= size) {
        return;
    }

    const size_t len = target_size - size;
    if (mlock((const char *) addr + size, len) == 0) {
        size = target_size;
        return;
    }

    // Saved because the getrlimit call below may change errno before the message is printed.
    const int err = errno;
    const char * hint = "";
    if (err == ENOMEM) {
        struct rlimit lock_limit;
        // The hint is shown only if the hard limit does not exceed the current one by more than
        // the bytes wanted.
        if (getrlimit(RLIMIT_MEMLOCK, &lock_limit) == 0 && lock_limit.rlim_max <= lock_limit.rlim_cur + len) {
            hint = "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n";
        }
    }
    fprintf(stderr, "warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
            len, size, strerror(err), hint);
    failed_already = true;
}

llama_mlock::~llama_mlock() {
    // size counts only the bytes locked successfully, so a lock that was never grown has nothing
    // to undo.
    if (size) {
        if (munlock(addr, size)) {
            fprintf(stderr, "warning: failed to munlock buffer: %s\n", strerror(errno));
        }
    }
}
