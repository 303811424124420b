#pragma once

// Paths of the real test material under the shared folder (QV_SHARED_DIR,
// set for every test program). Each folder there has a README that says what
// its files hold.

#include <string>

inline std::string qv_shared_path(const std::string & rel_path) {
    return std::string(QV_SHARED_DIR) + "/" + rel_path;
}

// The small trained llama (models/stories260K.gguf): F32, 512 tokens.
inline std::string qv_stories_path() {
    return qv_shared_path("models/stories260K.gguf");
}
