// The output written beside the file it replaces and renamed over it once
// whole (ggml-file-replace.h).

#include "ggml-file-replace.h"
#include "ggml.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

// Links followed before the chain counts as a loop, as the system's own
// path lookup does.
#define GGML_FILE_REPLACE_MAX_LINKS 40

// The file a write to path reaches: path itself when it is no symbolic link
// (or does not exist), else the end of the chain of links, each relative
// target taken from the directory of the link that names it. False with
// errno set when a link cannot be read or the chain does not end.
static bool ggml_file_replace_resolve(const char * path, std::string & out) {
    std::string cur = path;
    for (int depth = 0; depth <= GGML_FILE_REPLACE_MAX_LINKS; ++depth) {
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                // a new file: made where the chain points
                out = cur;
                return true;
            }
            return false;
        }
        if (!S_ISLNK(st.st_mode)) {
            out = cur;
            return true;
        }
        std::string link(st.st_size > 0 ? (size_t) st.st_size + 1 : 256, '\0');
        for (;;) {
            const ssize_t n = readlink(cur.c_str(), &link[0], link.size());
            if (n < 0) {
                return false;
            }
            if ((size_t) n < link.size()) {
                link.resize((size_t) n);
                break;
            }
            // the link changed since it was measured
            link.resize(link.size() * 2);
        }
        if (link.empty()) {
            errno = ENOENT;
            return false;
        }
        if (link[0] == '/') {
            cur = link;
        } else {
            const size_t slash = cur.rfind('/');
            cur = slash == std::string::npos ? link : cur.substr(0, slash + 1) + link;
        }
    }
    errno = ELOOP;
    return false;
}

static char * ggml_file_replace_strdup(const std::string & s) {
    char * p = (char *) malloc(s.size() + 1);
    if (p != NULL) {
        memcpy(p, s.c_str(), s.size() + 1);
    }
    return p;
}

// Releases fr (removing the temporary file it made) after the failed call
// whose errno stays for the caller; fd, when not -1, is closed first.
static bool ggml_file_replace_fail(struct ggml_file_replace * fr, int fd) {
    const int err = errno;
    if (fd >= 0) {
        close(fd);
    }
    ggml_file_replace_abort(fr);
    errno = err;
    return false;
}

