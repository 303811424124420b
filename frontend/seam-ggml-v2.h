#pragma once

// The block-layout switch of the second-generation tensor library. Until that
// library is built it is a plain flag that every load sets; its quantized
// kernels will read it from here.

// false: the old block layout (initial); true: the unshuffled layout.
extern bool quants_unshuffled;

// Sets quants_unshuffled. Model thread only (loads never overlap requests).
void SetQuantsUnshuffled(bool unshuffled);
