// Random blocks through the binary form and the stored JSON, and the block
// decoder's own cases.
#include <gtest/gtest.h>

#include <random>

#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zblock/zblock_json.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/rfc3339.hpp"

namespace zblock {
namespace {

// Generates random blocks from a seed and sends them through the binary codec and the stored JSON,
// then feeds the binary decoder hand-built bytes. The class draws all values from one generator,
// so adding, removing or moving a draw changes every value after it. The later helpers write a
// block field by field, which lets a test stop early or put in a timestamp that the encoder would
// not write.
class RandomBlocks {
 public:
  explicit RandomBlocks(std::uint64_t seed) : rng_(seed) {}

  ZBlock block() {
    ZBlock b;
    b.index = rng_();
    b.version = static_cast<std::uint32_t>(rng_());
    b.previous_hash = text();
    b.timestamp = timestamp();
    std::size_t count = rng_() % 6;
    for (std::size_t i = 0; i < count; ++i) b.transactions.push_back(tx());
    b.validator_signature = text();
    b.stake_proof = text();
    b.state_root = text();
    return b;
  }

 private:
  // Mixes the edges 0 and the maximum with 64-bit values and with 128-bit values shifted right by
  // 0 to 127 bits. The shift varies the length of the number: at 127 only 0 or 1 is left.
  ztypes::Amount amount() {
    switch (rng_() % 4) {
      case 0: return 0;
      case 1: return ztypes::kAmountMax;
      case 2: return rng_();
      default: return (ztypes::Amount{rng_()} << 64 | rng_()) >> (rng_() % 128);
    }
  }

  // Texts mixing ASCII, escapes that JSON must write and multi-byte UTF-8.
  std::string text() {
    // Each piece is valid UTF-8 by itself, so any sequence of them is valid too and a failed round
    // trip cannot be blamed on broken text.
    static const char* const kPieces[] = {"zPub", "0123abcdef", "\"", "\\", "\t", "\x01", "\xc3\xa9",
                                          "\xf0\x9f\x98\x80", "zTx", " ", "/"};
    std::string s;
    std::size_t n = rng_() % 8;
    for (std::size_t i = 0; i < n; ++i) s += kPieces[rng_() % std::size(kPieces)];
    return s;
  }

