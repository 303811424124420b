// Context reuse: keep what the model context already holds from earlier
// requests so that only new tokens are evaluated. Fast-forward over the common
// prefix, the smart-context buffer for long prompts, and (GGUF files with
// context shifting) cutting a run of vanished tokens out of the KV cache.

#include "adapter-state.h"

#include <algorithm>
#include <cstdio>

// Compares the token list the model context holds with a new prompt and works out what need not be
// evaluated again. Both paths rest on the same helpers: the first finds the longest contiguous run
// two lists share (no gaps, despite its name; the earliest in a on a tie, empty if none), the
// others test a prefix and locate a run. The fast-forward edits the caller's lists in place and
// counts reused tokens in n_past. The purge is split into a plan that only reads the lists and a
// step that applies it to cache and list together. A purge lengthens the common prefix, so it
// helps a fast-forward only when it runs first.
std::vector<int32_t> LongestCommonSubseq(const std::vector<int32_t> & a, const std::vector<int32_t> & b) {
    // Two rows of the run-length table are enough: row i only reads row i - 1,
    // and the scan visits (i, j) in the same order as over a full table.
    std::vector<int32_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    size_t best_len = 0, best_end = 0; // the run is a[best_end - best_len, best_end)
    for (size_t i = 1; i <= a.size(); i++) {
        cur[0] = 0;
        for (size_t j = 1; j <= b.size(); j++) {
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : 0;
            if ((size_t) cur[j] > best_len) {
                best_len = (size_t) cur[j];
                best_end = i;
            }
        }
        std::swap(prev, cur);
    }
    return std::vector<int32_t>(a.begin() + (best_end - best_len), a.begin() + best_end);
}

// An empty prefix matches every target. The size test has to come first, because the
// three-iterator std::equal reads as many entries of target as prefix has.
bool ArrStartWith(const std::vector<int32_t> & target, const std::vector<int32_t> & prefix) {
    if (target.size() < prefix.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), target.begin());
}

// Answers the first occurrence, or -1. An empty target gives -1 even for an empty sequence, since
// that test comes first; otherwise an empty sequence is found at 0.
int32_t ArrFindIndexOf(const std::vector<int32_t> & target, const std::vector<int32_t> & sequence) {
    if (target.empty() || target.size() < sequence.size()) {
        return -1;
    }
    if (sequence.empty()) {
        return 0;
    }
    for (size_t i = 0; i + sequence.size() <= target.size(); i++) {
        if (std::equal(sequence.begin(), sequence.end(), target.begin() + i)) {
            return (int32_t) i;
        }
    }
    return -1;
}

