#pragma once

// The system-information line of the older LLaMA runtimes: each runtime lists
// its own tensor library's feature queries, the line is written alike.

#include <cstddef>
#include <string>

struct llama_cpu_feature {
    const char * label;  // "AVX = " and the like
    int (*answer)(void); // the tensor library's answer, 0 or 1
};

// Writes every feature into s as its label, its answer and " | ", in table
// order, and answers s's text. Out of memory, s is left empty rather than an
// exception escaping. Not safe from several threads on the same s.
template <size_t N>
static inline const char * llama_feature_line(std::string & s, const llama_cpu_feature (&features)[N]) {
    try {
        s = "";
        for (const llama_cpu_feature & f : features) {
            s += f.label;
            s += std::to_string(f.answer());
            s += " | ";
        }
    } catch (...) {
        s.clear(); // out of memory: the empty text rather than an exception
    }
    return s.c_str();
}
