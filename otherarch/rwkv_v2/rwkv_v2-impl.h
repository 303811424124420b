#pragma once

// What the files of the version 100 runtime share: the model records, the
// type map of file codes, the failure report, the element operations and the
// graph builder.

#include "rwkv_v2.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#define RWKV_V2_FILE_MAGIC        0x67676d66
#define RWKV_V2_FILE_VERSION      100
#define RWKV_V2_FORMAT_TYPE_COUNT 10

// The answer of the type map for the file codes that have no type here.
static const enum ggml_v2_type GGML_V2_TYPE_UNKNOWN = GGML_V2_TYPE_COUNT;

// The second-generation type of a file code 0 .. 9: Q4_1_O (4) and Q4_3 (6)
// have none.
enum ggml_v2_type rwkv_v2_type_of(int32_t data_type);

// Prints a failure report: the message, when fmt is given, then the location
// line, to standard error.
void rwkv_v2_report(const char * source, int line, const char * condition, const char * fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Checks of the runtime. Each source file defines RWKV_V2_SOURCE, the path its
// location lines name. The condition text is the check's source text; the
// _AS forms name a text of their own for a check whose code reads otherwise.
#define RWKV_V2_ASSERT_MSG(ret, x, ...)                                          \
    do {                                                                         \
        if (!(x)) {                                                              \
            rwkv_v2_report(RWKV_V2_SOURCE, __LINE__, #x, __VA_ARGS__);          \
            return ret;                                                          \
        }                                                                        \
    } while (0)

#define RWKV_V2_ASSERT_AS(ret, x, text, ...)                                     \
    do {                                                                         \
        if (!(x)) {                                                              \
            rwkv_v2_report(RWKV_V2_SOURCE, __LINE__, text, __VA_ARGS__);        \
            return ret;                                                          \
        }                                                                        \
    } while (0)

struct rwkv_v2_layer {
    struct ggml_v2_tensor * ln1_weight;
    struct ggml_v2_tensor * ln1_bias;

    struct ggml_v2_tensor * att_time_mix_k;
    struct ggml_v2_tensor * att_time_mix_v;
    struct ggml_v2_tensor * att_time_mix_r;
    struct ggml_v2_tensor * att_time_first;
    struct ggml_v2_tensor * att_time_decay;
    struct ggml_v2_tensor * att_key;
    struct ggml_v2_tensor * att_value;
    struct ggml_v2_tensor * att_receptance;
    struct ggml_v2_tensor * att_output;

    struct ggml_v2_tensor * ln2_weight;
    struct ggml_v2_tensor * ln2_bias;

    struct ggml_v2_tensor * ffn_time_mix_k;
    struct ggml_v2_tensor * ffn_time_mix_r;
    struct ggml_v2_tensor * ffn_key;
    struct ggml_v2_tensor * ffn_value;
    struct ggml_v2_tensor * ffn_receptance;
};

struct rwkv_v2_model {
    int32_t n_vocab;
    int32_t n_layer;
    int32_t n_embed;
    int32_t data_type;

    struct ggml_v2_tensor * emb;
    struct ggml_v2_tensor * ln0_weight;
    struct ggml_v2_tensor * ln0_bias;

    std::vector<struct rwkv_v2_layer> layers;

    struct ggml_v2_tensor * ln_out_weight;
    struct ggml_v2_tensor * ln_out_bias;
    struct ggml_v2_tensor * head;
};

// The parameters of a model file by key; a later record of a key replaces an
// earlier one.
typedef std::unordered_map<std::string, struct ggml_v2_tensor *> rwkv_v2_parameter_table;

// The checks a load makes of a file's header words and parameters, which the
// quantizer makes of its output too (on tensors that only describe its
// records). Each reports its failure and answers false.
// rwkv_v2_check_header checks the header word at word (one of model's
// n_vocab, n_embed, n_layer, data_type; NULL: all four).
// rwkv_v2_bind_parameters binds every parameter of the table into model and
// checks the embedding, then each parameter's extents and type (the kernels
// of its type must exist in the block layout in force).
bool rwkv_v2_check_header(const rwkv_v2_model & model, const int32_t * word);
bool rwkv_v2_bind_parameters(rwkv_v2_model & model, const rwkv_v2_parameter_table & parameters);
// rwkv_v2_check_sizes refuses header sizes that a file of file_size bytes
// cannot hold, or that would size a pool past 64 bits; else pool_size is the
// bytes of the pool a load takes.
bool rwkv_v2_check_sizes(const rwkv_v2_model & model, uint64_t file_size, uint64_t & pool_size);

// Row functions of the element operations: n floats from the source rows into dst.
void rwkv_v2_1_minus_x_impl(int n, float * dst, float * src);
void rwkv_v2_exp_impl(int n, float * dst, float * src);
void rwkv_v2_sigmoid_impl(int n, float * dst, float * src);
// The larger of the two; when one is not a number, the other.
void rwkv_v2_max_impl(int n, float * dst, float * src0, float * src1);

// The element operations as tensor-library nodes (F32, one shape), and the
// layer norm (x - mean) / sqrt(variance + 1e-5) * weight + bias over each row.
struct ggml_v2_tensor * rwkv_v2_1_minus_x(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x);
struct ggml_v2_tensor * rwkv_v2_exp(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x);
struct ggml_v2_tensor * rwkv_v2_sigmoid(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x);
struct ggml_v2_tensor * rwkv_v2_max(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
struct ggml_v2_tensor * rwkv_v2_layer_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x,
                                           struct ggml_v2_tensor * weight, struct ggml_v2_tensor * bias);

// The tensors of a built one-token graph.
struct rwkv_v2_graph_parts {
    struct ggml_v2_tensor *  token_index;
    struct ggml_v2_tensor *  state;
    struct ggml_v2_tensor ** state_parts; // 5 x n_layer, filled
    struct ggml_v2_tensor *  logits;
};

// Creates the one-token graph's tensors for model in ctx, whose parameters
// have been checked. False (after a report) when the pool runs out or the
// graph would pass the library's node or leaf limit; graph is then untouched.
// Else graph holds the whole computation, with n_threads threads.
bool rwkv_v2_build_graph(struct ggml_v2_context * ctx, const struct rwkv_v2_model & model, int n_threads,
                         struct rwkv_v2_graph_parts & parts, struct ggml_v2_cgraph * graph);

// Whether the graph of a model of n_layer (at least 1) layers fits the
// library's node and leaf limits: its counts, taken from the graph builder's
// own graphs of one and two layers over parameters of one value each (which
// have the same nodes), and refused in the words of the builder. False after
// a report, also when the probe's small pool cannot be had.
bool rwkv_v2_check_graph(int32_t n_layer);