// The folder of path ("." for a bare name) and the name in it.
static void ggml_file_replace_split(const std::string & path, std::string & dir, std::string & name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir  = ".";
        name = path;
    } else {
        dir  = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// The longest name the folder takes.
static size_t ggml_file_replace_name_max(const std::string & dir) {
    const long n = pathconf(dir.c_str(), _PC_NAME_MAX);
    return n > 0 ? (size_t) n : (size_t) NAME_MAX;
}

bool ggml_file_replace_open(struct ggml_file_replace * fr, const char * path) {
    fr->fp     = NULL;
    fr->name = NULL;
    fr->temp   = NULL;

    if (path == NULL) {
        // as the system's own open answers
        errno = EFAULT;
        return false;
    }
    if (path[0] == '\0') {
        // as the system's own open answers, before anything is made
        errno = ENOENT;
        return false;
    }

    // The file as the system's own open reaches it. One that is not regular
    // (a device, a pipe: also one behind a link of /proc, such as standard
    // output, which names no file a chain of links could reach) is written
    // where it is, and a FIFO waits for its reader as a plain write does.
    struct stat st;
    const bool  exists = stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        fr->fp = fopen(path, "wb");
        return fr->fp != NULL;
    }

    std::string target, dir, name;
    try {
        if (!ggml_file_replace_resolve(path, target)) {
            return false;
        }
        ggml_file_replace_split(target, dir, name);
    } catch (...) {
        errno = ENOMEM;
        return false;
    }

    // A chain that ends elsewhere than at the file the path reaches (a link
    // of /proc to a file without a name, such as a deleted or in-memory one)
    // leaves no folder to put the new file in: that file is written where it
    // is, as a plain write would.
    struct stat at_target;
    if (exists && (stat(target.c_str(), &at_target) != 0 || at_target.st_dev != st.st_dev ||
                   at_target.st_ino != st.st_ino)) {
        fr->fp = fopen(path, "wb");
        return fr->fp != NULL;
    }

    if (exists) {
        // what a plain write checks first: that this process may write the
        // file (neither truncated nor made here; a FIFO swapped in meanwhile
        // does not wait)
        const int fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        close(fd);
    }

    // The temporary name borrows the start of the target's name, as much of
    // it as leaves room for its own suffix within the folder's name limit.
    char         suffix[64];
    const size_t name_max = ggml_file_replace_name_max(dir);
    const size_t room     = target.size() - name.size() + std::max(name_max, sizeof(suffix)) + 1;
    static std::atomic<unsigned> counter(0);
    fr->name = ggml_file_replace_strdup(target);
    fr->temp   = (char *) malloc(room);
    if (fr->name == NULL || fr->temp == NULL) {
        ggml_file_replace_abort(fr);
        errno = ENOMEM;
        return false;
    }
    for (int attempt = 0;; ++attempt) {
        const int    n_suffix = snprintf(suffix, sizeof(suffix), ".tmp-%ld-%u", (long) getpid(), counter.fetch_add(1));
        const size_t keep     = name_max > (size_t) n_suffix ? std::min(name.size(), name_max - (size_t) n_suffix) : 0;
        snprintf(fr->temp, room, "%.*s%.*s%s", (int) (target.size() - name.size()), target.c_str(), (int) keep,
                 name.c_str(), suffix);
        // a file being replaced lends its bits once the new one is made; until
        // then the new one is the owner's alone
        const int fd = open(fr->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
        if (fd >= 0) {
            if (exists) {
                // the owner and group only where the process may give them;
                // the bits after them, as a change of owner may clear some
                if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                    // kept as the process's own
                }
                if (fchmod(fd, st.st_mode & 07777) != 0) {
                    return ggml_file_replace_fail(fr, fd);
                }
            }
            fr->fp = fdopen(fd, "wb");
            if (fr->fp == NULL) {
                return ggml_file_replace_fail(fr, fd);
            }
            return true;
        }
        if (errno != EEXIST || attempt >= 100) {
            // the name was never ours: nothing to remove
            free(fr->temp);
            fr->temp = NULL;
            return ggml_file_replace_fail(fr, -1);
        }
    }
}

// The bytes of fd on the device; a file system that keeps no such promise
// (the call is not supported there) is not a failure.
static bool ggml_file_replace_sync(int fd) {
    return fsync(fd) == 0 || errno == EINVAL || errno == ENOSYS;
}

bool ggml_file_replace_commit(struct ggml_file_replace * fr) {
    FILE * f = fr->fp;
    fr->fp   = NULL;
    // a write that failed earlier (and was not checked) fails the file too
    bool ok = f != NULL && !ferror(f);
    if (f != NULL && !ok) {
        errno = EIO;
    }
    if (ok && fr->temp != NULL) {
        // whole on the device before it takes the output's name, so that a
        // power loss leaves the old file or the new one, never a short one
        ok = fflush(f) == 0 && ggml_file_replace_sync(fileno(f));
    }
    if (f != NULL && fclose(f) != 0) {
        ok = false;
    }
    if (ok && fr->temp != NULL) {
        ok = rename(fr->temp, fr->name) == 0;
    }
    const int err = errno;
    if (ok && fr->temp != NULL) {
        free(fr->temp);
        fr->temp = NULL;
        // and the rename in the folder: the output is in place by now, so a
        // folder that cannot be synced fails nothing
        std::string dir, name;
        try {
            ggml_file_replace_split(fr->name, dir, name);
            const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                ggml_file_replace_sync(dfd);
                close(dfd);
            }
        } catch (...) {
            // no memory for the folder's name: the rename stands unsynced
        }
    }
    ggml_file_replace_abort(fr);
    errno = err;
    return ok;
}

void ggml_file_replace_abort(struct ggml_file_replace * fr) {
    if (fr->fp != NULL) {
        fclose(fr->fp);
        fr->fp = NULL;
    }
    if (fr->temp != NULL) {
        unlink(fr->temp);
        free(fr->temp);
        fr->temp = NULL;
    }
    free(fr->name);
    fr->name = NULL;
}

void ggml_remove_unfinished_outputs(void) {
}
