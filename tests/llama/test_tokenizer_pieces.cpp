// The exported tokenize call and token pieces: the negative-size convention,
// the piece rules of each vocabulary type and of the older rules, and round
// trips through the real vocabularies.

#include "llama-context.h"
#include "llama-model.h"
#include "llama-vocab.h"
#include "unicode.h"
#include "vocab-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ids = std::vector<llama_vocab::id>;

const std::string k_space = "\xE2\x96\x81"; // U+2581
const std::string k_gspace = "\xC4\xA0";    // U+0120, the image of a space

// 0 <unk>, 1 <s>, 2 </s>, 3 <0x0A>, 4 <0x41>, 5 ▁hi, 6 a long normal piece, 7 "<0" as a byte token
qv_vocab_desc piece_spm() {
    qv_vocab_desc desc;
    desc.tokens = { "<unk>", "<s>", "</s>", "<0x0A>", "<0x41>", k_space + "hi", k_space + "twelve" + k_space + "bytes", "<0" };
    desc.scores = { 0, 0, 0, 0, 0, -1, -2, -3 };
    desc.types  = { LLAMA_TOKEN_TYPE_UNKNOWN, LLAMA_TOKEN_TYPE_CONTROL, LLAMA_TOKEN_TYPE_CONTROL, LLAMA_TOKEN_TYPE_BYTE,
                    LLAMA_TOKEN_TYPE_BYTE,    LLAMA_TOKEN_TYPE_NORMAL,  LLAMA_TOKEN_TYPE_NORMAL,  LLAMA_TOKEN_TYPE_BYTE };
    return desc;
}

// 0 "Ġw", 1 "Ċ", 2 <0x41> as a byte token, 3 a control token, 4 "w", 5 space image alone
qv_vocab_desc piece_bpe() {
    qv_vocab_desc desc;
    desc.model  = "gpt2";
    desc.tokens = { k_gspace + "w", "\xC4\x8A", "<0x41>", "<|end|>", "w", k_gspace };
    desc.types  = { LLAMA_TOKEN_TYPE_NORMAL, LLAMA_TOKEN_TYPE_NORMAL, LLAMA_TOKEN_TYPE_BYTE,
                    LLAMA_TOKEN_TYPE_CONTROL, LLAMA_TOKEN_TYPE_NORMAL, LLAMA_TOKEN_TYPE_NORMAL };
    desc.merges = { k_gspace + " w" };
    return desc;
}

// Piece with a buffer of exactly `length` bytes; the rest of the buffer must
// stay untouched whatever the answer.
struct piece_result {
    int32_t     n;
    std::string bytes;
};
piece_result piece(const llama_vocab & vocab, llama_token token, int32_t length) {
    std::vector<char> buf(64, '#');
    const int32_t n = llama_vocab_token_to_piece(vocab, token, buf.data(), length);
    for (size_t i = n > 0 ? (size_t) n : 0; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], '#') << "byte " << i << " written for token " << token;
    }
    return { n, std::string(buf.data(), n > 0 ? (size_t) n : 0) };
}

TEST(TokenPieces, SpmRulesAndLengths) {
    llama_vocab vocab;
    qv_load_vocab(piece_spm(), vocab);

    struct row {
        llama_token token;
        int32_t     length;
        int32_t     want_n;
        std::string want;
    };
    const row rows[] = {
        { 5,  3,  3,  " hi" },                 // U+2581 becomes a space; exact fit
        { 5,  2,  -3, "" },                    // one byte short
        { 6,  64, 13, " twelve bytes" },
        { 0,  3,  3,  "\xE2\x96\x85" },        // unknown: U+2585
        { 0,  2,  -3, "" },
        { 4,  1,  1,  "A" },                   // byte token by its hex digits
        { 4,  0,  -1, "" },
        { 3,  1,  1,  "\n" },
        { 1,  8,  0,  "" },                    // control
        { -1, 8,  0,  "" },
        { 8,  8,  0,  "" },                    // == n_vocab
    };
    for (const row & r : rows) {
        const piece_result got = piece(vocab, r.token, r.length);
        EXPECT_EQ(got.n, r.want_n) << "token " << r.token << " length " << r.length;
        EXPECT_EQ(got.bytes, r.want.substr(0, got.n > 0 ? got.n : 0)) << "token " << r.token;
    }
    // A byte token too short to hold its digits is a broken vocabulary.
    vocab.id_to_token[7].text = "<0";
    EXPECT_THROW(piece(vocab, 7, 8), std::out_of_range);
}

TEST(TokenPieces, BpeRulesDecodeTheByteMap) {
    llama_vocab vocab;
    qv_load_vocab(piece_bpe(), vocab);
    EXPECT_EQ(vocab.linefeed_id, 1);

    EXPECT_EQ(piece(vocab, 0, 2).bytes, " w");
    EXPECT_EQ(piece(vocab, 0, 1).n, -2);
    EXPECT_EQ(piece(vocab, 1, 1).bytes, "\n");
    EXPECT_EQ(piece(vocab, 2, 8).n, 0); // byte type: not a BPE piece
    EXPECT_EQ(piece(vocab, 3, 8).n, 0); // control

    // A normal text that is no string of byte images cannot be decoded.
    vocab.id_to_token[4].text = "\xE2\x96\x81";
    EXPECT_THROW(piece(vocab, 4, 8), std::out_of_range);
}

