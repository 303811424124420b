#pragma once

// The block-layout switch of the second-generation tensor library, which every
// load sets: quants_unshuffled and SetQuantsUnshuffled come from its header.

#include "ggml_v2.h"
