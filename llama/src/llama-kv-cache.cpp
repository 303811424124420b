// KV cache: cell bookkeeping (free runs, sequence edits, shifts), the
// per-layer K and V tensors, and the debug view of the cells.

#include "llama-kv-cache.h"

#include "llama-context.h"
#include "llama-impl.h"
#include "llama-model.h"
#include "llama-offload.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <sys/mman.h>
#include <sys/sysinfo.h>

// ---------------------------------------------------------------------------
// Tensors

// Slack the CPU buffer type adds to every block; kept here so the buffer size
// (and with it the size field of a saved state) is the one that type gives.
static const size_t LLAMA_KV_HOST_SLACK = 64;

// Bytes the machine can ever back with memory: all of its RAM and swap. A
// cache above that could be mapped but never filled.
static uint64_t llama_kv_memory_limit() {
    // Used only as an upper bound for the size check in llama_kv_cache_init. sysinfo reports sizes
    // in units of mem_unit bytes, so the sum has to be scaled before it can be compared with a
    // byte count.
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        // With no figures to go by, the largest value makes the caller's comparison pass, so the
        // check is dropped rather than every cache refused.
        return UINT64_MAX;
    }
    // A unit of 0 would turn the limit into 0 and refuse any cache; it is read as plain bytes
    // instead. For example, 4194304 units of 4096 bytes give 16 GiB.
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    return ((uint64_t) si.totalram + (uint64_t) si.totalswap) * unit;
}

// Bytes the host buffer needs for the context's tensors that have no data yet,
// each padded to the buffer type's alignment; false when the sum overflows.
static bool llama_kv_host_bytes(struct ggml_context * ctx, ggml_backend_buffer_type_t buft, size_t & nbytes) {
    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    nbytes = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        // Tensors that already have data, such as layers placed in device memory, and views into
        // other tensors need no host bytes. llama_kv_cache_map_host uses the same test, and the
        // two must stay in step or the mapping will not match what is placed in it.
        if (t->data != NULL || t->view_src != NULL) {
            continue;
        }
        const size_t size   = ggml_backend_buft_get_alloc_size(buft, t);
        // Rounds up to the alignment. With alignment 32, size 100 leaves remainder 4 and gains 28,
        // giving 128; size 96 leaves 0, and the outer modulo keeps it at 96 instead of adding a
        // full 32.
        const size_t padded = size + (alignment - size % alignment) % alignment;
        // The first test catches the rounding itself wrapping past SIZE_MAX, the second the
        // running sum; both are made before adding, because unsigned overflow would silently give
        // a small total.
        if (padded < size || nbytes > SIZE_MAX - padded) {
            return false;
        }
        nbytes += padded;
    }
    // Leaves room for the slack that llama_kv_cache_map_host adds, so that addition cannot wrap.
    return nbytes <= SIZE_MAX - LLAMA_KV_HOST_SLACK;
}

// Host memory for the cache from a private anonymous mapping: its pages are
// zero and are committed only when first written, so a large cache costs
// memory as it fills rather than at creation. The buffer wraps the mapping;
// llama_kv_cache_free unmaps it.
static bool llama_kv_cache_map_host(struct llama_kv_cache & cache, size_t nbytes) {
    const size_t size = nbytes + LLAMA_KV_HOST_SLACK;
    void * data = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        return false;
    }
    // Recorded as soon as the mapping exists, so llama_kv_cache_free can unmap it whatever happens
    // later in the initialisation.
    cache.host_map      = data;
    cache.host_map_size = size;
    cache.buf = ggml_backend_cpu_buffer_from_ptr(data, size);

    // The allocator hands out consecutive aligned pieces of the buffer and sets each tensor's data
    // pointer. It is only a cursor: freeing it afterwards leaves the buffer and the placed tensors
    // as they are.
    ggml_tallocr_t talloc = ggml_tallocr_new_from_buffer(cache.buf);
    for (struct ggml_tensor * t = ggml_get_first_tensor(cache.ctx); t != NULL; t = ggml_get_next_tensor(cache.ctx, t)) {
        if (t->data == NULL && t->view_src == NULL) {
            ggml_tallocr_alloc(talloc, t);
        }
    }
    ggml_tallocr_free(talloc);
    return true;
}

