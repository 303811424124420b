// RWKV model files: the data-type tables, the size rule of a record, and the
// readers and writers of headers and records with their checks.

#include "rwkv_v3-file.h"
#include "rwkv_v3-error.h"
#include "rwkv_v3-sizing.h"

#include "ggml.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include <sys/stat.h>

#define RWKV_SOURCE "otherarch/rwkv_v3/rwkv_v3-file.cpp"

// The name the checks use for the first code without a type.
static const uint32_t TYPE_COUNT = RWKV_TYPE_COUNT;

// Indexed by the file's data type code, so the order is part of the format. The extra last entry
// lets a message name RWKV_TYPE_COUNT itself without reading past the table.
const char * const rwkv_type_to_string[RWKV_TYPE_COUNT + 1] = {
    "FP32", "FP16", "Q4_0", "Q4_1", "Q4_1_O", "Q4_2", "Q4_3", "Q5_0", "Q5_1", "Q8_0", "unknown",
};

// Runs parallel to the name table. GGML_TYPE_COUNT marks a code that has a name but no usable
// tensor type: codes 4, 5 and 6 (Q4_1_O, Q4_2, Q4_3) and the closing entry. Readers test for it
// before they size or create a tensor.
const enum ggml_type rwkv_type_to_ggml[RWKV_TYPE_COUNT + 1] = {
    GGML_TYPE_F32,   GGML_TYPE_F16,   GGML_TYPE_Q4_0,  GGML_TYPE_Q4_1,  GGML_TYPE_COUNT, GGML_TYPE_COUNT,
    GGML_TYPE_COUNT, GGML_TYPE_Q5_0,  GGML_TYPE_Q5_1,  GGML_TYPE_Q8_0,  GGML_TYPE_COUNT,
};

// ggml codes 4 and 5 are the tensor library's own removed 4-bit formats.
const enum rwkv_type rwkv_type_from_ggml[GGML_TYPE_COUNT + 1] = {
    RWKV_TYPE_FP32,  RWKV_TYPE_FP16,  RWKV_TYPE_Q4_0,  RWKV_TYPE_Q4_1,  RWKV_TYPE_Q4_2,  RWKV_TYPE_Q4_3,
    RWKV_TYPE_Q5_0,  RWKV_TYPE_Q5_1,  RWKV_TYPE_Q8_0,  RWKV_TYPE_COUNT, RWKV_TYPE_COUNT, RWKV_TYPE_COUNT,
    RWKV_TYPE_COUNT, RWKV_TYPE_COUNT, RWKV_TYPE_COUNT, RWKV_TYPE_COUNT, RWKV_TYPE_COUNT, RWKV_TYPE_COUNT,
    RWKV_TYPE_COUNT, RWKV_TYPE_COUNT, RWKV_TYPE_COUNT,
};

// The loop stops before the closing entry, so the text "unknown" gives RWKV_TYPE_COUNT like any
// other unmatched name. Case counts: "q5_0" does not match. text must not be NULL, as strcmp reads
// it at once.
enum rwkv_type rwkv_type_from_string(const char * text) {
    for (uint32_t i = 0; i < TYPE_COUNT; i++) {
        if (strcmp(text, rwkv_type_to_string[i]) == 0) {
            return (enum rwkv_type) i;
        }
    }
    return RWKV_TYPE_COUNT;
}

// Version 100 passes here for all data types; rwkv_fread_file_header then narrows quantized models
// to 101 when asked to verify.
bool rwkv_is_file_version_in_range(uint32_t version) {
    return version == 100 || version == 101;
}

// For a packed tensor of 10 floats both measures give 40 bytes; the stride measure is larger when
// rows are padded. Multiplying before dividing matters for block formats, where one element takes
// a fraction of a byte and the quotient alone would round down.
size_t rwkv_nbytes_old(const struct ggml_tensor * tensor) {
    const size_t by_elements = (size_t) ggml_nelements(tensor) * ggml_type_size(tensor->type) / ggml_blck_size(tensor->type);
    const size_t by_stride   = (size_t) tensor->ne[3] * tensor->nb[3];
    return by_elements > by_stride ? by_elements : by_stride;
}

// ---------------------------------------------------------------------------
// Plain reads and writes