// Expects n_past to be 0 on entry: the loops index from 0 but only increment n_past, which then
// serves as the number of tokens to erase. On return embd_inp holds just the tokens left to
// evaluate, starting at position n_past. The held list is only read here.
void ContextFastForward(std::vector<int32_t> & current_context_tokens, std::vector<int32_t> & embd_inp,
                        int32_t & n_past, std::vector<int32_t> & last_n_tokens, int32_t nctx,
                        std::vector<int32_t> & smart_context_tokens, bool use_smart_context,
                        bool require_full_subset) {
    const std::vector<int32_t> & old = current_context_tokens;

    if (!old.empty()) {
        if (!require_full_subset) {
            for (size_t i = 0; i < old.size(); i++) {
                if (i >= embd_inp.size() || old[i] != embd_inp[i]) {
                    break;
                }
                n_past++;
                last_n_tokens.push_back(old[i]);
                // For a 5-token prompt that matches throughout, the loop stops at i = 3 with
                // n_past = 4, leaving the last token to produce fresh logits.
                if (i + 2 >= embd_inp.size()) {
                    break; // at least one new token is evaluated
                }
            }
        } else {
            for (size_t i = 0; i < old.size(); i++) {
                if (i >= embd_inp.size() || old[i] != embd_inp[i]) {
                    // All or nothing: one held token that differs, or a prompt shorter than the
                    // held list, undoes the whole match. The tokens pushed so far are taken off
                    // the window again, and embd_inp has not been touched yet, so the full prompt
                    // is evaluated from position 0.
                    last_n_tokens.resize(last_n_tokens.size() - (size_t) n_past);
                    n_past = 0;
                    smart_context_tokens.clear();
                    return;
                }
                n_past++;
                last_n_tokens.push_back(old[i]);
            }
        }
    }

    // The window got n_past tokens at its end, so the same number of its oldest leave and its
    // length stays as it was.
    last_n_tokens.erase(last_n_tokens.begin(), last_n_tokens.begin() + n_past);
    embd_inp.erase(embd_inp.begin(), embd_inp.begin() + n_past);

    if (!use_smart_context) {
        smart_context_tokens.clear();
        return;
    }

    const size_t L = embd_inp.size();
    // L counts only what is left after the common prefix. With nctx 2048 the limit is 1228 tokens;
    // a shorter remainder drops the buffer and is evaluated in full.
    const size_t limit = (size_t) (nctx * 0.6);

    if (!smart_context_tokens.empty() && limit <= L) {
        const std::vector<int32_t> run = LongestCommonSubseq(smart_context_tokens, embd_inp);
        const size_t min_run = (size_t) (nctx * 0.05 + 32);
        // The shared run must begin at the buffer's first token, since the context holds the
        // buffer from its start. With nctx 2048 min_run is 134, so at least 135 tokens must agree.
        if (run.size() > min_run && ArrStartWith(smart_context_tokens, run)) {
            const int32_t idx = ArrFindIndexOf(embd_inp, run);
            if (idx >= 0) {
                // Everything before the buffered run is left out of the prompt. idx is also the
                // printed allowance: as trimming removes tokens from the prompt's front, the run
                // moves forward and idx shrinks towards 0.
                embd_inp.erase(embd_inp.begin(), embd_inp.begin() + idx);
                printf("\n[Reusing Smart Context: %d allowance remaining]", idx);

                // A second fast-forward, now over the shortened input. If the common prefix was 4
                // tokens and old[4] equals embd_inp[0], offset is 4 and old[5] is compared with
                // embd_inp[1], and so on. matched counts only this second stretch, because the
                // first was already taken off both lists.
                const int32_t p0 = n_past;
                const size_t offset =
                    (size_t) p0 < old.size() && !embd_inp.empty() && old[(size_t) p0] == embd_inp[0] ? (size_t) p0 : 0;
                for (size_t i = (size_t) p0; i < old.size(); i++) {
                    if (i - offset >= embd_inp.size() || old[i] != embd_inp[i - offset]) {
                        break;
                    }
                    n_past++;
                    last_n_tokens.push_back(old[i]);
                    if (i + 2 - offset >= embd_inp.size()) {
                        break;
                    }
                }
                const size_t matched = (size_t) (n_past - p0);
                last_n_tokens.erase(last_n_tokens.begin(), last_n_tokens.begin() + matched);
                embd_inp.erase(embd_inp.begin(), embd_inp.begin() + matched);
                return;
            }
        }
        // The buffer no longer fits the prompt. Control goes on to the test below, which may build
        // a new one in the same call.
        smart_context_tokens.clear();
    } else {
        smart_context_tokens.clear();
    }

    // A new buffer is made only when the context is nearly full, the remainder is long and much of
    // what is held would be lost. For nctx 2048 that means at least 1638 held tokens, at least
    // 1228 left to evaluate and more than 1024 held tokens past n_past.
    if ((size_t) (nctx * 0.8) <= old.size() && limit <= L &&
        (int64_t) old.size() - n_past > (int64_t) (nctx * 0.5)) {
        // The older half of the remainder is given up to make room for later turns. With L = 1500,
        // shift is 750 and only the last 750 tokens are both buffered and evaluated.
        const size_t shift = (size_t) ((float) L * 0.5f);
        smart_context_tokens.assign(embd_inp.begin() + shift, embd_inp.end());
        printf("\n[New Smart Context Triggered! Buffered Token Allowance: %d]", (int) shift);
        embd_inp = smart_context_tokens;
    }
}