// Creates the tensor headers first, then gives GPU layers device memory, then backs the remaining
// tensors with host memory, and last builds the cells. That order matters, since the host step
// recognises device layers by their data already being set. On failure it returns false without
// undoing earlier steps; what was acquired stays recorded in the cache for llama_kv_cache_free.
bool llama_kv_cache_init(struct llama_kv_cache & cache, const struct llama_model & model, enum ggml_type type_k,
                         enum ggml_type type_v, uint32_t n_ctx, int n_gpu_layers, bool offload) {
    const llama_hparams & hparams = model.hparams;

    const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa();
    const int64_t n_layer      = hparams.n_layer;

    struct ggml_init_params params;
    // Room for the headers of one K and one V tensor per layer and nothing else. With no_alloc set
    // the tensors start with no data, which is what marks them as still needing memory further
    // down.
    params.mem_size   = 2u * (size_t) n_layer * ggml_tensor_overhead();
    params.mem_buffer = NULL;
    params.no_alloc   = true;

    cache.ctx = ggml_init(params);
    if (!cache.ctx) {
        LLAMA_LOG_ERROR("%s: failed to allocate memory for kv cache\n", __func__);
        return false;
    }

    cache.k_layers.reserve(n_layer);
    cache.v_layers.reserve(n_layer);

    // Signed on purpose: more GPU layers than layers puts every layer on the GPU.
    const int i_gpu_start = (int) n_layer - n_gpu_layers;
    // Without a CUDA device nothing can live on the GPU: the "GPU" layers keep
    // host memory like the others (the device hand-over would leave them with
    // no memory at all).
    const bool gpu_on = llama_offload_enabled();

    size_t vram_kv_cache = 0;
    for (int il = 0; il < (int) n_layer; il++) {
        // One flat tensor holds a row for each cell of the context. With 8 KV heads of 128 values,
        // a cell takes 1024 elements and 4096 cells take 4194304; the product is formed in 64
        // bits.
        struct ggml_tensor * k = ggml_new_tensor_1d(cache.ctx, type_k, n_embd_k_gqa * n_ctx);
        struct ggml_tensor * v = ggml_new_tensor_1d(cache.ctx, type_v, n_embd_v_gqa * n_ctx);
        if (!k || !v) {
            LLAMA_LOG_ERROR("%s: failed to allocate memory for kv cache\n", __func__);
            return false;
        }
        ggml_format_name(k, "cache_k_l%d", il);
        ggml_format_name(v, "cache_v_l%d", il);
        cache.k_layers.push_back(k);
        cache.v_layers.push_back(v);
        if (gpu_on && offload && il >= i_gpu_start) {
            // device memory of their own; the host allocation below passes them over
            vram_kv_cache += llama_offload_kv_layer(k, v);
        }
    }

    ggml_backend_buffer_type_t buft = llama_offload_host_buffer_type();
    // Without a special host buffer type the plain CPU type is used, and that type takes the
    // mapped path below.
    if (!buft) {
        buft = ggml_backend_cpu_buffer_type();
    }
    if (buft == ggml_backend_cpu_buffer_type()) {
        // A size the machine cannot hold is refused here, before anything of
        // that size is allocated or touched: the cells are counted too, since
        // constructing them writes their memory.
        size_t nbytes = 0;
        const bool fits = llama_kv_host_bytes(cache.ctx, buft, nbytes);
        const uint64_t cell_bytes = (uint64_t) n_ctx * sizeof(llama_kv_cell);
        // The tests run left to right, so the mapping is attempted only after the size has passed.
        // When no tensor is left for the host, nbytes is 0 and mapping is skipped without counting
        // as a failure.
        if (!fits || (uint64_t) nbytes + cell_bytes > llama_kv_memory_limit() ||
            (nbytes > 0 && !llama_kv_cache_map_host(cache, nbytes))) {
            LLAMA_LOG_ERROR("%s: failed to allocate memory for kv cache\n", __func__);
            return false;
        }
    } else {
        cache.buf = ggml_backend_alloc_ctx_tensors_from_buft(cache.ctx, buft);
        if (cache.buf) {
            // Gives this path the same all-zero start that the anonymous mapping provides by
            // itself.
            ggml_backend_buffer_clear(cache.buf, 0);
        }
    }

    try {
        llama_kv_cache_init_cells(cache, n_ctx);
    } catch (const std::bad_alloc &) {
        LLAMA_LOG_ERROR("%s: failed to allocate memory for kv cache\n", __func__);
        return false;
    }

    if (vram_kv_cache > 0) {
        LLAMA_LOG_INFO("%s: VRAM kv self = %.2f MB\n", __func__, vram_kv_cache / 1024.0 / 1024.0);
    }
    return true;
}

