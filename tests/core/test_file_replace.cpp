// The shared output writer called directly: what every writer through it
// keeps of a plain write (the rows of quantize-outputs.h), a table of cases
// written both plainly and through the writer (other users, links, ACLs,
// mounts, file-size limits), a write that failed unseen, paths that name no
// file, outputs that are no regular file (written in place), and the order of
// the writer's syncs and its rename.

#include "ggml-file-replace.h"
#include "cut-writes.h"
#include "quantize-outputs.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const std::string kBytes = "written through the output writer\n";

// Opens path, writes kBytes and commits; false with errno as the writer left it.
bool write_through(const std::string & path) {
    struct ggml_file_replace fr;
    if (!ggml_file_replace_open(&fr, path.c_str())) {
        return false;
    }
    if (fwrite(kBytes.data(), 1, kBytes.size(), fr.fp) != kBytes.size()) {
        const int err = errno;
        ggml_file_replace_abort(&fr);
        errno = err;
        return false;
    }
    return ggml_file_replace_commit(&fr);
}

TEST(FileReplace, KeepsWhatAPlainWriteKeeps) {
    qv_expect_output_written_as_in_place(write_through);
}

// ---- The writer beside a plain write ----
//
// Each case is set up twice, in two folders of the same length (so that the
// names in them, even near PATH_MAX, are the same), and written once with
// fopen(path, "wb") and once through the writer, each in a forked child that
// may be another user, have a file-size limit or a mount of its own. Then
// everything a user sees in the two folders must be the same.

// Where a write stopped: it got through, or the step that failed.
enum write_step { WRITTEN, FAILED_OPEN, FAILED_WRITE, FAILED_FINISH };

struct write_outcome {
    int step; // write_step
    int err;  // errno of the step that failed; 0 when written
};

// fopen, fwrite, fclose: the first failure is the answer.
write_outcome plain_write(const std::string & path, const std::string & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return { FAILED_OPEN, errno };
    }
    const int write_err = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() ? 0 : errno;
    const int closed    = fclose(f);
    const int close_err = errno;
    if (write_err != 0) {
        return { FAILED_WRITE, write_err };
    }
    return closed == 0 ? write_outcome{ WRITTEN, 0 } : write_outcome{ FAILED_FINISH, close_err };
}

// The same through the writer: the commit takes the place of the close and
// comes after a failed write too, as the close does.
write_outcome writer_write(const std::string & path, const std::string & bytes) {
    struct ggml_file_replace fr;
    if (!ggml_file_replace_open(&fr, path.c_str())) {
        return { FAILED_OPEN, errno };
    }
    const int  write_err = fwrite(bytes.data(), 1, bytes.size(), fr.fp) == bytes.size() ? 0 : errno;
    const bool committed = ggml_file_replace_commit(&fr);
    const int  close_err = errno;
    if (write_err != 0) {
        return { FAILED_WRITE, write_err };
    }
    return committed ? write_outcome{ WRITTEN, 0 } : write_outcome{ FAILED_FINISH, close_err };
}

std::string describe(const write_outcome & o) {
    static const char * const steps[] = { "written", "refused at the open", "failed at the write",
                                          "failed at the close" };
    std::string s = o.step >= WRITTEN && o.step <= FAILED_FINISH ? steps[o.step] : "ended without an answer";
    if (o.step != WRITTEN && o.err != 0) {
        s += std::string(" (") + strerror(o.err) + ")";
    }
    return s;
}

// Who writes a copy. kSelf: the test process's own user.
const uid_t kSelf    = (uid_t) -1;
const gid_t kNoGroup = (gid_t) -1;

struct as_user {
    uid_t uid;
    gid_t gid;
    gid_t extra; // one supplementary group, or kNoGroup
};

const as_user kTestUser         = { kSelf, 0, kNoGroup };
const as_user kNobody           = { 65534, 65534, kNoGroup };
const as_user kNobodyInGroup    = { 65534, 65534, 5678 };
const as_user kOwnerInFileGroup = { 1234, 1234, 5678 };

// What the plain write of a row answers: 0 written, else the errno it is
// refused with; or as one of the system's protections decides, or as the
// permission bits do (which root passes).
const int kAsProtectedRegular  = -1;
const int kAsProtectedSymlinks = -2;
const int kAsPermissionBits    = -3;

// Of /proc/sys/fs/<name>; -1 when it cannot be read.
int fs_protection(const char * name) {
    std::ifstream f(std::string("/proc/sys/fs/") + name);
    int           v = -1;
    f >> v;
    return f ? v : -1;
}

const uint16_t kAclUserObj  = 0x01;
const uint16_t kAclUser     = 0x02;
const uint16_t kAclGroupObj = 0x04;
const uint16_t kAclMask     = 0x10;
const uint16_t kAclOther    = 0x20;
const uint32_t kAclNoId     = 0xffffffffu;

// The ACL as the system keeps it in system.posix_acl_access (version 2,
// then little-endian entries {u16 tag, u16 perm, u32 id}, sorted by tag):
// the owner may read and write, user 65534 nothing, the group and the mask
// read, others other_perm.
std::string acl_denying_nobody(uint16_t other_perm) {
    const struct {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {
        { kAclUserObj, 6, kAclNoId }, { kAclUser, 0, 65534 },           { kAclGroupObj, 4, kAclNoId },
        { kAclMask, 4, kAclNoId },    { kAclOther, other_perm, kAclNoId },
    };
    std::string blob;
    const auto  put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; i++) {
            blob += (char) ((v >> (8 * i)) & 0xff);
        }
    };
    put(2, 4);
    for (const auto & e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return blob;
}

