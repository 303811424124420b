// The output written so that it changes only once whole and looks afterwards
// as a plain write leaves it (ggml-file-replace.h).

#include "ggml-file-replace.h"
#include "ggml.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

// How the bytes reach the output.
enum ggml_file_replace_how {
    GGML_FILE_REPLACE_NONE = 0,
    GGML_FILE_REPLACE_DIRECT,   // fp writes the output itself: no regular file, or no room to stage
    GGML_FILE_REPLACE_RENAME,   // fp writes fr->temp, renamed over the output
    GGML_FILE_REPLACE_IN_PLACE, // fp writes a file of no name, copied into the output
};

// ---------------------------------------------------------------------------
// What a signal handler removes: per output being written, the folder, the
// temporary name and the output's own name when this process made it. The
// names are filled before their flags are raised; the handler claims a slot
// before it reads it, and its owner waits for a claimed slot before it takes
// the slot back.

#define GGML_FILE_REPLACE_SLOTS 64

struct ggml_file_replace_slot {
    std::atomic<int>  state; // 0 free, 1 claimed, 2 in use
    int               dir_fd;
    std::atomic<bool> out_live;
    std::atomic<bool> temp_live;
    char              out[NAME_MAX + 1];
    char              temp[NAME_MAX + 1];
};

static ggml_file_replace_slot g_unfinished[GGML_FILE_REPLACE_SLOTS];

static int ggml_file_replace_slot_take(int dir_fd, const char * out) {
    if (dir_fd < 0 || (out != NULL && strlen(out) > NAME_MAX)) {
        return -1;
    }
    for (int i = 0; i < GGML_FILE_REPLACE_SLOTS; ++i) {
        ggml_file_replace_slot & s = g_unfinished[i];
        int free_state = 0;
        if (!s.state.compare_exchange_strong(free_state, 1)) {
            continue;
        }
        s.dir_fd = dir_fd;
        s.temp_live.store(false);
        if (out != NULL) {
            strcpy(s.out, out);
        }
        s.out_live.store(out != NULL);
        s.state.store(2);
        return i;
    }
    return -1;
}

static void ggml_file_replace_slot_give_back(int i) {
    if (i < 0) {
        return;
    }
    for (int in_use = 2; !g_unfinished[i].state.compare_exchange_strong(in_use, 0); in_use = 2) {
        sched_yield(); // a handler on another thread reads it
    }
}

extern "C" void ggml_remove_unfinished_outputs(void) {
    const int err = errno;
    for (ggml_file_replace_slot & s : g_unfinished) {
        int in_use = 2;
        if (!s.state.compare_exchange_strong(in_use, 1)) {
            continue;
        }
        if (s.temp_live.exchange(false)) {
            unlinkat(s.dir_fd, s.temp, 0);
        }
        if (s.out_live.exchange(false)) {
            unlinkat(s.dir_fd, s.out, 0);
        }
        s.state.store(2);
    }
    errno = err;
}

// ---------------------------------------------------------------------------
// Helpers