// Device memory is released first, while the tensors and the layer lists that point to them still
// exist. The buffer object goes before the mapping it wraps. Pointers are reset as they are
// released, and the layer lists are emptied because their tensors died with the context.
void llama_kv_cache_free(struct llama_kv_cache & cache) {
    llama_offload_free_kv_cache(cache);
    if (cache.ctx) {
        ggml_free(cache.ctx);
        cache.ctx = nullptr;
    }
    ggml_backend_buffer_free(cache.buf);
    cache.buf = nullptr;
    if (cache.host_map) {
        munmap(cache.host_map, cache.host_map_size);
        cache.host_map      = nullptr;
        cache.host_map_size = 0;
    }
    cache.k_layers.clear();
    cache.v_layers.clear();
    cache.cells.clear();
}

// ---------------------------------------------------------------------------
// Cells

void llama_kv_cache_init_cells(struct llama_kv_cache & cache, uint32_t n_cells) {
    cache.has_shift = false;
    cache.head      = 0;
    cache.size      = n_cells;
    cache.used      = 0;
    // Emptying before resizing makes every cell freshly constructed; resize alone would keep the
    // old contents of the cells that remain.
    cache.cells.clear();
    cache.cells.resize(n_cells);
}

// Looks for n_tokens neighbouring free cells, starting at head and wrapping at the end, then
// writes the batch into them. On success head is the first cell of the run and is not moved past
// it. On failure no cell has changed, though head may have moved.
bool llama_kv_cache_find_slot(struct llama_kv_cache & cache, const struct llama_batch & batch) {
    const uint32_t n_ctx    = cache.size;
    const uint32_t n_tokens = (uint32_t) batch.n_tokens;

    if (n_tokens > n_ctx) {
        LLAMA_LOG_ERROR("%s: n_tokens=%d > n_ctx=%d\n", __func__, n_tokens, n_ctx);
        return false;
    }
    if (cache.head >= n_ctx) {
        cache.head = 0;
    }

    // Counts cells passed over, which bounds the search. Example with 8 cells, head 6 and 3
    // tokens: the run would cross the end, so 2 cells are counted and head becomes 0; if cell 0 is
    // taken, head becomes 1 with 3 counted, and cells 1 to 3 are used if free.
    uint32_t n_tested = 0;
    while (true) {
        // A run may not wrap round, as the batch needs consecutive cells. The earlier check that
        // n_tokens fits in n_ctx guarantees this cannot repeat from head 0, so the loop does not
        // spin here.
        if (cache.head + n_tokens > n_ctx) {
            n_tested += n_ctx - cache.head;
            cache.head = 0;
            continue;
        }

        bool found = true;
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                // No run that includes this occupied cell can work, so the search resumes just
                // behind it instead of one cell further on.
                cache.head += i + 1;
                n_tested   += i + 1;
                break;
            }
        }
        if (found) {
            break;
        }
        if (n_tested >= n_ctx) {
            return false;
        }
    }

    // A token that belongs to several sequences still takes one cell, with all its ids in the set;
    // this is why used grows by tokens and not by ids.
    for (uint32_t i = 0; i < n_tokens; i++) {
        llama_kv_cell & cell = cache.cells[cache.head + i];
        cell.pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; j++) {
            cell.seq_set.insert(batch.seq_id[i][j]);
        }
    }
    cache.used += n_tokens;
    return true;
}

uint32_t llama_kv_cache_used_extent(const struct llama_kv_cache & cache) {
    for (uint32_t i = cache.size; i-- > 1;) {
        if (cache.cells[i].pos >= 0 && !cache.cells[i].seq_set.empty()) {
            return i + 1;
        }
    }
    return 0;
}

