// Reader of the GGML-family LLaMA files and the model loader over it.

#include "llama_v3-loader.h"
#include "llama_v3-impl.h"

#include "ggml-cuda.h"

#include <algorithm>
#include <stdexcept>

// Extents kept per tensor record. A record of more dimensions than this is
// never a model tensor; its extents are skipped so that the refusal can name
// it, and nothing is allocated for them.
#define LLAMA_V3_MAX_RECORD_DIMS 4

// Bytes of the tensor pool one tensor object takes (object header and tensor
// record); the data of an unmapped tensor comes on top, padded like every
// pool object.
static size_t llama_v3_tensor_pool_room(void) {
    return std::max<size_t>(400, ggml_tensor_overhead());
}

static bool llama_v3_type_accepted(uint32_t type) {
    switch (type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

void llama_v3_check_rows(const std::string & name, uint32_t ne0, enum ggml_type type) {
    // A row is a whole number of blocks in every block layout; the tensor
    // library refuses any other shape outright.
    const int blck = ggml_blck_size(type);
    if (ne0 % blck != 0) {
        throw std::runtime_error(format("llama: tensor '%s' has %u values per row, not a multiple of the %d of a %s block",
                                        name.c_str(), ne0, blck, ggml_type_name(type)));
    }
}

[[noreturn]] static void llama_v3_throw_eof(void) {
    throw std::runtime_error("unexpectedly reached end of file");
}

// ---------------------------------------------------------------------------
// llama_v3_file_loader

llama_v3_file_loader::llama_v3_file_loader(const char * fname, llama_v3_load_tensors_map & tensors_map)
    : file(fname, "rb") {
    LLAMA_V3_LOG_INFO("llama: loading model from %s\n", fname);
    read_magic();
    read_hparams();
    read_vocab();
    read_tensor_metadata(tensors_map);
}

size_t llama_v3_file_loader::bytes_left() const {
    const size_t pos = file.position();
    return pos < file.size ? file.size - pos : 0;
}

void llama_v3_file_loader::read_magic() {
    const uint32_t magic = file.read_word32();

    if (magic == LLAMA_V3_FILE_MAGIC_GGML) {
        file_version = LLAMA_V3_FILE_VERSION_GGML;
        return;
    }

    const uint32_t version = file.read_word32();

    switch (magic) {
        case LLAMA_V3_FILE_MAGIC_GGMF:
            switch (version) {
                case 1: file_version = LLAMA_V3_FILE_VERSION_GGMF_V1; return;
            }
            break;
        case LLAMA_V3_FILE_MAGIC_GGJT:
            switch (version) {
                case 1: file_version = LLAMA_V3_FILE_VERSION_GGJT_V1; return;
                case 2: file_version = LLAMA_V3_FILE_VERSION_GGJT_V2; return;
                case 3: file_version = LLAMA_V3_FILE_VERSION_GGJT_V3; return;
            }
    }

    throw std::runtime_error(format("unknown (magic, version) combination: %08x, %08x; is this really a GGML file?",
                                    magic, version));
}

void llama_v3_file_loader::read_hparams() {
    hparams.n_vocab   = file.read_word32();
    hparams.n_embd    = file.read_word32();
    hparams.n_mult    = file.read_word32();
    hparams.n_head    = file.read_word32();
    hparams.n_layer   = file.read_word32();
    hparams.n_rot     = file.read_word32();
    hparams.ftype     = (enum llama_v3_ftype) file.read_word32();
    hparams.n_head_kv = hparams.n_head;
}

void llama_v3_file_loader::read_vocab() {
    const bool   has_scores = file_version >= LLAMA_V3_FILE_VERSION_GGMF_V1;
    const size_t min_record = sizeof(uint32_t) + (has_scores ? sizeof(float) : 0);

    // Each record takes at least its length word (and score): a count that
    // cannot fit in what is left is a cut-short file, refused before the
    // table is sized.
    if (hparams.n_vocab > bytes_left() / min_record) {
        llama_v3_throw_eof();
    }

    vocab.id_to_token.resize(hparams.n_vocab);

    std::string word;
    for (uint32_t i = 0; i < hparams.n_vocab; i++) {
        const uint32_t len = file.read_word32();
        if (len > bytes_left()) {
            llama_v3_throw_eof();
        }
        word.resize(len);
        file.read_raw(&word[0], len);

        float score = 0.0f;
        if (has_scores) {
            file.read_raw(&score, sizeof(score));
        }

        vocab.token_to_id[word] = (llama_v3_vocab::id) i;

        auto & tok_score = vocab.id_to_token[i];
        tok_score.text   = word;
        tok_score.score  = score;
    }
}

void llama_v3_file_loader::read_tensor_metadata(llama_v3_load_tensors_map & tensors_map) const {
    while (file.position() < file.size) {
        llama_v3_load_tensor lt;

        const uint32_t n_dims   = file.read_word32();
        const uint32_t name_len = file.read_word32();
        const uint32_t type     = file.read_word32();

        if (n_dims > bytes_left() / sizeof(uint32_t)) {
            llama_v3_throw_eof();
        }
        if (n_dims <= LLAMA_V3_MAX_RECORD_DIMS) {
            lt.ne.resize(n_dims);
            file.read_raw(lt.ne.data(), sizeof(uint32_t) * n_dims);
        } else {
            file.seek_to(sizeof(uint32_t) * n_dims, SEEK_CUR);
        }

        if (name_len > bytes_left()) {
            llama_v3_throw_eof();
        }
        lt.name.resize(name_len);
        file.read_raw(&lt.name[0], name_len);

        if (n_dims < 1 || n_dims > 2) {
            throw std::runtime_error(format("llama: tensor '%s' should not be %u-dimensional", lt.name.c_str(), n_dims));
        }
        if (!llama_v3_type_accepted(type)) {
            throw std::runtime_error(format("unrecognized tensor type %u\n", type));
        }
        lt.type = (enum ggml_type) type;

        llama_v3_check_rows(lt.name, lt.ne[0], lt.type);

        if (file_version >= LLAMA_V3_FILE_VERSION_GGJT_V1) {
            // skip to the next multiple of 32 bytes
            file.seek_to((32 - file.position() % 32) % 32, SEEK_CUR);
        }

        lt.file_off = file.position();
        lt.size     = llama_v3_calc_tensor_size(lt.ne, lt.type);

        // Data that would run past the end is a cut-short file, refused here
        // rather than when the weights are read (or mapped) later.
        if (lt.file_off > file.size || lt.size > file.size - lt.file_off) {
            llama_v3_throw_eof();
        }
        file.seek_to(lt.size, SEEK_CUR);

        tensors_map.tensors.push_back(std::move(lt));
        const llama_v3_load_tensor & added = tensors_map.tensors.back();
        tensors_map.index_by_name[added.name] = tensors_map.tensors.size() - 1;
    }
}

// ---------------------------------------------------------------------------
// llama_v3_model_loader

llama_v3_model_loader::llama_v3_model_loader(const std::string & fname, bool map_file) : map_file(map_file) {
    // the file loader fills tensors_map, so it is made once the map exists
    file_loader.reset(new llama_v3_file_loader(fname.c_str(), tensors_map));

    // Mapped weights are used where they lie: the kernels read their floats
    // and block scales in place, which needs at least 4-byte alignment.
    if (map_file) {
        for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
            if (lt.file_off % 4 != 0) {
                LLAMA_V3_LOG_WARN("llama: can't use mmap because tensors are not aligned; convert to new format to "
                                  "avoid this\n");
                this->map_file = false;
                break;
            }
        }
    }
}

void llama_v3_model_loader::ctx_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
    *ctx_size_p     = 0;
    *mmapped_size_p = 0;
    for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
        *ctx_size_p += llama_v3_tensor_pool_room();
        if (map_file) {
            *mmapped_size_p += lt.size + 16;
        } else {
            *ctx_size_p += GGML_PAD(lt.size, GGML_MEM_ALIGN);
        }
    }
}

