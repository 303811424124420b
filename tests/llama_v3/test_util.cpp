// File, mapping, memory lock, buffers and the tensor-record texts of the
// LLaMA v3 runtime.

#include "llama_v3-util.h"
#include "llama_v3-impl.h"
#include "model-factory.h"
#include "v3-fixtures.h"
#include "lora-writer.h"
#include "nonregular-paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The byte at offset i is (i * 7 + 3) modulo 256, so tests can work out what any offset holds: 17
// at offset 2, 45 at offset 6. The stream is closed on return, so the file is complete when the
// caller opens it.
std::string write_pattern(size_t n) {
    const std::string path = qv_temp_path("v3-bytes.bin");
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < n; i++) {
        out.put((char) (i * 7 + 3));
    }
    return path;
}

// Gives the text of the exception, so that a test can compare the whole message. When nothing is
// thrown the fixed text comes back, and the comparison fails with a readable reason.
std::string error_of(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

size_t page_size() {
    return (size_t) sysconf(_SC_PAGESIZE);
}

} // namespace

TEST(LlamaV3File, ReadsExactlyAndStopsAtTheEnd) {
    const std::string path = write_pattern(10);
    llama_v3_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size, 10u);

    f.seek_to(6, SEEK_SET);
    EXPECT_EQ(f.read_word32(), 0x423B342Du); // bytes 45, 52, 59, 66, little-endian
    EXPECT_EQ(f.position(), 10u);
    f.read_raw(nullptr, 0); // nothing asked at the very end: nothing happens
    EXPECT_EQ(f.position(), 10u);

    // From offset 8 only two of the four bytes of a word are left, and a short read must be an
    // error and not a partial value.
    f.seek_to(8, SEEK_SET);
    EXPECT_EQ(error_of([&] { f.read_word32(); }), "unexpectedly reached end of file");
}

TEST(LlamaV3File, WritesAndReportsOpenReadAndWriteErrors) {
    const std::string path = qv_temp_path("v3-rw.bin");
    {
        // The block ends the writer, which closes the file before the reader opens it. One word
        // and three bytes make the size of 7 checked below; the write of length 0 adds nothing.
        llama_v3_file w(path.c_str(), "wb");
        w.write_word32(0xDEADBEEF);
        w.write_bytes("abc", 3);
        w.write_bytes(nullptr, 0);
        w.commit();
    }
    llama_v3_file r(path.c_str(), "rb");
    EXPECT_EQ(r.size, 7u);
    EXPECT_EQ(r.read_word32(), 0xDEADBEEFu);
    char abc[3];
    r.read_raw(abc, 3);
    EXPECT_EQ(std::string(abc, 3), "abc");

    const std::string missing = qv_temp_path("v3-missing.bin");
    EXPECT_EQ(error_of([&] { llama_v3_file f(missing.c_str(), "rb"); }),
              "failed to open " + missing + ": " + strerror(ENOENT));

    // On Linux this device accepts the open and fails writes with ENOSPC, which gives a write
    // error without filling a disk. The buffering has to be switched off before the first write to
    // the stream.
    llama_v3_file full("/dev/full", "wb");
    setvbuf(full.handle, nullptr, _IONBF, 0); // the failure shows at the write itself
    EXPECT_EQ(error_of([&] { full.write_word32(1); }), std::string("write error: ") + strerror(ENOSPC));

}

// A pipe written to has no length, and neither a position nor seeks: those
// are errors for the caller, never the end of the process.
TEST(LlamaV3File, FailedSeeksAndTellsAreErrors) {
    // The write end is opened again through /proc, so the file object has a handle of its own and
    // closes it when the block ends. The two descriptors from pipe stay open until then, so the
    // pipe has a reader while it is opened for writing.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        llama_v3_file w(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), "wb");
        EXPECT_EQ(w.size, 0u);
        EXPECT_EQ(error_of([&] { w.position(); }), std::string("cannot tell the file position: ") + strerror(ESPIPE));
        EXPECT_EQ(error_of([&] { w.seek_to(0, SEEK_SET); }),
                  std::string("cannot seek to offset 0: ") + strerror(ESPIPE));
    }
    close(fds[0]);
    close(fds[1]);

    const std::string path = write_pattern(4);
    llama_v3_file f(path.c_str(), "rb");
    // An offset is unsigned here, but a file position is signed. The largest size_t does not fit,
    // so it is refused with a message of its own and no system error.
    EXPECT_EQ(error_of([&] { f.seek_to((size_t) -1, SEEK_SET); }),
              "cannot seek to offset " + std::to_string((size_t) -1) + ": beyond a file position");
    // Converted to a signed offset this would be a step of 4 backwards. It is refused for its
    // unsigned value, so seek_to cannot be used to go back from the current position.
    EXPECT_EQ(error_of([&] { f.seek_to((size_t) -4, SEEK_CUR); }),
              "cannot seek to offset " + std::to_string((size_t) -4) + ": beyond a file position");
    EXPECT_EQ(f.position(), 0u);
}

