#pragma once

// Adapter files ("ggla", version 1) as the older LLaMA runtimes read them,
// written from a list of records: little-endian 32-bit fields magic, version,
// r, alpha; then per record the extent count, name length, type (0 F32, 1 F16),
// the extents, the name, padding to a multiple of 32 from the start of the
// file, and the values.

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

struct qv_lora_record {
    std::string          name;
    int32_t              n_dims = 2;
    int32_t              type   = 0;
    std::vector<int32_t> ne;
    std::vector<float>   values;              // written as F32, or as F16 when type is 1
    int32_t              name_len = INT32_MIN; // the name's length unless set
    bool                 cut      = false;     // the file ends half-way through the data
};

struct qv_lora_file {
    uint32_t magic   = 0x67676C61;
    uint32_t version = 1;
    int32_t  r       = 2;
    int32_t  alpha   = 4;
    std::vector<qv_lora_record> records;
};

// The file's bytes; F16 values are converted with to_half, the conversion of
// the tensor library the runtime under test reads them with.
std::vector<uint8_t> qv_lora_bytes(const qv_lora_file & f, uint16_t (*to_half)(float));

// The A {r, n} or B {r, m} factor of the named weight (which is 'A' or 'B'):
// F32 values 0.1 sin(0.37 i + phase).
qv_lora_record qv_lora_factor(const std::string & weight, char which, int r, int n, float phase);

// W + s * A x B: element i of row j of an {n, m} weight gains
// s * sum_k A[i][k] * B[j][k], summed in double.
std::vector<float> qv_lora_expected_sum(const std::vector<float> & w, const qv_lora_record & a,
                                        const qv_lora_record & b, float s);