enum replace_case {
    NEW_FILE,
    OWN_FILE,
    FILE_OF_ANOTHER_OWNER,   // 1234:5678, mode 0640
    OTHERS_WRITABLE_FILE,    // 1234:5678 0664 in a setgid folder 2775 of 1234:5678
    FILE_OF_OWNER_IN_GROUP,  // 1234:5678 0644 in a folder of 1234
    HARD_LINK,               // model.bin and other-name.bin
    HARD_LINK_LONGER,        // the same, the old bytes longer than the new ones
    USER_XATTR,              // user.origin on the file
    ACL_DENYING_NOBODY,      // others may read
    ACL_DENYING_NOBODY_ONLY, // others may write: only the ACL refuses 65534, in a folder anyone may write to
    READ_ONLY_OWN_FILE,      // 0444
    READ_ONLY_FILE_OF_ROOT,  // 0444 in a folder anyone may write to
    STICKY_FOLDER,           // a file of 1234, 0666, in a folder 1777 of root
    READ_ONLY_FOLDER,        // a file 0644 of 65534 in a folder 0555 of 65534
    BIND_MOUNTED,            // mounted.bin is mounted onto model.bin in the child
    NEAR_PATH_MAX,           // m.bin at the end of nested folders, a few characters short of PATH_MAX
    LINK_CHAIN,              // model.bin -> hop -> sub/real.bin
    DANGLING_LINK,           // model.bin -> sub/later.bin, not made yet
    PLANTED_LINK,            // sticky/model.bin (of 65534, in a folder 1777 of root) -> ../elsewhere/root.bin
};

const std::string kOldBytes = "old\n";

bool put_file(const std::string & path, const std::string & bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    return qv_file_text(path) == bytes && chmod(path.c_str(), mode) == 0;
}

bool own_by(const std::string & path, uid_t uid, gid_t gid) {
    return lchown(path.c_str(), uid, gid) == 0;
}

// Makes the case in dir (a fresh folder 0755) and names the output; "" when
// made, else why the row cannot run here. A failure to make what the host
// allows is a test failure, reported by the caller with the same reason.
std::string set_up(replace_case c, const std::string & dir, std::string & out, bool & broken) {
    out             = dir + "/model.bin";
    broken          = true;
    const auto fail = [&](const std::string & what) { return what + ": " + strerror(errno); };
    switch (c) {
        case NEW_FILE:
            break;
        case OWN_FILE:
            if (!put_file(out, kOldBytes, 0640)) {
                return fail("make the file");
            }
            break;
        case FILE_OF_ANOTHER_OWNER:
            if (!put_file(out, kOldBytes, 0640) || !own_by(out, 1234, 5678)) {
                return fail("make the file of 1234:5678");
            }
            break;
        case OTHERS_WRITABLE_FILE:
            if (!own_by(dir, 1234, 5678) || chmod(dir.c_str(), 02775) != 0 || !put_file(out, kOldBytes, 0664) ||
                !own_by(out, 1234, 5678) || chmod(out.c_str(), 0664) != 0) {
                return fail("make the setgid folder and its file");
            }
            break;
        case FILE_OF_OWNER_IN_GROUP:
            if (!own_by(dir, 1234, 1234) || !put_file(out, kOldBytes, 0644) || !own_by(out, 1234, 5678)) {
                return fail("make the folder and file of 1234");
            }
            break;
        case HARD_LINK:
        case HARD_LINK_LONGER:
            if (!put_file(out, c == HARD_LINK ? kOldBytes : std::string(96 * 1024, 'o'), 0640) ||
                link(out.c_str(), (dir + "/other-name.bin").c_str()) != 0) {
                return fail("make the hard link");
            }
            break;
        case USER_XATTR:
            if (!put_file(out, kOldBytes, 0640)) {
                return fail("make the file");
            }
            if (setxattr(out.c_str(), "user.origin", "test", 4, 0) != 0) {
                broken = errno != ENOTSUP && errno != EOPNOTSUPP;
                return fail("setxattr user.origin");
            }
            break;
        case ACL_DENYING_NOBODY:
        case ACL_DENYING_NOBODY_ONLY: {
            const std::string acl = acl_denying_nobody(c == ACL_DENYING_NOBODY ? 4 : 6);
            if ((c == ACL_DENYING_NOBODY_ONLY && chmod(dir.c_str(), 0777) != 0) || !put_file(out, kOldBytes, 0644)) {
                return fail("make the file");
            }
            if (setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
                broken = errno != ENOTSUP && errno != EOPNOTSUPP;
                return fail("set the ACL");
            }
            break;
        }
        case READ_ONLY_OWN_FILE:
            if (!put_file(out, kOldBytes, 0444)) {
                return fail("make the read-only file");
            }
            break;
        case READ_ONLY_FILE_OF_ROOT:
            if (chmod(dir.c_str(), 0777) != 0 || !put_file(out, kOldBytes, 0444)) {
                return fail("make the read-only file");
            }
            break;
        case STICKY_FOLDER:
            if (chmod(dir.c_str(), 01777) != 0 || !put_file(out, kOldBytes, 0666) || !own_by(out, 1234, 1234)) {
                return fail("make the sticky folder and its file");
            }
            break;
        case READ_ONLY_FOLDER:
            if (!put_file(out, kOldBytes, 0644) || !own_by(out, 65534, 65534) || !own_by(dir, 65534, 65534) ||
                chmod(dir.c_str(), 0555) != 0) {
                return fail("make the read-only folder");
            }
            break;
        case BIND_MOUNTED:
            if (!put_file(out, kOldBytes, 0640) || !put_file(dir + "/mounted.bin", "mounted over the output\n", 0604)) {
                return fail("make the two files");
            }
            break;
        case NEAR_PATH_MAX: {
            // nested folders made through their parents' descriptors, so
            // that no path given to the system is longer than one name
            const std::string name   = "m.bin";
            const size_t      length = PATH_MAX - 1 - 4;
            std::string       path   = dir;
            int               fd     = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                return fail("open the folder");
            }
            const size_t room   = length - dir.size() - 1 - name.size(); // for "/<folder>" each
            const size_t n_dirs = (room + 200) / 201;
            for (size_t i = 0; i < n_dirs; i++) {
                const size_t      piece = room / n_dirs + (i < room % n_dirs ? 1 : 0);
                const std::string sub(piece - 1, (char) ('a' + i % 26));
                const int next = mkdirat(fd, sub.c_str(), 0755) == 0 ?
                                     openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
                close(fd);
                fd = next;
                if (fd < 0) {
                    return fail("make the nested folders");
                }
                path += "/" + sub;
            }
            const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
            close(fd);
            const bool made = file >= 0 && write(file, kOldBytes.data(), kOldBytes.size()) == (ssize_t) kOldBytes.size();
            if (file >= 0) {
                close(file);
            }
            if (!made) {
                return fail("make the file at the end");
            }
            out = path + "/" + name;
            if (out.size() != length) {
                errno = EINVAL;
                return fail("the path has " + std::to_string(out.size()) + " characters");
            }
            break;
        }
        case LINK_CHAIN:
            if (mkdir((dir + "/sub").c_str(), 0755) != 0 || !put_file(dir + "/sub/real.bin", kOldBytes, 0640) ||
                symlink("sub/real.bin", (dir + "/hop").c_str()) != 0 || symlink("hop", out.c_str()) != 0) {
                return fail("make the chain of links");
            }
            break;
        case DANGLING_LINK:
            if (mkdir((dir + "/sub").c_str(), 0755) != 0 || symlink("sub/later.bin", out.c_str()) != 0) {
                return fail("make the dangling link");
            }
            break;
        case PLANTED_LINK: {
            const std::string sticky = dir + "/sticky";
            out                      = sticky + "/model.bin";
            if (mkdir(sticky.c_str(), 0755) != 0 || chmod(sticky.c_str(), 01777) != 0 ||
                mkdir((dir + "/elsewhere").c_str(), 0755) != 0 ||
                !put_file(dir + "/elsewhere/root.bin", kOldBytes, 0644) ||
                symlink("../elsewhere/root.bin", out.c_str()) != 0 || !own_by(out, 65534, 65534)) {
                return fail("plant the link");
            }
            break;
        }
    }
    broken = false;
    return "";
}