// Only the bookkeeping is reset; the K and V tensors are not touched.
void llama_kv_cache_cells_clear(struct llama_kv_cache & cache) {
    for (llama_kv_cell & cell : cache.cells) {
        cell.pos = -1;
        cell.seq_set.clear();
    }
    cache.head = 0;
    cache.used = 0;
}

// Normalises a half-open range [p0, p1): a negative p0 means from the start, a negative p1 means
// no upper end. Raising p0 to 0 also keeps free cells, whose position is -1, out of every range
// test.
static void kv_range(llama_pos & p0, llama_pos & p1) {
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = INT32_MAX;
}

// Frees a cell; `used` counts it only when it held a token.
static void kv_release(struct llama_kv_cache & cache, llama_kv_cell & cell, bool was_in_use) {
    if (was_in_use && cache.used > 0) {
        cache.used--;
    }
    cell.pos = -1;
    cell.seq_set.clear();
}

// Removes one sequence, or all of them when seq_id is negative, from cells with positions in [p0,
// p1). A cell is freed only when its last id goes: taking 1 out of {0, 1} leaves the cell in use
// for sequence 0.
void llama_kv_cache_cells_seq_rm(struct llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    kv_range(p0, p1);
    uint32_t new_head = cache.size;

    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (cell.pos < p0 || cell.pos >= p1) {
            continue;
        }
        if (seq_id < 0) {
            cell.seq_set.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_set.erase(seq_id);
        } else {
            continue;
        }
        if (cell.seq_set.empty()) {
            kv_release(cache, cell, true);
            if (new_head == cache.size) {
                new_head = i;
            }
        }
    }

    // Head only moves down, to the lowest freed cell, so the next search finds the gap. With head
    // at 10, freeing cells 4 to 6 moves it to 4, while freeing cell 12 leaves it alone.
    if (new_head != cache.size && new_head < cache.head) {
        cache.head = new_head;
    }
}

// Copies no K or V data: the cells of src are simply shared with dst. Since they were already
// occupied, used does not change.
void llama_kv_cache_cells_seq_cp(struct llama_kv_cache & cache, llama_seq_id src, llama_seq_id dst, llama_pos p0, llama_pos p1) {
    if (src == dst) {
        return;
    }
    kv_range(p0, p1);
    cache.head = 0;
    for (llama_kv_cell & cell : cache.cells) {
        if (cell.has_seq_id(src) && cell.pos >= p0 && cell.pos < p1) {
            cell.seq_set.insert(dst);
        }
    }
}

void llama_kv_cache_cells_seq_keep(struct llama_kv_cache & cache, llama_seq_id seq_id) {
    uint32_t new_head = cache.size;

    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id)) {
            // Cells that were already free come through here too, so the position decides whether
            // used drops. They also count for new_head, which ends up at the first cell not
            // holding the sequence.
            kv_release(cache, cell, cell.pos >= 0);
            if (new_head == cache.size) {
                new_head = i;
            }
        } else {
            cell.seq_set.clear();
            cell.seq_set.insert(seq_id);
        }
    }

    if (new_head != cache.size && new_head < cache.head) {
        cache.head = new_head;
    }
}

// Position arithmetic in 64 bits, brought back into the range of a position:
// a shift far past the largest position stops at it instead of overflowing.
static llama_pos kv_pos_clamp(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (llama_pos) v;
}

// Moves the positions of a sequence within [p0, p1) and records the move in each cell's delta.
// Position and delta belong to the cell, so other sequences sharing it move along, and a cell
// pushed below 0 is freed for all of them.
void llama_kv_cache_cells_seq_shift(struct llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                    llama_pos delta) {
    if (delta == 0) {
        return;
    }
    kv_range(p0, p1);
    uint32_t new_head = cache.size;

    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id) || cell.pos < p0 || cell.pos >= p1) {
            continue;
        }
        cache.has_shift = true;
        // The pending rotation is the move the position really made.
        const llama_pos p_old = cell.pos;
        cell.pos   = kv_pos_clamp((int64_t) p_old + delta);
        // Successive shifts add up: position 10 shifted twice by -4 ends at 2 with delta -8. When
        // clamping cuts a move short, only the real part counts: 2147483640 shifted by 100 stops
        // at 2147483647, so delta grows by 7.
        cell.delta = kv_pos_clamp((int64_t) cell.delta + ((int64_t) cell.pos - p_old));
        if (cell.pos < 0) {
            kv_release(cache, cell, true);
            if (new_head == cache.size) {
                new_head = i;
            }
        }
    }

    // Whatever was freed, the next search starts from a known place.
    cache.head = new_head != cache.size ? new_head : 0;
}

