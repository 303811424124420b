// Batches: a view over the caller's tokens, and batches that own their arrays.

#include "llama.h"

#include <cstdlib>

llama_batch llama_batch_get_one(llama_token * tokens, int32_t n_tokens, llama_pos pos_0, llama_seq_id seq_id) {
    llama_batch batch;
    batch.n_tokens   = n_tokens;
    batch.token      = tokens;
    batch.embd       = nullptr;
    batch.pos        = nullptr;
    batch.n_seq_id   = nullptr;
    batch.seq_id     = nullptr;
    batch.logits     = nullptr;
    batch.all_pos_0  = pos_0;
    batch.all_pos_1  = 1;
    batch.all_seq_id = seq_id;
    return batch;
}

// The record keeps no capacity, yet n_tokens later holds the caller's count:
// the sequence-id array carries one more pointer, NULL, after the last slot
// so that llama_batch_free finds every per-entry array whatever n_tokens says.
llama_batch llama_batch_init(int32_t n_tokens, int32_t embd, int32_t n_seq_max) {
    llama_batch batch = llama_batch_get_one(nullptr, 0, 0, 0);
    batch.all_pos_1 = 0;
    if (n_tokens < 0) {
        n_tokens = 0;
    }
    if (n_seq_max < 1) {
        n_seq_max = 1;
    }

    if (embd) {
        batch.embd = (float *) malloc(sizeof(float) * (size_t) n_tokens * (size_t) embd);
    } else {
        batch.token = (llama_token *) malloc(sizeof(llama_token) * (size_t) n_tokens);
    }
    batch.pos      = (llama_pos *) malloc(sizeof(llama_pos) * (size_t) n_tokens);
    batch.n_seq_id = (int32_t *) malloc(sizeof(int32_t) * (size_t) n_tokens);
    batch.seq_id   = (llama_seq_id **) malloc(sizeof(llama_seq_id *) * ((size_t) n_tokens + 1));
    for (int32_t i = 0; i < n_tokens; ++i) {
        batch.seq_id[i] = (llama_seq_id *) malloc(sizeof(llama_seq_id) * (size_t) n_seq_max);
    }
    batch.seq_id[n_tokens] = nullptr;
    batch.logits = (int8_t *) malloc(sizeof(int8_t) * (size_t) n_tokens);
    return batch;
}

void llama_batch_free(llama_batch batch) {
    free(batch.token);
    free(batch.embd);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id) {
        for (int32_t i = 0; batch.seq_id[i] != nullptr; ++i) {
            free(batch.seq_id[i]);
        }
        free(batch.seq_id);
    }
    free(batch.logits);
}