const llama_v3_load_tensor & llama_v3_model_loader::check_tensor(const std::string & name,
                                                                 const std::vector<uint32_t> & ne) const {
    auto it = tensors_map.index_by_name.find(name);
    if (it == tensors_map.index_by_name.end()) {
        throw std::runtime_error(format("llama: tensor '%s' is missing from model", name.c_str()));
    }
    const llama_v3_load_tensor & lt = tensors_map.tensors.at(it->second);

    if (lt.ne != ne) {
        throw std::runtime_error(format("llama: tensor '%s' has wrong shape; expected %s, got %s", name.c_str(),
                                        llama_v3_format_tensor_shape(ne).c_str(),
                                        llama_v3_format_tensor_shape(lt.ne).c_str()));
    }
    return lt;
}

struct ggml_tensor * llama_v3_model_loader::get_tensor(const std::string & name, const std::vector<uint32_t> & ne,
                                                       enum ggml_backend_type backend) {
    check_tensor(name, ne);
    llama_v3_load_tensor & lt = tensors_map.tensors.at(tensors_map.index_by_name.at(name));

    if (backend != GGML_BACKEND_CPU) {
        ggml_set_no_alloc(ggml_ctx, true);
    }
    struct ggml_tensor * tensor;
    if (lt.ne.size() == 2) {
        tensor = ggml_new_tensor_2d(ggml_ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
    } else {
        LLAMA_V3_ASSERT(lt.ne.size() == 1);
        tensor = ggml_new_tensor_1d(ggml_ctx, lt.type, lt.ne.at(0));
    }
    if (backend != GGML_BACKEND_CPU) {
        ggml_set_no_alloc(ggml_ctx, map_file);
    }
    if (tensor == NULL) {
        // the pool was sized for fewer or smaller tensors than asked for
        throw std::runtime_error(format("llama: no room in the tensor pool for tensor '%s'", name.c_str()));
    }
    ggml_set_name(tensor, lt.name.c_str());
    LLAMA_V3_ASSERT(lt.ggml_tensor == NULL); // if this fails, we called get_tensor twice on the same tensor

    tensor->backend = backend;
    lt.ggml_tensor  = tensor;
    n_created++;
    return tensor;
}

void llama_v3_model_loader::check_all_claimed() const {
    if (n_created != tensors_map.tensors.size()) {
        throw std::runtime_error("llama: file contained more tensors than expected");
    }
}

void llama_v3_model_loader::read_tensor_data(llama_v3_load_tensor & lt) const {
    if (map_file) {
        lt.data = (uint8_t *) mapping->addr + lt.file_off;
    } else {
        const llama_v3_file & file = file_loader->file;
        file.seek_to(lt.file_off, SEEK_SET);
        file.read_raw(lt.data, lt.size);
    }
}

void llama_v3_model_loader::load_all_data(llama_v3_progress_callback progress_callback,
                                          void * progress_callback_user_data, llama_v3_mlock * lmlock) {
    size_t data_size     = 0;
    size_t prefetch_size = file_loader->file.size;
    for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
        data_size += lt.size;
        if (lt.ggml_tensor != NULL && lt.ggml_tensor->backend != GGML_BACKEND_CPU) {
            prefetch_size -= lt.size;
        }
    }

    if (map_file) {
        mapping.reset(new llama_v3_mmap(&file_loader->file, prefetch_size, ggml_is_numa()));
        if (lmlock) {
            lmlock->attach(mapping->addr);
        }
    }

    size_t done_size = 0;
    size_t lock_size = 0;
    for (llama_v3_load_tensor & lt : tensors_map.tensors) {
        if (progress_callback) {
            // a file of empty tensors only has nothing to count
            progress_callback(data_size > 0 ? (float) done_size / (float) data_size : 0.0f,
                              progress_callback_user_data);
        }
        LLAMA_V3_ASSERT(lt.ggml_tensor); // check_all_claimed() ensures this
        lt.data = (uint8_t *) lt.ggml_tensor->data;

        // a tensor placed on the GPU is read through a host block of its own
        std::vector<uint8_t> gpu_staging;
        if (!map_file && lt.data == NULL) {
            GGML_ASSERT(lt.ggml_tensor->backend != GGML_BACKEND_CPU);
            gpu_staging.resize(ggml_nbytes(lt.ggml_tensor));
            lt.data = gpu_staging.data();
        }

        read_tensor_data(lt);

        switch (lt.ggml_tensor->backend) {
            case GGML_BACKEND_CPU:
                lt.ggml_tensor->data = lt.data;
                if (map_file && lmlock) {
                    lock_size += lt.size;
                    lmlock->extend_to(lock_size);
                }
                break;
            case GGML_BACKEND_GPU:
            case GGML_BACKEND_GPU_SPLIT:
                ggml_cuda_transform_tensor(lt.data, lt.ggml_tensor);
                if (!map_file) {
                    lt.data = NULL; // the staging block goes with this record's turn
                }
                break;
            default:
                continue;
        }

        done_size += lt.size;
    }
}
