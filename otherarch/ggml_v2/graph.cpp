// Graphs: the walk that lists the tensors to compute, gradient reset, the
// printout and the Graphviz file.

#include "ggml_v2-ops.h"
#include "ggml-file-replace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Turns a tensor expression into a flat list that can be computed front to back, then resets or
// reports on that list. Building starts from a result tensor and walks its sources recursively,
// appending a tensor after everything it depends on; leaves and nodes go to separate arrays, with
// gradients stored beside the nodes. Reset, the text printout and the Graphviz dump read those
// arrays and do not walk the sources again, so they see just what was collected. The two string
// tables supply operation names for the printout and formulas for the drawing.
const char * const GGML_V2_OP_LABEL[GGML_V2_OP_COUNT] = {
    "NONE",

    "DUP",
    "ADD",
    "ADD1",
    "ACC",
    "SUB",
    "MUL",
    "DIV",
    "SQR",
    "SQRT",
    "LOG",
    "SUM",
    "SUM_ROWS",
    "MEAN",
    "REPEAT",
    "ABS",
    "SGN",
    "NEG",
    "STEP",
    "RELU",
    "GELU",
    "SILU",
    "SILU_BACK",
    "NORM",
    "RMS_NORM",
    "RMS_NORM_BACK",

    "MUL_MAT",

    "SCALE",
    "SET",
    "CPY",
    "CONT",
    "RESHAPE",
    "VIEW",
    "PERMUTE",
    "TRANSPOSE",
    "GET_ROWS",
    "GET_ROWS_BACK",
    "DIAG",
    "DIAG_MASK_INF",
    "DIAG_MASK_ZERO",
    "SOFT_MAX",
    "ROPE",
    "ROPE_BACK",
    "ALIBI",
    "CONV_1D_1S",
    "CONV_1D_2S",

    "FLASH_ATTN",
    "FLASH_FF",

    "MAP_UNARY",
    "MAP_BINARY",
};

// Both tables are indexed directly by a tensor's op value, so their entries must stay in the order
// of the op enum; inserting an op in one place shifts every later text. A hex escape absorbs all
// hex digits that follow it: the x after \x9a ends the escape, while a letter from a to f there
// would become part of it.
const char * const GGML_V2_OP_SYMBOL[GGML_V2_OP_COUNT] = {
    "none",

    "x",
    "x+y",
    "x+y",
    "view(x,nb,offset)+=y->x",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "\xe2\x88\x9ax", // square root sign
    "log(x)",
    "\xce\xa3x",                 // capital sigma
    "\xce\xa3x_k",
    "\xce\xa3x/n",
    "repeat(x)",
    "abs(x)",
    "sgn(x)",
    "-x",
    "step(x)",
    "relu(x)",
    "gelu(x)",
    "silu(x)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",

    "X*Y",

    "x*v",
    "y-\\>view(x)",
    "x-\\>y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "diag(x)",
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
    "soft_max(x)",
    "rope(x)",
    "rope_back(x)",
    "alibi(x)",
    "conv_1d_1s(x)",
    "conv_1d_2s(x)",

    "flash_attn(x)",
    "flash_ff(x)",

    "f(x)",
    "f(x,y)",
};

// ---------------------------------------------------------------------------
// Building

void ggml_v2_graph_visit(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * node) {
    // A tensor reached along several paths must be listed once, so both arrays are searched before
    // anything else happens. The search is linear, which makes building quadratic in graph size.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return;
        }
    }
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (cgraph->leafs[i] == node) {
            return;
        }
    }

    // Sources are visited before the tensor itself is stored, and this alone yields the compute
    // order. Recursion is as deep as the longest source chain, and the NULL tests matter because
    // the function dereferences its argument unchecked.
    if (node->src0 != NULL) {
        ggml_v2_graph_visit(cgraph, node->src0);
    }
    if (node->src1 != NULL) {
        ggml_v2_graph_visit(cgraph, node->src1);
    }
    for (int i = 0; i < GGML_V2_MAX_OPT; i++) {
        if (node->opt[i] != NULL) {
            ggml_v2_graph_visit(cgraph, node->opt[i]);
        }
    }

    // A tensor with no operation and no gradient is a constant input and becomes a leaf. One with
    // a gradient is a node even without an operation: for y = x*c, where x and y have gradients
    // and c has none, nodes become x, y and leafs becomes c.
    if (node->op == GGML_V2_OP_NONE && node->grad == NULL) {
        GGML_V2_ASSERT(cgraph->n_leafs < GGML_V2_MAX_NODES);
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        GGML_V2_ASSERT(cgraph->n_nodes < GGML_V2_MAX_NODES);
        cgraph->nodes[cgraph->n_nodes] = node;
        // grads[i] belongs to nodes[i], so both are written before the count moves. The pointer is
        // taken now; a gradient attached to the tensor later does not show up here.
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
    }
}

