#pragma once

// Shared by the fuzz targets: the library's loaders take paths, so each input
// is handed over as an in-memory file.

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

struct fuzz_memfile {
    int fd = -1;
    std::string path;

    explicit fuzz_memfile(const char * name) {
        fd = memfd_create(name, 0);
        if (fd < 0) {
            abort();
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }

    void store(const void * data, size_t size) {
        if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != (ssize_t) size)) {
            abort();
        }
    }
};
