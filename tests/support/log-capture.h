#pragma once

// The runtime's log in tests: silenced, or collected with its levels, while
// an object lives. Both set the process-wide log callback and put the default
// writer (standard error) back when they end; one at a time.

#include "llama.h"

#include <string>
#include <vector>

// Drops every log text while it lives.
struct quiet_log {
    quiet_log();
    ~quiet_log();
    quiet_log(const quiet_log &) = delete;
    quiet_log & operator=(const quiet_log &) = delete;
};

// Every log text with its level, in order, while it lives.
struct captured_log {
    struct entry {
        enum llama_log_level level;
        std::string          text;
    };
    std::vector<entry> entries;

    captured_log();
    ~captured_log();
    captured_log(const captured_log &) = delete;
    captured_log & operator=(const captured_log &) = delete;

    // All texts joined.
    std::string text() const;
    // needle occurs somewhere in the joined texts.
    bool has(const std::string & needle) const;
    // One text was exactly this, at this level.
    bool has_entry(const std::string & whole, enum llama_log_level level) const;
    // Texts at this level that contain needle.
    int count(const std::string & needle, enum llama_log_level level) const;
    // Lines of the joined texts that start with prefix (without their newline).
    std::vector<std::string> lines_with(const std::string & prefix) const;
};
