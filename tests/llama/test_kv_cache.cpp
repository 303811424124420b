// KV cell bookkeeping: free-run search, sequence edits, shifts and the debug view.

#include "llama-kv-cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Places consecutive positions p0.. of one set of sequences, as decode does
// (find the run, then move head past it).
bool place(llama_kv_cache & cache, llama_pos p0, int n, std::vector<llama_seq_id> seqs = {0}) {
    std::vector<llama_pos> pos(n);
    std::vector<int32_t> n_seq(n, (int32_t) seqs.size());
    std::vector<llama_seq_id *> ids(n, seqs.data());
    for (int i = 0; i < n; i++) {
        pos[i] = p0 + i;
    }
    llama_batch batch = {};
    batch.n_tokens = n;
    batch.pos      = pos.data();
    batch.n_seq_id = n_seq.data();
    batch.seq_id   = ids.data();
    if (!llama_kv_cache_find_slot(cache, batch)) {
        return false;
    }
    cache.head += n;
    if (cache.head >= cache.size) {
        cache.head = 0;
    }
    return true;
}

llama_kv_cache make_cache(uint32_t n) {
    llama_kv_cache cache;
    llama_kv_cache_init_cells(cache, n);
    return cache;
}

std::vector<llama_pos> positions(const llama_kv_cache & cache) {
    std::vector<llama_pos> out;
    for (const auto & c : cache.cells) out.push_back(c.pos);
    return out;
}

std::vector<llama_pos> deltas(const llama_kv_cache & cache) {
    std::vector<llama_pos> out;
    for (const auto & c : cache.cells) out.push_back(c.delta);
    return out;
}

} // namespace

TEST(KvFindSlot, FullBatchTakesEveryCellOneMoreFails) {
    llama_kv_cache cache = make_cache(8);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(place(cache, 0, 9));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("n_tokens=9 > n_ctx=8"), std::string::npos);
    EXPECT_EQ(cache.used, 0u);

    ASSERT_TRUE(place(cache, 0, 8));
    EXPECT_EQ(cache.used, 8u);
    EXPECT_EQ(cache.head, 0u); // wrapped back after the last cell
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(place(cache, 8, 1)); // no free cell: fails without looping
}

TEST(KvFindSlot, WrapsOnceToTheStartWhenTheTailIsTooShort) {
    llama_kv_cache cache = make_cache(8);
    ASSERT_TRUE(place(cache, 0, 6));
    llama_kv_cache_cells_seq_rm(cache, 0, 0, 3); // cells 0..2 free again
    cache.head = 6;                              // two free cells at the end
    ASSERT_TRUE(place(cache, 10, 3));
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{10, 11, 12, 3, 4, 5, -1, -1}));
    EXPECT_EQ(cache.used, 6u);

    // Free cells scattered in runs shorter than the batch: no slot, nothing filled.
    llama_kv_cache_cells_seq_rm(cache, 0, 4, 5);
    EXPECT_FALSE(place(cache, 20, 3));
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{10, 11, 12, 3, -1, 5, -1, -1}));
}

TEST(KvFindSlot, EntriesJoinEverySequenceTheyList) {
    llama_kv_cache cache = make_cache(4);
    ASSERT_TRUE(place(cache, 0, 2, {0, 3}));
    EXPECT_EQ(cache.cells[0].seq_set, (std::set<llama_seq_id>{0, 3}));
    EXPECT_EQ(llama_kv_cache_cells_token_count(cache), 4);
}

TEST(KvSeqRm, RemovesPerSequenceAndHeadOnlyMovesBack) {
    llama_kv_cache cache = make_cache(8);
    ASSERT_TRUE(place(cache, 0, 4, {0, 1}));
    ASSERT_TRUE(place(cache, 4, 2, {1}));
    EXPECT_EQ(cache.head, 6u);

    // Sequence 0 leaves cells 0..3, which stay in use for sequence 1.
    llama_kv_cache_cells_seq_rm(cache, 0, -1, -1);
    EXPECT_EQ(cache.used, 6u);
    EXPECT_EQ(cache.head, 6u);

    // Positions 2..4 of sequence 1: cells 2, 3, 4 are freed, head goes back to 2.
    llama_kv_cache_cells_seq_rm(cache, 1, 2, 5);
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{0, 1, -1, -1, -1, 5, -1, -1}));
    EXPECT_EQ(cache.used, 3u);
    EXPECT_EQ(cache.head, 2u);

    cache.head = 1;
    llama_kv_cache_cells_seq_rm(cache, -1, 0, -1); // everything, any sequence
    EXPECT_EQ(cache.used, 0u);
    EXPECT_EQ(cache.head, 0u);
    for (const auto & c : cache.cells) {
        EXPECT_EQ(c.pos, -1);
        EXPECT_TRUE(c.seq_set.empty());
    }
}