  ztypes::UtcTime timestamp() {
    // Years 1970..9999 keep the four-digit form the reader takes.
    std::int64_t seconds = static_cast<std::int64_t>(rng_() % 253402300799ULL);
    // The scale sets the precision: none, whole milliseconds, microseconds or nanoseconds. With
    // 1'000'000 the draw is 0 to 999, so 250 becomes 250'000'000 nanoseconds. Scale 0 is handled
    // apart because it would divide by zero.
    static const std::uint32_t kScale[] = {0, 1'000'000, 1'000, 1};
    std::uint32_t scale = kScale[rng_() % 4];
    std::uint32_t nanos = scale == 0 ? 0 : static_cast<std::uint32_t>(rng_() % (1'000'000'000 / scale)) * scale;
    return {seconds, nanos};
  }

  ztx::ZTx tx() {
    ztx::ZTx t;
    t.sender = text();
    t.receiver = text();
    t.amount = amount();
    t.fee = amount();
    t.nonce = rng_();
    t.signature = text();
    t.data_payload.resize(rng_() % 40);
    for (auto& byte : t.data_payload) byte = static_cast<std::uint8_t>(rng_());
    return t;
  }

  std::mt19937_64 rng_;
};

// The fixed seed gives the same 500 blocks on each run, so a failure can be repeated. The size
// computed in advance has to equal the bytes written, and the block read from JSON must keep its
// id as well as its fields.
TEST(BlockRoundTrip, RandomBlocksThroughBinaryAndStoredJson) {
  RandomBlocks gen(20260302);
  for (int i = 0; i < 500; ++i) {
    ZBlock block = gen.block();
    ztx::Bytes bytes = encode_block_to_vec(block);
    std::size_t size = 0;
    block_encoded_size(block, size);
    ASSERT_EQ(bytes.size(), size);
    bytes.push_back(0x55);  // trailing bytes are left unread
    ztx::ByteReader r(bytes);
    auto decoded = decode_block_binary(r);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, block);
    EXPECT_EQ(r.remaining(), 1u);

    auto stored = read_stored_block_json(block_to_stored_json(block));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, block);
    EXPECT_EQ(hash_block(*stored), hash_block(block));
  }
}

// The two blocks differ by a quarter of a second and nothing else, so the id has to cover the
// fraction and not just whole seconds.
TEST(BlockCodec, FractionDigitsChangeTheId) {
  ZBlock a;
  a.timestamp = {1772474400, 0};
  ZBlock b = a;
  b.timestamp.nanos = 250'000'000;
  EXPECT_NE(hash_block(a), hash_block(b));
}

// Stops right after the timestamp, before the transaction count, so callers choose how the block
// goes on or where it breaks off.
ztx::Bytes block_prefix(std::string_view stamp) {
  ztx::Bytes out;
  ztx::write_u64(out, 3);
  ztx::write_u32(out, 7);
  ztx::write_text(out, "prev");
  ztx::write_text(out, stamp);
  return out;
}

// Completes the prefix with a transaction count of zero and the three closing texts, all empty.
ztx::Bytes block_with_stamp(std::string_view stamp) {
  ztx::Bytes out = block_prefix(stamp);
  ztx::write_u64(out, 0);
  ztx::write_text(out, "");
  ztx::write_text(out, "");
  ztx::write_text(out, "");
  return out;
}

// 19:00 at +01:00 is 18:00 UTC, so the decoder accepts an offset but keeps only the instant. The
// second half lists inputs that must be refused, each with its exact message.
TEST(BlockCodec, DecoderCases) {
  ztx::Bytes bytes = block_with_stamp("2026-03-02T19:00:00+01:00");
  ztx::ByteReader r(bytes);
  auto block = decode_block_binary(r);
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->version, 7u);  // values are the chain's business
  EXPECT_EQ(block->index, 3u);
  EXPECT_TRUE(block->transactions.empty());
  EXPECT_EQ(ztypes::format_rfc3339(block->timestamp), "2026-03-02T18:00:00Z");
  // Re-encoding is canonical: the id is that of the "Z" form, not of the bytes received.
  EXPECT_EQ(encode_block_to_vec(*block), block_with_stamp("2026-03-02T18:00:00Z"));
  EXPECT_NE(hash_block(*block), ztypes::sha3_hex_id(bytes));

  struct Case {
    const char* what;
    ztx::Bytes bytes;
    std::string error;
  };
  ztx::Bytes index_only;
  ztx::write_u64(index_only, 0);
  // Announces 100 bytes of previous hash but supplies 10, so the length has to be checked against
  // what is left. The expected message differs from the one for a missing fixed-size field.
  ztx::Bytes long_prev;
  ztx::write_u64(long_prev, 0);
  ztx::write_u32(long_prev, 1);
  ztx::write_u64(long_prev, 100);
  long_prev.insert(long_prev.end(), 10, 'a');
  ztx::Bytes no_trailer = block_prefix("2026-03-02T18:00:00Z");
  ztx::write_u64(no_trailer, 0);
  const Case cases[] = {
      {"ends after index", index_only, "io error: unexpected end of file"},
      {"previous hash too long", long_prev, "io error: "},
      {"bad month", block_with_stamp("2026-13-02T18:00:00Z"), "input is out of range"},
      {"not a date", block_with_stamp("yesterday"), "input contains invalid characters"},
      {"cut date", block_with_stamp("2026-03-02"), "premature end of input"},
      {"trailing", block_with_stamp("2026-03-02T18:00:00Z!"), "trailing input"},
      {"missing trailing texts", no_trailer, "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    ztx::ByteReader cr(c.bytes);
    auto result = decode_block_binary(cr);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace zblock