// Can be called repeatedly on one graph to add more results; tensors already collected are
// skipped, and a NULL tensor changes nothing.
void ggml_v2_build_forward_expand(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * tensor) {
    if (tensor == NULL) {
        return;
    }
    const int n0 = cgraph->n_nodes;
    ggml_v2_graph_visit(cgraph, tensor);
    // The walk appends its starting tensor last, so if nodes were added, the final one must be
    // tensor. The count stays put when tensor was already present or is a plain leaf, and then
    // there is nothing to check.
    if (cgraph->n_nodes > n0) {
        GGML_V2_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor * tensor) {
    // built in the caller's storage: the record is far too large to copy
    // through this frame
    struct ggml_v2_cgraph result;
    // Clearing must come first: the walk relies on both counts being zero, and the thread count
    // set next would otherwise be wiped. A NULL tensor therefore gives an empty graph with the
    // default thread count.
    memset(&result, 0, sizeof(result));
    result.n_threads = GGML_V2_DEFAULT_N_THREADS;
    ggml_v2_build_forward_expand(&result, tensor);
    return result;
}

void ggml_v2_graph_reset(struct ggml_v2_cgraph * cgraph) {
    // Covers the gradients recorded at build time. Nodes without one hold NULL in grads and are
    // passed over.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_v2_tensor * grad = cgraph->grads[i];
        if (grad != NULL) {
            ggml_v2_set_zero(grad);
        }
    }
}

// ---------------------------------------------------------------------------
// Printout

void ggml_v2_graph_print(const struct ggml_v2_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_V2_OP_COUNT] = { 0 };

    printf("=== GRAPH ===\n");

    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_v2_tensor * node = cgraph->nodes[i];

        // A node with no measured time still counts as 1 us, so a total of zero can only mean that
        // the op does not occur in the graph. Three untimed ADD nodes give 3 us, shown as 0.003
        // ms.
        perf_total_per_op_us[node->op] += node->perf_time_us > 0 ? node->perf_time_us : 1;

        // The mark is x for a parameter, even if it has a gradient, g for another node with a
        // gradient, and blank otherwise. In each time pair the first figure is the total and the
        // second the average over perf_runs.
        printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
               (long) node->ne[0], (long) node->ne[1], (long) node->ne[2], GGML_V2_OP_LABEL[node->op],
               node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs,
               (double) node->perf_cycles/(double) ggml_v2_cycles_per_ms(),
               (double) node->perf_cycles/(double) ggml_v2_cycles_per_ms()/(double) node->perf_runs,
               (double) node->perf_time_us/1000.0, (double) node->perf_time_us/1000.0/node->perf_runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const struct ggml_v2_tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %5ld, %5ld] %8s\n", i, (long) node->ne[0], (long) node->ne[1], GGML_V2_OP_LABEL[node->op]);
    }

    for (int i = 0; i < GGML_V2_OP_COUNT; i++) {
        if (perf_total_per_op_us[i] == 0) {
            continue;
        }
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", GGML_V2_OP_LABEL[i], (double) perf_total_per_op_us[i]/1000.0);
    }

    printf("========================================\n");
}

// ---------------------------------------------------------------------------
// Graphviz file

// The first node of cgraph whose gradient is node, or NULL.
static const struct ggml_v2_tensor * ggml_v2_graph_get_parent(const struct ggml_v2_cgraph * cgraph,
                                                             const struct ggml_v2_tensor * node) {
    // node must not be NULL, since that would match the first node lacking a gradient. The callers
    // pass listed nodes or sources already tested.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i]->grad == node) {
            return cgraph->nodes[i];
        }
    }
    return NULL;
}

static bool ggml_v2_graph_holds_node(const struct ggml_v2_cgraph * cgraph, const struct ggml_v2_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

// The value of a one-element leaf is shown when it can be read as an element.
static bool ggml_v2_leaf_value_readable(const struct ggml_v2_tensor * leaf) {
    // These tests guard the element read in the dump: a leaf without data, or of a quantized type,
    // falls back to showing its index and shape.
    return ggml_v2_nelements(leaf) == 1 && leaf->data != NULL && !GGML_V2_IS_QUANTIZED[leaf->type] &&
           leaf->nb[0] == GGML_V2_TYPE_SIZE[leaf->type];
}

static void ggml_v2_dump_edge(FILE * fp, const struct ggml_v2_cgraph * gb, const struct ggml_v2_tensor * node,
                              const struct ggml_v2_tensor * parent, const struct ggml_v2_tensor * src, const char * label) {
    // A gradient has no box of its own when its owner is in the graph, so either end of the edge
    // may move to the owner's g port. If ga and gc are the gradients of a and c, and gc is a
    // source of ga, the edge runs from c:g to a:g. The dashed style depends on the destination
    // alone.
    const struct ggml_v2_tensor * src_parent = ggml_v2_graph_get_parent(gb, src);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            src_parent ? (const void *) src_parent : (const void *) src, src_parent ? "g" : "x",
            parent ? (const void *) parent : (const void *) node, parent ? "g" : "x", parent ? "empty" : "vee",
            parent ? "dashed" : "solid", label);
}

