// File, mapping and memory lock.

#include "llama-file.h"
#include "llama-impl.h"
#include "model-factory.h"
#include "errors.h"
#include "handles.h"
#include "shared-files.h"
#include "nonregular-paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::string write_bytes(size_t n) {
    const std::string path = qv_temp_path("bytes.bin");
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < n; i++) {
        out.put((char) (i * 7 + 3));
    }
    return path;
}

} // namespace

TEST(LlamaFile, ReadsExactlyAndFailsAtTheEnd) {
    const std::string path = write_bytes(10);
    llama_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size, 10u);

    uint8_t buf[8];
    f.read_raw(buf, 8);
    EXPECT_EQ(buf[1], (uint8_t) 10);
    EXPECT_EQ(f.tell(), 8u);
    f.read_raw(buf, 0); // nothing asked, nothing read
    EXPECT_EQ(error_of([&] { f.read_u32(); }), "unexpectedly reached end of file");

    f.seek(10, SEEK_SET);
    f.read_raw(buf, 0); // zero bytes at the very end still succeed
    f.seek(6, SEEK_SET);
    EXPECT_EQ(f.read_u32(), 0x423B342Du); // bytes 45, 52, 59, 66, little-endian
    EXPECT_EQ(f.tell(), 10u);
}

TEST(LlamaFile, RoundTripAndOpenErrors) {
    const std::string path = qv_temp_path("rw.bin");
    {
        llama_file w(path.c_str(), "wb");
        w.write_u32(0xDEADBEEF);
        w.write_raw("abc", 3);
        w.write_raw(nullptr, 0);
        w.commit();
    }
    {
        // closed without a commit: the file at the path keeps its bytes
        llama_file w(path.c_str(), "wb");
        w.write_u32(0);
    }
    llama_file r(path.c_str(), "rb");
    EXPECT_EQ(r.size, 7u);
    EXPECT_EQ(r.read_u32(), 0xDEADBEEFu);
    char abc[3];
    r.read_raw(abc, 3);
    EXPECT_EQ(std::string(abc, 3), "abc");

    const std::string missing = qv_temp_path("missing.bin");
    EXPECT_EQ(error_of([&] { llama_file f(missing.c_str(), "rb"); }),
              "failed to open " + missing + ": " + strerror(ENOENT));
}

TEST(LlamaFile, WriteErrorIsReported) {
    llama_file f("/dev/full", "wb");
    setvbuf(f.fp, nullptr, _IONBF, 0); // make the failure visible at the write itself
    EXPECT_EQ(error_of([&] { f.write_u32(1); }), std::string("write error: ") + strerror(ENOSPC));
}

