#pragma once

// Files of a test process: every path given out lies in a directory of the
// process's own, made on first use and removed with everything in it when the
// process ends (a death test's child leaves it alone). Plus small file
// helpers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A fresh path there, unique within the process; nothing is created.
std::string qv_temp_path(const std::string & stem);

// A fresh, empty directory there (made now); its path without a final '/'.
// A gtest failure and "" when it cannot be made.
std::string qv_temp_subdir(const std::string & stem);

// Cuts or extends the file to size bytes.
bool qv_resize_file(const std::string & path, size_t size);

// Size in bytes; 0 when there is no such file.
size_t qv_file_size(const std::string & path);

// The whole file; empty when it cannot be read.
std::vector<uint8_t> qv_file_bytes(const std::string & path);

// The whole file as text; empty when it cannot be read.
std::string qv_file_text(const std::string & path);

// Names in a directory (without "." and ".."), sorted.
std::vector<std::string> qv_dir_entries(const std::string & dir);