// What a user sees at every name under a folder (the folder itself is "."),
// by name relative to it: kind, permission bits, owner and group, link
// count, which earlier name is the same file, the bytes (or a link's
// target) and every extended attribute.
typedef std::map<std::string, std::string> folder_view;

std::string hex_of(const std::string & s) {
    static const char digits[] = "0123456789abcdef";
    std::string       h;
    for (unsigned char ch : s) {
        h += digits[ch >> 4];
        h += digits[ch & 15];
    }
    return h;
}

// Every extended attribute of path (a link's own when not followed), raw.
std::string xattrs_of(const std::string & path, bool follow) {
    std::vector<char> names(64 * 1024);
    const ssize_t     n = follow ? listxattr(path.c_str(), names.data(), names.size()) :
                                   llistxattr(path.c_str(), names.data(), names.size());
    if (n < 0) {
        return std::string(" xattrs unreadable: ") + strerror(errno);
    }
    std::vector<std::string> all;
    for (ssize_t at = 0; at < n;) {
        const std::string name(names.data() + at);
        at += (ssize_t) name.size() + 1;
        std::vector<char> value(64 * 1024);
        const ssize_t     v = follow ? getxattr(path.c_str(), name.c_str(), value.data(), value.size()) :
                                       lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        all.push_back(" " + name + "=" + (v < 0 ? std::string("?") : hex_of(std::string(value.data(), (size_t) v))));
    }
    std::sort(all.begin(), all.end());
    std::string s;
    for (const std::string & a : all) {
        s += a;
    }
    return s;
}

std::string summary_of_bytes(const std::string & bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : bytes) {
        h = (h ^ ch) * 1099511628211ull;
    }
    std::string start;
    for (size_t i = 0; i < bytes.size() && i < 12; i++) {
        start += isprint((unsigned char) bytes[i]) ? bytes[i] : '.';
    }
    char buf[64];
    snprintf(buf, sizeof(buf), " %zu bytes %016llx ", bytes.size(), (unsigned long long) h);
    return buf + std::string("\"") + start + "\"";
}