TEST(TokenPieces, OlderRulesReturnBpeTextsAsStored) {
    llama_vocab bpe;
    qv_load_vocab(piece_bpe(), bpe);
    llama_vocab spm;
    qv_load_vocab(piece_spm(), spm);

    use_older_tokenizer = true;
    const piece_result stored = piece(bpe, 0, 8);
    const piece_result byte   = piece(bpe, 2, 8);
    const piece_result ctrl   = piece(bpe, 3, 8);
    const piece_result spm_hi = piece(spm, 5, 8);
    const piece_result spm_unk = piece(spm, 0, 2);
    use_older_tokenizer = false;

    EXPECT_EQ(stored.bytes, k_gspace + "w");
    EXPECT_EQ(byte.bytes, "A");
    EXPECT_EQ(ctrl.n, 0);
    EXPECT_EQ(spm_hi.bytes, " hi");
    EXPECT_EQ(spm_unk.n, -3);
}

TEST(TokenPieces, StringFormGrowsPastItsFirstBuffer) {
    llama_model model;
    qv_load_vocab(piece_spm(), model.vocab);
    llama_context ctx;
    ctx.model = &model;
    EXPECT_EQ(llama_token_to_piece(&ctx, 6), " twelve bytes"); // 13 bytes > the first 8
    EXPECT_EQ(llama_token_to_piece(&ctx, 5), " hi");
    EXPECT_EQ(llama_token_to_piece(&ctx, 1), "");
}

TEST(TokenizeEntry, NegativeCountWhenTheArrayIsTooSmall) {
    llama_model model;
    qv_load_shared_vocab("models/stories260K.gguf", model.vocab);
    const char text[] = "Once upon a time";
    const int32_t len = (int32_t) strlen(text);

    llama_token out[8];
    std::fill(std::begin(out), std::end(out), -7);
    EXPECT_EQ(llama_tokenize(&model, text, len, out, 4, true, false), -5);
    for (llama_token t : out) {
        EXPECT_EQ(t, -7);
    }
    EXPECT_EQ(llama_tokenize(&model, text, len, out, 5, true, false), 5);
    EXPECT_EQ(std::vector<llama_token>(out, out + 5), (ids{ 1, 403, 407, 261, 378 }));

    EXPECT_EQ(llama_tokenize(&model, text, 0, out, 8, true, false), 1); // only BOS
    EXPECT_EQ(llama_tokenize(&model, text, 0, nullptr, 0, false, false), 0);

    // The length counts, not a NUL: a NUL byte is tokenized like any other.
    const char with_nul[] = { 'a', '\0', 'b' };
    const int32_t n = llama_tokenize(&model, with_nul, 3, out, 8, false, false);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::find(out, out + n, 3 + 0x00), out + n);
}

TEST(TokenizeEntry, PiecesOfRealVocabulariesRestoreTheText) {
    const char * const texts[] = {
        "Hello world, it's 3.14 o'clock!",
        "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\xA6\x99",
        "tabs\tand\nnewlines  and  spaces ",
    };
    for (const char * file : { "vocab/vocab-llama-spm.gguf", "vocab/vocab-gpt2.gguf" }) {
        llama_vocab vocab;
        qv_load_shared_vocab(file, vocab);
        const bool spm = vocab.type == LLAMA_VOCAB_TYPE_SPM;
        for (const char * text : texts) {
            std::string back;
            for (llama_vocab::id id : llama_tokenize_internal(vocab, text, false, false)) {
                back += llama_vocab_token_to_piece_str(vocab, id);
            }
            EXPECT_EQ(back, spm ? std::string(" ") + text : std::string(text)) << file;
        }
    }
}

TEST(TokenizeEntry, BpeKeepsSpecialTextsWholeOnlyWhenAsked) {
    llama_vocab vocab;
    qv_load_shared_vocab("vocab/vocab-gpt2.gguf", vocab);
    const ids with    = llama_tokenize_internal(vocab, "Hi<|endoftext|>Hi", false, true);
    const ids without = llama_tokenize_internal(vocab, "Hi<|endoftext|>Hi", false, false);
    ASSERT_EQ(with.size(), 3u);
    EXPECT_EQ(with[1], 50256);
    EXPECT_EQ(with[0], with[2]); // no space or other change around the special token
    EXPECT_GT(without.size(), 3u);
    EXPECT_EQ(std::count(without.begin(), without.end(), 50256), 0);
    // BOS of a BPE vocabulary is its end-of-text token.
    EXPECT_EQ(llama_tokenize_internal(vocab, "", true, false), (ids{ 50256 }));
}

} // namespace
