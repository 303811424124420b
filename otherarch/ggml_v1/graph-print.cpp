// Diagnostic views of a graph: a listing with the executor's per-node timings
// on standard output, and a dot file in which each gradient is drawn inside
// the record of the node it belongs to.

#include "ggml_v1-impl.h"
#include "ggml-file-replace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_V1_OP_COUNT] = { 0 };

    printf("=== GRAPH ===\n");

    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_v1_tensor * node = cgraph->nodes[i];

        perf_total_per_op_us[node->op] += node->perf_time_us;

        // a node that never ran shows the quotients of a division by zero
        const double cpu_ms  = (double) node->perf_cycles / (double) ggml_v1_cycles_per_ms();
        const double wall_ms = (double) node->perf_time_us / 1000.0;
        printf(" - %3d: [ %6d, %6d, %6d] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n",
               i, node->ne[0], node->ne[1], node->ne[2], GGML_V1_OP_LABEL[node->op],
               node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs,
               cpu_ms, cpu_ms / (double) node->perf_runs,
               wall_ms, wall_ms / (double) node->perf_runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const struct ggml_v1_tensor * node = cgraph->leafs[i];

        printf(" - %3d: [ %6d, %6d] %8s\n", i, node->ne[0], node->ne[1], GGML_V1_OP_LABEL[node->op]);
    }

    for (int i = 0; i < GGML_V1_OP_COUNT; i++) {
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", GGML_V1_OP_LABEL[i], (double) perf_total_per_op_us[i] / 1000.0);
    }

    printf("========================================\n");
}

// ---------------------------------------------------------------------------
// Dot export

// True when gf is NULL or lists node among its nodes.
static bool ggml_v1_graph_find(const struct ggml_v1_cgraph * gf, const struct ggml_v1_tensor * node) {
    if (gf == NULL) {
        return true;
    }
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

// The first node of gb whose gradient is node, or NULL.
static struct ggml_v1_tensor * ggml_v1_graph_get_parent(const struct ggml_v1_cgraph * gb, const struct ggml_v1_tensor * node) {
    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_v1_tensor * parent = gb->nodes[i];
        if (parent->grad == node) {
            return parent;
        }
    }
    return NULL;
}

// The edge from src into node; a gradient end is its parent's "g" port.
static void ggml_v1_dot_node_edge(FILE * fp, const struct ggml_v1_cgraph * gb, const struct ggml_v1_tensor * node,
                                  const struct ggml_v1_tensor * src, const char * label) {
    const struct ggml_v1_tensor * gparent  = ggml_v1_graph_get_parent(gb, node);
    const struct ggml_v1_tensor * gparent0 = ggml_v1_graph_get_parent(gb, src);

    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            gparent0 ? (const void *) gparent0 : (const void *) src,
            gparent0 ? "g" : "x",
            gparent ? (const void *) gparent : (const void *) node,
            gparent ? "g" : "x",
            gparent ? "empty" : "vee",
            gparent ? "dashed" : "solid",
            label);
}

static void ggml_v1_dot_leaf_edge(FILE * fp, const struct ggml_v1_tensor * node, const struct ggml_v1_tensor * src,
                                  const char * label) {
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n", (const void *) src, "x", (const void *) node, "x",
            label);
}

void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf, const char * filename) {
    // a dot file already there is replaced only by a whole one; no path is
    // refused as an open refuses it, and shown as printf shows it
    struct ggml_file_replace out = {};
    FILE * fp = ggml_file_replace_open(&out, filename) ? out.fp : NULL;
    if (fp == NULL) {
        // nothing to write into: say so and leave the caller running
        fprintf(stderr, "%s: failed to open %s: %s\n", "ggml_v1_graph_dump_dot", filename != NULL ? filename : "(null)",
                strerror(errno));
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        const struct ggml_v1_tensor * node = gb->nodes[i];

        if (ggml_v1_graph_get_parent(gb, node) != NULL) {
            continue; // drawn in its parent's record
        }

        const char * color;
        if (node->is_param) {
            color = "yellow";
        } else if (node->grad) {
            color = ggml_v1_graph_find(gf, node) ? "green" : "lightblue";
        } else {
            color = "white";
        }

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"%d [%d, %d] | <x>%s",
                (const void *) node, color, i, node->ne[0], node->ne[1], GGML_V1_OP_SYMBOL[node->op]);

        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", GGML_V1_OP_SYMBOL[node->grad->op]);
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        const struct ggml_v1_tensor * node = gb->leafs[i];
        const char * color = "pink";

        if (ggml_v1_nelements(node) == 1) {
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>%.1e\"; ]\n",
                    (const void *) node, color, (double) ggml_v1_get_f32_1d(node, 0));
        } else {
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>CONST %d [%d, %d]\"; ]\n",
                    (const void *) node, color, i, node->ne[0], node->ne[1]);
        }
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        const struct ggml_v1_tensor * node = gb->nodes[i];

        if (node->src0) {
            ggml_v1_dot_node_edge(fp, gb, node, node->src0, "x");
        }
        if (node->src1) {
            ggml_v1_dot_node_edge(fp, gb, node, node->src1, "y");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        const struct ggml_v1_tensor * node = gb->leafs[i];

        if (node->src0) {
            ggml_v1_dot_leaf_edge(fp, node, node->src0, "x");
        }
        if (node->src1) {
            ggml_v1_dot_leaf_edge(fp, node, node->src1, "y");
        }
    }

    fprintf(fp, "}\n");

    if (!ggml_file_replace_commit(&out)) {
        fprintf(stderr, "%s: failed to %s %s: %s\n", "ggml_v1_graph_dump_dot", out.failed,
                filename, strerror(errno));
        return;
    }

    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "ggml_v1_graph_dump_dot", filename, filename, filename);
}
