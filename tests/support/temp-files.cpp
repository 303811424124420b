// Temporary files of a test process, and file helpers.

#include "temp-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A directory of this test process's own, made on first use and removed with
// everything in it when the process ends (process ids are reused, so names
// made from them alone meet files an earlier process left behind). A child
// of a death test inherits it and leaves it alone.
struct qv_temp_dir {
    std::string path;
    pid_t owner = 0;

    qv_temp_dir() {
        const char * dir = getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/qv-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            path = buf.data();
            owner = getpid();
        }
    }

    ~qv_temp_dir() {
        if (!path.empty() && getpid() == owner) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

} // namespace

std::string qv_temp_path(const std::string & stem) {
    static qv_temp_dir dir;
    static std::atomic<int> counter{ 0 };
    EXPECT_FALSE(dir.path.empty()) << "cannot make a temporary directory";
    return dir.path + "/" + std::to_string(counter++) + "-" + stem;
}

bool qv_resize_file(const std::string & path, size_t size) {
    return truncate(path.c_str(), (off_t) size) == 0;
}

size_t qv_file_size(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (size_t) st.st_size : 0;
}

std::string qv_temp_subdir(const std::string & stem) {
    const std::string path = qv_temp_path(stem);
    if (mkdir(path.c_str(), 0700) != 0) {
        ADD_FAILURE() << "cannot make the directory " << path;
        return "";
    }
    return path;
}

std::vector<uint8_t> qv_file_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string qv_file_text(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> qv_dir_entries(const std::string & dir) {
    std::vector<std::string> names;
    if (DIR * d = opendir(dir.c_str())) {
        while (const dirent * e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