// Reading opens only a regular file. A FIFO would keep the open waiting for
// a writer, and a pipe or a FIFO with a writer opens but cannot be measured
// or seeked; a directory opens but holds nothing. Every reader of the
// runtime (model, adapter, base model, session, quantizer input) refuses
// them at once with the path and the reason, and goes on living.
TEST(LlamaV3File, PathsThatAreNotRegularFilesAreRefusedByEveryReader) {
    // A sound model and adapter are written first, so that in the readers below the path under
    // test is the one thing that can be refused.
    const std::string model = v3_write(qv_ggml_llama_model(qv_ggml_model_config()), "v3-util-model.bin");
    const std::string adapter = qv_temp_path("v3-no-records.ggla");
    {
        const std::vector<uint8_t> bytes = qv_lora_bytes(qv_lora_file(), ggml_fp32_to_fp16);
        std::ofstream(adapter, std::ios::binary).write((const char *) bytes.data(), (std::streamsize) bytes.size());
    }
    const std::string out = qv_temp_path("v3-quantized.bin");
    using context_ptr = std::unique_ptr<llama_v3_context, void (*)(llama_v3_context *)>;
    // A failed load gives an empty pointer, for which unique_ptr does not call llama_v3_free.
    const auto load = [](const std::string & path) {
        return context_ptr(llama_v3_init_from_file(path.c_str(), v3_params()), llama_v3_free);
    };
    // Each reader answers 0 when it refused the path and 1 when it did not. The file class throws
    // where the others return a failure, so its reader prints the message to stderr itself.
    const std::vector<qv_nonregular_reader> readers = {
        { "file",
          [](const std::string & path) {
              try {
                  llama_v3_file f(path.c_str(), "rb");
                  return 1;
              } catch (const std::runtime_error & e) {
                  fprintf(stderr, "%s\n", e.what());
                  return 0;
              }
          } },
        { "model", [&](const std::string & path) { return load(path) == nullptr ? 0 : 1; } },
        { "adapter",
          [&](const std::string & path) {
              // The context is checked first: if the good model failed to load, the reader answers
              // 1, and this cannot pass for a refusal of the adapter.
              context_ptr ctx = load(model);
              return ctx && llama_v3_apply_lora_from_file(ctx.get(), path.c_str(), nullptr, 1) == 1 ? 0 : 1;
          } },
        { "base model",
          [&](const std::string & path) {
              context_ptr ctx = load(model);
              return ctx && llama_v3_apply_lora_from_file(ctx.get(), adapter.c_str(), path.c_str(), 1) == 1 ? 0 : 1;
          } },
        { "session",
          [&](const std::string & path) {
              context_ptr ctx = load(model);
              llama_v3_token tokens[64];
              size_t n = 0;
              return ctx && !llama_v3_load_session_file(ctx.get(), path.c_str(), tokens, 64, &n) ? 0 : 1;
          } },
        { "quantizer input",
          [&](const std::string & path) {
              // Besides the error code, the output must be empty: the input has to be refused
              // before anything is written.
              llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
              p.ftype = LLAMA_V3_FTYPE_MOSTLY_Q8_0;
              return llama_v3_model_quantize(path.c_str(), out.c_str(), &p) != 0 && qv_file_size(out) == 0 ? 0 : 1;
          } },
    };
    qv_expect_nonregular_paths_refused(readers, qv_file_bytes(model));
}

