// Log silencing and collection for tests.

#include "log-capture.h"

#include <sstream>

// Swaps the process-wide log callback in the constructors and resets it in the destructors. A
// captured_log passes itself as the callback's user data, so each text lands in its entries. The
// queries read only that vector, either entry by entry or through text().
quiet_log::quiet_log() {
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
}

quiet_log::~quiet_log() {
    llama_log_set(nullptr, nullptr);
}

captured_log::captured_log() {
    llama_log_set(
        [](enum llama_log_level level, const char * t, void * ud) {
            static_cast<captured_log *>(ud)->entries.push_back({ level, t });
        },
        this);
}

captured_log::~captured_log() {
    llama_log_set(nullptr, nullptr);
}

std::string captured_log::text() const {
    std::string all;
    for (const entry & e : entries) {
        all += e.text;
    }
    return all;
}

bool captured_log::has(const std::string & needle) const {
    // Searching the joined texts also finds a needle that was logged in pieces over several calls.
    return text().find(needle) != std::string::npos;
}

bool captured_log::has_entry(const std::string & whole, enum llama_log_level level) const {
    for (const entry & e : entries) {
        if (e.text == whole && e.level == level) {
            return true;
        }
    }
    return false;
}

int captured_log::count(const std::string & needle, enum llama_log_level level) const {
    int n = 0;
    for (const entry & e : entries) {
        // The condition adds 0 or 1, so a text that holds the needle twice still counts once.
        n += e.level == level && e.text.find(needle) != std::string::npos;
    }
    return n;
}

std::vector<std::string> captured_log::lines_with(const std::string & prefix) const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        // A line shorter than prefix compares unequal, so it needs no length check.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}
