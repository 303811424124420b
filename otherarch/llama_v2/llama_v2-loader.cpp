// Part files, tensor records and weight loading of the LLaMA v2 runtime.

#include "llama_v2-loader.h"
#include "llama_v2-impl.h"

#include <climits>
#include <cstring>
#include <stdexcept>

// Reads a model from one or more part files and turns its records into loaded tensors. Each file
// loader takes its file in sequence, from magic to tensor records, and adds shards to a map shared
// by the parts. The model loader opens part 0, derives the number of parts from it, then joins the
// shards. After that the caller can size its pool with calc_sizes, make tensors with get_tensor,
// and call load_all_data last, since it asserts that each record has its tensor. Rejected file
// contents are raised as std::runtime_error.
const char * llama_v2_file_version_name(llama_v2_file_version version) {
    switch (version) {
        case LLAMA_V2_FILE_VERSION_GGML:
            return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGMF_V1:
            return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGJT_V1:
            return "ggjt v1 (pre #1405)";
        case LLAMA_V2_FILE_VERSION_GGJT_V2:
            return "ggjt v2 (pre #1508)";
        case LLAMA_V2_FILE_VERSION_GGJT_V3:
            return "ggjt v3 (latest)";
    }
    return "unknown";
}

// Holds the further parts of a split model to the header of part 0.
bool llama_v2_hparams::operator!=(const llama_v2_hparams & other) const {
    return n_vocab != other.n_vocab || n_ctx != other.n_ctx || n_embd != other.n_embd || n_mult != other.n_mult ||
           n_head != other.n_head || n_layer != other.n_layer || n_rot != other.n_rot || ftype != other.ftype;
}

// ---------------------------------------------------------------------------
// One part file