// Looks for held tokens that vanished right after the common prefix while the text behind them is
// still in the new prompt. It changes nothing, so a caller can ask for the plan without a model
// context.
purge_plan PlanPurgeMissingTokens(const std::vector<int32_t> & old_tokens, const std::vector<int32_t> & new_tokens,
                                  int32_t genamt, int32_t nctx) {
    const purge_plan none = {0, 0};
    int32_t trimstart = 0;
    const size_t common = std::min(old_tokens.size(), new_tokens.size());
    for (size_t i = 0; i < common; i++) {
        if (old_tokens[i] != new_tokens[i]) {
            break;
        }
        trimstart++;
        // At most one new token lies past the prefix, so plain prefix reuse already covers the
        // prompt.
        if (new_tokens.size() <= (size_t) trimstart + 1) {
            return none;
        }
    }
    if (new_tokens.size() <= 5 || old_tokens.size() <= 5) {
        return none;
    }
    const int32_t new_tail = (int32_t) new_tokens.size() - trimstart;
    if (new_tail < nctx / 20 + 200) {
        return none;
    }
    // The run must be long enough to be worth a shift. With nctx 2048, genamt 200 and new_tail
    // 1500, the first term is 1500 - 284 = 1216, capped at 1126, so 1127 tokens must agree. With
    // new_tail 400 it is 116 and the floor of 218 applies. The floor is above 0, so an empty run
    // never qualifies.
    const int32_t threshold = std::max(std::min(new_tail - (genamt + nctx / 60 + 50), (int32_t) (nctx * 0.55)),
                                       (nctx / 20 + 200) - (nctx / 60 + 50));

    const std::vector<int32_t> old_tail(old_tokens.begin() + trimstart, old_tokens.end());
    const std::vector<int32_t> new_rest(new_tokens.begin() + trimstart, new_tokens.end());
    const std::vector<int32_t> run = LongestCommonSubseq(old_tail, new_rest);
    // The run must directly follow the common prefix in the new prompt, otherwise closing the gap
    // would not line the two lists up. If 100 tokens agree and the run starts at held position
    // 400, the plan is {100, 400}.
    if ((int32_t) run.size() > threshold && ArrStartWith(new_rest, run)) {
        const int32_t idx = ArrFindIndexOf(old_tokens, run);
        if (idx > trimstart) {
            return {trimstart, idx};
        }
    }
    return none;
}

void PurgeMissingTokens(llama_context * ctx, std::vector<int32_t> & current_context_tokens,
                        const std::vector<int32_t> & new_context_tokens, int32_t genamt, int32_t nctx) {
    const purge_plan plan = PlanPurgeMissingTokens(current_context_tokens, new_context_tokens, genamt, nctx);
    if (plan.idx <= plan.trimstart) {
        return;
    }
    const int32_t diff = plan.idx - plan.trimstart;
    // The removal comes first, so that the cells moved down do not land on positions still in use.
    // The end of the removed range is exclusive, and -1 in the shift means up to the last
    // position. For the plan {100, 400}, positions 100 to 399 go and position 400 becomes 100.
    llama_kv_cache_seq_rm(ctx, 0, plan.trimstart, plan.idx);
    llama_kv_cache_seq_shift(ctx, 0, plan.idx, -1, -diff);

    // Every held token moves with its cell, the last one included: the list
    // must keep naming what each position of the cache holds.
    current_context_tokens.erase(current_context_tokens.begin() + plan.trimstart,
                                 current_context_tokens.begin() + plan.idx);
    printf("\n[Context Shifting: Erased %d tokens at position %d]", diff, plan.trimstart + 1);
}

// ---------------------------------------------------------------------------
// Diagnostic printers of token lists

void print_vec(const std::vector<std::string> & texts) {
    printf("[");
    for (size_t i = 0; i < texts.size(); i++) {
        printf("%s%s", i > 0 ? "," : "", texts[i].c_str());
    }
    printf("]\n");
}

void print_tok_vec(const std::vector<int32_t> & tokens) {
    printf("[");
    for (size_t i = 0; i < tokens.size(); i++) {
        printf("%s%d", i > 0 ? "," : "", tokens[i]);
    }
    printf("]\n");
}

void print_tok_vec(const std::vector<float> & values) {
    printf("[");
    // The template argument is spelled out because size() and the literal 21 have different types,
    // from which std::min could not deduce one.
    const size_t n = std::min<size_t>(values.size(), 21);
    for (size_t i = 0; i < n; i++) {
        printf("%s%g", i > 0 ? "," : "", values[i]);
    }
    printf("]\n");
}