bool rwkv_fbytes_left(FILE * file, uint64_t & left) {
    // The size comes from the open descriptor and the position from the stream, so the stream is
    // not moved. This needs a seekable file: ftello fails on a pipe, and left is then not set.
    struct stat st;
    const off_t pos = ftello(file);
    if (pos < 0 || fstat(fileno(file), &st) != 0) {
        return false;
    }
    // The comparison comes before the subtraction because both are unsigned: position 120 in a
    // file of 100 bytes must give 0, not a huge wrapped count.
    left = (uint64_t) st.st_size > (uint64_t) pos ? (uint64_t) st.st_size - (uint64_t) pos : 0;
    return true;
}

bool rwkv_fread_uint32(FILE * file, uint32_t & value) {
    return fread(&value, sizeof(uint32_t), 1, file) == 1;
}

bool rwkv_fread_string(FILE * file, uint32_t length, std::string & text) {
    uint64_t left = 0;
    // The length comes from the file and may claim up to 4 GiB, so it is held against the bytes
    // left before it sizes the string.
    if (!rwkv_fbytes_left(file, left) || length > left) {
        return false;
    }
    try {
        text.resize(length);
    } catch (const std::bad_alloc &) {
        // Running out of memory becomes an ordinary failed read, so callers need no exception
        // handling for it.
        return false;
    }
    return fread(&text[0], length, 1, file) == 1;
}

bool rwkv_fread_data(FILE * file, size_t length, void * buffer) {
    return fread(buffer, length, 1, file) == 1;
}

bool rwkv_fwrite_uint32(FILE * file, uint32_t value) {
    return fwrite(&value, sizeof(uint32_t), 1, file) == 1;
}

bool rwkv_fwrite_string(FILE * file, const std::string & text) {
    return fwrite(text.data(), text.size(), 1, file) == 1;
}

bool rwkv_fwrite_data(FILE * file, const void * buffer, size_t length) {
    return fwrite(buffer, length, 1, file) == 1;
}

// ---------------------------------------------------------------------------
// Headers

bool rwkv_fread_file_header(FILE * file, struct rwkv_file_header & header, bool verify_data_type) {
    RWKV_ENSURE(RWKV_E_READ, rwkv_fread_data(file, sizeof(struct rwkv_file_header), &header));
    RWKV_ENSURE(RWKV_E_MAGIC, header.magic == 0x67676d66);
    RWKV_ENSURE_MSG(RWKV_E_VERSION, rwkv_is_file_version_in_range(header.version), "Unsupported file version %d",
                    (int) header.version);
    // This must precede the lookups below, which use data_type as a table index.
    RWKV_ENSURE_MSG(RWKV_E_DATA_TYPE, header.data_type < TYPE_COUNT, "Model data type out of range (%d > %d)",
                    (int) header.data_type, (int) TYPE_COUNT - 1);

    // Without verification a header naming a removed format still passes, which lets a caller
    // inspect a file whose tensors cannot be loaded.
    if (verify_data_type) {
        const enum ggml_type ggml_type = rwkv_type_to_ggml[header.data_type];

        RWKV_ENSURE_MSG(RWKV_E_DATA_TYPE, ggml_type != GGML_TYPE_COUNT,
                        "Models in %s format cannot be loaded anymore because the format was removed.\n"
                        "You need to quantize the model into another format or use an older version of this library.",
                        rwkv_type_to_string[header.data_type]);

        // FP32 and FP16 models pass with either version. A Q5_0 model of version 100 is refused,
        // while the same type with version 101 passes.
        RWKV_ENSURE_MSG(RWKV_E_DATA_TYPE, (!ggml_is_quantized(ggml_type) || header.version == 101),
                        "The quantized model file in %s format was created with an old version of this library and "
                        "can not be loaded anymore.\n"
                        "You need to requantize the model or use an older version of this library.",
                        rwkv_type_to_string[header.data_type]);
    }

    return true;
}

bool rwkv_fwrite_file_header(FILE * file, const struct rwkv_file_header & header) {
    RWKV_ENSURE(RWKV_E_WRITE, rwkv_fwrite_data(file, &header, sizeof(struct rwkv_file_header)));
    return true;
}

uint64_t rwkv_tensor_header::size() const {
    // The code may exceed the table when the header did not come through the checking reader, so
    // the range is tested before indexing.
    const enum ggml_type type = data_type < TYPE_COUNT ? rwkv_type_to_ggml[data_type] : GGML_TYPE_COUNT;
    if (type == GGML_TYPE_COUNT) {
        return 0; // no tensor-library type: a reader refuses such a record first
    }
    return rwkv_future_tensor::size(type, width, height);
}

