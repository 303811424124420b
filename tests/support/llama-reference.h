#pragma once

// The forward pass of a small LLaMA model written plainly in double
// precision, as the tests of the older LLaMA runtimes check their evaluators
// against it. Where the tensor libraries define their arithmetic through half
// precision (the soft-max and SiLU tables, a half-precision cache and the
// operands that meet it), the values are rounded the same way.

#include "ggml-llama-writer.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// The F32 values of n elements of a tensor record of that type code.
typedef std::function<void(uint32_t type, const uint8_t * data, float * out, size_t n)> qv_to_float_fn;

// x rounded to half precision and back.
double qv_half(double x);

struct qv_llama_reference {
    int    n_embd, n_head, n_head_kv, n_layer, n_ff, n_vocab;
    double eps;                 // RMS-norm epsilon
    double rope_base = 10000.0; // adjacent pairs rotated
    bool   kv_half   = false;   // keys, values and the operands that meet them in half precision

    std::map<std::string, std::vector<double>>   w;
    std::vector<std::vector<std::vector<double>>> k_cache, v_cache; // [layer][position][n_embd_kv]

    // The model of the file's records, decoded with to_float; n_gqa query
    // heads share each key/value head.
    qv_llama_reference(const qv_ggml_file & f, int n_gqa, double eps, const qv_to_float_fn & to_float);

    // Row id of a matrix record.
    std::vector<double> row(const std::string & name, int id) const;

    // The logits of the token at position pos (the positions before it were
    // stepped already); the final-norm vector into norm_out.
    std::vector<double> step(int token, int pos, std::vector<double> * norm_out = nullptr);

private:
    std::vector<double> matvec(const std::string & name, const std::vector<double> & x) const;
    std::vector<double> rms_norm(const std::vector<double> & x, const std::string & weight) const;
    void                rope(std::vector<double> & x, int pos) const;
};

// Largest difference relative to the largest reference value.
double qv_relative_error(const float * got, const std::vector<double> & want);