void look_at(int dir_fd, const std::string & rel, folder_view & view,
             std::map<std::pair<dev_t, ino_t>, std::string> & first_name, int depth) {
    DIR * d = fdopendir(dup(dir_fd));
    if (d == nullptr) {
        view[rel + "/?"] = std::string("unreadable: ") + strerror(errno);
        return;
    }
    std::vector<std::string> names;
    while (const dirent * e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    const std::string through = "/proc/self/fd/" + std::to_string(dir_fd) + "/";
    for (const std::string & name : names) {
        const std::string here = rel.empty() ? name : rel + "/" + name;
        struct stat       st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            view[here] = std::string("unreadable: ") + strerror(errno);
            continue;
        }
        char head[128];
        snprintf(head, sizeof(head), "mode %06o owner %u:%u links %u", (unsigned) st.st_mode, (unsigned) st.st_uid,
                 (unsigned) st.st_gid, (unsigned) st.st_nlink);
        std::string seen = head;
        if (S_ISREG(st.st_mode)) {
            const auto key = std::make_pair(st.st_dev, st.st_ino);
            if (first_name.count(key) != 0) {
                seen += " same file as " + first_name[key];
            } else {
                first_name[key] = here;
            }
            std::string bytes;
            const int   fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            char        buf[65536];
            for (ssize_t n; fd >= 0 && bytes.size() < (64u << 20) && (n = read(fd, buf, sizeof(buf))) > 0;) {
                bytes.append(buf, (size_t) n);
            }
            if (fd >= 0) {
                close(fd);
            }
            seen += summary_of_bytes(bytes);
        } else if (S_ISLNK(st.st_mode)) {
            char          target[PATH_MAX];
            const ssize_t n = readlinkat(dir_fd, name.c_str(), target, sizeof(target));
            seen += " -> " + (n < 0 ? std::string("?") : std::string(target, (size_t) n));
        }
        seen += xattrs_of(through + name, false);
        view[here] = seen;
        if (S_ISDIR(st.st_mode) && depth < 64) {
            const int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                look_at(sub, here, view, first_name, depth + 1);
                close(sub);
            }
        }
    }
}

folder_view view_of(const std::string & dir) {
    folder_view view;
    const int   fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        view["."] = std::string("unreadable: ") + strerror(errno);
        return view;
    }
    char head[128];
    snprintf(head, sizeof(head), "mode %06o owner %u:%u", (unsigned) st.st_mode, (unsigned) st.st_uid,
             (unsigned) st.st_gid);
    view["."] = head + xattrs_of("/proc/self/fd/" + std::to_string(fd), true);
    std::map<std::pair<dev_t, ino_t>, std::string> first_name;
    look_at(fd, "", view, first_name, 0);
    close(fd);
    return view;
}

// A name short enough for a message.
std::string short_name(const std::string & name) {
    return name.size() <= 80 ? name : "..." + name.substr(name.size() - 60) + " (" + std::to_string(name.size()) + " characters)";
}

// The differences between two views, one line each; empty when none.
std::string differences(const folder_view & want, const folder_view & got, const char * want_what,
                        const char * got_what) {
    std::string diff;
    std::set<std::string> names;
    for (const auto & e : want) {
        names.insert(e.first);
    }
    for (const auto & e : got) {
        names.insert(e.first);
    }
    for (const std::string & name : names) {
        const auto w = want.find(name);
        const auto g = got.find(name);
        const std::string ws = w == want.end() ? "nothing" : w->second;
        const std::string gs = g == got.end() ? "nothing" : g->second;
        if (ws != gs) {
            diff += "  " + short_name(name) + ":\n    " + want_what + ": " + ws + "\n    " + got_what + ": " + gs + "\n";
        }
    }
    return diff;
}

struct replace_row {
    const char * what;
    replace_case setup;
    as_user      who;
    bool         limited;    // the copy is written under a file-size limit
    bool         bind_mount; // the child mounts dir/mounted.bin onto the output first
    int          plain;      // what the plain write answers (see kAsProtectedRegular)
};

const size_t kSizeLimit = 16 * 1024;

// How a child ran a write: its answer, or why it could not run it.
struct child_report {
    int           ran; // 1: answer holds the write's outcome; 0: could not become the row's child
    write_outcome answer;
    char          why[120];
};

