#pragma once

// A command run through the shell, with what it prints on standard output.
// Header-only, for the tests that see only the shared library as well.

#include <cstdio>
#include <string>

struct qv_command_result {
    int         status; // as pclose answers it; -1 when the command could not be started
    std::string out;
};

inline qv_command_result qv_command_output(const std::string & cmd) {
    qv_command_result r = { -1, "" };
    FILE *            pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) {
        r.out.append(buf, n);
    }
    r.status = pclose(pipe);
    return r;
}