TEST(LlamaMmap, UnmapFragmentRoundsToWholePages) {
    const size_t page = llama_page_size();
    const std::string path = write_bytes(8 * page + 100);
    llama_file f(path.c_str(), "rb");
    llama_mmap m(&f, 0);
    using frags = std::vector<std::pair<size_t, size_t>>;
    ASSERT_EQ(m.mapped_fragments, (frags{ { 0, 8 * page + 100 } }));
    EXPECT_EQ(((const uint8_t *) m.addr)[1], (uint8_t) 10);

    // shorter than a page, or inside one page: nothing to give back
    m.unmap_fragment(10, page - 10);
    m.unmap_fragment(page + 1, 2 * page + 1);
    EXPECT_EQ(m.mapped_fragments, (frags{ { 0, 8 * page + 100 } }));

    // both ends: the head up to a page boundary, the tail down to one
    m.unmap_fragment(0, page + 5);           // -> [0, page)
    m.unmap_fragment(7 * page - 3, m.size);  // -> [7 page, 8 page)
    EXPECT_EQ(m.mapped_fragments, (frags{ { page, 7 * page }, { 8 * page, 8 * page + 100 } }));

    // the middle of a fragment splits it
    m.unmap_fragment(3 * page, 5 * page);
    EXPECT_EQ(m.mapped_fragments, (frags{ { page, 3 * page }, { 5 * page, 7 * page }, { 8 * page, 8 * page + 100 } }));
    EXPECT_EQ(((const uint8_t *) m.addr)[page + 1], (uint8_t) ((page + 1) * 7 + 3));

    // a range past the end never reaches beyond the mapping
    m.unmap_fragment(6 * page, 1000 * page);
    EXPECT_EQ(m.mapped_fragments, (frags{ { page, 3 * page }, { 5 * page, 6 * page }, { 8 * page, 8 * page + 100 } }));

    // pages given back are really gone
    unsigned char vec = 0;
    EXPECT_NE(mincore((char *) m.addr + 4 * page, page, &vec), 0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(mincore((char *) m.addr + 5 * page, page, &vec), 0);
}

TEST(LlamaMmap, MapsWithPrefetchAndRefusesEmptyFiles) {
    const std::string path = write_bytes(3 * llama_page_size());
    llama_file f(path.c_str(), "rb");
    llama_mmap m(&f); // whole-file prefetch
    EXPECT_EQ(m.size, f.size);
    EXPECT_EQ(((const uint8_t *) m.addr)[2], (uint8_t) 17);

    // NUMA mode: no prefetch, random access; the mapping is the same
    llama_mmap numa(&f, (size_t) -1, true);
    EXPECT_EQ(memcmp(numa.addr, m.addr, f.size), 0);

    // a head of the file: that many bytes and no more; a length past the end
    // maps the whole file
    using frags = std::vector<std::pair<size_t, size_t>>;
    const size_t page = llama_page_size();
    llama_mmap head(&f, (size_t) -1, false, page + 5);
    EXPECT_EQ(head.size, page + 5);
    EXPECT_EQ(head.mapped_fragments, (frags{ { 0, page + 5 } }));
    EXPECT_EQ(memcmp(head.addr, m.addr, page + 5), 0);
    EXPECT_EQ(llama_mmap(&f, 0, false, 10 * page).size, f.size);

    const std::string empty = write_bytes(0);
    llama_file e(empty.c_str(), "rb");
    EXPECT_EQ(error_of([&] { llama_mmap m0(&e, 0); }).rfind("mmap failed: ", 0), 0u);
}

TEST(LlamaMlock, GrowsInPageSteps) {
    const size_t page = llama_page_size();
    void * region = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    {
        llama_mlock lock;
        lock.init(region);
        lock.grow_to(1);
        if (lock.failed_already) {
            GTEST_SKIP() << "mlock is not permitted here";
        }
        EXPECT_EQ(lock.size, page);
        lock.grow_to(page);
        EXPECT_EQ(lock.size, page);
        lock.grow_to(page + 1);
        EXPECT_EQ(lock.size, 2 * page);
        lock.grow_to(page); // never shrinks
        EXPECT_EQ(lock.size, 2 * page);
    }
    munmap(region, 4 * page);
}

TEST(LlamaMlock, OneFailureStopsFurtherTriesWithTheLimitHint) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer replaces mlock with a call that always succeeds";
#endif
    const size_t page = llama_page_size();
    // Inaccessible pages cannot be locked (ENOMEM) whatever the rights, and the
    // range stays reserved, so nothing else can appear there meanwhile.
    void * region = mmap(nullptr, 4 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);

    // hard limit at most soft limit + attempt: the hint is given
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &lim), 0);
    lim.rlim_cur = lim.rlim_max = std::min<rlim_t>(lim.rlim_max, 64 * 1024);
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &lim), 0);

    llama_mlock lock;
    lock.init(region);
    testing::internal::CaptureStderr();
    lock.grow_to(2 * page);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, format("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
                            2 * page, (size_t) 0, strerror(ENOMEM), "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n"));
    EXPECT_TRUE(lock.failed_already);
    EXPECT_EQ(lock.size, 0u);

    testing::internal::CaptureStderr();
    lock.grow_to(4 * page);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lock.size, 0u);
    munmap(region, 4 * page);
}

