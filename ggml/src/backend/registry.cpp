// The registry of backend kinds: a fixed process-wide table of named
// constructors, with the CPU entered on first use.

#include "ggml-backend-impl.h"

#include <stdint.h>
#include <string.h>

// One registered kind. The name is stored in the entry, while user_data is only a pointer that
// must stay valid as long as backends may be created from it.
struct ggml_backend_reg {
    char name[128];
    ggml_backend_init_fn init_fn;
    ggml_backend_buffer_type_t default_buffer_type;
    void * user_data;
};

// Entries are only ever appended, so an index once handed out stays valid. No lock protects the
// table or the counter.
static struct ggml_backend_reg ggml_backend_registry[GGML_MAX_BACKENDS_REG];
static size_t ggml_backend_registry_count = 0;
static bool   ggml_backend_registry_has_cpu = false;

// Adapts the CPU constructor to the registry's signature; both arguments are ignored, so "CPU" and
// "CPU:x" give the same backend.
static ggml_backend_t ggml_backend_reg_cpu_init(const char * params, void * user_data) {
    return ggml_backend_cpu_init();
    GGML_UNUSED(params);
    GGML_UNUSED(user_data);
}

static void ggml_backend_registry_init(void) {
    // Each query function calls this first, but ggml_backend_register does not. A kind registered
    // before the first query therefore comes before the CPU, whose index is not fixed at 0.
    if (ggml_backend_registry_has_cpu) {
        return;
    }
    ggml_backend_registry_has_cpu = true;
    ggml_backend_register("CPU", ggml_backend_reg_cpu_init, ggml_backend_cpu_buffer_type(), NULL);
}

void ggml_backend_register(const char * name, ggml_backend_init_fn init_fn, ggml_backend_buffer_type_t default_buffer_type,
                           void * user_data) {
    GGML_BACKEND_ASSERT(ggml_backend_registry_count < GGML_MAX_BACKENDS_REG);

    struct ggml_backend_reg * reg = &ggml_backend_registry[ggml_backend_registry_count];
    memset(reg, 0, sizeof(*reg));
    // Names longer than 127 characters are cut to fit, with the terminator kept.
    snprintf(reg->name, sizeof(reg->name), "%s", name);
    reg->init_fn             = init_fn;
    reg->default_buffer_type = default_buffer_type;
    reg->user_data           = user_data;

    // Counted last, after the entry is filled in.
    ggml_backend_registry_count++;
}

size_t ggml_backend_reg_get_count(void) {
    ggml_backend_registry_init();
    return ggml_backend_registry_count;
}

size_t ggml_backend_reg_find_by_name(const char * name) {
    ggml_backend_registry_init();
    for (size_t i = 0; i < ggml_backend_registry_count; i++) {
        if (strcmp(ggml_backend_registry[i].name, name) == 0) {
            return i;
        }
    }
    // No valid index can have this value, so it marks an unknown name. The comparison is exact and
    // case-sensitive, and among equal names the first registered wins.
    return SIZE_MAX;
}

const char * ggml_backend_reg_get_name(size_t i) {
    ggml_backend_registry_init();
    GGML_BACKEND_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_registry[i].name;
}

ggml_backend_buffer_type_t ggml_backend_reg_get_default_buffer_type(size_t i) {
    ggml_backend_registry_init();
    GGML_BACKEND_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_registry[i].default_buffer_type;
}

ggml_backend_buffer_t ggml_backend_reg_alloc_buffer(size_t i, size_t size) {
    ggml_backend_registry_init();
    GGML_BACKEND_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_buft_alloc_buffer(ggml_backend_registry[i].default_buffer_type, size);
}

ggml_backend_t ggml_backend_reg_init_backend(size_t i, const char * params) {
    ggml_backend_registry_init();
    GGML_BACKEND_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_registry[i].init_fn(params, ggml_backend_registry[i].user_data);
}

ggml_backend_t ggml_backend_reg_init_backend_from_str(const char * backend_str) {
    ggml_backend_registry_init();

    char name[128];
    // Only the first colon separates: "CUDA:0" gives the name "CUDA" and params "0", while "A:b:c"
    // gives "A" and "b:c".
    const char * params = strchr(backend_str, ':');
    if (params != NULL) {
        size_t len = (size_t) (params - backend_str);
        // The cut matches the one made at registration, so an overlong name is still found by its
        // first 127 characters.
        if (len > sizeof(name) - 1) {
            len = sizeof(name) - 1;
        }
        memcpy(name, backend_str, len);
        name[len] = '\0';
        params++;
    } else {
        snprintf(name, sizeof(name), "%s", backend_str);
        // The constructor gets an empty string rather than NULL when no parameters are given.
        params = "";
    }

    const size_t backend_i = ggml_backend_reg_find_by_name(name);
    // An unknown name is reported and returned as NULL, whereas a bad index passed to the other
    // functions is fatal.
    if (backend_i == SIZE_MAX) {
        fprintf(stderr, "%s: backend %s not found\n", "ggml_backend_reg_init_backend_from_str", name);
        return NULL;
    }
    return ggml_backend_reg_init_backend(backend_i, params);
}