void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph * gb, const struct ggml_v2_cgraph * gf, const char * filename) {
    // a dot file already there is replaced only by a whole one; no path is
    // refused as an open refuses it, and shown as printf shows it
    struct ggml_file_replace out = {};
    FILE * fp = ggml_file_replace_open(&out, filename) ? out.fp : NULL;
    if (fp == NULL) {
        // a diagnostic must not take the host process down with it
        fprintf(stderr, "%s: failed to open %s: %s\n", "ggml_v2_graph_dump_dot", filename != NULL ? filename : "(null)",
                strerror(errno));
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        const struct ggml_v2_tensor * node = gb->nodes[i];

        if (ggml_v2_graph_get_parent(gb, node) != NULL) {
            continue; // drawn as the "g" port of its forward node
        }

        // White means no gradient and yellow a parameter. Of the rest, green marks nodes also
        // present in gf, and light blue those found only in gb; with gf NULL they are all green.
        const char * color = "white";
        if (node->is_param) {
            color = "yellow";
        } else if (node->grad != NULL) {
            color = gf == NULL || ggml_v2_graph_holds_node(gf, node) ? "green" : "lightblue";
        }

        // The label is built in pieces, with <x> and <g> naming the ports that edges attach to.
        // Node 3, named w, of shape 4 by 2, a MUL whose gradient is an ADD, reads: w |3 [4, 2] |
        // <x>x*y | <g>x+y. The g port exists exactly when the node has a gradient, which matches
        // the parent lookup used for edges.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (const void *) node, color);
        if (node->name[0] != '\0') {
            fprintf(fp, "%s |", node->name);
        }
        fprintf(fp, "%d [%ld, %ld] | <x>%s", i, (long) node->ne[0], (long) node->ne[1], GGML_V2_OP_SYMBOL[node->op]);
        if (node->grad != NULL) {
            fprintf(fp, " | <g>%s\"; ]\n", GGML_V2_OP_SYMBOL[node->grad->op]);
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        const struct ggml_v2_tensor * node = gb->leafs[i];

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (const void *) node, "pink");
        if (node->name[0] != '\0') {
            fprintf(fp, "%s | ", node->name);
        }
        if (ggml_v2_leaf_value_readable(node)) {
            // Integer types are printed exactly; other types go through float with one decimal, so
            // 0.5 appears as 5.0e-01.
            if (node->type == GGML_V2_TYPE_I8 || node->type == GGML_V2_TYPE_I16 || node->type == GGML_V2_TYPE_I32) {
                fprintf(fp, "%d", ggml_v2_get_i32_1d(node, 0));
            } else {
                fprintf(fp, "%.1e", (double) ggml_v2_get_f32_1d(node, 0));
            }
        } else {
            fprintf(fp, "CONST %d [%ld, %ld]", i, (long) node->ne[0], (long) node->ne[1]);
        }
        fprintf(fp, "\"; ]\n");
    }

    // Edges are drawn for src0 and src1 only. Tensors reached through opt were collected by the
    // walk and have boxes, but get no edge from here.
    for (int i = 0; i < gb->n_nodes; i++) {
        const struct ggml_v2_tensor * node   = gb->nodes[i];
        const struct ggml_v2_tensor * parent = ggml_v2_graph_get_parent(gb, node);
        if (node->src0 != NULL) {
            ggml_v2_dump_edge(fp, gb, node, parent, node->src0, "x");
        }
        if (node->src1 != NULL) {
            ggml_v2_dump_edge(fp, gb, node, parent, node->src1, "y");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        const struct ggml_v2_tensor * node = gb->leafs[i];
        if (node->src0 != NULL) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n", (const void *) node->src0, "x",
                    (const void *) node, "x");
        }
        if (node->src1 != NULL) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n", (const void *) node->src1, "x",
                    (const void *) node, "x");
        }
    }

    fprintf(fp, "}\n");

    // The results of the writes above are not tested one by one; success is judged here, and
    // out.failed supplies the verb for the message. The viewing hint is printed only after the
    // commit succeeds.
    if (!ggml_file_replace_commit(&out)) {
        fprintf(stderr, "%s: failed to %s %s: %s\n", "ggml_v2_graph_dump_dot", out.failed,
                filename, strerror(errno));
        return;
    }

    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "ggml_v2_graph_dump_dot", filename, filename, filename);
}