// Runs the write of a row's copy in a forked child: the row's mount, user
// and limit first.
child_report run_in_child(const replace_row & r, const std::string & dir, const std::string & out, bool through_writer,
                          const std::string & bytes) {
    child_report report;
    memset(&report, 0, sizeof(report));
    int fds[2];
    if (pipe(fds) != 0) {
        snprintf(report.why, sizeof(report.why), "pipe: %s", strerror(errno));
        return report;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child_report mine;
        memset(&mine, 0, sizeof(mine));
        const auto cannot = [&](const char * what) {
            snprintf(mine.why, sizeof(mine.why), "%s: %s", what, strerror(errno));
            if (write(fds[1], &mine, sizeof(mine)) != (ssize_t) sizeof(mine)) {
                // the parent sees a short report
            }
            _exit(1);
        };
        alarm(60);
        if (r.bind_mount) {
            if (unshare(CLONE_NEWNS) != 0) {
                cannot("unshare a mount namespace");
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                cannot("make / private");
            }
            if (mount((dir + "/mounted.bin").c_str(), out.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                cannot("bind-mount a file onto the output");
            }
        }
        if (r.who.uid != kSelf) {
            const gid_t groups[1] = { r.who.extra };
            if (setgroups(r.who.extra == kNoGroup ? 0 : 1, groups) != 0 || setgid(r.who.gid) != 0 ||
                setuid(r.who.uid) != 0) {
                cannot("become another user");
            }
        }
        if (r.limited) {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit lim = { kSizeLimit, kSizeLimit };
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) {
                cannot("set a file-size limit");
            }
        }
        mine.ran    = 1;
        mine.answer = through_writer ? writer_write(out, bytes) : plain_write(out, bytes);
        _exit(write(fds[1], &mine, sizeof(mine)) == (ssize_t) sizeof(mine) ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        snprintf(report.why, sizeof(report.why), "fork: %s", strerror(errno));
        return report;
    }
    ssize_t got = 0;
    while ((got = read(fds[0], &report, sizeof(report))) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != (ssize_t) sizeof(report)) {
        memset(&report, 0, sizeof(report));
        report.ran    = 1;
        report.answer = { -1, 0 };
        snprintf(report.why, sizeof(report.why), "the child ended without an answer (status %d)", status);
    }
    return report;
}

bool needs_root(const replace_row & r) {
    switch (r.setup) {
        case FILE_OF_ANOTHER_OWNER:
        case OTHERS_WRITABLE_FILE:
        case FILE_OF_OWNER_IN_GROUP:
        case STICKY_FOLDER:
        case READ_ONLY_FOLDER:
        case PLANTED_LINK:
            return true;
        default:
            return r.who.uid != kSelf || r.bind_mount;
    }
}

// Everything a plain write leaves is left by the writer too: the same
// answer, and the same bytes, owners, bits, attributes and link counts at
// every name, with nothing more beside them. The one difference is a write
// that fails (here at a file-size limit): the plain write leaves a short
// file, the writer the old one.
TEST(FileReplace, LeavesWhatAPlainWriteLeaves) {
    const bool root = geteuid() == 0;
    const replace_row rows[] = {
        { "a new file", NEW_FILE, kTestUser, false, false, 0 },
        { "an own file", OWN_FILE, kTestUser, false, false, 0 },
        { "a file of 1234:5678 written by root", FILE_OF_ANOTHER_OWNER, kTestUser, false, false, 0 },
        { "another user's writable file in a setgid folder, by a member of its group", OTHERS_WRITABLE_FILE,
          kNobodyInGroup, false, false, 0 },
        { "an own file of another group the owner is in", FILE_OF_OWNER_IN_GROUP, kOwnerInFileGroup, false, false,
          0 },
        { "a file with a hard link", HARD_LINK, kTestUser, false, false, 0 },
        { "a file with a hard link, longer than the new bytes", HARD_LINK_LONGER, kTestUser, false, false, 0 },
        { "a file with a user. attribute", USER_XATTR, kTestUser, false, false, 0 },
        { "a file with an ACL", ACL_DENYING_NOBODY, kTestUser, false, false, 0 },
        { "a file whose ACL denies the writer what its bits allow", ACL_DENYING_NOBODY_ONLY, kNobody, false, false,
          EACCES },
        { "an own read-only file", READ_ONLY_OWN_FILE, kTestUser, false, false, kAsPermissionBits },
        { "a read-only file of root, by another user", READ_ONLY_FILE_OF_ROOT, kNobody, false, false, EACCES },
        { "another user's file in a sticky folder", STICKY_FOLDER, kNobody, false, false, kAsProtectedRegular },
        { "an own file in a read-only folder", READ_ONLY_FOLDER, kNobody, false, false, 0 },
        { "a file with another mounted onto it", BIND_MOUNTED, kTestUser, false, true, 0 },
        { "a path a few characters short of PATH_MAX", NEAR_PATH_MAX, kTestUser, false, false, 0 },
        { "a chain of links to a file", LINK_CHAIN, kTestUser, false, false, 0 },
        { "a link to a file not made yet", DANGLING_LINK, kTestUser, false, false, 0 },
        { "another user's link in a sticky folder to a file of root", PLANTED_LINK, kTestUser, false, false,
          kAsProtectedSymlinks },
        { "an own file, at a file-size limit", OWN_FILE, kTestUser, true, false, EFBIG },
        { "a file with a hard link, at a file-size limit", HARD_LINK, kTestUser, true, false, EFBIG },
        { "another user's writable file, at a file-size limit", OTHERS_WRITABLE_FILE, kNobodyInGroup, true, false,
          EFBIG },
    };

    // more than the stream buffers and the limit: the writes reach the file
    std::string new_bytes(64 * 1024, '\0');
    for (size_t i = 0; i < new_bytes.size(); i++) {
        new_bytes[i] = (char) ('a' + (i * 7 + i / 251) % 26);
    }

    // the other users pass through the folders above the cases
    const std::string top = qv_temp_subdir("replace");
    ASSERT_FALSE(top.empty());
    ASSERT_EQ(chmod(top.substr(0, top.rfind('/')).c_str(), 0711), 0);
    ASSERT_EQ(chmod(top.c_str(), 0711), 0);

    std::vector<std::string> skipped;
    int                      n = 0;
    for (const replace_row & r : rows) {
        SCOPED_TRACE(r.what);
        if (needs_root(r) && !root) {
            skipped.push_back(std::string(r.what) + ": needs root");
            continue;
        }
        const std::string base = top + "/" + std::to_string(n++);
        // the same length, so that the names under them are the same
        const std::string plain_dir = base + "/plain", writer_dir = base + "/write";
        ASSERT_EQ(mkdir(base.c_str(), 0711), 0);
        ASSERT_EQ(chmod(base.c_str(), 0711), 0);
        std::string out[2], skip;
        for (int i = 0; i < 2 && skip.empty(); i++) {
            const std::string & dir = i == 0 ? plain_dir : writer_dir;
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
            bool broken = false;
            skip        = set_up(r.setup, dir, out[i], broken);
            ASSERT_FALSE(broken) << skip;
        }
        if (!skip.empty()) {
            skipped.push_back(std::string(r.what) + ": " + skip);
            continue;
        }
        const folder_view before = view_of(writer_dir);

        const child_report plain  = run_in_child(r, plain_dir, out[0], false, new_bytes);
        const child_report writer = plain.ran ? run_in_child(r, writer_dir, out[1], true, new_bytes) : plain;
        if (plain.ran && writer.ran && (plain.answer.step < 0 || writer.answer.step < 0)) {
            ADD_FAILURE() << plain.why << writer.why;
            continue;
        }
        if (!plain.ran || !writer.ran) {
            skipped.push_back(std::string(r.what) + ": " + (plain.ran ? writer.why : plain.why));
            continue;
        }

        // the row is the case it names
        int plain_want = r.plain;
        if (plain_want == kAsProtectedRegular) {
            plain_want = fs_protection("protected_regular") >= 1 ? EACCES : 0;
        } else if (plain_want == kAsProtectedSymlinks) {
            plain_want = fs_protection("protected_symlinks") == 1 ? EACCES : 0;
        } else if (plain_want == kAsPermissionBits) {
            plain_want = root ? 0 : EACCES;
        }
        EXPECT_EQ(plain.answer.err, plain_want)
            << "the plain write was " << describe(plain.answer) << ": the row does not set up what it names";

        const folder_view plain_after  = view_of(plain_dir);
        const folder_view writer_after = view_of(writer_dir);
        if (r.limited) {
            EXPECT_NE(plain.answer.step, WRITTEN);
            EXPECT_NE(plain_after, before) << "the plain write leaves a short file";
            EXPECT_NE(writer.answer.step, WRITTEN) << describe(writer.answer);
            EXPECT_EQ(writer.answer.err, EFBIG) << describe(writer.answer);
            const std::string diff = differences(before, writer_after, "before", "after the writer");
            EXPECT_TRUE(diff.empty()) << "a failed write keeps everything as it was:\n" << diff;
        } else {
            EXPECT_EQ(writer.answer.step, plain.answer.step)
                << "plain write: " << describe(plain.answer) << "; writer: " << describe(writer.answer);
            EXPECT_EQ(writer.answer.err, plain.answer.err)
                << "plain write: " << describe(plain.answer) << "; writer: " << describe(writer.answer);
            const std::string diff = differences(plain_after, writer_after, "plain write", "writer");
            EXPECT_TRUE(diff.empty()) << "what the two writes leave differs:\n" << diff;
        }
    }
    for (const std::string & s : skipped) {
        printf("[  SKIPPED ] row %s\n", s.c_str());
    }
    if (skipped.size() == sizeof(rows) / sizeof(rows[0])) {
        GTEST_SKIP() << "no row can run here";
    }
}

// A caller that does not look at its writes still gets no short file: a
// write that failed (here cut by a file-size limit, the stream unbuffered so
// that nothing is left for the close to fail on) fails the commit.
TEST(FileReplace, AWriteThatFailedUnseenFailsTheCommit) {
    const std::vector<char> big(32 * 1024, 'b');
    qv_expect_cut_write_keeps_file(
        [&](const std::string & path) {
            struct ggml_file_replace fr;
            if (!ggml_file_replace_open(&fr, path.c_str())) {
                return false;
            }
            setvbuf(fr.fp, nullptr, _IONBF, 0);
            if (fwrite(big.data(), 1, big.size(), fr.fp) != big.size()) {
                // not looked at
            }
            return ggml_file_replace_commit(&fr);
        },
        [&](const std::string & path) { return qv_file_size(path) == big.size(); });
}

// A disk with room for the old bytes and less than the new ones besides: the
// write fails and the old file stays, whichever way the writer takes. Beside
// a file it replaces, the new bytes do not fit; for a file written in place
// (here in a folder its owner may not add to, so that the bytes are staged on
// another disk), the room reserved in the output does not. Each row runs in a
// child with a small disk of its own (a memory file system mounted in a mount
// namespace of its own), skipped where mounts are not permitted.
TEST(FileReplace, ADiskWithRoomForOneCopyKeepsTheOldFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounts a file system of its own: needs root";
    }
    const struct {
        const char * what;
        bool         in_place;
    } rows[] = {
        { "replaced", false },
        { "written in place", true },
    };
    const std::string old_bytes(96 * 1024, 'o');
    const std::string new_bytes(192 * 1024, 'n');
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        const std::string disk = qv_temp_subdir("disk");
        ASSERT_FALSE(disk.empty());
        // the other user passes through the folder above
        ASSERT_EQ(chmod(disk.substr(0, disk.rfind('/')).c_str(), 0711), 0);
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 0 kept, 1 not kept, 2 not refused, 3 no disk of its own
            alarm(60);
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("qv-disk", disk.c_str(), "tmpfs", 0, "size=160k") != 0) {
                _exit(3);
            }
            const std::string dir = disk + "/out";
            const std::string out = dir + "/model.bin";
            if (mkdir(dir.c_str(), 0755) != 0 || !put_file(out, old_bytes, 0644)) {
                _exit(3);
            }
            if (r.in_place && (!own_by(dir, 65534, 65534) || !own_by(out, 65534, 65534) ||
                               chmod(dir.c_str(), 0555) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                               setuid(65534) != 0)) {
                _exit(3);
            }
            const write_outcome o = writer_write(out, new_bytes);
            if (o.step == WRITTEN || o.err != ENOSPC) {
                _exit(2);
            }
            _exit(qv_file_text(out) == old_bytes && qv_dir_entries(dir) == std::vector<std::string>{ "model.bin" } ?
                      0 :
                      1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        if (WEXITSTATUS(status) == 3) {
            GTEST_SKIP() << "cannot mount a file system of its own here";
        }
        EXPECT_NE(WEXITSTATUS(status), 2) << "refused with \"" << strerror(ENOSPC) << "\"";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the old file stays, and nothing beside it";
    }
}