TEST(LlamaV3Mmap, MapsTheWholeFileForAnyPrefetch) {
    const size_t page = page_size();
    // The extra 5 bytes leave the last page partly filled, so the size of the mapping must come
    // from the file and not from a number of pages.
    const std::string path = write_pattern(3 * page + 5);
    llama_v3_file f(path.c_str(), "rb");

    // whole file (faulted in up front), part of it, none, and NUMA placement
    const struct {
        size_t prefetch;
        bool   numa;
    } cases[] = { { f.size, false }, { (size_t) -1, false }, { page, false }, { 0, false }, { f.size, true } };
    // The prefetch is only a hint: a value beyond the file, a part of it or 0 must all give the
    // same size and readable bytes at both ends.
    for (const auto & c : cases) {
        llama_v3_mmap m(&f, c.prefetch, c.numa);
        EXPECT_EQ(m.size, f.size);
        const uint8_t * bytes = (const uint8_t *) m.addr;
        EXPECT_EQ(bytes[2], (uint8_t) 17);
        EXPECT_EQ(bytes[f.size - 1], (uint8_t) ((f.size - 1) * 7 + 3)) << "prefetch " << c.prefetch;
    }

    // mmap refuses a length of 0 with EINVAL, so an empty file is an error and not an empty
    // mapping.
    const std::string empty = write_pattern(0);
    llama_v3_file e(empty.c_str(), "rb");
    EXPECT_EQ(error_of([&] { llama_v3_mmap m(&e, 0, false); }), std::string("mmap failed: ") + strerror(EINVAL));
}

TEST(LlamaV3Mlock, GrowsInPagesAndStopsAfterAFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer replaces mlock with a call that always succeeds";
#endif
    const size_t page = page_size();
    // mmap returns memory that starts on a page boundary, so the sizes below count whole pages
    // from the start of the region.
    void * region = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    {
        llama_v3_mlock lock;
        lock.attach(region);
        lock.extend_to(1);
        // Whether a process may lock memory depends on its limits and rights, so a refusal of the
        // very first page skips the test and does not fail it.
        if (lock.lock_failed()) {
            GTEST_SKIP() << "mlock is not permitted here";
        }
        // Sizes are rounded up to whole pages: 1 byte locks one page, and one byte more than a
        // page locks two.
        EXPECT_EQ(lock.size, page);
        lock.extend_to(page); // inside the locked pages: nothing to do
        EXPECT_EQ(lock.size, page);
        lock.extend_to(page + 1);
        EXPECT_EQ(lock.size, 2 * page);
    }

    // Inaccessible pages cannot be locked (ENOMEM) whatever the rights.
    ASSERT_EQ(mprotect(region, 4 * page, PROT_NONE), 0);
    // A new object is needed, because the first one already has its address and a size, and a
    // failure is remembered per object.
    llama_v3_mlock lock;
    lock.attach(region);
    testing::internal::CaptureStderr();
    // One byte less than three pages is rounded up before the call, so the warning names the full
    // three pages. Nothing was locked by this object before, hence the 0 bytes in the text.
    lock.extend_to(3 * page - 1);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warning.rfind(format("warning: failed to mlock %zu-byte buffer (after previously locking 0 bytes): %s\n",
                                   3 * page, strerror(ENOMEM)), 0), 0u) << warning;
    EXPECT_TRUE(lock.lock_failed());

    // After the failure a further call does nothing: there is no second warning, and the size
    // stays 0 although more was asked for.
    testing::internal::CaptureStderr();
    lock.extend_to(4 * page);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lock.size, 0u);
    munmap(region, 4 * page);
}

// The order of calls is attach once, then extend_to. Breaking it ends the process through an
// assertion, so the statements run as death tests. The expected texts match any line number, so
// they survive edits to the source.
TEST(LlamaV3MlockDeathTest, AttachOnceBeforeExtending) {
    static char region[64];
    EXPECT_DEATH({ llama_v3_mlock lock; lock.extend_to(1); },
                 "LLAMA_V3_ASSERT: \\./otherarch/llama_v3/llama_v3-util\\.cpp:[0-9]+: addr\n");
    EXPECT_DEATH({ llama_v3_mlock lock; lock.attach(region); lock.attach(region); },
                 "LLAMA_V3_ASSERT: \\./otherarch/llama_v3/llama_v3-util\\.cpp:[0-9]+: addr == NULL && size == 0");
}

