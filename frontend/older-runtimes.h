#pragma once

// The runtimes of the older model files, one header each.

#include "seam-ggml-v2.h"
#include "seam-gpt-family.h"
#include "seam-llama-v2.h"
#include "seam-llama-v3.h"
