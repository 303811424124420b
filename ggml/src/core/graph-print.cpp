// Human-readable views of a graph: a listing with run statistics on standard
// output, and a Graphviz file in which gradients are drawn inside the record
// of the node they belong to.

#include "ggml-impl.h"
#include "ggml-file-replace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Prints a graph in two ways without changing it. The listing walks the nodes and then the leafs,
// adding each node's run time to a total per op that is printed last. The dot writer opens a
// replacement file, draws a record for each node that is not itself the gradient of another node,
// then one for each leaf, then the edges, and commits at the end. Ownership of a gradient is found
// by searching the node list for a matching grad pointer; node boxes and node edges rely on the
// same search, so an edge to a gradient ends at its owner's box.
void ggml_graph_print(const struct ggml_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_OP_COUNT] = { 0 };

    printf("=== GRAPH ===\n");

    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * node = cgraph->nodes[i];

        // a node that ran too fast to register still shows up in its op's total
        perf_total_per_op_us[node->op] += node->perf_time_us > 1 ? node->perf_time_us : 1;

        const double cpu_ms  = (double) node->perf_cycles / (double) ggml_cycles_per_ms();
        // The counters are sums over the runs, so each pair printed below is the total followed by
        // the average per run: 3000 us over 2 runs gives 3.000 / 1.500 ms.
        const double wall_ms = (double) node->perf_time_us / 1000.0;
        // The mark tests is_param first because a parameter also carries a gradient and would
        // otherwise show as "g".
        printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n",
               i, (long) node->ne[0], (long) node->ne[1], (long) node->ne[2], ggml_op_name(node->op),
               node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs,
               cpu_ms, cpu_ms / (double) node->perf_runs,
               wall_ms, wall_ms / (double) node->perf_runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        struct ggml_tensor * node = cgraph->leafs[i];

        printf(" - %3d: [ %5ld, %5ld] %8s %16s\n",
               i, (long) node->ne[0], (long) node->ne[1], ggml_op_name(node->op), ggml_get_name(node));
    }

    for (int i = 0; i < GGML_OP_COUNT; i++) {
        // Each node added at least 1 to its op above, so zero means the op does not occur in this
        // graph.
        if (perf_total_per_op_us[i] == 0) {
            continue;
        }
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", ggml_op_name((enum ggml_op) i), (double) perf_total_per_op_us[i] / 1000.0);
    }

    printf("========================================\n");
}

// ---------------------------------------------------------------------------
// Dot dump

static bool ggml_graph_find(const struct ggml_cgraph * cgraph, const struct ggml_tensor * node) {
    // Without a graph to search, every node counts as found, so the dump paints its
    // gradient-carrying nodes green rather than light blue.
    if (cgraph == NULL) {
        return true;
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

// The node whose gradient this is, if any.
static struct ggml_tensor * ggml_graph_get_parent(const struct ggml_cgraph * cgraph, const struct ggml_tensor * node) {
    // A linear scan for each query, so a dump takes time quadratic in the number of nodes.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * parent = cgraph->nodes[i];
        if (parent->grad == node) {
            return parent;
        }
    }
    return NULL;
}

// Draws from the source to its user. An end that is some node's gradient is moved to the g field
// of that node, any other end lands on x. If c's gradient is computed from b, the edge runs from
// b:x to c:g, dashed with an empty arrowhead. Only the target decides the style: a gradient
// feeding a plain node still gets a solid line.
static void ggml_graph_dump_dot_node_edge(FILE * fp, const struct ggml_cgraph * gb, struct ggml_tensor * node,
                                          struct ggml_tensor * parent, const char * label) {
    struct ggml_tensor * gparent  = ggml_graph_get_parent(gb, node);
    struct ggml_tensor * gparent0 = ggml_graph_get_parent(gb, parent);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            gparent0 ? (void *) gparent0 : (void *) parent,
            gparent0 ? "g" : "x",
            gparent ? (void *) gparent : (void *) node,
            gparent ? "g" : "x",
            gparent ? "empty" : "vee",
            gparent ? "dashed" : "solid",
            label);
}

// Both ends use the x field directly, with no search for a gradient's owner.
static void ggml_graph_dump_dot_leaf_edge(FILE * fp, struct ggml_tensor * node, struct ggml_tensor * parent, const char * label) {
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n",
            (void *) parent, "x",
            (void *) node, "x",
            label);
}