TEST(LlamaV3Buffers, ResizeReplacesTheArray) {
    llama_v3_buffer buf;
    buf.resize(16);
    ASSERT_NE(buf.addr, nullptr);
    EXPECT_EQ(buf.size, 16u);
    memset(buf.addr, 1, 16);
    buf.resize(1 << 20);
    EXPECT_EQ(buf.size, 1u << 20);
    // Writing the last byte uses the full new size, which a check of the size field alone would
    // not do.
    buf.addr[(1 << 20) - 1] = 2;

    // without a CUDA device pinned memory is never granted: plain memory
    llama_v3_host_buffer host;
    host.resize(4096);
    ASSERT_NE(host.addr, nullptr);
    EXPECT_FALSE(host.is_pinned);
    EXPECT_EQ(host.size, 4096u);
    host.addr[4095] = 3;
    host.release();
    // After a release the address tells whether memory is held, since the size still shows the old
    // value. A second release and a later resize must both work from this state.
    EXPECT_EQ(host.addr, nullptr);
    EXPECT_EQ(host.size, 4096u); // kept, as is is_pinned
    host.release();              // nothing left to free
    host.resize(8);
    EXPECT_NE(host.addr, nullptr);
}

TEST(LlamaV3TensorText, ShapesAlignEachExtentInFiveColumns) {
    const struct {
        std::vector<uint32_t> ne;
        const char *          text;
    } cases[] = {
        { { 7 }, "    7" },
        { { 4096, 32000 }, " 4096 x 32000" },
        { { 1, 2, 3 }, "    1 x     2 x     3" },
        { { 123456, 4294967295u }, "123456 x 4294967295" }, // wider numbers take their width
    };
    for (const auto & c : cases) {
        EXPECT_EQ(llama_v3_format_tensor_shape(c.ne), c.text);
    }
    // The first extent is written apart from the rest, so an empty shape has nothing to start with
    // and throws.
    EXPECT_THROW(llama_v3_format_tensor_shape({}), std::out_of_range);

    // the text never outgrows its 256-byte buffer
    const std::vector<uint32_t> many(100, 4294967295u);
    EXPECT_EQ(llama_v3_format_tensor_shape(many).size(), 255u);
}

TEST(LlamaV3TensorText, SizesByBlocksAndRefusesOverflow) {
    EXPECT_EQ(llama_v3_calc_tensor_size({ 4096, 4096 }, GGML_TYPE_F16), 33554432u);
    // 4096 * 32000 elements are 4096000 blocks of 32, and at 18 bytes each that makes 73728000. In
    // the next line each row of 256 elements is one block of 210 bytes.
    EXPECT_EQ(llama_v3_calc_tensor_size({ 4096, 32000 }, GGML_TYPE_Q4_0), 73728000u); // 18-byte blocks of 32
    EXPECT_EQ(llama_v3_calc_tensor_size({ 256, 3 }, GGML_TYPE_Q6_K), 3u * 210u);
    EXPECT_EQ(llama_v3_calc_tensor_size({ 5, 0 }, GGML_TYPE_F32), 0u);

    // 4 bytes × 2^20 × 2^20 × 2^20 is 2^62; one more factor of 4 leaves 64 bits
    EXPECT_EQ(llama_v3_calc_tensor_size({ 1u << 20, 1u << 20, 1u << 20 }, GGML_TYPE_F32), 1ull << 62);
    EXPECT_EQ(error_of([] { llama_v3_calc_tensor_size({ 1u << 20, 1u << 20, 1u << 20, 4 }, GGML_TYPE_F32); }),
              "overflow multiplying 4611686018427387904 * 4");
    // The message shows the order of the work: the element size comes first, 4 * 4294967295 =
    // 17179869180, and the product with the second extent is the step that no longer fits in 64
    // bits.
    EXPECT_EQ(error_of([] { llama_v3_calc_tensor_size({ 4294967295u, 4294967295u }, GGML_TYPE_F32); }),
              "overflow multiplying 17179869180 * 4294967295");
}

TEST(LlamaV3TensorText, FormatIsTheLibrarysPrintf) {
    // 0.125 is exact in binary and lies halfway between two results, so printf rounds it to the
    // even digit, 0.12.
    EXPECT_EQ(format("%s: %5u|%.2f", "x", 7u, 0.125), "x:     7|0.12");
    // The result has 302 characters, so the text must be sized by what the format needs and not by
    // a small fixed buffer like the one for shapes.
    const std::string wide(300, 'w');
    EXPECT_EQ(format("[%s]", wide.c_str()), "[" + wide + "]");
}
