// Graph file: a computation graph written out with its leaf data, and read
// back into two new contexts so that it can be computed again.
//
// Layout (little-endian, no padding): a 24-byte header, then per leaf a
// 200-byte record followed by the leaf's bytes, then per node a 240-byte record
// ending in ten source references (-1 none, < n_leafs a leaf, else a node).
//
// The reader treats the file as hostile: every record is validated against the
// image before a single tensor is made, so that no constructor assertion can
// fire and no tensor can reach outside the memory it is given.

#include "ggml-impl.h"
#include "ggml-file-replace.h"
#include "ggml-file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const uint32_t GGML_GRAPH_FILE_MAGIC   = 0x67676D6C;
static const uint32_t GGML_GRAPH_FILE_VERSION = 1;

enum {
    GGML_GRAPH_FILE_HEADER_SIZE = 24,
    GGML_GRAPH_FILE_LEAF_SIZE   = 200,
    GGML_GRAPH_FILE_NODE_SIZE   = 240,
};

// Offsets inside a leaf or node record.
enum {
    GF_OFFS_TYPE   = 0,
    GF_OFFS_OP     = 4,
    GF_OFFS_SHAPE  = 8,
    GF_OFFS_NAME   = 72,
    GF_OFFS_PARAMS = 136,
    GF_OFFS_SRC    = 200,
};

// Sizes a real tensor never comes near; bounding them keeps every size
// computation below exact in 64 bits.
static const uint64_t GF_MAX_EXTENT = (uint64_t) 1 << 48;
static const uint64_t GF_MAX_STRIDE = (uint64_t) 1 << 48;
static const uint64_t GF_MAX_BYTES  = (uint64_t) 1 << 56;
static const uint64_t GF_MAX_ELEMS  = (uint64_t) 1 << 58;
static const uint64_t GF_MAX_EVAL   = (uint64_t) 1 << 60;

static inline bool ggml_op_is_view_kind(enum ggml_op op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

// Their parameter words hold function and user-data pointers of the writing process.
static inline bool ggml_op_holds_pointers(enum ggml_op op) {
    switch (op) {
        case GGML_OP_MAP_UNARY:
        case GGML_OP_MAP_BINARY:
        case GGML_OP_MAP_CUSTOM1_F32:
        case GGML_OP_MAP_CUSTOM2_F32:
        case GGML_OP_MAP_CUSTOM3_F32:
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
            return true;
        default:
            return false;
    }
}

static inline void gf_put_u32(uint8_t * p, uint32_t v) { memcpy(p, &v, sizeof(v)); }
static inline void gf_put_i32(uint8_t * p, int32_t v)  { memcpy(p, &v, sizeof(v)); }
static inline void gf_put_u64(uint8_t * p, uint64_t v) { memcpy(p, &v, sizeof(v)); }
static inline uint32_t gf_get_u32(const uint8_t * p) { uint32_t v; memcpy(&v, p, sizeof(v)); return v; }
static inline int32_t  gf_get_i32(const uint8_t * p) { int32_t v;  memcpy(&v, p, sizeof(v)); return v; }
static inline uint64_t gf_get_u64(const uint8_t * p) { uint64_t v; memcpy(&v, p, sizeof(v)); return v; }

// ---------------------------------------------------------------------------
// Export

// The part shared by leaf and node records: type, op, shape, name, parameters.
static void gf_put_tensor(uint8_t * rec, const struct ggml_tensor * t) {
    gf_put_u32(rec + GF_OFFS_TYPE, (uint32_t) t->type);
    gf_put_u32(rec + GF_OFFS_OP,   (uint32_t) t->op);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        gf_put_u64(rec + GF_OFFS_SHAPE + 16*j,     (uint64_t) t->ne[j]);
        gf_put_u64(rec + GF_OFFS_SHAPE + 16*j + 8, (uint64_t) t->nb[j]);
    }
    memcpy(rec + GF_OFFS_NAME,   t->name,      GGML_MAX_NAME);
    memcpy(rec + GF_OFFS_PARAMS, t->op_params, GGML_MAX_OP_PARAMS);
}

