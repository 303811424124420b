// The shared work buffer and the graph computation of the GPT family and
// RWKV runtimes.

#include "graph-compute.h"

#include <new>
#include <stdexcept>

std::vector<uint8_t> graph_work_buffer;

bool quorvane_graph_compute_helper(struct ggml_cgraph * graph, int n_threads) {
    struct ggml_cplan plan = ggml_graph_plan(graph, n_threads);
    if (plan.work_size > 0) {
        try {
            graph_work_buffer.resize(plan.work_size);
        } catch (const std::bad_alloc &) {
            return false;
        } catch (const std::length_error &) {
            return false;
        }
        plan.work_data = graph_work_buffer.data();
    }
    ggml_graph_compute(graph, &plan);
    return true;
}