// A path that names no file is refused as the system's open refuses it,
// and the record (filled with junk first: the open must not read it) holds
// nothing afterwards.
TEST(FileReplace, APathThatNamesNoFileIsRefused) {
    const struct {
        const char * what;
        const char * path;
        int          err;
    } rows[] = {
        { "an empty path", "", ENOENT },
        { "a NULL path", nullptr, EFAULT },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        struct ggml_file_replace fr;
        memset(&fr, 0xa5, sizeof(fr));
        errno = 0;
        EXPECT_FALSE(ggml_file_replace_open(&fr, r.path));
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(fr.fp, nullptr);
        EXPECT_EQ(fr.how, 0);
    }
}

// What a writer puts into the FIFO at path before it closes it; what came
// by then when none did so within timeout_ms. The FIFO is opened at once (a
// writer never waits on it, and this reader never on a writer that does not
// come).
std::string read_fifo(const std::string & path, int timeout_ms) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return std::string();
    }
    const auto  deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    bool        seen = false; // bytes came: the end of the writer's is the end
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char          buf[256];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            got.append(buf, (size_t) n);
            seen = true;
        } else if (seen) {
            break;
        } else {
            // no writer yet, or one that left without a byte
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    close(fd);
    return got;
}

enum special_kind { FIFO_WITH_READER, PIPE_THROUGH_PROC, DEVICE, IN_MEMORY_FILE, DELETED_FILE };