static void gf_print_line(const char * arg, const struct ggml_tensor * t) {
    if (arg != NULL) {
        printf("%-6s ", arg);
    }
    printf("%-6s %-12s %8d %ld %ld %ld %ld %16zu %16zu %16zu %16zu %16p %32s\n",
           ggml_type_name(t->type), ggml_op_name(t->op), ggml_n_dims(t),
           (long) t->ne[0], (long) t->ne[1], (long) t->ne[2], (long) t->ne[3],
           t->nb[0], t->nb[1], t->nb[2], t->nb[3],
           t->data, t->name);
}

// Reference of a source: its leaf index when it is a leaf, else n_leafs + its node index.
static int32_t gf_find_ref(const struct ggml_cgraph * cgraph, const struct ggml_tensor * t) {
    for (int k = 0; k < cgraph->n_leafs; ++k) {
        if (cgraph->leafs[k] == t) {
            return k;
        }
    }
    for (int k = 0; k < cgraph->n_nodes; ++k) {
        if (cgraph->nodes[k] == t) {
            return cgraph->n_leafs + k;
        }
    }
    return -1;
}

static bool gf_write_all(FILE * f, const void * data, size_t size) {
    return size == 0 || fwrite(data, 1, size, f) == size;
}

void ggml_graph_export(const struct ggml_cgraph * cgraph, const char * fname) {
    uint64_t size_eval = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        size_eval += ggml_nbytes_pad(cgraph->nodes[i]);
    }

    // the text table
    {
        printf("\n");
        printf("%-16s %8x\n", "magic", GGML_GRAPH_FILE_MAGIC);
        printf("%-16s %8d\n", "version", (int) GGML_GRAPH_FILE_VERSION);
        printf("%-16s %8d\n", "leafs", cgraph->n_leafs);
        printf("%-16s %8d\n", "nodes", cgraph->n_nodes);
        printf("%-16s %lu\n", "eval", (unsigned long) size_eval);
        printf("\n");

        printf("%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n",
               "TYPE", "OP", "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
        for (int i = 0; i < cgraph->n_leafs; ++i) {
            gf_print_line(NULL, cgraph->leafs[i]);

            GGML_ASSERT(cgraph->leafs[i]->op == GGML_OP_NONE);
            GGML_ASSERT(cgraph->leafs[i]->src[0] == NULL);
            GGML_ASSERT(cgraph->leafs[i]->src[1] == NULL);
        }

        printf("\n");
        printf("%-6s %-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n",
               "ARG", "TYPE", "OP", "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            gf_print_line("DST", cgraph->nodes[i]);
            for (int j = 0; j < GGML_MAX_SRC; ++j) {
                if (cgraph->nodes[i]->src[j] != NULL) {
                    gf_print_line("SRC", cgraph->nodes[i]->src[j]);
                }
            }
            printf("\n");
        }
        printf("\n");
    }

    // Everything that can be refused is refused before a file exists.
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_tensor * leaf = cgraph->leafs[i];
        if (leaf->data == NULL && ggml_nbytes(leaf) > 0) {
            fprintf(stderr, "%s: leaf %d ('%s') has no data\n", "ggml_graph_export", i, leaf->name);
            return;
        }
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            if (cgraph->nodes[i]->src[j] != NULL && gf_find_ref(cgraph, cgraph->nodes[i]->src[j]) < 0) {
                fprintf(stderr, "%s: failed to find tensor, arg = %d, node = %d\n", "ggml_graph_export", j, i);
                return;
            }
        }
    }

    // a file already at fname changes only once the new one is whole; no
    // path is refused as an open refuses it, and shown as printf shows it
    struct ggml_file_replace out = {};
    if (!ggml_file_replace_open(&out, fname)) {
        fprintf(stderr, "%s: failed to open %s: %s\n", "ggml_graph_export", fname != NULL ? fname : "(null)",
                strerror(errno));
        return;
    }
    FILE * fout = out.fp;

    bool ok = true;
    {
        uint8_t header[GGML_GRAPH_FILE_HEADER_SIZE];
        gf_put_u32(header + 0,  GGML_GRAPH_FILE_MAGIC);
        gf_put_u32(header + 4,  GGML_GRAPH_FILE_VERSION);
        gf_put_i32(header + 8,  cgraph->n_leafs);
        gf_put_i32(header + 12, cgraph->n_nodes);
        gf_put_u64(header + 16, size_eval);
        ok = gf_write_all(fout, header, sizeof(header));
    }
    for (int i = 0; ok && i < cgraph->n_leafs; ++i) {
        const struct ggml_tensor * leaf = cgraph->leafs[i];
        uint8_t rec[GGML_GRAPH_FILE_LEAF_SIZE];
        gf_put_tensor(rec, leaf);
        ok = gf_write_all(fout, rec, sizeof(rec)) && gf_write_all(fout, leaf->data, ggml_nbytes(leaf));
    }
    for (int i = 0; ok && i < cgraph->n_nodes; ++i) {
        const struct ggml_tensor * node = cgraph->nodes[i];
        uint8_t rec[GGML_GRAPH_FILE_NODE_SIZE];
        gf_put_tensor(rec, node);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const int32_t ref = node->src[j] != NULL ? gf_find_ref(cgraph, node->src[j]) : -1;
            gf_put_i32(rec + GF_OFFS_SRC + 4*j, ref);
        }
        ok = gf_write_all(fout, rec, sizeof(rec));
    }

    if (ok) {
        ok = ggml_file_replace_commit(&out);
    } else {
        const int err = errno;
        ggml_file_replace_abort(&out);
        errno = err;
    }
    if (!ok) {
        // the step that failed names itself, a write or one of the commit
        fprintf(stderr, "%s: failed to %s %s: %s\n", "ggml_graph_export", out.failed,
                fname, strerror(errno));
    }
}

