// NUMA placement: the topology read once from sysfs, and the pinning of
// executor threads to the CPUs of their node while a graph is computed.

#include "ggml-impl.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>

// Prefix of the sysfs and procfs paths; empty outside tests.
static char g_numa_fs_root[128] = "";

void ggml_numa_set_fs_root(const char * root) {
    snprintf(g_numa_fs_root, sizeof(g_numa_fs_root), "%s", root != NULL ? root : "");
}

// A path that does not fit the 256-byte buffer is treated as missing rather
// than tested cut short.
static bool ggml_numa_format_path(char * path, size_t size, const char * fmt, unsigned a, unsigned b) {
    char rel[256];
    int n = snprintf(rel, sizeof(rel), fmt, a, b);
    if (n < 0 || (size_t) n >= sizeof(rel)) {
        return false;
    }
    n = snprintf(path, size, "%s%s", g_numa_fs_root, rel);
    return n >= 0 && (size_t) n < size;
}

static bool ggml_numa_path_exists(const char * fmt, unsigned a, unsigned b = 0) {
    char path[256];
    struct stat st;
    return ggml_numa_format_path(path, sizeof(path), fmt, a, b) && stat(path, &st) == 0;
}

void ggml_numa_init(void) {
    struct ggml_numa_nodes * numa = &g_state.numa;

    if (numa->n_nodes > 0) {
        fprintf(stderr, "ggml_numa_init: NUMA already initialized\n");
        return;
    }

    for (uint32_t n = 0; n < GGML_NUMA_MAX_NODES; ++n) {
        if (!ggml_numa_path_exists("/sys/devices/system/node/node%u", n)) {
            break;
        }
        numa->n_nodes = n + 1;
    }
    while (numa->total_cpus < GGML_NUMA_MAX_CPUS) {
        if (!ggml_numa_path_exists("/sys/devices/system/cpu/cpu%u", numa->total_cpus)) {
            break;
        }
        numa->total_cpus++;
    }

    if (numa->n_nodes < 1 || numa->total_cpus < 1) {
        numa->n_nodes = 0;
        return;
    }

    for (uint32_t n = 0; n < numa->n_nodes; ++n) {
        struct ggml_numa_node * node = &numa->nodes[n];
        node->n_cpus = 0;
        for (uint32_t c = 0; c < numa->total_cpus; ++c) {
            if (ggml_numa_path_exists("/sys/devices/system/node/node%u/cpu%u", n, c)) {
                node->cpus[node->n_cpus++] = c;
            }
        }
    }

    if (ggml_is_numa()) {
        char path[256];
        if (ggml_numa_format_path(path, sizeof(path), "/proc/sys/kernel/numa_balancing", 0, 0)) {
            FILE * fptr = fopen(path, "r");
            if (fptr != NULL) {
                char buf[42];
                if (fgets(buf, sizeof(buf), fptr) != NULL && strcmp(buf, "0\n") != 0) {
                    printf("WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been observed to impair performance\n");
                }
                fclose(fptr);
            }
        }
    }
}

bool ggml_is_numa(void) {
    return g_state.numa.n_nodes > 1;
}

uint32_t ggml_numa_node_of_thread(int ith, int n_threads) {
    const uint32_t n_nodes = g_state.numa.n_nodes;
    const uint32_t per_node = ((uint32_t) n_threads + n_nodes - 1) / n_nodes;
    return (uint32_t) ith / per_node;
}

// Binds the calling thread to the given CPUs; a failure is reported and the
// thread goes on where the system puts it.
static void ggml_numa_set_affinity(const uint32_t * cpus, uint32_t n_cpus, bool all) {
    const uint32_t total = g_state.numa.total_cpus;
    cpu_set_t * set = CPU_ALLOC(total);
    if (set == NULL) {
        fprintf(stderr, "warning: pthread_setaffinity_np() failed: %s\n", strerror(ENOMEM));
        return;
    }
    const size_t setsize = CPU_ALLOC_SIZE(total);
    CPU_ZERO_S(setsize, set);
    if (all) {
        for (uint32_t c = 0; c < total; ++c) {
            CPU_SET_S(c, setsize, set);
        }
    } else {
        for (uint32_t i = 0; i < n_cpus; ++i) {
            CPU_SET_S(cpus[i], setsize, set); // a CPU beyond the set is skipped
        }
    }
    const int rv = pthread_setaffinity_np(pthread_self(), setsize, set);
    if (rv != 0) {
        fprintf(stderr, "warning: pthread_setaffinity_np() failed: %s\n", strerror(rv));
    }
    CPU_FREE(set);
}

void ggml_numa_pin_thread(int ith, int n_threads) {
    const struct ggml_numa_node * node = &g_state.numa.nodes[ggml_numa_node_of_thread(ith, n_threads)];
    ggml_numa_set_affinity(node->cpus, node->n_cpus, false);
}

void ggml_numa_unpin_thread(void) {
    ggml_numa_set_affinity(NULL, 0, true);
}