// Outputs that are no regular file are written where they are: renaming
// over them would replace them instead of writing to them. A FIFO waits
// for its reader, as a plain write does; a pipe is reached through its
// link in /proc (as standard output is), which names no file of its own.
// So is a regular file that has no name (in memory, or deleted while open),
// reached through its link in /proc: there is no folder to replace it in.
TEST(FileReplace, OutputsThatAreNoRegularFileAreWrittenInPlace) {
    const std::string dir = qv_temp_subdir("special");
    ASSERT_FALSE(dir.empty());
    const struct {
        const char * what;
        special_kind kind;
    } rows[] = {
        { "a FIFO with a reader", FIFO_WITH_READER },
        { "a pipe through /proc/self/fd", PIPE_THROUGH_PROC },
        { "a device", DEVICE },
        { "an in-memory file through /proc/self/fd", IN_MEMORY_FILE },
        { "a deleted file through /proc/self/fd", DELETED_FILE },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        // a device of the test's own (the system's null device where none
        // can be made), so that a writer renaming over it breaks nothing else
        std::string path = dir + "/null";
        if (r.kind == DEVICE && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            path = "/dev/null";
        }
        std::string got;
        std::thread reader;
        int         fds[2] = { -1, -1 };
        if (r.kind == FIFO_WITH_READER) {
            path = dir + "/fifo";
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            reader = std::thread([&] { got = read_fifo(path, 5000); });
        } else if (r.kind == PIPE_THROUGH_PROC) {
            ASSERT_EQ(pipe(fds), 0);
            path = "/proc/self/fd/" + std::to_string(fds[1]);
        } else if (r.kind == IN_MEMORY_FILE || r.kind == DELETED_FILE) {
            const std::string gone = dir + "/gone";
            fds[0] = r.kind == IN_MEMORY_FILE ? memfd_create("out", 0) : open(gone.c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(fds[0], 0);
            if (r.kind == DELETED_FILE) {
                ASSERT_EQ(unlink(gone.c_str()), 0);
            }
            // longer than what replaces it, so that a write in place must truncate
            const std::string old(3 * kBytes.size(), 'x');
            ASSERT_EQ(pwrite(fds[0], old.data(), old.size(), 0), (ssize_t) old.size());
            path = "/proc/self/fd/" + std::to_string(fds[0]);
        }
        const bool ok  = write_through(path);
        const int  err = errno;
        if (reader.joinable()) {
            reader.join();
        }
        if (r.kind == PIPE_THROUGH_PROC) {
            close(fds[1]);
            char          buf[256];
            const ssize_t n = read(fds[0], buf, sizeof(buf));
            got             = n > 0 ? std::string(buf, (size_t) n) : std::string();
            close(fds[0]);
        } else if (r.kind == IN_MEMORY_FILE || r.kind == DELETED_FILE) {
            char          buf[256];
            const ssize_t n = pread(fds[0], buf, sizeof(buf), 0);
            got             = n > 0 ? std::string(buf, (size_t) n) : std::string();
            close(fds[0]);
        }
        EXPECT_TRUE(ok) << strerror(err);
        struct stat st;
        if (r.kind == DEVICE) {
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device stays";
        } else {
            EXPECT_EQ(got, kBytes);
        }
        if (r.kind == FIFO_WITH_READER) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays";
        }
        if ((r.kind == FIFO_WITH_READER || r.kind == DEVICE) && path != "/dev/null") {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        EXPECT_EQ(qv_dir_entries(dir), std::vector<std::string>{});
    }
}

} // namespace

// ---- The order of the syncs and the rename ----
//
// The test program is linked with fsync and renameat wrapped (tests/
// CMakeLists.txt): while a test watches, each call is noted with the file
// it reached, then made.