// ---------------------------------------------------------------------------
// Import

// One record as read and checked, with what rebuilding it will produce.
struct gf_record {
    enum ggml_type type; // the rebuilt tensor's type (a view's comes from its source)
    enum ggml_op   op;
    int64_t  ne[GGML_MAX_DIMS];
    size_t   nb[GGML_MAX_DIMS];
    const uint8_t * name;   // 64 bytes in the image
    const uint8_t * params; // 64 bytes in the image
    int32_t  src[GGML_MAX_SRC];

    uint64_t nbytes;     // ggml_nbytes with the recorded strides
    uint64_t alloc;      // bytes a tensor that owns memory gets (0 for views)
    uint64_t data_offs;  // leaves: offset of the data in the image

    // Memory the tensor may touch: its owner's block and where it starts in it.
    int32_t  owner;      // reference of the owner (itself for leaves and owning nodes)
    uint64_t owner_size; // bytes of the owner's block
    uint64_t offs;       // start of this tensor inside that block
};

static void gf_shape_tensor(struct ggml_tensor * t, enum ggml_type type, const int64_t * ne, const size_t * nb) {
    memset(t, 0, sizeof(*t));
    t->type = type;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        t->ne[j] = ne[j];
        t->nb[j] = nb[j];
    }
}

// Bytes of a contiguous tensor of this type and shape (what the tensor
// constructors allocate); false when it would not be a sane size.
static bool gf_contiguous_size(enum ggml_type type, const int64_t * ne, uint64_t * size) {
    unsigned __int128 bytes = (unsigned __int128) ggml_type_size(type) * (uint64_t) ne[0] / (uint64_t) ggml_blck_size(type);
    for (int j = 1; j < GGML_MAX_DIMS; ++j) {
        if (bytes > GF_MAX_BYTES) {
            return false;
        }
        bytes *= (uint64_t) ne[j];
    }
    if (bytes > GF_MAX_BYTES) {
        return false;
    }
    *size = (uint64_t) bytes;
    return true;
}