bool rwkv_frecord_fits(FILE * file, uint64_t key_length, uint64_t n_blocks, uint64_t block_bytes, uint64_t & left) {
    if (!rwkv_fbytes_left(file, left)) {
        return false;
    }
    // The order of the tests keeps the arithmetic in range: the key must fit before it is
    // subtracted, and the block size must be nonzero before it divides. Dividing the room avoids a
    // product that could wrap. With 1000 bytes left, a key of 20 and blocks of 4 bytes, up to 245
    // blocks fit.
    return key_length <= left && block_bytes > 0 && n_blocks <= (left - key_length) / block_bytes;
}

// The record's key and data lie within the file. The size is taken in whole
// blocks first, so no product can wrap whatever the extents claim.
static bool rwkv_fits_in_file(FILE * file, const struct rwkv_tensor_header & header, uint64_t & left) {
    const enum ggml_type type   = rwkv_type_to_ggml[header.data_type];
    // Widened to 64 bits before multiplying: 100000 x 100000 elements exceed 32 bits, while the
    // largest two 32-bit extents still fit in 64. The type must already be known to have a tensor
    // type.
    const uint64_t       blocks = (uint64_t) header.width * header.height / ggml_blck_size(type);
    return rwkv_frecord_fits(file, header.key_length, blocks, ggml_type_size(type), left);
}

bool rwkv_fread_tensor_header(FILE * file, struct rwkv_tensor_header & header) {
    // Takes the 16 bytes both record forms share. The fifth word is read further down and only for
    // two dimensions; for one dimension those bytes already belong to the key.
    RWKV_ENSURE(RWKV_E_READ, rwkv_fread_data(file, sizeof(struct rwkv_tensor_header) - sizeof(uint32_t), &header));
    // A height of 1 lets the size and fit computations treat a one-dimensional record as a single
    // row.
    header.height = 1;

    RWKV_ENSURE_MSG(RWKV_E_SHAPE, header.dim_count == 1 || header.dim_count == 2,
                    "Tensor has an invalid shape (%d dimensions)", (int) header.dim_count);
    RWKV_ENSURE_MSG(RWKV_E_DATA_TYPE, header.data_type < TYPE_COUNT, "Tensor data type out of range (%d > %d)",
                    (int) header.data_type, (int) TYPE_COUNT - 1);
    RWKV_ENSURE_MSG(RWKV_E_DATA_TYPE, rwkv_type_to_ggml[header.data_type] != GGML_TYPE_COUNT,
                    "Tensor data type (%s) is no longer supported", rwkv_type_to_string[header.data_type]);

    if (header.dim_count == 2) {
        RWKV_ENSURE(RWKV_E_READ, rwkv_fread_uint32(file, header.height));
    }

    // The tensor library takes rows of whole blocks only, and a stranger's
    // extents must not size anything the file cannot hold.
    const enum ggml_type ggml_type = rwkv_type_to_ggml[header.data_type];
    // With blocks of 32 elements, a width of 64 passes and a width of 48 leaves a remainder of 16
    // and is refused.
    RWKV_ENSURE_MSG(RWKV_E_DIMENSION, header.width % ggml_blck_size(ggml_type) == 0,
                    "Tensor width %u is not a multiple of the block size %d of %s", header.width,
                    ggml_blck_size(ggml_type), rwkv_type_to_string[header.data_type]);
    // Starts at 0 because the message prints it even when the stream's position or size could not
    // be read.
    uint64_t left = 0;
    RWKV_ENSURE_MSG(RWKV_E_READ, rwkv_fits_in_file(file, header, left),
                    "Tensor key and data (%u x %u %s) run past the end of the file (%" PRIu64 " bytes left)",
                    header.width, header.height, rwkv_type_to_string[header.data_type], left);

    return true;
}

bool rwkv_fwrite_tensor_header(FILE * file, const struct rwkv_tensor_header & header) {
    // Leaves out the height word for one dimension, matching the 16-byte form the reader expects;
    // writing it would shift the key by four bytes.
    RWKV_ENSURE(RWKV_E_WRITE, rwkv_fwrite_data(file, &header, sizeof(struct rwkv_tensor_header) - (header.dim_count == 1 ? sizeof(uint32_t) : 0)));
    return true;
}

// ---------------------------------------------------------------------------
// Records

// Forward only: a count beyond the range of a file offset fails.
static bool rwkv_fskip_bytes(FILE * file, uint64_t count) {
    // The limit keeps the cast from turning a huge count into a negative offset, which would seek
    // backwards. Seeking past the end is no error for fseeko, so a truncated record has to be
    // caught by the fit check in rwkv_fread_tensor_header.
    return count <= (uint64_t) INT64_MAX && fseeko(file, (off_t) count, SEEK_CUR) == 0;
}

