// Texts around the start of a run: the system line and a random prompt opener.

#include "common.h"

#include <random>
#include <string>
#include <thread>

std::string get_system_info(const gpt_params & params) {
    std::string info = "system_info: n_threads = " + std::to_string(params.n_threads);
    if (params.n_threads_batch != -1) {
        info += " (n_threads_batch = " + std::to_string(params.n_threads_batch) + ")";
    }
    info += " / " + std::to_string(std::thread::hardware_concurrency()) + " | " + llama_print_system_info();
    return info;
}

std::string gpt_random_prompt(std::mt19937 & rng) {
    static const char * const openers[10] = {
        "So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They",
    };
    return openers[rng() % 10];
}