// Reading opens only a regular file. A FIFO would keep the open waiting for
// a writer, and a pipe or a FIFO with a writer opens but cannot be measured
// or seeked; a directory opens but holds nothing. Every reader of the
// runtime (model, adapter, base model, session, quantizer input) refuses
// them at once with the path and the reason, and goes on living.
TEST(LlamaFile, PathsThatAreNotRegularFilesAreRefusedByEveryReader) {
    const std::string model = qv_stories_path();
    const std::string adapter = qv_temp_path("no-records.ggla");
    {
        // magic, version 1, r 2, alpha 4 and no records
        const uint32_t words[4] = { 0x67676C61, 1, 2, 4 };
        std::ofstream(adapter, std::ios::binary).write((const char *) words, sizeof(words));
    }
    const std::string out = qv_temp_path("quantized.gguf");
    const auto load_model = [](const std::string & path) {
        llama_model_params p = llama_model_default_params();
        p.progress_callback = [](float, void *) { return true; };
        return model_ptr(llama_load_model_from_file(path.c_str(), p));
    };
    const std::vector<qv_nonregular_reader> readers = {
        { "file",
          [](const std::string & path) {
              try {
                  llama_file f(path.c_str(), "rb");
                  return 1;
              } catch (const std::runtime_error & e) {
                  fprintf(stderr, "%s\n", e.what());
                  return 0;
              }
          } },
        { "model", [&](const std::string & path) { return load_model(path) == nullptr ? 0 : 1; } },
        { "adapter",
          [&](const std::string & path) {
              model_ptr m = load_model(model);
              return m && llama_model_apply_lora_from_file(m.get(), path.c_str(), 1.0f, nullptr, 1) == 1 ? 0 : 1;
          } },
        { "base model",
          [&](const std::string & path) {
              model_ptr m = load_model(model);
              return m && llama_model_apply_lora_from_file(m.get(), adapter.c_str(), 1.0f, path.c_str(), 1) == 1 ? 0
                                                                                                              : 1;
          } },
        { "session",
          [&](const std::string & path) {
              model_ptr m = load_model(model);
              llama_context_params cp = llama_context_default_params();
              cp.n_ctx = 64;
              context_ptr ctx(m ? llama_new_context_with_model(m.get(), cp) : nullptr);
              llama_token tokens[64];
              size_t n = 0;
              return ctx && !llama_load_session_file(ctx.get(), path.c_str(), tokens, 64, &n) ? 0 : 1;
          } },
        { "quantizer input",
          [&](const std::string & path) {
              llama_model_quantize_params p = llama_model_quantize_default_params();
              p.ftype = LLAMA_FTYPE_MOSTLY_Q8_0;
              return llama_model_quantize(path.c_str(), out.c_str(), &p) != 0 && qv_file_size(out) == 0 ? 0 : 1;
          } },
    };
    qv_expect_nonregular_paths_refused(readers, qv_file_bytes(model));
}

// A pipe written to has no length, and neither a position nor seeks: those
// are errors for the caller, never the end of the process.
TEST(LlamaFile, FailedSeeksAndTellsAreErrors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        llama_file w(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), "wb");
        EXPECT_EQ(w.size, 0u);
        EXPECT_EQ(error_of([&] { w.tell(); }), std::string("cannot tell the file position: ") + strerror(ESPIPE));
        EXPECT_EQ(error_of([&] { w.seek(0, SEEK_SET); }), std::string("cannot seek to offset 0: ") + strerror(ESPIPE));
    }
    close(fds[0]);
    close(fds[1]);

    const std::string path = write_bytes(4);
    llama_file f(path.c_str(), "rb");
    const size_t far = (size_t) LONG_MAX + 1;
    EXPECT_EQ(error_of([&] { f.seek(far, SEEK_SET); }),
              "cannot seek to offset " + std::to_string(far) + ": beyond a file position");
}