TEST(KvSeqCp, SharesCellsAndResetsHeadUnlessIdsAreEqual) {
    llama_kv_cache cache = make_cache(8);
    ASSERT_TRUE(place(cache, 0, 4));
    llama_kv_cache_cells_seq_cp(cache, 0, 0, -1, -1);
    EXPECT_EQ(cache.head, 4u);

    llama_kv_cache_cells_seq_cp(cache, 0, 2, 1, 3);
    EXPECT_EQ(cache.head, 0u);
    EXPECT_FALSE(cache.cells[0].has_seq_id(2));
    EXPECT_TRUE(cache.cells[1].has_seq_id(2));
    EXPECT_TRUE(cache.cells[2].has_seq_id(2));
    EXPECT_FALSE(cache.cells[3].has_seq_id(2));
    EXPECT_EQ(cache.used, 4u);
}

TEST(KvSeqKeep, FreesOtherSequencesAndNarrowsSharedCells) {
    llama_kv_cache cache = make_cache(6);
    ASSERT_TRUE(place(cache, 0, 2, {0}));
    ASSERT_TRUE(place(cache, 0, 2, {1, 0}));
    ASSERT_TRUE(place(cache, 2, 1, {1}));
    llama_kv_cache_cells_seq_keep(cache, 1);
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{-1, -1, 0, 1, 2, -1}));
    EXPECT_EQ(cache.cells[2].seq_set, (std::set<llama_seq_id>{1}));
    EXPECT_EQ(cache.used, 3u);
    EXPECT_EQ(cache.head, 0u);
}

TEST(KvSeqShift, MovesPositionsRecordsDeltasAndFreesBelowZero) {
    llama_kv_cache cache = make_cache(8);
    ASSERT_TRUE(place(cache, 0, 6));

    llama_kv_cache_cells_seq_shift(cache, 0, 0, 2, 0); // delta 0: nothing
    EXPECT_FALSE(cache.has_shift);

    llama_kv_cache_cells_seq_shift(cache, 0, 2, -1, -3); // 2..5 -> -1..2
    EXPECT_TRUE(cache.has_shift);
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{0, 1, -1, 0, 1, 2, -1, -1}));
    EXPECT_EQ(deltas(cache), (std::vector<llama_pos>{0, 0, -3, -3, -3, -3, 0, 0}));
    EXPECT_EQ(cache.used, 5u);
    EXPECT_EQ(cache.head, 2u); // the freed cell

    cache.head = 7;
    llama_kv_cache_cells_seq_shift(cache, 0, 0, 1, 4); // nothing freed: head 0
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.cells[0].pos, 4);
    EXPECT_EQ(cache.cells[3].pos, 4);

    // Clearing leaves the pending deltas and the flag for the next decode.
    llama_kv_cache_cells_clear(cache);
    EXPECT_TRUE(cache.has_shift);
    EXPECT_EQ(cache.cells[3].delta, 1);
    EXPECT_EQ(cache.used, 0u);
}

TEST(KvSeqShift, ShiftsPastTheLargestPositionStopAtIt) {
    // Positions near the top (as a restored session may hold) and deltas of
    // either extreme: no overflow, and the pending delta is the move made.
    const llama_pos top = 2147483647;
    llama_kv_cache cache = make_cache(4);
    ASSERT_TRUE(place(cache, top - 2, 3));
    llama_kv_cache_cells_seq_shift(cache, 0, -1, -1, top);
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{top, top, top, -1}));
    EXPECT_EQ(deltas(cache), (std::vector<llama_pos>{2, 1, 0, 0}));
    EXPECT_EQ(cache.used, 3u);

    // The view adds the pending delta to a position already at the top.
    llama_kv_cache_view view = {};
    view.seqs_per_cell = 1;
    llama_kv_cache_cells_view_update(cache, &view);
    EXPECT_EQ(view.entries[0].pos, top);
    llama_kv_cache_view_free(&view);

    // The most negative delta frees what it moves below 0 (the top position
    // itself lies past every range: a range ends before the largest position).
    cache = make_cache(3);
    ASSERT_TRUE(place(cache, 5, 1));
    ASSERT_TRUE(place(cache, top - 1, 1));
    cache.head = 2;
    llama_kv_cache_cells_seq_shift(cache, 0, -1, -1, -top - 1);
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{-1, -1, -1}));
    EXPECT_EQ(cache.used, 0u);
    EXPECT_EQ(cache.head, 0u);

    // Between decodes the pending delta stays the whole move since the last one.
    cache = make_cache(2);
    ASSERT_TRUE(place(cache, 0, 1));
    llama_kv_cache_cells_seq_shift(cache, 0, -1, -1, top);
    llama_kv_cache_cells_seq_div(cache, 0, -1, -1, 2);
    llama_kv_cache_cells_seq_shift(cache, 0, -1, -1, top);
    EXPECT_EQ(cache.cells[0].pos, top);
    EXPECT_EQ(cache.cells[0].delta, top);
}

