// Error bits and printed reports: where they go, what a report looks like,
// and that bits only add up.

#include "rwkv_v3-error.h"
#include "rwkv-fixtures.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

// The expected reports below spell this path, so the two have to change together. A macro is
// expanded where it is used, so it is enough that this stands before the first failing check.
#define RWKV_SOURCE "otherarch/rwkv_v3/test.cpp"

namespace {

// Passes only for 0. The two flags are a category and a detail, 0x200 and 4, which the tests see
// joined as 0x204.
bool fail_with_message(int value) {
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_READ, value == 0, "Value %d is not zero", value);
    return true;
}

bool fail_without_message() {
    RWKV_ENSURE(RWKV_E_PARAMS | RWKV_E_SHAPE, 1 + 1 == 3);
    return true;
}

struct fake_context {
    rwkv_error_bits last_error   = 0;
    bool            print_errors = true;
};

bool fail_in_context(fake_context * ctx) {
    // The condition is false for any real context, so the call fails each time it gets one and the
    // bits land in ctx->last_error.
    RWKV_CTX_ENSURE_OR_MSG(ctx, false, RWKV_E_ARGS, ctx == NULL, "Token (%d) is out of range", 5);
    return true;
}

} // namespace

TEST(RwkvErrors, AReportIsTheMessageThenTheLocationLine) {
    const rwkv_outcome with = rwkv_run([] { return fail_with_message(7); });
    EXPECT_FALSE(with.ok);
    EXPECT_EQ(with.bits, 0x204u);
    EXPECT_TRUE(std::regex_match(with.err, std::regex("Value 7 is not zero\n"
                                                      "otherarch/rwkv_v3/test\\.cpp:[0-9]+: value == 0\n")))
        << with.err;

    // With no message the report still has its first line, left empty, which is why the pattern
    // starts with a newline.
    const rwkv_outcome without = rwkv_run([] { return fail_without_message(); });
    EXPECT_EQ(without.bits, 0x40Au);
    EXPECT_TRUE(std::regex_match(without.err, std::regex("\notherarch/rwkv_v3/test\\.cpp:[0-9]+: 1 \\+ 1 == 3\n")))
        << without.err;
}

TEST(RwkvErrors, BitsAddUpUntilRead) {
    // The first call returns false, so || goes on to the second and both failures happen within
    // one run.
    const rwkv_outcome both = rwkv_run([] { return fail_with_message(1) || fail_without_message(); });
    // categories 0x200 | 0x400, details 4 | 10
    EXPECT_EQ(both.bits, 0x60Eu);
}

TEST(RwkvErrors, PrintingOffStillSetsTheBits) {
    global_print_errors = false;
    const rwkv_outcome out = rwkv_run([] { return fail_with_message(3); });
    global_print_errors = true;
    EXPECT_EQ(out.bits, 0x204u);
    EXPECT_EQ(out.err, "");
}

TEST(RwkvErrors, EachThreadStartsCleanWithPrintingOn) {
    global_last_error   = 0x600;
    global_print_errors = false;
    // These start at values the checks below reject, so a thread that never stored anything would
    // fail the test.
    rwkv_error_bits seen_bits  = 1;
    bool            seen_print = false;
    rwkv_error_bits after      = 0;
    std::thread t([&] {
        seen_bits  = global_last_error;
        seen_print = global_print_errors;
        global_print_errors = false; // keep the other thread's failure quiet
        fail_without_message();
        after = global_last_error;
    });
    t.join();
    EXPECT_EQ(seen_bits, 0u);
    EXPECT_TRUE(seen_print);
    EXPECT_EQ(after, 0x40Au);
    EXPECT_EQ(global_last_error, 0x600u); // untouched by the other thread
    // The thread running the tests keeps these values, so they are put back for the tests that
    // follow.
    global_last_error   = 0;
    global_print_errors = true;
}

TEST(RwkvErrors, AContextKeepsItsOwnBitsAndSwitch) {
    fake_context ctx;
    ctx.print_errors = false;
    const rwkv_outcome out = rwkv_run([&] { return fail_in_context(&ctx); });
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.bits, 0u);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(ctx.last_error, 0x100u);

    ctx.print_errors = true;
    const rwkv_outcome printed = rwkv_run([&] { return fail_in_context(&ctx); });
    EXPECT_NE(printed.err.find("Token (5) is out of range\notherarch/rwkv_v3/test.cpp:"), std::string::npos);
}