// The file comes from a stranger: a length or count that the bytes left
// cannot hold is refused before anything is sized by it.
static void need_bytes(const llama_v2_file & file, size_t n_items, size_t item_size) {
    const size_t pos  = file.position();
    const size_t left = pos < file.size ? file.size - pos : 0;
    // Dividing avoids a product that a huge count could wrap. With 100 bytes left and 8-byte items
    // the limit is 12, so 12 items pass and 13 throw.
    if (item_size != 0 && n_items > left / item_size) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

// The order of the reads is the file layout. The version found first decides whether vocabulary
// entries carry scores and whether tensor data is aligned, and the hyper-parameters give the
// number of entries.
llama_v2_file_loader::llama_v2_file_loader(const char * fname, size_t file_idx, llama_v2_load_tensors_map & tensors_map)
    : file(fname, "rb") {
    fprintf(stderr, "llama: loading model from %s\n", fname);
    read_magic();
    read_hparams();
    read_vocab();
    read_tensor_metadata(file_idx, tensors_map);
}

void llama_v2_file_loader::read_magic() {
    const uint32_t magic = file.read_word32();
    uint32_t version     = 0;
    if (magic != 0x67676d6cu) { // "ggml" has no version word
        version = file.read_word32();
    }
    // Each magic is accepted with its listed versions only, so 0x67676a74 followed by 4 is refused
    // instead of being read with a wrong layout.
    if (magic == 0x67676d6cu && version == 0) {
        file_version = LLAMA_V2_FILE_VERSION_GGML;
    } else if (magic == 0x67676d66u && version == 1) {
        file_version = LLAMA_V2_FILE_VERSION_GGMF_V1;
    } else if (magic == 0x67676a74u && version == 1) {
        file_version = LLAMA_V2_FILE_VERSION_GGJT_V1;
    } else if (magic == 0x67676a74u && version == 2) {
        file_version = LLAMA_V2_FILE_VERSION_GGJT_V2;
    } else if (magic == 0x67676a74u && version == 3) {
        file_version = LLAMA_V2_FILE_VERSION_GGJT_V3;
    } else {
        throw std::runtime_error(
            format("unknown (magic, version) combination: %08x, %08x; is this really a GGML file?", magic, version));
    }
}

// Seven consecutive 32-bit words; swapping two reads would mix up their meaning without an error
// here. n_ctx is not among them.
void llama_v2_file_loader::read_hparams() {
    hparams.n_vocab = file.read_word32();
    hparams.n_embd  = file.read_word32();
    hparams.n_mult  = file.read_word32();
    hparams.n_head  = file.read_word32();
    hparams.n_layer = file.read_word32();
    hparams.n_rot   = file.read_word32();
    hparams.ftype   = file.read_word32();
}

void llama_v2_file_loader::read_vocab() {
    // Entry indexes become signed llama_v2_token ids below, so the count has to stay within the
    // signed range.
    if (hparams.n_vocab > (uint32_t) INT32_MAX) {
        throw std::runtime_error(format("llama: bad hyper-parameters: n_vocab %u is out of range", hparams.n_vocab));
    }
    uint32_t n_read = hparams.n_vocab;
    // Such a file is read as holding one entry fewer than its header says. The last id, 32000,
    // keeps the empty text and zero score that the resize gives it, and gets no entry in
    // token_to_id.
    if (file_version == LLAMA_V2_FILE_VERSION_GGML && hparams.n_vocab == 32001) {
        printf("---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
        n_read = 32000;
    }
    // each entry is at least its length word (and its score)
    const size_t min_entry = file_version >= LLAMA_V2_FILE_VERSION_GGMF_V1 ? 8 : 4;
    // Must come before the resize, which would otherwise allocate whatever the header claims.
    // 32000 entries with scores need at least 256000 bytes left in the file.
    need_bytes(file, n_read, min_entry);

    vocab.id_to_token.resize(hparams.n_vocab, { std::string(), 0.0f });
    for (uint32_t i = 0; i < n_read; i++) {
        const uint32_t len = file.read_word32();
        need_bytes(file, len, 1);
        std::string word(len, '\0');
        file.read_raw(&word[0], len);

        float score = 0.0f;
        if (file_version >= LLAMA_V2_FILE_VERSION_GGMF_V1) {
            file.read_raw(&score, sizeof(score));
        }
        // Needs word before it is moved from below. If two entries share a text, the later id wins
        // in this map, while id_to_token keeps both.
        vocab.token_to_id[word] = (llama_v2_token) i;

        llama_v2_vocab::token_score & tok_score = vocab.id_to_token[i];
        tok_score.tok                           = std::move(word);
        tok_score.score                         = score;
    }
}

// There is no record count to go by: records are read until the end of the file, so trailing bytes
// would be parsed as another record. Only shapes and offsets are kept here; the weights are read
// or mapped later by load_data_for.
void llama_v2_file_loader::read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map & tensors_map) {
    while (file.position() < file.size) {
        llama_v2_load_tensor_shard shard;
        const uint32_t n_dims   = file.read_word32();
        const uint32_t name_len = file.read_word32();
        const uint32_t type     = file.read_word32();
        need_bytes(file, n_dims, sizeof(uint32_t));
        shard.ne.resize(n_dims);
        file.read_raw(shard.ne.data(), sizeof(shard.ne[0]) * n_dims);
        need_bytes(file, name_len, 1);
        std::string name(name_len, '\0');
        file.read_raw(&name[0], name_len);
        // Checked after the shape and the name have been read, so that the message can name the
        // tensor.
        if (n_dims < 1 || n_dims > 2) {
            throw std::runtime_error(format("llama: tensor '%s' should not be %u-dimensional", name.c_str(), n_dims));
        }
        // The raw number has to be in range before it is cast to the enum and used to compute a
        // size.
        if (type > GGML_V2_TYPE_Q8_0) {
            throw std::runtime_error(format("unrecognized tensor type %u\n", type));
        }
        shard.type = (enum ggml_v2_type) type;

        // The mask gives the distance to the next multiple of 32: position 100 moves on by 28 to
        // 128, and position 128 stays where it is.
        if (file_version >= LLAMA_V2_FILE_VERSION_GGJT_V1) {
            // data is aligned to 32 bytes from the start of the file
            file.seek_to(-file.position() & 31, SEEK_CUR);
        }
        shard.file_idx = file_idx;
        shard.file_off = file.position();
        // The record stores no byte count, so the size follows from the shape and type.
        shard.size     = llama_v2_calc_tensor_size(shard.ne, shard.type);
        // data past the end would fail a read, and fault a mapped tensor
        need_bytes(file, shard.size, 1);
        file.seek_to(shard.size, SEEK_CUR);

        // The first mention of a name creates its entry and later ones append to it. As the parts
        // are opened in order, the shards stand in part order, which the joining of rows and
        // columns depends on.
        auto it = tensors_map.name_to_idx.find(name);
        size_t idx;
        if (it != tensors_map.name_to_idx.end()) {
            idx = it->second;
        } else {
            tensors_map.tensors.emplace_back();
            tensors_map.tensors.back().name = name;
            idx                             = tensors_map.tensors.size() - 1;
            tensors_map.name_to_idx.emplace(name, idx);
        }
        tensors_map.tensors.at(idx).shards.push_back(shard);
    }
}

// ---------------------------------------------------------------------------
// The joined model

void llama_v2_check_rows(const std::string & name, uint32_t ne0, enum ggml_v2_type type) {
    // Block types pack a fixed number of values together. With blocks of 32, a row of 4096 values
    // is 128 blocks, while 4100 leaves 4 over and is refused; a block size of 1 passes any width.
    if (ne0 % ggml_v2_blck_size(type) != 0) {
        throw std::runtime_error(format("llama: tensor '%s' has rows of %u values, not whole blocks of its type %s",
                                        name.c_str(), ne0, ggml_v2_type_name(type)));
    }
}

// Tells which two-dimensional tensors are divided along ne[0], each part holding a slice of every
// row. The others are divided along ne[1], each part holding whole rows.
static bool splits_by_columns(const std::string & name) {
    return name.compare(0, 15, "tok_embeddings.") == 0 || name.find(".attention.wo.weight") != std::string::npos ||
           name.find(".feed_forward.w2.weight") != std::string::npos;
}

// Derives the whole tensor's type, split, shape and size from its shards. It must run after all
// parts have been read, because the number of shards is the factor by which the split axis grows.
static void join_shards(llama_v2_load_tensor & lt) {
    const llama_v2_load_tensor_shard & first = lt.shards.at(0);
    lt.type                                  = first.type;
    for (const llama_v2_load_tensor_shard & shard : lt.shards) {
        if (shard.type != first.type) {
            throw std::runtime_error(format("inconsistent tensor shard type in '%s'", lt.name.c_str()));
        }
    }
    // A one-dimensional tensor present in several parts is treated as repeated, not divided: its
    // shape stays as it is and load_data_for reads the first shard alone.
    if (lt.shards.size() == 1 || first.ne.size() == 1) {
        lt.split_type = LLAMA_V2_SPLIT_NONE;
    } else if (splits_by_columns(lt.name)) {
        lt.split_type = LLAMA_V2_SPLIT_BY_COLUMNS;
    } else {
        lt.split_type = LLAMA_V2_SPLIT_BY_ROWS;
    }
    // Equal shapes let the joined length be one shard's length times their number, and let the
    // column copy use one row size for all.
    for (const llama_v2_load_tensor_shard & shard : lt.shards) {
        if (shard.ne != first.ne) {
            throw std::runtime_error(format("inconsistent tensor shard shape in '%s': first was %s, other was %s",
                                            lt.name.c_str(), llama_v3_format_tensor_shape(first.ne).c_str(),
                                            llama_v3_format_tensor_shape(shard.ne).c_str()));
        }
    }
    // Tests the shard's row, not the joined one, since a column join places the parts' rows side
    // by side and each piece must end on a block boundary.
    llama_v2_check_rows(lt.name, first.ne[0], lt.type);
    lt.ne = first.ne;
    LLAMA_V2_ASSERT(lt.shards.size() <= UINT32_MAX);
    const uint32_t n_shards = (uint32_t) lt.shards.size();
    const size_t axis       = lt.split_type == LLAMA_V2_SPLIT_BY_COLUMNS ? 0 : 1;
    if (lt.split_type != LLAMA_V2_SPLIT_NONE) {
        // Two shards of {2560, 32000} split by columns become {5120, 32000}; two of {5120, 2560}
        // split by rows become {5120, 5120}. The product is formed in 64 bits so that a result too
        // large for ne can be detected.
        const uint64_t joined = (uint64_t) first.ne[axis] * n_shards;
        if (joined > UINT32_MAX) {
            throw std::runtime_error(format("overflow multiplying %llu * %llu", (unsigned long long) first.ne[axis],
                                            (unsigned long long) n_shards));
        }
        lt.ne[axis] = (uint32_t) joined;
    }
    lt.size = llama_v2_calc_tensor_size(lt.ne, lt.type);
}

llama_v2_model_loader::llama_v2_model_loader(const std::string & fname_base, bool use_mmap_in, bool vocab_only) {
    file_loaders.emplace_back(new llama_v2_file_loader(fname_base.c_str(), 0, tensors_map));
    uint32_t n_parts = 1;
    // The vocabulary is complete in part 0, so a vocabulary-only load opens no further file.
    if (!vocab_only) {
        auto it = tensors_map.name_to_idx.find("tok_embeddings.weight");
        if (it == tensors_map.name_to_idx.end()) {
            throw std::runtime_error("missing tok_embeddings.weight");
        }
        const uint32_t width = tensors_map.tensors.at(it->second).shards.at(0).ne.at(0);
        if (width == 0) {
            throw std::runtime_error(
                "llama: tok_embeddings.weight has rows of 0 values; cannot tell the number of parts");
        }
        // Each part holds an equal slice of the embedding width: n_embd 5120 with rows of 2560 in
        // part 0 means two parts.
        n_parts = file_loaders[0]->hparams.n_embd / width;
    }
    for (uint32_t i = 1; i < n_parts; i++) {
        // Part 0 has the plain name and later ones a numeric suffix: model.bin, model.bin.1,
        // model.bin.2.
        const std::string fname = fname_base + "." + std::to_string(i);
        file_loaders.emplace_back(new llama_v2_file_loader(fname.c_str(), i, tensors_map));
        if (file_loaders.back()->hparams != file_loaders[0]->hparams) {
            throw std::runtime_error("llama: hparams inconsistent between files");
        }
    }

    // The request can still be withdrawn below, so later code has to go by this member and not by
    // the argument.
    use_mmap = use_mmap_in;
    if (use_mmap) {
        bool aligned = true;
        for (const llama_v2_load_tensor & lt : tensors_map.tensors) {
            for (const llama_v2_load_tensor_shard & shard : lt.shards) {
                aligned = aligned && shard.file_off % 4 == 0;
            }
        }
        if (!aligned) {
            fprintf(stderr,
                    "llama: can't use mmap because tensors are not aligned; convert to new format to avoid this\n");
            use_mmap = false;
        } else if (file_loaders.size() > 1) {
            // the mapping covers part 0 only
            fprintf(stderr, "llama: can't use mmap for a model split over %zu files; reading it instead\n",
                    file_loaders.size());
            use_mmap = false;
        }
    }

    // Joins only once the last part has added its shards.
    for (llama_v2_load_tensor & lt : tensors_map.tensors) {
        join_shards(lt);
    }
}

// The pool pays for a tensor header and an object record per tensor in both modes. The data bytes
// are added to the pool when they will be read, and to the mapped size when the tensors will point
// into the file.
void llama_v2_model_loader::calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
    *ctx_size_p     = 0;
    *mmapped_size_p = 0;
    for (const llama_v2_load_tensor & lt : tensors_map.tensors) {
        *ctx_size_p += sizeof(struct ggml_v2_tensor) + GGML_V2_OBJECT_SIZE;
        *(use_mmap ? mmapped_size_p : ctx_size_p) += lt.size;
    }
}