static char * ggml_file_replace_strdup(const char * s, size_t n) {
    char * p = (char *) malloc(n + 1);
    if (p != NULL) {
        memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

static bool ggml_file_replace_same_inode(const struct stat & a, const struct stat & b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes fd after a failed call whose errno stays for the caller.
static void ggml_file_replace_close_keeping_errno(int fd) {
    const int err = errno;
    close(fd);
    errno = err;
}

// The bytes of fd on the device; a file that keeps no such promise (the call
// is not supported there) is not a failure.
static bool ggml_file_replace_sync(int fd) {
    return fsync(fd) == 0 || errno == EINVAL || errno == ENOSYS;
}

// The folder of the open regular file fd (of stat st) and its name there, from
// the descriptor's link in /proc: false when the file has no name that leads
// back to it (in memory, deleted, renamed meanwhile, outside this process's
// view of the file system).
static bool ggml_file_replace_locate(int fd, const struct stat & st, int * dir_fd, char ** name) {
    char link[32];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t     n = readlink(link, path.data(), path.size());
    if (n <= 0 || (size_t) n >= path.size() || path[0] != '/') {
        return false;
    }
    const char * slash = (const char *) memrchr(path.data(), '/', (size_t) n);
    const size_t at    = (size_t) (slash - path.data());
    if (at + 1 >= (size_t) n) {
        return false;
    }
    const std::string dir(path.data(), at == 0 ? 1 : at);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        // a folder this process may search but not read
        dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (dfd < 0) {
        return false;
    }
    char *      base = ggml_file_replace_strdup(path.data() + at + 1, (size_t) n - at - 1);
    struct stat there;
    if (base == NULL || fstatat(dfd, base, &there, AT_SYMLINK_NOFOLLOW) != 0 || !ggml_file_replace_same_inode(there, st)) {
        free(base);
        close(dfd);
        return false;
    }
    *dir_fd = dfd;
    *name   = base;
    return true;
}

// The names of fd's extended attributes, sorted; false when they cannot be listed.
static bool ggml_file_replace_xattr_names(int fd, std::vector<std::string> & names) {
    names.clear();
    std::vector<char> buf;
    for (;;) {
        const ssize_t need = flistxattr(fd, NULL, 0);
        if (need < 0) {
            // a file system without attributes has none to lose
            return errno == ENOTSUP;
        }
        buf.resize((size_t) need + 1);
        const ssize_t n = flistxattr(fd, buf.data(), buf.size());
        if (n >= 0) {
            for (size_t i = 0; i < (size_t) n;) {
                const size_t len = strnlen(buf.data() + i, (size_t) n - i);
                if (len > 0) {
                    names.emplace_back(buf.data() + i, len);
                }
                i += len + 1;
            }
            std::sort(names.begin(), names.end());
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
        // the list grew since it was measured
    }
}

static bool ggml_file_replace_xattr_value(int fd, const std::string & name, std::vector<char> & value) {
    for (;;) {
        const ssize_t need = fgetxattr(fd, name.c_str(), NULL, 0);
        if (need < 0) {
            return false;
        }
        value.resize((size_t) need);
        const ssize_t n = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (n >= 0) {
            value.resize((size_t) n);
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// Gives fd every extended attribute of from (the ACL among them) and no other;
// true when fd has them all afterwards, with the same values.
static bool ggml_file_replace_copy_xattrs(int from, int fd) {
    std::vector<std::string> want, have;
    if (!ggml_file_replace_xattr_names(from, want) || !ggml_file_replace_xattr_names(fd, have)) {
        return false;
    }
    std::vector<char> a, b;
    for (const std::string & name : have) {
        // what the folder's defaults gave the new file, the old one lacks
        if (!std::binary_search(want.begin(), want.end(), name) && fremovexattr(fd, name.c_str()) != 0) {
            return false;
        }
    }
    for (const std::string & name : want) {
        if (!ggml_file_replace_xattr_value(from, name, a)) {
            return false;
        }
        if (ggml_file_replace_xattr_value(fd, name, b) && a == b) {
            continue;
        }
        if (fsetxattr(fd, name.c_str(), a.data(), a.size(), 0) != 0) {
            return false;
        }
    }
    return true;
}

// Whether the attributes of fd and from are the same, names and values.
static bool ggml_file_replace_same_xattrs(int from, int fd) {
    std::vector<std::string> want, have;
    if (!ggml_file_replace_xattr_names(from, want) || !ggml_file_replace_xattr_names(fd, have) || want != have) {
        return false;
    }
    std::vector<char> a, b;
    for (const std::string & name : want) {
        if (!ggml_file_replace_xattr_value(from, name, a) || !ggml_file_replace_xattr_value(fd, name, b) || a != b) {
            return false;
        }
    }
    return true;
}

// The inode flags a user sets (chattr) and sees (lsattr), without those that
// only tell how the file system stores the file.
#define GGML_FILE_REPLACE_USER_FLAGS (FS_FL_USER_MODIFIABLE | FS_NOCOW_FL)

// Makes the file at fd the same as the output (of stat st) in every way a user
// sees but its bytes: owner and group, permission bits, extended attributes,
// inode flags. False when the process cannot give it one of them.
static bool ggml_file_replace_make_same(int out_fd, const struct stat & st, int fd) {
    struct stat now;
    if (fstat(fd, &now) != 0) {
        return false;
    }
    if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
        fchown(fd, now.st_uid == st.st_uid ? (uid_t) -1 : st.st_uid, now.st_gid == st.st_gid ? (gid_t) -1 : st.st_gid) !=
            0) {
        return false;
    }
    // the bits after the attributes: the ACL carries the group bits with it,
    // and a change of owner may have cleared set-id bits
    if (!ggml_file_replace_copy_xattrs(out_fd, fd) || fchmod(fd, st.st_mode & 07777) != 0) {
        return false;
    }
    // a file system without inode flags has none to lose
    int want = 0, have = 0;
    if (ioctl(out_fd, FS_IOC_GETFLAGS, &want) == 0) {
        want &= GGML_FILE_REPLACE_USER_FLAGS;
        if (ioctl(fd, FS_IOC_GETFLAGS, &have) != 0) {
            return false;
        }
        if ((have & GGML_FILE_REPLACE_USER_FLAGS) != want) {
            have = (have & ~GGML_FILE_REPLACE_USER_FLAGS) | want;
            if (ioctl(fd, FS_IOC_SETFLAGS, &have) != 0 || ioctl(fd, FS_IOC_GETFLAGS, &have) != 0 ||
                (have & GGML_FILE_REPLACE_USER_FLAGS) != want) {
                return false;
            }
        }
    }
    // the system may have dropped what it does not let this process give
    return fstat(fd, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid &&
           (now.st_mode & 07777) == (st.st_mode & 07777) && ggml_file_replace_same_xattrs(out_fd, fd);
}

// A temporary name in dir_fd for the output's name, unique in this process,
// that fits the folder's name limit: as much of the name as leaves room for
// the suffix.
static void ggml_file_replace_temp_name(int dir_fd, const char * name, char * out) {
    static std::atomic<unsigned> counter(0);
    const long   limit    = fpathconf(dir_fd, _PC_NAME_MAX);
    const size_t name_max = limit > 0 && limit <= NAME_MAX ? (size_t) limit : (size_t) NAME_MAX;
    char         suffix[48];
    const int    n_suffix = snprintf(suffix, sizeof(suffix), ".tmp-%ld-%u", (long) getpid(), counter.fetch_add(1));
    const size_t keep     = name_max > (size_t) n_suffix ? std::min(strlen(name), name_max - (size_t) n_suffix) : 0;
    snprintf(out, NAME_MAX + 1, "%.*s%s", (int) keep, name, suffix);
}

// Makes the file beside the output that is renamed over it, as its twin; -1
// when the folder takes no new file or the twin cannot be made the same.
static int ggml_file_replace_make_twin(struct ggml_file_replace * fr, const struct stat & st) {
    char temp[NAME_MAX + 1];
    for (int attempt = 0; attempt < 100; ++attempt) {
        ggml_file_replace_temp_name(fr->dir_fd, fr->name, temp);
        ggml_file_replace_slot * s = fr->slot >= 0 ? &g_unfinished[fr->slot] : NULL;
        if (s != NULL) {
            // raised before the name exists, so that no moment leaves it unlisted
            strcpy(s->temp, temp);
            s->temp_live.store(true);
        }
        const int fd = openat(fr->dir_fd, temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (s != NULL) {
                s->temp_live.store(false);
            }
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        fr->temp  = ggml_file_replace_strdup(temp, strlen(temp));
        bool same = false;
        try {
            same = fr->temp != NULL && ggml_file_replace_make_same(fr->out_fd, st, fd);
        } catch (...) {
            // no memory for an attribute: the output is written in place
        }
        if (same) {
            return fd;
        }
        unlinkat(fr->dir_fd, temp, 0);
        if (s != NULL) {
            s->temp_live.store(false);
        }
        free(fr->temp);
        fr->temp = NULL;
        close(fd);
        return -1;
    }
    return -1;
}

// A file of no name to make the new bytes in: in the output's folder where it
// takes one, else in the system's temporary folder; -1 when neither does.
static int ggml_file_replace_make_stage(struct ggml_file_replace * fr) {
    const char * tmp     = getenv("TMPDIR");
    const char * dirs[3] = { NULL, tmp != NULL && tmp[0] == '/' ? tmp : "/tmp", "/tmp" };
    for (int i = 0; i < 3; ++i) {
        const char * dir = dirs[i];
        if (i == 2 && strcmp(dirs[1], "/tmp") == 0) {
            break;
        }
        const int dfd = dir == NULL ? fr->dir_fd : open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) {
            continue;
        }
        int fd = openat(dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EACCES && errno != EPERM && errno != EROFS && errno != ENOSPC && errno != EDQUOT) {
            // no unnamed files there: a named one, unlinked at once
            char temp[NAME_MAX + 1];
            for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
                ggml_file_replace_temp_name(dfd, "stage", temp);
                fd = openat(dfd, temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    unlinkat(dfd, temp, 0);
                } else if (errno != EEXIST) {
                    break;
                }
            }
        }
        if (dfd != fr->dir_fd) {
            close(dfd);
        }
        if (fd >= 0) {
            return fd;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Release

// Lets go of everything fr holds; with remove, the temporary file and an
// output this process made go too.
static void ggml_file_replace_release(struct ggml_file_replace * fr, bool remove) {
    if (fr->how == GGML_FILE_REPLACE_NONE) {
        return;
    }
    if (fr->fp != NULL) {
        fclose(fr->fp);
        fr->fp = NULL;
    }
    if (remove && fr->temp != NULL) {
        unlinkat(fr->dir_fd, fr->temp, 0);
    }
    if (remove && fr->created && fr->dir_fd >= 0 && fr->out_fd >= 0) {
        // only while the name still leads to the file made here
        struct stat made, there;
        if (fstat(fr->out_fd, &made) == 0 && fstatat(fr->dir_fd, fr->name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            ggml_file_replace_same_inode(made, there)) {
            unlinkat(fr->dir_fd, fr->name, 0);
        }
    }
    ggml_file_replace_slot_give_back(fr->slot);
    if (fr->out_fd >= 0) {
        close(fr->out_fd);
    }
    if (fr->dir_fd >= 0) {
        close(fr->dir_fd);
    }
    free(fr->name);
    free(fr->temp);
    const char * failed = fr->failed;
    *fr                 = {};
    fr->failed          = failed;
}

void ggml_file_replace_abort(struct ggml_file_replace * fr) {
    const int err = errno;
    ggml_file_replace_release(fr, true);
    errno = err;
}

// Releases fr after the failed call whose errno stays for the caller.
static bool ggml_file_replace_fail(struct ggml_file_replace * fr, const char * step) {
    fr->failed = step;
    ggml_file_replace_abort(fr);
    return false;
}

// ---------------------------------------------------------------------------
// Open

// Opens path as a plain write opens it, less the truncation; *created tells
// whether this open made the file.
static int ggml_file_replace_open_output(const char * path, bool * created) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat lst, st;
        int         flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        bool        maybe_made = false;
        if (lstat(path, &lst) != 0) {
            if (errno != ENOENT) {
                // the open reports what stands in the way
                break;
            }
            flags |= O_EXCL;
        } else if (S_ISLNK(lst.st_mode) && stat(path, &st) != 0 && errno == ENOENT) {
            // a link to a file not made yet: the open makes it
            maybe_made = true;
        }
        const int fd = open(path, flags, 0666);
        if (fd < 0 && errno == EEXIST && (flags & O_EXCL)) {
            // made by someone else meanwhile
            continue;
        }
        *created = fd >= 0 && ((flags & O_EXCL) || (maybe_made && fstat(fd, &st) == 0 && st.st_size == 0));
        return fd;
    }
    *created = false;
    return open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}

bool ggml_file_replace_open(struct ggml_file_replace * fr, const char * path) {
    *fr        = {};
    fr->failed = "open";
    fr->out_fd = -1;
    fr->dir_fd = -1;
    fr->slot   = -1;
    if (path == NULL) {
        // as the system's own open answers
        errno = EFAULT;
        return false;
    }
    if (path[0] == '\0') {
        errno = ENOENT;
        return false;
    }

    fr->out_fd = ggml_file_replace_open_output(path, &fr->created);
    if (fr->out_fd < 0) {
        fr->out_fd = -1;
        return false;
    }
    fr->how = GGML_FILE_REPLACE_DIRECT;
    struct stat st;
    if (fstat(fr->out_fd, &st) != 0) {
        return ggml_file_replace_fail(fr, "open");
    }

    int fd = -1; // what fp writes, when not the output itself
    if (S_ISREG(st.st_mode)) {
        try {
            if (ggml_file_replace_locate(fr->out_fd, st, &fr->dir_fd, &fr->name)) {
                fr->slot = ggml_file_replace_slot_take(fr->dir_fd, fr->created ? fr->name : NULL);
                if (st.st_nlink == 1) {
                    fd      = ggml_file_replace_make_twin(fr, st);
                    fr->how = fd >= 0 ? GGML_FILE_REPLACE_RENAME : fr->how;
                }
            }
        } catch (...) {
            // no memory for the file's name: it is written in place
        }
        if (fd < 0) {
            fd      = ggml_file_replace_make_stage(fr);
            fr->how = fd >= 0 ? GGML_FILE_REPLACE_IN_PLACE : fr->how;
        }
        if (fd < 0 && ftruncate(fr->out_fd, 0) != 0) {
            // no room to stage the bytes: written as a plain write writes them
            return ggml_file_replace_fail(fr, "open");
        }
    }
    // a device, a pipe or a FIFO is written where it is, as a plain write does

    // the output's own descriptor stays for the commit, and for the check that
    // a file made here is still the one at its name
    if (fd < 0) {
        fd = dup(fr->out_fd);
    }
    fr->fp     = fd >= 0 ? fdopen(fd, "wb") : NULL;
    fr->failed = "write";
    if (fr->fp == NULL) {
        if (fd >= 0) {
            ggml_file_replace_close_keeping_errno(fd);
        }
        return ggml_file_replace_fail(fr, "open");
    }
    return true;
}

// ---------------------------------------------------------------------------
// Commit

// Copies bytes 0..n of fd to the same offsets of out through buf.
static bool ggml_file_replace_copy_bytes(int fd, int out, off_t n, char * buf, size_t size) {
    for (off_t at = 0; at < n;) {
        const ssize_t got = pread(fd, buf, (size_t) std::min<off_t>((off_t) size, n - at), at);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = pwrite(out, buf + done, (size_t) (got - done), at + done);
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += put;
        }
        at += got;
    }
    return true;
}

// Puts the n bytes staged in fd into the output out: their room reserved
// first, so that a full disk or a size limit fails before an old byte
// changes, then copied and the output cut to their length.
static bool ggml_file_replace_copy_in(struct ggml_file_replace * fr, int fd, int out, off_t n) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && (rlim_t) n > lim.rlim_cur) {
        errno = EFBIG;
        fr->failed = "reserve room in";
        return false;
    }
    if (n > 0 && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, n) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        // a file system that cannot reserve room is written as a plain write would be
        fr->failed = "reserve room in";
        return false;
    }
    fr->failed = "copy the new bytes into";
    const size_t size = (size_t) std::min<off_t>(n > 0 ? n : 1, 1 << 20);
    char *       buf  = (char *) malloc(size);
    if (buf == NULL) {
        errno = ENOMEM;
        return false;
    }
    const bool ok = ggml_file_replace_copy_bytes(fd, out, n, buf, size);
    free(buf);
    if (!ok || ftruncate(out, n) != 0) {
        return false;
    }
    fr->failed = "sync";
    return ggml_file_replace_sync(out);
}

bool ggml_file_replace_commit(struct ggml_file_replace * fr) {
    if (fr->how == GGML_FILE_REPLACE_NONE || fr->fp == NULL) {
        ggml_file_replace_abort(fr);
        errno = EBADF;
        fr->failed = "write";
        return false;
    }
    FILE * f = fr->fp;
    // a write that failed earlier (and was not checked) fails the file too
    if (ferror(f)) {
        errno = EIO;
        return ggml_file_replace_fail(fr, "write");
    }
    if (fflush(f) != 0) {
        return ggml_file_replace_fail(fr, "write");
    }
    struct stat staged  = {};
    const bool  regular = fstat(fileno(f), &staged) == 0 && S_ISREG(staged.st_mode);
    // whole on the device before it takes the output's name, so that a power
    // loss leaves the old file or the new one, never a short one
    if (regular && !ggml_file_replace_sync(fileno(f))) {
        return ggml_file_replace_fail(fr, "sync");
    }
    // the bytes stay readable for a copy into the output
    const int fd = fr->how == GGML_FILE_REPLACE_DIRECT ? -1 : dup(fileno(f));
    if (fr->how != GGML_FILE_REPLACE_DIRECT && fd < 0) {
        return ggml_file_replace_fail(fr, "close");
    }
    fr->fp = NULL;
    if (fclose(f) != 0) {
        if (fd >= 0) {
            ggml_file_replace_close_keeping_errno(fd);
        }
        return ggml_file_replace_fail(fr, "close");
    }
    if (fr->how == GGML_FILE_REPLACE_DIRECT) {
        fr->created = false;
        ggml_file_replace_release(fr, false);
        return true;
    }

    bool ok = false;
    if (fr->how == GGML_FILE_REPLACE_RENAME) {
        ggml_file_replace_slot * s = fr->slot >= 0 ? &g_unfinished[fr->slot] : NULL;
        if (s != NULL) {
            // from here on the name is the whole output's
            s->out_live.store(false);
        }
        ok = renameat(fr->dir_fd, fr->temp, fr->dir_fd, fr->name) == 0;
        if (ok) {
            if (s != NULL) {
                s->temp_live.store(false);
            }
            free(fr->temp);
            fr->temp = NULL;
            // and the rename in the folder: the output is in place by now, so
            // a folder that cannot be synced fails nothing
            ggml_file_replace_sync(fr->dir_fd);
        } else if (errno != EBUSY && errno != EPERM && errno != EACCES && errno != EXDEV) {
            ggml_file_replace_close_keeping_errno(fd);
            return ggml_file_replace_fail(fr, "rename the new file over");
        } else if (s != NULL) {
            // the output's name is a file made here again until the copy below
            s->out_live.store(fr->created);
        }
    }
    // written in place, or a rename the folder refuses (a sticky folder, a
    // mounted file): the bytes are copied in, as a plain write writes them
    if (!ok) {
        ok = ggml_file_replace_copy_in(fr, fd, fr->out_fd, staged.st_size);
    }
    ggml_file_replace_close_keeping_errno(fd);
    if (!ok) {
        return ggml_file_replace_fail(fr, fr->failed);
    }
    fr->created = false;
    ggml_file_replace_release(fr, true);
    return true;
}