// Divides positions in the range, rounding down, and adds the resulting move to the pending delta:
// position 7 with d = 2 becomes 3 and delta drops by 4. Positions in the range are not negative
// and stay so, hence no cell is freed and head is left alone.
void llama_kv_cache_cells_seq_div(struct llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d) {
    // A divisor below 1 has no meaning for positions (0 would trap).
    if (d <= 1) {
        return;
    }
    kv_range(p0, p1);

    for (llama_kv_cell & cell : cache.cells) {
        if (!cell.has_seq_id(seq_id) || cell.pos < p0 || cell.pos >= p1) {
            continue;
        }
        cache.has_shift = true;
        const llama_pos p_old = cell.pos;
        cell.pos   = p_old / d;
        cell.delta = kv_pos_clamp((int64_t) cell.delta + ((int64_t) cell.pos - p_old));
    }
}

// Counts ids rather than cells, so a cell shared by three sequences adds 3. The total can
// therefore exceed used.
int32_t llama_kv_cache_cells_token_count(const struct llama_kv_cache & cache) {
    int32_t total = 0;
    for (const llama_kv_cell & cell : cache.cells) {
        total += (int32_t) cell.seq_set.size();
    }
    return total;
}

void llama_kv_cache_cells_view_update(const struct llama_kv_cache & cache, struct llama_kv_cache_view * view) {
    // A negative slot count would size the id array from a wrapped product.
    const int32_t seqs_per_cell = view->seqs_per_cell > 0 ? view->seqs_per_cell : 0;

    // The arrays are grown only when they are absent or too small, and are otherwise reused
    // between updates. Their size depends on seqs_per_cell, so that field must keep the value it
    // had when entry_seq_ids was sized.
    if (view->cell_count < 0 || uint32_t(view->cell_count) < cache.size || view->entries == nullptr) {
        view->cell_count = (int32_t) cache.size;
        // at least one element: a zero-byte realloc may free and answer NULL
        const size_t n_cells = cache.size > 0 ? cache.size : 1;
        void * p = realloc(view->entries, sizeof(struct llama_kv_cache_view_entry) * n_cells);
        LLAMA_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells");
        view->entries = (struct llama_kv_cache_view_entry *) p;
        p = realloc(view->entry_seq_ids, sizeof(llama_seq_id) * (seqs_per_cell > 0 ? seqs_per_cell : 1) * n_cells);
        LLAMA_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells sequences");
        view->entry_seq_ids = (llama_seq_id *) p;
    }

    int32_t used_cells   = 0;
    int32_t token_count  = 0;
    int32_t curr_start   = -1;
    int32_t longest      = 0;
    int32_t longest_from = -1;

    const int32_t n_cells = (int32_t) cache.size;
    for (int32_t i = 0; i < n_cells; i++) {
        const llama_kv_cell & cell = cache.cells[i];
        const int32_t n_seq = (int32_t) cell.seq_set.size();

        view->entries[i].pos = kv_pos_clamp((int64_t) cell.pos + cell.delta);
        token_count += n_seq;

        if (n_seq != 0) {
            // An occupied cell closes the free run before it. With cells used, free, free, used,
            // the run opened at 1 is closed at 3 with length 2. The strict comparison keeps the
            // earliest of equally long runs.
            if (curr_start >= 0) {
                if (i - curr_start > longest) {
                    longest      = i - curr_start;
                    longest_from = curr_start;
                }
                curr_start = -1;
            }
        } else if (curr_start < 0) {
            curr_start = i;
        }

        // The ids lie in one flat array with a fixed row per cell: with 4 slots each, cell 3
        // starts at index 12. Ids beyond the row are left out here, though token_count has already
        // included them; unused slots are filled with -1.
        llama_seq_id * slots = view->entry_seq_ids + (size_t) i * seqs_per_cell;
        int32_t j = 0;
        for (const llama_seq_id id : cell.seq_set) {
            if (j >= seqs_per_cell) {
                break;
            }
            slots[j++] = id;
        }
        if (j > 0) {
            used_cells++;
        }
        for (; j < seqs_per_cell; j++) {
            slots[j] = -1;
        }
    }
    // A free run reaching the last cell has no occupied cell to close it, so it is measured here.
    if (curr_start >= 0 && n_cells - curr_start > longest) {
        longest      = n_cells - curr_start;
        longest_from = curr_start;
    }

    view->longest_free_run   = longest;
    view->longest_free_start = longest_from;
    view->token_total        = token_count;
    view->cells_in_use       = used_cells;
    // Compares the recount with the counter kept by the cell edits. A difference is only logged;
    // neither the cache nor the view is corrected.
    if (uint32_t(used_cells) != cache.used) {
        LLAMA_LOG_ERROR("%s: used cells mismatch. kv_cache says %d but we calculated %d\n", "llama_kv_cache_view_update",
                        cache.used, used_cells);
    }
}