// Type, extents and strides of a record; fills type, ne, nb and nbytes.
static const char * gf_read_shape(const uint8_t * rec, struct gf_record * r) {
    const uint32_t type = gf_get_u32(rec + GF_OFFS_TYPE);
    if (!ggml_type_is_valid((int) type)) {
        return "unknown element type";
    }
    r->type = (enum ggml_type) type;

    unsigned __int128 elems = 1;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        const uint64_t ne = gf_get_u64(rec + GF_OFFS_SHAPE + 16*j);
        const uint64_t nb = gf_get_u64(rec + GF_OFFS_SHAPE + 16*j + 8);
        if (ne > GF_MAX_EXTENT || nb > GF_MAX_STRIDE) {
            return "extent or stride out of range";
        }
        elems *= ne;
        if (elems > GF_MAX_ELEMS) {
            return "too many elements";
        }
        r->ne[j] = (int64_t) ne;
        r->nb[j] = (size_t) nb;
    }
    if (r->ne[0] % ggml_blck_size(r->type) != 0) {
        return "first extent is not a whole number of blocks";
    }
    // Kernels walk a row as consecutive elements or blocks; a narrower first
    // stride would let them run past the bytes the strides account for.
    if (r->nb[0] < ggml_type_size(r->type)) {
        return "first stride narrower than an element";
    }

    if (elems == 0) {
        // ggml_nbytes of an empty tensor is 0 only for sane strides; anything
        // else would hand kernels a wrapped size
        struct ggml_tensor t;
        gf_shape_tensor(&t, r->type, r->ne, r->nb);
        if (ggml_nbytes(&t) != 0) {
            return "strides of an empty tensor";
        }
        r->nbytes = 0;
        return NULL;
    }

    unsigned __int128 span;
    if (ggml_blck_size(r->type) == 1) {
        span = ggml_type_size(r->type);
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            span += (unsigned __int128) (uint64_t) (r->ne[j] - 1) * r->nb[j];
        }
    } else {
        span = (unsigned __int128) (uint64_t) r->ne[0] * r->nb[0] / (uint64_t) ggml_blck_size(r->type);
        for (int j = 1; j < GGML_MAX_DIMS; ++j) {
            span += (unsigned __int128) (uint64_t) (r->ne[j] - 1) * r->nb[j];
        }
    }
    if (span > GF_MAX_BYTES) {
        return "tensor too large";
    }
    r->nbytes = (uint64_t) span;
    return NULL;
}

static const char * gf_read_common(const uint8_t * rec, struct gf_record * r) {
    const char * err = gf_read_shape(rec, r);
    if (err != NULL) {
        return err;
    }
    const uint32_t op = gf_get_u32(rec + GF_OFFS_OP);
    if (op >= GGML_OP_COUNT) {
        return "unknown operation";
    }
    r->op = (enum ggml_op) op;
    r->name   = rec + GF_OFFS_NAME;
    r->params = rec + GF_OFFS_PARAMS;
    if (memchr(r->name, 0, GGML_MAX_NAME) == NULL) {
        return "name is not terminated";
    }
    if (ggml_op_holds_pointers(r->op)) {
        return "operation with function pointers cannot be loaded";
    }
    if (r->op == GGML_OP_UNARY) {
        const int32_t uop = gf_get_i32(r->params);
        if (uop < 0 || uop >= GGML_UNARY_OP_COUNT) {
            return "unknown unary operation";
        }
    }
    return NULL;
}