TEST(KvSeqDiv, DividesTowardZeroAndIgnoresDivisorsBelowTwo) {
    llama_kv_cache cache = make_cache(6);
    ASSERT_TRUE(place(cache, 0, 6));
    for (int d : {1, 0, -2}) {
        llama_kv_cache_cells_seq_div(cache, 0, -1, -1, d);
        EXPECT_FALSE(cache.has_shift) << "d = " << d;
    }
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{0, 1, 2, 3, 4, 5}));

    cache.head = 3;
    llama_kv_cache_cells_seq_div(cache, 0, -1, -1, 2);
    EXPECT_TRUE(cache.has_shift);
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(deltas(cache), (std::vector<llama_pos>{0, -1, -1, -2, -2, -3}));
    EXPECT_EQ(cache.head, 3u);
    EXPECT_EQ(cache.used, 6u);
}

TEST(KvUsedExtent, OnePastTheHighestUsedCellIgnoringCellZero) {
    llama_kv_cache cache = make_cache(8);
    EXPECT_EQ(llama_kv_cache_used_extent(cache), 0u);
    ASSERT_TRUE(place(cache, 0, 1));
    EXPECT_EQ(llama_kv_cache_used_extent(cache), 0u);
    ASSERT_TRUE(place(cache, 1, 5));
    EXPECT_EQ(llama_kv_cache_used_extent(cache), 6u);
    llama_kv_cache_cells_seq_rm(cache, 0, 3, -1);
    EXPECT_EQ(llama_kv_cache_used_extent(cache), 3u);
}

TEST(KvView, ReportsRunsSlotsAndPendingPositions) {
    llama_kv_cache cache = make_cache(10);
    ASSERT_TRUE(place(cache, 0, 3, {0, 1, 2}));
    ASSERT_TRUE(place(cache, 3, 3, {0}));
    llama_kv_cache_cells_seq_rm(cache, 0, 3, 5); // free cells 3, 4
    llama_kv_cache_cells_seq_shift(cache, 0, 5, 6, 2);

    llama_kv_cache_view view = {};
    view.seqs_per_cell      = 2;
    view.longest_free_start = -1;
    llama_kv_cache_cells_view_update(cache, &view);
    ASSERT_NE(view.entries, nullptr);
    EXPECT_EQ(view.cell_count, 10);
    EXPECT_EQ(view.token_total, 3 * 3 + 1);
    EXPECT_EQ(view.cells_in_use, 4);
    EXPECT_EQ(view.longest_free_run, 4); // cells 6..9
    EXPECT_EQ(view.longest_free_start, 6);
    EXPECT_EQ(view.entries[5].pos, 9);   // pos 7 plus pending delta 2
    EXPECT_EQ(view.entries[3].pos, -1);
    EXPECT_EQ(view.entry_seq_ids[0], 0); // three ids, two slots: lowest kept
    EXPECT_EQ(view.entry_seq_ids[1], 1);
    EXPECT_EQ(view.entry_seq_ids[2 * 3], -1);

    // A count that disagrees with the cells is reported, not corrected.
    cache.used = 7;
    testing::internal::CaptureStderr();
    llama_kv_cache_cells_view_update(cache, &view);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("used cells mismatch. kv_cache says 7 but we calculated 4"),
              std::string::npos);
    free(view.entries);
    free(view.entry_seq_ids);

    // A view asked with no (or a negative number of) id slots still walks the cells.
    llama_kv_cache_view bare = {};
    bare.seqs_per_cell = -4;
    testing::internal::CaptureStderr();
    llama_kv_cache_cells_view_update(cache, &bare);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bare.token_total, 10);
    EXPECT_EQ(bare.longest_free_run, 4);
    free(bare.entries);
    free(bare.entry_seq_ids);
}
