// The output written beside the file it replaces and renamed over it once
// whole (ggml-file-replace.h).

#include "ggml-file-replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool ggml_file_replace_open(struct ggml_file_replace * fr, const char * path) {
    fr->fp     = NULL;
    fr->target = NULL;
    fr->temp   = NULL;

    std::string target;
    try {
        if (!ggml_file_replace_resolve(path, target)) {
            return false;
        }
    } catch (...) {
        errno = ENOMEM;
        return false;
    }

    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        fr->fp = fopen(target.c_str(), "wb");
        return fr->fp != NULL;
    }

    static std::atomic<unsigned> counter(0);
    fr->target = ggml_file_replace_strdup(target);
    fr->temp   = (char *) malloc(target.size() + 48);
    if (fr->target == NULL || fr->temp == NULL) {
        ggml_file_replace_abort(fr);
        errno = ENOMEM;
        return false;
    }
    for (int attempt = 0;; ++attempt) {
        snprintf(fr->temp, target.size() + 48, "%s.tmp-%ld-%u", target.c_str(), (long) getpid(),
                 counter.fetch_add(1));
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

bool ggml_file_replace_commit(struct ggml_file_replace * fr) {
    FILE * f = fr->fp;
    fr->fp   = NULL;
    bool ok  = f != NULL && fclose(f) == 0;
    if (ok && fr->temp != NULL && rename(fr->temp, fr->target) != 0) {
        ok = false;
    }
    const int err = errno;
    if (ok) {
        free(fr->temp);
        fr->temp = NULL;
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
    free(fr->target);
    fr->target = NULL;
}
