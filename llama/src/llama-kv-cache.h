#pragma once

// The self-attention KV cache: per layer a K and a V tensor over n_ctx cells,
// and per cell the position and sequences of the token it holds. The cell
// bookkeeping works on the record alone, so it can be driven without a model.

#include "llama.h"

#include <cstdint>
#include <set>
#include <vector>

struct llama_model;
struct ggml_backend_buffer;

struct llama_kv_cell {
    llama_pos pos   = -1; // -1: free
    llama_pos delta = 0;  // shift not yet applied to the cached K

    std::set<llama_seq_id> seq_set;

    bool has_seq_id(llama_seq_id id) const { return seq_set.find(id) != seq_set.end(); }
};

struct llama_kv_cache {
    bool     has_shift = false;
    uint32_t head      = 0;
    uint32_t size      = 0;
    uint32_t used      = 0;
    uint32_t n         = 0; // cells the current graph attends to

    std::vector<llama_kv_cell> cells;

    // K of layer il: n_ctx rows of n_embd_k_gqa; V transposed: n_embd_v_gqa rows of n_ctx.
    std::vector<struct ggml_tensor *> k_layers;
    std::vector<struct ggml_tensor *> v_layers;

    struct ggml_context        * ctx = nullptr; // tensor records only
    struct ggml_backend_buffer * buf = nullptr; // data of the host-resident tensors

    // The mapping behind buf when the cache holds host memory of its own.
    void * host_map      = nullptr;
    size_t host_map_size = 0;
};

// Makes the cells and the per-layer tensors (host memory, cleared). Layers
// from n_layer - n_gpu_layers on would go to the GPU when offload is set and
// the CUDA backend is on; with it off they stay in host memory. Host memory is
// committed as the cache fills. False after a log line when the tensor context,
// the buffer or the cells cannot be made, including a cache larger than the
// machine's RAM and swap together.
bool llama_kv_cache_init(struct llama_kv_cache & cache, const struct llama_model & model, enum ggml_type type_k,
                         enum ggml_type type_v, uint32_t n_ctx, int n_gpu_layers, bool offload);

// Releases the tensors, their buffer and the cells; the record may be reused.
void llama_kv_cache_free(struct llama_kv_cache & cache);

// Only the cells, all free; no tensors (for bookkeeping without a model).
void llama_kv_cache_init_cells(struct llama_kv_cache & cache, uint32_t n_cells);

// Reserves n consecutive free cells from head (wrapping once) and fills them
// with the batch's positions and sequences; head stays at the run's start.
// The batch's pos, n_seq_id and seq_id must be set. False when no run fits.
bool llama_kv_cache_find_slot(struct llama_kv_cache & cache, const struct llama_batch & batch);

// One past the highest cell in use (cell 0 is not looked at); 0 when none.
uint32_t llama_kv_cache_used_extent(const struct llama_kv_cache & cache);

// The record-level edits behind the public llama_kv_cache_* functions.
void llama_kv_cache_cells_clear(struct llama_kv_cache & cache);
void llama_kv_cache_cells_seq_rm(struct llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
void llama_kv_cache_cells_seq_cp(struct llama_kv_cache & cache, llama_seq_id src, llama_seq_id dst, llama_pos p0, llama_pos p1);
void llama_kv_cache_cells_seq_keep(struct llama_kv_cache & cache, llama_seq_id seq_id);
void llama_kv_cache_cells_seq_shift(struct llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1, llama_pos delta);
void llama_kv_cache_cells_seq_div(struct llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d);

int32_t llama_kv_cache_cells_token_count(const struct llama_kv_cache & cache);
void    llama_kv_cache_cells_view_update(const struct llama_kv_cache & cache, struct llama_kv_cache_view * view);