// ---------------------------------------------------------------------------
// Exported entries

void llama_kv_cache_clear(struct llama_context * ctx) {
    llama_kv_cache_cells_clear(ctx->kv_self);
}

void llama_kv_cache_seq_rm(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    llama_kv_cache_cells_seq_rm(ctx->kv_self, seq_id, p0, p1);
}

void llama_kv_cache_seq_cp(struct llama_context * ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst, llama_pos p0,
                           llama_pos p1) {
    llama_kv_cache_cells_seq_cp(ctx->kv_self, seq_id_src, seq_id_dst, p0, p1);
}

void llama_kv_cache_seq_keep(struct llama_context * ctx, llama_seq_id seq_id) {
    llama_kv_cache_cells_seq_keep(ctx->kv_self, seq_id);
}

void llama_kv_cache_seq_shift(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1, llama_pos delta) {
    llama_kv_cache_cells_seq_shift(ctx->kv_self, seq_id, p0, p1, delta);
}

void llama_kv_cache_seq_div(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d) {
    llama_kv_cache_cells_seq_div(ctx->kv_self, seq_id, p0, p1, d);
}

int32_t llama_get_kv_cache_token_count(const struct llama_context * ctx) {
    return llama_kv_cache_cells_token_count(ctx->kv_self);
}

// Reads the running counter without scanning the cells.
int32_t llama_get_kv_cache_used_cells(const struct llama_context * ctx) {
    return (int32_t) ctx->kv_self.used;
}

// Allocates nothing: with no entries the first llama_kv_cache_view_update creates the arrays, and
// llama_kv_cache_view_free must release them afterwards.
struct llama_kv_cache_view llama_kv_cache_view_init(const struct llama_context * ctx, int32_t seqs_per_cell) {
    struct llama_kv_cache_view view;
    view.cell_count         = 0;
    view.seqs_per_cell      = seqs_per_cell;
    view.token_total        = 0;
    view.cells_in_use       = llama_get_kv_cache_used_cells(ctx);
    view.longest_free_run   = 0;
    view.longest_free_start = -1;
    view.entries            = nullptr;
    view.entry_seq_ids      = nullptr;
    return view;
}

void llama_kv_cache_view_update(const struct llama_context * ctx, struct llama_kv_cache_view * view) {
    llama_kv_cache_cells_view_update(ctx->kv_self, view);
}

// Clearing the pointers makes a second call harmless, and lets a later update allocate anew, since
// it tests entries for null as well as the cell count.
void llama_kv_cache_view_free(struct llama_kv_cache_view * view) {
    if (view->entries != nullptr) {
        free(view->entries);
        view->entries = nullptr;
    }
    if (view->entry_seq_ids != nullptr) {
        free(view->entry_seq_ids);
        view->entry_seq_ids = nullptr;
    }
}

// Writes every cell to standard output, free ones included, with the stored position and pending
// delta shown separately.
void printcache(struct llama_context * ctx) {
    std::string text = "\n";
    const llama_kv_cache & cache = ctx->kv_self;
    for (uint32_t i = 0; i < cache.size; ++i) {
        text += std::to_string(i) + "= pos:" + std::to_string(cache.cells[i].pos) + " delta:" +
                std::to_string(cache.cells[i].delta) + "\n";
    }
    printf("%s", text.c_str());
}