// Node i: its sources, how it will be rebuilt and that the result stays
// inside the memory it will share or own. recs holds the leaves, then nodes.
static const char * gf_check_node(struct gf_record * recs, int n_leafs, int i, const uint8_t * rec) {
    struct gf_record * r = &recs[n_leafs + i];

    for (int j = 0; j < GGML_MAX_SRC; ++j) {
        const int32_t ref = gf_get_i32(rec + GF_OFFS_SRC + 4*j);
        if (ref < -1 || ref >= n_leafs + i) {
            return "source is not a leaf or an earlier node";
        }
        r->src[j] = ref;
    }

    if (!ggml_op_is_view_kind(r->op)) {
        uint64_t alloc;
        if (!gf_contiguous_size(r->type, r->ne, &alloc)) {
            return "tensor too large";
        }
        if (r->nbytes > alloc) {
            return "strides reach past the tensor's own memory";
        }
        r->alloc      = alloc;
        r->owner      = n_leafs + i;
        r->owner_size = alloc;
        r->offs       = 0;
        return NULL;
    }

    if (r->src[0] < 0) {
        return "view without a source";
    }
    const struct gf_record * s = &recs[r->src[0]];
    if (s->type != r->type) {
        return "view of a source of another type";
    }

    if (r->op == GGML_OP_RESHAPE) {
        struct ggml_tensor t;
        gf_shape_tensor(&t, s->type, s->ne, s->nb);
        if (!ggml_is_contiguous(&t)) {
            return "reshape of a source that is not contiguous";
        }
        if (ggml_nelements(&t) != r->ne[0]*r->ne[1]*r->ne[2]*r->ne[3]) {
            return "reshape changes the element count";
        }
    }
    if (r->op == GGML_OP_TRANSPOSE) {
        if (r->ne[0] != s->ne[1] || r->ne[1] != s->ne[0] || r->ne[2] != s->ne[2] || r->ne[3] != s->ne[3]) {
            return "transpose with extents that do not match its source";
        }
    }

    // What the view constructors check: the packed size of the new extents,
    // from the source's offset, within the owner.
    uint64_t packed;
    if (!gf_contiguous_size(r->type, r->ne, &packed)) {
        return "tensor too large";
    }
    const struct gf_record * owner = &recs[s->owner];
    if (packed + s->offs > owner->nbytes) {
        return "view larger than its source";
    }

    uint64_t offs = s->offs;
    if (r->op == GGML_OP_VIEW) {
        const uint64_t view_offs = gf_get_u64(r->params);
        if (view_offs > s->owner_size) {
            return "view offset past its source";
        }
        offs += view_offs;
    }
    if (offs > s->owner_size || r->nbytes > s->owner_size - offs) {
        return "view reaches past its source";
    }
    r->alloc      = 0;
    r->owner      = s->owner;
    r->owner_size = s->owner_size;
    r->offs       = offs;
    return NULL;
}

// Validates the whole image; fills recs (n_leafs + n_nodes entries) and the
// bytes the non-view nodes will own.
static const char * gf_check_image(const uint8_t * img, size_t size, int n_leafs, int n_nodes,
                                   struct gf_record * recs, int * bad_index, const char ** bad_kind,
                                   uint64_t * eval_owned, uint64_t * eval_recorded) {
    size_t pos = GGML_GRAPH_FILE_HEADER_SIZE;
    *eval_owned = 0;
    *eval_recorded = 0;

    *bad_kind = "leaf";
    for (int i = 0; i < n_leafs; ++i) {
        *bad_index = i;
        struct gf_record * r = &recs[i];
        memset(r, 0, sizeof(*r));
        if (size - pos < GGML_GRAPH_FILE_LEAF_SIZE) {
            return "record past the end of the file";
        }
        const uint8_t * rec = img + pos;
        const char * err = gf_read_common(rec, r);
        if (err != NULL) {
            return err;
        }
        if (r->op != GGML_OP_NONE) {
            return "leaf with an operation";
        }
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            r->src[j] = -1;
        }
        pos += GGML_GRAPH_FILE_LEAF_SIZE;
        if (r->nbytes > size - pos) {
            return "data past the end of the file";
        }
        r->data_offs  = pos;
        r->owner      = i;
        r->owner_size = r->nbytes;
        r->offs       = 0;
        pos += r->nbytes;
    }

    *bad_kind = "node";
    for (int i = 0; i < n_nodes; ++i) {
        *bad_index = i;
        struct gf_record * r = &recs[n_leafs + i];
        memset(r, 0, sizeof(*r));
        if (size - pos < GGML_GRAPH_FILE_NODE_SIZE) {
            return "record past the end of the file";
        }
        const uint8_t * rec = img + pos;
        const char * err = gf_read_common(rec, r);
        if (err == NULL) {
            err = gf_check_node(recs, n_leafs, i, rec);
        }
        if (err != NULL) {
            return err;
        }
        *eval_owned    += GGML_PAD(r->alloc, GGML_MEM_ALIGN);
        *eval_recorded += GGML_PAD(r->nbytes, GGML_MEM_ALIGN);
        if (*eval_owned > GF_MAX_EVAL || *eval_recorded > GF_MAX_EVAL) {
            return "nodes too large";
        }
        pos += GGML_GRAPH_FILE_NODE_SIZE;
    }
    *bad_index = -1;
    return NULL;
}

