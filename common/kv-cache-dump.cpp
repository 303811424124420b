// Character maps of a KV-cache view on standard output.

#include "common.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

// Draws a KV-cache view on standard output as a character map: one dump shows how many sequences
// hold each cell, the other shows which ones. Both print the shared summary line, then step
// through the flat array of sequence ids one cell at a time, treating a negative id as an unused
// entry. The second dump walks the array twice, because its legend has to be complete before the
// map is drawn. The view is only read.
void print_kv_view_header(const llama_kv_cache_view & view) {
    printf("=== Dumping KV cache. total cells %d, max sequences per cell %d, populated cells %d, total tokens in cache "
           "%d, largest empty slot=%d @ %d",
           view.cell_count, view.seqs_per_cell, view.cells_in_use, view.token_total, view.longest_free_run,
           view.longest_free_start);
}

// A row size below 1 would divide by zero; it means one unbroken row.
bool starts_row(int32_t i, int row_size) {
    return row_size > 0 ? i % row_size == 0 : i == 0;
}

} // namespace

void dump_kv_cache_view(const llama_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = ".123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+";
    // The array size includes the closing null, so this is the index of '+', 62. A cell with 10
    // sequences shows 'A', one with 61 shows 'z', and 62 or more show '+'.
    const int32_t max_count = (int32_t) sizeof(slot_chars) - 2;

    print_kv_view_header(view);
    const llama_seq_id * cell_seqs = view.entry_seq_ids;
    for (int32_t i = 0; i < view.cell_count; i++, cell_seqs += view.seqs_per_cell) {
        if (starts_row(i, row_size)) {
            printf("\n%5d: ", i);
        }
        int32_t seq_count = 0;
        for (int32_t j = 0; j < view.seqs_per_cell; j++) {
            if (cell_seqs[j] >= 0) {
                seq_count++;
            }
        }
        putchar(slot_chars[seq_count < max_count ? seq_count : max_count]);
    }
    printf("\n=== Done dumping\n");
}

void dump_kv_cache_view_seqs(const llama_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const size_t n_chars = sizeof(slot_chars) - 1;

    print_kv_view_header(view);
    printf("\n");

    std::unordered_map<llama_seq_id, size_t> seq_index;
    std::vector<llama_seq_id> seq_of_index;
    const llama_seq_id * cell_seqs = view.entry_seq_ids;
    bool full = false;
    for (int32_t i = 0; i < view.cell_count && !full; i++, cell_seqs += view.seqs_per_cell) {
        for (int32_t j = 0; j < view.seqs_per_cell; j++) {
            const llama_seq_id id = cell_seqs[j];
            if (id < 0 || seq_index.count(id) != 0) {
                continue;
            }
            if (seq_of_index.size() >= n_chars) {
                // Set only when a 63rd distinct id turns up. The break leaves just the inner loop,
                // so the flag is what ends the outer one; ids without an index print as '+' below.
                full = true;
                break;
            }
            seq_index[id] = seq_of_index.size();
            seq_of_index.push_back(id);
        }
    }

    printf("=== Sequence legend: ");
    for (size_t k = 0; k < seq_of_index.size(); k++) {
        // The legend gives the index as a number while the map uses its character, so "10=7" means
        // that 'A' stands for sequence 7.
        printf("%zu=%d, ", k, seq_of_index[k]);
    }
    printf("'+'=other sequence ids");

    cell_seqs = view.entry_seq_ids;
    for (int32_t i = 0; i < view.cell_count; i++, cell_seqs += view.seqs_per_cell) {
        if (starts_row(i, row_size)) {
            printf("\n%5d: ", i);
        }
        for (int32_t j = 0; j < view.seqs_per_cell; j++) {
            const llama_seq_id id = cell_seqs[j];
            if (id < 0) {
                putchar('.');
                continue;
            }
            const auto it = seq_index.find(id);
            putchar(it != seq_index.end() ? slot_chars[it->second] : '+');
        }
        putchar(' ');
    }
    printf("\n=== Done dumping\n");
}