const llama_v2_load_tensor & llama_v2_model_loader::check_tensor(const std::string & name,
                                                                 const std::vector<uint32_t> & ne) const {
    auto it = tensors_map.name_to_idx.find(name);
    if (it == tensors_map.name_to_idx.end()) {
        throw std::runtime_error(format("llama: tensor '%s' is missing from model", name.c_str()));
    }
    const llama_v2_load_tensor & lt = tensors_map.tensors.at(it->second);
    // Compares the joined shape, so the caller passes full dimensions even for a split model. The
    // number of dimensions has to match too.
    if (lt.ne != ne) {
        throw std::runtime_error(format("llama: tensor '%s' has wrong shape; expected %s, got %s", name.c_str(),
                                        llama_v3_format_tensor_shape(ne).c_str(),
                                        llama_v3_format_tensor_shape(lt.ne).c_str()));
    }
    return lt;
}

// Creates the tensor in ggml_ctx, which must be set beforehand, and ties it to its record so that
// load_all_data can find it. The contents are not loaded yet.
struct ggml_v2_tensor * llama_v2_model_loader::get_tensor(const std::string & name, const std::vector<uint32_t> & ne) {
    check_tensor(name, ne);
    llama_v2_load_tensor & lt = tensors_map.tensors.at(tensors_map.name_to_idx.at(name));
    struct ggml_v2_tensor * tensor;
    if (lt.ne.size() == 2) {
        tensor = ggml_v2_new_tensor_2d(ggml_ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
    } else {
        LLAMA_V2_ASSERT(lt.ne.size() == 1);
        tensor = ggml_v2_new_tensor_1d(ggml_ctx, lt.type, lt.ne.at(0));
    }
    if (tensor == NULL) {
        throw std::runtime_error(format("llama: no room for tensor '%s' in the weight pool", name.c_str()));
    }
    ggml_v2_set_name(tensor, lt.name.c_str());
    LLAMA_V2_ASSERT(lt.ggml_v2_tensor == NULL); // if this fails, we called get_tensor twice on the same tensor
    lt.ggml_v2_tensor = tensor;
    n_created++;
    return tensor;
}

void llama_v2_model_loader::load_all_data(llama_v2_progress_callback progress_callback,
                                          void * progress_callback_user_data, llama_v2_mlock * lmlock) {
    // The total is needed up front, as progress is reported as a fraction of bytes.
    size_t data_size = 0;
    for (const llama_v2_load_tensor & lt : tensors_map.tensors) {
        data_size += lt.size;
    }

    if (use_mmap) {
        // Kept as a member because the tensors will point straight into it; it has to outlive
        // their use.
        mapping.reset(llama_v2_mmap_file(&file_loaders.at(0)->file));
        if (!lmlock) {
            // pages of the mapping load lazily: there is no progress to tell
            progress_callback = NULL;
        }
        if (lmlock) {
            lmlock->attach(mapping->addr);
        }
    }

    size_t done_size = 0;
    for (llama_v2_load_tensor & lt : tensors_map.tensors) {
        // Reports the bytes finished before this tensor, so the first call gives 0 and the final
        // 1.0 comes after the loop.
        if (progress_callback) {
            progress_callback((float) done_size / data_size, progress_callback_user_data);
        }
        LLAMA_V2_ASSERT(lt.ggml_v2_tensor); // unused tensors should have been caught by load_data earlier
        // Starts from the memory the pool gave the tensor. When reading, load_data_for fills that
        // memory; when mapping, it replaces lt.data with an address inside the file, and the
        // assignment after the call passes this on to the tensor.
        lt.data = (uint8_t *) lt.ggml_v2_tensor->data;
        load_data_for(lt);
        lt.ggml_v2_tensor->data = lt.data;
        done_size += lt.size;
        if (use_mmap && lmlock) {
            lmlock->extend_to(done_size);
        }
    }
    if (progress_callback) {
        progress_callback(1.0f, progress_callback_user_data);
    }
}

void llama_v2_model_loader::load_data_for(llama_v2_load_tensor & lt) {
    if (use_mmap) {
        // Holds because the constructor turns mapping off when there is more than one file.
        LLAMA_V2_ASSERT(lt.shards.size() == 1);
        lt.data = (uint8_t *) mapping->addr + lt.shards.at(0).file_off;
    } else if (lt.split_type == LLAMA_V2_SPLIT_NONE) {
        const llama_v2_file & file = file_loaders.at(lt.shards.at(0).file_idx)->file;
        file.seek_to(lt.shards.at(0).file_off, SEEK_SET);
        file.read_raw(lt.data, lt.size);
    } else if (lt.split_type == LLAMA_V2_SPLIT_BY_ROWS) {
        // Rows lie one after another in memory, so appending the shards in part order gives the
        // joined tensor without a temporary copy.
        size_t offset = 0;
        for (const llama_v2_load_tensor_shard & shard : lt.shards) {
            const llama_v2_file & file = file_loaders.at(shard.file_idx)->file;
            file.seek_to(shard.file_off, SEEK_SET);
            file.read_raw(lt.data + offset, shard.size);
            offset += shard.size;
        }
        LLAMA_V2_ASSERT(offset == lt.size);
    } else if (lt.split_type == LLAMA_V2_SPLIT_BY_COLUMNS) {
        // Every output row needs a piece from each part, so all shards are held in memory at once,
        // which temporarily takes as much again as the tensor itself.
        std::vector<std::vector<uint8_t>> tmp_bufs(lt.shards.size());
        for (size_t i = 0; i < lt.shards.size(); i++) {
            const llama_v2_load_tensor_shard & shard = lt.shards[i];
            const llama_v2_file & file               = file_loaders.at(shard.file_idx)->file;
            file.seek_to(shard.file_off, SEEK_SET);
            tmp_bufs[i].resize(shard.size);
            file.read_raw(tmp_bufs[i].data(), shard.size);
        }
        const size_t num_rows           = lt.ne.at(1);
        // Two F16 shards of {2560, 32000} have 163840000 bytes each, which makes 5120 bytes per
        // shard row. A tensor with no rows gets 0 instead of a division by zero.
        const size_t per_shard_row_size = num_rows ? lt.shards.at(0).size / num_rows : 0;
        size_t out_offset               = 0;
        // Interleaves the parts row by row. In that example row 3 is taken from offset 15360 of
        // each buffer and lands at 30720 for part 0 and 35840 for part 1.
        for (size_t row = 0; row < num_rows; row++) {
            for (const std::vector<uint8_t> & tmp_buf : tmp_bufs) {
                memcpy(lt.data + out_offset, tmp_buf.data() + row * per_shard_row_size, per_shard_row_size);
                out_offset += per_shard_row_size;
            }
        }
        LLAMA_V2_ASSERT(out_offset == lt.size);
    }
}
