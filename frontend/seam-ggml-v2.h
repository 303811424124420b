#pragma once

// The block-layout switch of the second-generation tensor library. Until that
// library is built it is a plain flag that every load sets; its quantized
// kernels will read it from here.

#include "ggml.h"

// false: the old block layout (initial); true: the unshuffled layout. Exported
// data, under its plain name.
GGML_API bool quants_unshuffled;

// Sets quants_unshuffled. Model thread only (loads never overlap requests).
void SetQuantsUnshuffled(bool unshuffled);
