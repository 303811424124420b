#pragma once

// The text of what a call throws, for tests that check error messages.

#include <exception>
#include <functional>
#include <string>

// The what() of the exception f throws, or "(no error)" when it returns.
inline std::string error_of(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}
