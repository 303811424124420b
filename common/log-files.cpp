// Names and directories of run logs: the sortable timestamp and directory
// creation with parents.

#include "common.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

bool is_directory(const std::string & path, bool & exists) {
    struct stat info;
    exists = stat(path.c_str(), &info) == 0;
    return exists && S_ISDIR(info.st_mode);
}

// Creates one directory; losing a race to another creator is no failure.
bool make_directory(const std::string & path) {
    bool exists = false;
    if (is_directory(path, exists)) {
        return true;
    }
    if (exists) {
        return false;
    }
    if (mkdir(path.c_str(), 0755) == 0) {
        return true;
    }
    return errno == EEXIST && is_directory(path, exists);
}

} // namespace

std::string get_sortable_timestamp() {
    using clock = std::chrono::system_clock;

    const clock::time_point now = clock::now();
    const std::time_t       as_time_t = clock::to_time_t(now);

    std::tm local;
    localtime_r(&as_time_t, &local);
    char timestamp_no_ns[100];
    strftime(timestamp_no_ns, sizeof(timestamp_no_ns), "%Y_%m_%d-%H_%M_%S", &local);

    // to_time_t may round; the nanoseconds are taken from the same instant
    // relative to its whole second so the two parts always agree.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           now - clock::from_time_t(as_time_t)).count();
    const long ns_in_second = (long) (((ns % 1000000000) + 1000000000) % 1000000000);
    char timestamp_ns[11];
    snprintf(timestamp_ns, sizeof(timestamp_ns), "%09ld", ns_in_second);

    return std::string(timestamp_no_ns) + "." + std::string(timestamp_ns);
}

bool create_directory_with_parents(const std::string & path) {
    if (path.empty()) {
        return false;
    }
    bool exists = false;
    if (is_directory(path, exists)) {
        return true;
    }
    if (exists) {
        return false;
    }
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (!make_directory(path.substr(0, pos))) {
            return false;
        }
    }
    // The last component is a directory too, with or without a closing "/".
    return path.back() == '/' || make_directory(path);
}