// Writes the first field of a record label; the closing bar is Graphviz's separator between
// fields, so the caller can go on with the next one.
static void ggml_graph_dump_dot_name(FILE * fp, const struct ggml_tensor * node) {
    if (node->name[0] != '\0') {
        fprintf(fp, "%s (%s)|", node->name, ggml_type_name(node->type));
    } else {
        fprintf(fp, "(%s)|", ggml_type_name(node->type));
    }
}

// Everything drawn comes from gb; gf only decides between green and light blue and may be null.
void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf, const char * filename) {
    char color[16];

    // a dot file already there is replaced only by a whole one; no path is
    // refused as an open refuses it, and shown as printf shows it
    struct ggml_file_replace out = {};
    FILE * fp = ggml_file_replace_open(&out, filename) ? out.fp : NULL;
    if (fp == NULL) {
        // a diagnostic must not take the host process down with it
        fprintf(stderr, "%s: failed to open %s: %s\n", __func__, filename != NULL ? filename : "(null)",
                strerror(errno));
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_tensor * node = gb->nodes[i];

        // This gradient appears as the g field of its owner, so a box of its own would show it
        // twice.
        if (ggml_graph_get_parent(gb, node) != NULL) {
            continue;
        }

        // Parameters have a gradient as well, so this test must come before the one on grad.
        if (node->is_param) {
            snprintf(color, sizeof(color), "yellow");
        } else if (node->grad) {
            if (ggml_graph_find(gf, node)) {
                snprintf(color, sizeof(color), "green");
            } else {
                snprintf(color, sizeof(color), "lightblue");
            }
        } else {
            snprintf(color, sizeof(color), "white");
        }

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (void *) node, color);
        ggml_graph_dump_dot_name(fp, node);

        if (ggml_is_matrix(node)) {
            fprintf(fp, "%d [%ld, %ld] | <x>%s", i, (long) node->ne[0], (long) node->ne[1], ggml_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%ld, %ld, %ld] | <x>%s", i, (long) node->ne[0], (long) node->ne[1], (long) node->ne[2],
                    ggml_op_symbol(node->op));
        }

        // The g port has to exist whenever grad is set, because the edges written later refer to
        // it by name.
        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", ggml_op_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct ggml_tensor * node = gb->leafs[i];

        snprintf(color, sizeof(color), "pink");

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (void *) node, color);
        ggml_graph_dump_dot_name(fp, node);

        fprintf(fp, "CONST %d [%ld, %ld]", i, (long) node->ne[0], (long) node->ne[1]);
        // Only leafs of up to four elements show their values, which keeps the boxes small; a type
        // that is neither a plain integer nor a float listed here shows # for each element.
        if (ggml_nelements(node) < 5) {
            fprintf(fp, " | (");
            for (int j = 0; j < ggml_nelements(node); j++) {
                if (node->type == GGML_TYPE_I8 || node->type == GGML_TYPE_I16 || node->type == GGML_TYPE_I32) {
                    fprintf(fp, "%d", ggml_get_i32_1d(node, j));
                } else if (node->type == GGML_TYPE_F32 || node->type == GGML_TYPE_F16) {
                    fprintf(fp, "%.1e", (double) ggml_get_f32_1d(node, j));
                } else {
                    fprintf(fp, "#");
                }
                if (j < ggml_nelements(node) - 1) {
                    fprintf(fp, ", ");
                }
            }
            fprintf(fp, ")");
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_tensor * node = gb->nodes[i];

        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j]) {
                char label[16];
                // Sixteen bytes hold any int: four for "src ", at most eleven for the number, one
                // for the terminator.
                snprintf(label, sizeof(label), "src %d", j);
                ggml_graph_dump_dot_node_edge(fp, gb, node, node->src[j], label);
            }
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct ggml_tensor * node = gb->leafs[i];

        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j]) {
                char label[16];
                snprintf(label, sizeof(label), "src %d", j);
                ggml_graph_dump_dot_leaf_edge(fp, node, node->src[j], label);
            }
        }
    }

    fprintf(fp, "}\n");

    // The dot command is printed only after a successful commit; on failure out.failed supplies
    // the verb for the message.
    if (!ggml_file_replace_commit(&out)) {
        fprintf(stderr, "%s: failed to %s %s: %s\n", __func__, out.failed, filename,
                strerror(errno));
        return;
    }

    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", __func__, filename, filename, filename);
}
