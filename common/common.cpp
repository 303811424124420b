// Helpers of the shared parameter record.

#include "common.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

int32_t get_num_physical_cores_from(const std::string & cpu_root, unsigned hw_threads) {
    // Hyper-threads of one core list the same sibling set, so the distinct
    // sets count the cores.
    std::unordered_set<std::string> siblings;
    for (uint32_t cpu = 0;; cpu++) {
        std::ifstream file(cpu_root + "cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!file.is_open()) {
            break;
        }
        std::string line;
        if (std::getline(file, line)) {
            siblings.insert(line);
        }
    }
    if (!siblings.empty()) {
        return (int32_t) siblings.size();
    }
    if (hw_threads == 0) {
        return 4;
    }
    return (int32_t) (hw_threads <= 4 ? hw_threads : hw_threads / 2);
}

int32_t get_num_physical_cores() {
    return get_num_physical_cores_from("/sys/devices/system/cpu/", std::thread::hardware_concurrency());
}

enum ggml_type parse_kv_cache_type(const std::string & s) {
    if (s == "f16") {
        return GGML_TYPE_F16;
    }
    if (s == "q8_0") {
        return GGML_TYPE_Q8_0;
    }
    if (s == "q4_0") {
        return GGML_TYPE_Q4_0;
    }
    if (s == "q4_1") {
        return GGML_TYPE_Q4_1;
    }
    if (s == "q5_0") {
        return GGML_TYPE_Q5_0;
    }
    if (s == "q5_1") {
        return GGML_TYPE_Q5_1;
    }
    throw std::runtime_error("Invalid cache type: " + s);
}
