#pragma once

// Graph computation for the runtimes that build graphs of the current tensor
// library themselves (the GPT family and RWKV): one work buffer for the whole
// process, sized to each plan. Only one computation through it may run at a
// time; the front end evaluates on one thread.

#include "ggml.h"

#include <cstdint>
#include <vector>

// The shared work buffer: its size follows the last plan that needed one; its
// capacity only grows.
extern std::vector<uint8_t> graph_work_buffer;

// Plans cgraph for n_threads, gives the plan the work buffer when it needs one
// (resized to exactly the plan's work size, added bytes zero) and computes
// the graph. False, with nothing computed, only when the buffer cannot grow to
// the plan's size; the computation's own answer is not looked at.
bool quorvane_graph_compute_helper(struct ggml_cgraph * graph, int n_threads);