struct ggml_cgraph * ggml_graph_import(const char * fname, struct ggml_context ** ctx_data, struct ggml_context ** ctx_eval) {
    static const char * const fn = "ggml_graph_import";

    *ctx_data = NULL;
    *ctx_eval = NULL;

    struct ggml_tensor * image = NULL;
    size_t fsize = 0;
    {
        const struct ggml_read_file opened = ggml_open_read_file(fname);
        FILE * fin = opened.fp;
        if (opened.status == GGML_FILE_NOT_REGULAR) {
            fprintf(stderr, "%s: %s is not a regular file\n", fn, fname);
            return NULL;
        }
        if (fin == NULL) {
            fprintf(stderr, "%s: failed to open %s: %s\n", fn, fname, ggml_read_file_reason(&opened));
            return NULL;
        }
        fsize = (size_t) opened.size;

        struct ggml_init_params params = {
            /*.mem_size   =*/ fsize + ggml_tensor_overhead(),
            /*.mem_buffer =*/ NULL,
            /*.no_alloc   =*/ false,
        };
        *ctx_data = ggml_init(params);
        if (*ctx_data == NULL) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            fclose(fin);
            return NULL;
        }

        image = ggml_new_tensor_1d(*ctx_data, GGML_TYPE_I8, (int64_t) fsize);
        if (image == NULL || fread(image->data, 1, fsize, fin) != fsize) {
            fprintf(stderr, "%s: failed to read %s\n", fn, fname);
            fclose(fin);
            return NULL;
        }
        fclose(fin);
    }

    const uint8_t * img = (const uint8_t *) image->data;

    if (fsize < 4 || gf_get_u32(img) != GGML_GRAPH_FILE_MAGIC) {
        fprintf(stderr, "%s: invalid magic number, got %08x\n", fn, fsize < 4 ? 0u : gf_get_u32(img));
        return NULL;
    }
    if (fsize < 8 || gf_get_u32(img + 4) != GGML_GRAPH_FILE_VERSION) {
        fprintf(stderr, "%s: invalid version number\n", fn);
        return NULL;
    }
    if (fsize < GGML_GRAPH_FILE_HEADER_SIZE) {
        fprintf(stderr, "%s: %s ends inside its header\n", fn, fname);
        return NULL;
    }

    const int32_t  n_leafs   = gf_get_i32(img + 8);
    const int32_t  n_nodes   = gf_get_i32(img + 12);
    const uint64_t size_eval = gf_get_u64(img + 16);

    // every record takes at least its fixed part of the file
    if (n_leafs < 0 || n_nodes < 0 ||
        (uint64_t) n_leafs*GGML_GRAPH_FILE_LEAF_SIZE + (uint64_t) n_nodes*GGML_GRAPH_FILE_NODE_SIZE > fsize - GGML_GRAPH_FILE_HEADER_SIZE) {
        fprintf(stderr, "%s: %s holds fewer records than it counts (%d leafs, %d nodes)\n", fn, fname, n_leafs, n_nodes);
        return NULL;
    }

    struct gf_record * recs = (struct gf_record *) malloc(sizeof(struct gf_record) * ((size_t) n_leafs + n_nodes + 1));
    if (recs == NULL) {
        fprintf(stderr, "%s: out of memory\n", fn);
        return NULL;
    }

    {
        int bad_index = -1;
        const char * bad_kind = "";
        uint64_t eval_owned = 0;
        uint64_t eval_recorded = 0;
        const char * err = gf_check_image(img, fsize, n_leafs, n_nodes, recs, &bad_index, &bad_kind, &eval_owned, &eval_recorded);
        if (err != NULL) {
            fprintf(stderr, "%s: %s: %s %d: %s\n", fn, fname, bad_kind, bad_index, err);
            free(recs);
            return NULL;
        }
        // the pool is sized from size_eval: it must hold what the nodes own,
        // and need not be larger than what their strides span
        const uint64_t most = eval_recorded > eval_owned ? eval_recorded : eval_owned;
        if (size_eval < eval_owned || size_eval > most) {
            fprintf(stderr, "%s: %s: eval size %lu does not match its nodes\n", fn, fname, (unsigned long) size_eval);
            free(recs);
            return NULL;
        }
    }

    const size_t graph_size = (uint32_t) n_leafs > (uint32_t) n_nodes ? (size_t) n_leafs : (size_t) n_nodes;

    {
        struct ggml_init_params params = {
            /*.mem_size   =*/ size_eval + ((size_t) n_leafs + n_nodes)*ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false),
            /*.mem_buffer =*/ NULL,
            /*.no_alloc   =*/ true,
        };
        *ctx_eval = ggml_init(params);
        if (*ctx_eval == NULL) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            free(recs);
            return NULL;
        }
    }

    struct ggml_cgraph * result = ggml_new_graph_custom(*ctx_eval, graph_size, false);
    struct ggml_tensor ** built = (struct ggml_tensor **) calloc((size_t) n_leafs + n_nodes + 1, sizeof(struct ggml_tensor *));
    if (result == NULL || built == NULL) {
        fprintf(stderr, "%s: out of memory\n", fn);
        free(built);
        free(recs);
        return NULL;
    }

    for (int i = 0; i < n_leafs; ++i) {
        const struct gf_record * r = &recs[i];
        struct ggml_tensor * t = ggml_new_tensor(*ctx_eval, r->type, GGML_MAX_DIMS, r->ne);
        if (t == NULL) {
            free(built);
            free(recs);
            return NULL;
        }
        t->op = r->op;
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            t->nb[j] = r->nb[j];
        }
        memcpy(t->name, r->name, GGML_MAX_NAME);
        memcpy(t->op_params, r->params, GGML_MAX_OP_PARAMS);
        t->data = (void *) (img + r->data_offs);

        result->leafs[i] = t;
        built[i] = t;
        fprintf(stderr, "%s: loaded leaf %d: '%16s', %9zu bytes\n", fn, i, t->name, ggml_nbytes(t));
    }

    ggml_set_no_alloc(*ctx_eval, false);

    for (int i = 0; i < n_nodes; ++i) {
        const struct gf_record * r = &recs[n_leafs + i];
        struct ggml_tensor * args[GGML_MAX_SRC];
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            args[j] = r->src[j] < 0 ? NULL : built[r->src[j]];
        }

        struct ggml_tensor * t = NULL;
        switch (r->op) {
            case GGML_OP_RESHAPE:
                t = ggml_reshape_4d(*ctx_eval, args[0], r->ne[0], r->ne[1], r->ne[2], r->ne[3]);
                break;
            case GGML_OP_VIEW:
            case GGML_OP_PERMUTE:
                // a PERMUTE comes back as the VIEW this constructor makes; its
                // axes stay in the parameter words
                t = ggml_view_4d(*ctx_eval, args[0], r->ne[0], r->ne[1], r->ne[2], r->ne[3], 0, 0, 0, 0);
                break;
            case GGML_OP_TRANSPOSE:
                t = ggml_transpose(*ctx_eval, args[0]);
                break;
            default:
                t = ggml_new_tensor(*ctx_eval, r->type, GGML_MAX_DIMS, r->ne);
                if (t != NULL) {
                    t->op = r->op;
                }
                break;
        }
        if (t == NULL) {
            free(built);
            free(recs);
            return NULL;
        }
        if (ggml_op_is_view_kind(r->op)) {
            // The constructors start every view at its owner plus the view
            // offset of the source; the record's own offset (a VIEW's words
            // 0-1) comes on top, so views of views keep both.
            t->data      = (char *) built[r->owner]->data + r->offs;
            t->view_offs = (size_t) r->offs;
        }

        memcpy(t->name, r->name, GGML_MAX_NAME);
        memcpy(t->op_params, r->params, GGML_MAX_OP_PARAMS);
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            t->nb[j] = r->nb[j];
        }
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            t->src[j] = args[j];
        }

        result->nodes[i] = t;
        built[n_leafs + i] = t;
        fprintf(stderr, "%s: loaded node %d: '%16s', %9zu bytes\n", fn, i, t->name, ggml_nbytes(t));
    }

    result->n_leafs = n_leafs;
    result->n_nodes = n_nodes;

    free(built);
    free(recs);
    return result;
}