namespace {

enum sync_event_kind { SYNCED, RENAMED };

struct sync_event {
    int   kind; // sync_event_kind
    dev_t dev;  // the file synced; for a rename, the file at the new name afterwards
    ino_t ino;
    bool  is_dir;
    int   result;
};

const int           kMaxEvents = 256;
sync_event          g_events[kMaxEvents];
int                 g_n_events = 0;
bool                g_watching = false;

void note(const sync_event & e) {
    if (g_watching && g_n_events < kMaxEvents) {
        g_events[g_n_events++] = e;
    }
}

} // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __real_renameat(int old_dir, const char * old_name, int new_dir, const char * new_name);

extern "C" int __wrap_fsync(int fd) {
    const int   result = __real_fsync(fd);
    const int   err    = errno;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        note({ SYNCED, st.st_dev, st.st_ino, S_ISDIR(st.st_mode), result });
    }
    errno = err;
    return result;
}

extern "C" int __wrap_renameat(int old_dir, const char * old_name, int new_dir, const char * new_name) {
    const int   result = __real_renameat(old_dir, old_name, new_dir, new_name);
    const int   err    = errno;
    struct stat st;
    if (fstatat(new_dir, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        note({ RENAMED, st.st_dev, st.st_ino, S_ISDIR(st.st_mode), result });
    }
    errno = err;
    return result;
}

namespace {

// The events of write_through(out), in order.
std::vector<sync_event> watch_write(const std::string & out) {
    g_n_events = 0;
    g_watching = true;
    EXPECT_TRUE(write_through(out)) << strerror(errno);
    g_watching = false;
    return std::vector<sync_event>(g_events, g_events + g_n_events);
}

// The first event of that kind on st's file from index from on; -1 none.
int find_event(const std::vector<sync_event> & events, int kind, const struct stat & st, int from = 0) {
    for (int i = from; i < (int) events.size(); i++) {
        if (events[i].kind == kind && events[i].result == 0 && events[i].dev == st.st_dev &&
            events[i].ino == st.st_ino) {
            return i;
        }
    }
    return -1;
}

// The events for a message, each with the file it reached.
std::string describe(const std::vector<sync_event> & events, const struct stat & file, const struct stat & folder) {
    std::string s = "events:";
    for (const sync_event & e : events) {
        const bool is_file = e.dev == file.st_dev && e.ino == file.st_ino;
        const bool is_dir  = e.dev == folder.st_dev && e.ino == folder.st_ino;
        s += std::string(" ") + (e.kind == SYNCED ? "sync of " : "rename to ") +
             (is_file ? "the output" : is_dir ? "its folder" : e.is_dir ? "another folder" : "another file") +
             (e.result == 0 ? "" : " (failed)") + ",";
    }
    return events.empty() ? "no events" : s;
}

// A replaced file is whole on the device before it takes the output's name,
// and the rename is on the device before the commit answers: a power loss
// leaves the old file or the whole new one. Replaced, not copied in: an own
// file, a file of another owner and group that root gives the new file, and a
// file whose attributes the new file takes.
TEST(FileReplace, ReplacesBySyncingTheNewFileRenamingItAndSyncingTheFolder) {
    const struct {
        const char * what;
        bool         other_owner; // 1234:5678, so that the new file must be given them (root only)
        bool         attribute;   // with a user. attribute
    } rows[] = {
        { "an own file", false, false },
        { "a file of 1234:5678, by root", true, false },
        { "a file with a user. attribute", false, true },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        if (r.other_owner && geteuid() != 0) {
            continue;
        }
        const std::string dir = qv_temp_subdir("order");
        ASSERT_FALSE(dir.empty());
        const std::string out = dir + "/model.bin";
        std::ofstream(out, std::ios::binary) << "old\n";
        if (r.other_owner) {
            ASSERT_EQ(chown(out.c_str(), 1234, 5678), 0);
        }
        if (r.attribute && setxattr(out.c_str(), "user.origin", "test", 4, 0) != 0) {
            ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << strerror(errno);
            continue;
        }
        struct stat before;
        ASSERT_EQ(stat(out.c_str(), &before), 0);

        const std::vector<sync_event> events = watch_write(out);
        struct stat                   file, folder;
        ASSERT_EQ(stat(out.c_str(), &file), 0);
        ASSERT_EQ(stat(dir.c_str(), &folder), 0);
        ASSERT_EQ(qv_file_text(out), kBytes);
        EXPECT_NE(file.st_ino, before.st_ino) << "replaced, not written in place";

        const std::string seen    = describe(events, file, folder);
        const int         renamed = find_event(events, RENAMED, file);
        ASSERT_GE(renamed, 0) << "the new file is renamed over the output through its folder (renameat); " << seen;
        const int synced = find_event(events, SYNCED, file);
        EXPECT_TRUE(synced >= 0 && synced < renamed) << "the new file is synced before the rename; " << seen;
        EXPECT_GT(find_event(events, SYNCED, folder, renamed + 1), renamed)
            << "the folder is synced after the rename; " << seen;
    }
}

// Written in place (here a file with a second name), the output itself is
// synced before the commit answers.
TEST(FileReplace, SyncsAnOutputWrittenInPlace) {
    const std::string dir = qv_temp_subdir("order");
    ASSERT_FALSE(dir.empty());
    const std::string out = dir + "/model.bin";
    std::ofstream(out, std::ios::binary) << "old\n";
    ASSERT_EQ(link(out.c_str(), (dir + "/other-name.bin").c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);

    const std::vector<sync_event> events = watch_write(out);
    struct stat                   after, folder;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    ASSERT_EQ(stat(dir.c_str(), &folder), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(qv_file_text(dir + "/other-name.bin"), kBytes);
    EXPECT_GE(find_event(events, SYNCED, before), 0) << "the output is synced; " << describe(events, before, folder);
}

} // namespace
