// The checks after a GPT-J or GPT-NeoX warm-up that reject a load read with
// the wrong variant of its family, so that the retry ladder tries the next.

#include "family-runtimes.h"

#include <cmath>
#include <cstdio>

bool frontend_first_logit_is_nan(const std::vector<float> & logits) {
    return !logits.empty() && std::isnan(logits[0]);
}

bool frontend_warmup_logits_are_bad(const std::vector<float> & first, const std::vector<float> & second) {
    if (second.empty()) {
        return false;
    }
    if (std::isnan(second[0])) {
        return true;
    }
    if (first.size() <= 4 || second.size() <= 4 || first.size() != second.size()) {
        printf("\nError: Logit array sizes are bad!\n");
        return false;
    }
    for (size_t i = 0; i < 5; i++) {
        if (first[i] != second[i]) {
            return false;
        }
    }
    return true;
}

bool frontend_probe_wants_other_layout(const std::string & best_text) {
    const size_t at = best_text.find('8');
    return at == 0 || at == 1;
}