bool rwkv_fskip_tensor_data(FILE * file, const struct rwkv_tensor_header & header) {
    return rwkv_fskip_bytes(file, header.key_length + header.size());
}

bool rwkv_fread_tensor_header_and_skip(FILE * file, struct rwkv_tensor_header & header) {
    // Zero adds no bits: the inner reader has already recorded the cause, and this outer check
    // contributes another location line to the report.
    RWKV_ENSURE(0, rwkv_fread_tensor_header(file, header));
    RWKV_ENSURE(RWKV_E_DATA, rwkv_fskip_tensor_data(file, header));
    return true;
}

bool rwkv_fread_ggml_tensor_data(FILE * file, const struct rwkv_tensor_header & header, struct ggml_context * ctx,
                                 std::string & name, struct ggml_tensor *& tensor) {
    // The key lies between the header and the data, so it is read first; later messages can then
    // name the tensor.
    RWKV_ENSURE_MSG(RWKV_E_READ, rwkv_fread_string(file, header.key_length, name), "Failed to read tensor name");

    const enum ggml_type ggml_type = header.data_type < TYPE_COUNT ? rwkv_type_to_ggml[header.data_type] : GGML_TYPE_COUNT;
    RWKV_ENSURE_MSG(RWKV_E_UNSUPPORTED, ggml_type != GGML_TYPE_COUNT, "Unsupported tensor data type %s from %s",
                    rwkv_type_to_string[header.data_type < TYPE_COUNT ? header.data_type : TYPE_COUNT], name.c_str());

    tensor = header.dim_count == 1 ? ggml_new_tensor_1d(ctx, ggml_type, header.width)
                                   : ggml_new_tensor_2d(ctx, ggml_type, header.width, header.height);
    RWKV_ENSURE_MSG(RWKV_E_ALLOC, tensor, "Failed to allocate tensor");

    // ggml keeps a name in a fixed-size field and cuts a longer one, while the caller's name
    // string holds the full key.
    ggml_set_name(tensor, name.c_str());

    // The data go straight into the tensor's memory, so ctx must be one that gives its tensors
    // memory.
    RWKV_ENSURE_MSG(RWKV_E_READ, rwkv_fread_data(file, rwkv_nbytes_old(tensor), tensor->data),
                    "Failed to read tensor data from %s", name.c_str());
    return true;
}

bool rwkv_fread_ggml_tensor(FILE * file, struct ggml_context * ctx, std::string & name, struct ggml_tensor *& tensor) {
    struct rwkv_tensor_header header;
    RWKV_ENSURE_MSG(0, rwkv_fread_tensor_header(file, header), "Invalid tensor header");
    return rwkv_fread_ggml_tensor_data(file, header, ctx, name, tensor);
}

bool rwkv_fread_tensor_data(FILE * file, struct rwkv_tensor & output, void * buffer) {
    const size_t data_size = output.header.size();
    RWKV_ENSURE(RWKV_E_READ, rwkv_fread_string(file, output.header.key_length, output.name));

    // With a buffer, just the buffer is filled and output.data keeps its earlier value.
    if (buffer) {
        RWKV_ENSURE(RWKV_E_READ, rwkv_fread_data(file, data_size, buffer));
    } else {
        // Only the data are left to pass: the key was just read.
        output.data = NULL;
        RWKV_ENSURE(RWKV_E_READ, rwkv_fskip_bytes(file, data_size));
    }

    return true;
}

bool rwkv_fread_tensor(FILE * file, struct rwkv_tensor & output, void * buffer) {
    RWKV_ENSURE(0, rwkv_fread_tensor_header(file, output.header));
    RWKV_ENSURE(0, rwkv_fread_tensor_data(file, output, buffer));
    return true;
}

// The reader finds the data by header.key_length, while the bytes written here are those of name,
// so the two lengths must agree or the rest of the file is read out of step. A failure midway
// leaves a partial record in the file.
bool rwkv_fwrite_tensor(FILE * file, const struct rwkv_tensor & tensor) {
    RWKV_ENSURE(0, rwkv_fwrite_tensor_header(file, tensor.header));
    RWKV_ENSURE(0, rwkv_fwrite_string(file, tensor.name));
    RWKV_ENSURE(0, rwkv_fwrite_data(file, tensor.data, tensor.header.size()));
    return true;
}
