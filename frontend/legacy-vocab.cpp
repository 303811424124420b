// The legacy vocabulary record of the GPT-family and RWKV runtimes, the
// name test of their loaders and the readers of the RWKV vocabulary files.

#include "gpt-vocab.h"

#include "expose.h"
#include "text-utils.h"

#include <cstdio>
#include <fstream>

void gpt_vocab::add_special_token(const std::string & text) {
    special_tokens.push_back(text);
}

bool should_transpose_layer(const std::string & name) {
    static const char * const orientable[] = {
        ".mlp.fc_in.weight",   ".attn.out_proj.weight", ".attn.q_proj.weight",
        ".attn.k_proj.weight", ".attn.v_proj.weight",   "/attn/c_attn/w",
        "/attn/c_proj/w",      "/mlp/c_fc/w",           "/mlp/c_proj/w",
    };
    for (const char * part : orientable) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// RWKV vocabulary files

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The bytes a line of hexadecimal digits spells, two digits a byte (a last
// single digit alone). A line with any other character gives the empty text,
// so that the ids of the lines after it stay in place.
static std::string hex_line_bytes(const std::string & line) {
    std::string bytes;
    for (size_t i = 0; i < line.size(); i += 2) {
        const int hi = hex_digit(line[i]);
        const int lo = i + 1 < line.size() ? hex_digit(line[i + 1]) : 0;
        if (hi < 0 || lo < 0) {
            return std::string();
        }
        bytes += (char) (i + 1 < line.size() ? hi * 16 + lo : hi);
    }
    return bytes;
}

// Opens the file beside the host program after announcing it as the
// vocabulary of its kind (what: "vocab" or "world vocab"); a file that does
// not open is said so, and the stream is left failed.
static std::ifstream open_rwkv_vocab(const char * file, const char * what) {
    const std::string path = executable_path + file;
    printf("\nReading %s from %s", what, path.c_str());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        printf("Unable to open RWKV %s file", what);
    }
    return in;
}

void read_rwkv_vocab() {
    std::ifstream in = open_rwkv_vocab("rwkv_vocab.embd", "vocab");
    if (!in) {
        return;
    }
    std::string line;
    while (in.good()) {
        std::getline(in, line);
        for (int b = 0; b < 256; b++) {
            utreplace(line, special[b], std::string(1, (char) b));
        }
        rwkv_vocab.push_back(line);
    }
}

void read_rwkv_world_vocab() {
    std::ifstream in = open_rwkv_vocab("rwkv_world_vocab.embd", "world vocab");
    if (!in) {
        return;
    }
    rwkv_vocab.push_back("<<UNUSED_TOKEN>>");
    std::string line;
    while (in.good()) {
        std::getline(in, line);
        rwkv_vocab.push_back(hex_line_bytes(line));
    }
}
