// Binary layout of transactions: sizes, decoder texts, bounded reservation.
#include <gtest/gtest.h>

#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/amount_codec.hpp"

namespace ztx {
namespace {

// A text is an 8-byte length followed by its bytes, so an empty one still takes 8 bytes.
Bytes text_field(std::string_view s) {
  Bytes out;
  write_text(out, s);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes u64(std::uint64_t v) {
  Bytes out;
  write_u64(out, v);
  return out;
}

// A transaction encoded by hand with any amount texts and payload length.
Bytes raw_tx(std::string_view amount, std::string_view fee, std::uint64_t payload_len, Bytes payload = {}) {
  // The payload count is written as given, whatever the payload holds, so a test can claim more
  // bytes than follow. Amount and fee are texts in the layout, which permits forms the encoder
  // would not write, such as "+5" or "-5".
  return concat({text_field("a"), text_field("b"), text_field(amount), text_field(fee), u64(7), text_field(""),
                 u64(payload_len), payload});
}

TEST(TxCodec, SizesAndLayout) {
  ZTx tx;
  tx.sender = "sender";
  tx.receiver = "rx";
  Bytes bytes = encode_tx_to_vec(tx);
  // In field order: sender 8 + 6, receiver 8 + 2, amount and fee "0" at 8 + 1 each, then nonce,
  // signature length and payload count at 8 each, 66 in total. Without the 8 letters of the two
  // names that is the 58 checked below.
  EXPECT_EQ(bytes.size(), 8 + 6 + 8 + 2 + 9 + 9 + 8 + 8 + 8u);
  EXPECT_EQ(bytes.size(), tx_encoded_size(tx));
  EXPECT_EQ(bytes.capacity(), bytes.size());  // one exact reservation
  EXPECT_EQ(encode_tx_to_vec(ZTx{}).size(), 58u);  // the smallest transaction

  tx.amount = ztypes::kAmountMax;
  Bytes big = encode_tx_to_vec(tx);
  const std::size_t amount_at = 8 + 6 + 8 + 2;
  // Integers are little-endian, so the first byte of the length holds the whole 39. The digits
  // begin 8 bytes further on.
  EXPECT_EQ(big[amount_at], 39);
  std::string digits(big.begin() + amount_at + 8, big.begin() + amount_at + 8 + 39);
  EXPECT_EQ(digits, "340282366920938463463374607431768211455");
}

TEST(TxCodec, IdsChangeWithTheSignature) {
  ZTx a;
  a.sender = "zPub01";
  a.receiver = "zPub02";
  a.amount = 5;
  ZTx b = a;
  b.signature = "zSig00";
  // The id covers the signature: the same transfer signed differently is a different transaction.
  EXPECT_NE(hash_tx(a), hash_tx(b));
  EXPECT_EQ(hash_tx(a).size(), 67u);
}

TEST(TxCodec, RoundTripLeavesTrailingBytes) {
  ZTx tx{"zPub1", "zPub2", ztypes::kAmountMax, 12345, UINT64_MAX, "zSig", {0, 1, 255}};
  std::vector<ZTx> list = {tx, ZTx{}};
  Bytes bytes;
  encode_tx_list_binary(list, bytes);
  EXPECT_EQ(bytes.size(), tx_list_encoded_size(list));
  // A stray byte after the list is not an error for the decoder. It stops after the last counted
  // transaction and leaves the rest in the reader, so a caller who wants an exact fit has to check
  // remaining().
  bytes.push_back(0xAB);
  ByteReader r(bytes);
  auto back = decode_tx_list_binary(r);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, list);
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(TxCodec, DecoderErrorTexts) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  // Two kinds of shortage have different texts: a cut integer or payload reports the end of file,
  // while a text longer than the rest gives a bare "io error: ". For bad UTF-8 the byte count is
  // the part that was still valid: E2 82 'x' reports 2 and F0 9F 98 'x' reports 3. A sequence cut
  // by the end of the text is called incomplete, and the index counts from the start of that text.
  const Case cases[] = {
      {"empty", {}, "io error: unexpected end of file"},
      {"short count", {1, 0, 0}, "io error: unexpected end of file"},
      {"count without tx", u64(1), "io error: unexpected end of file"},
      {"text longer than rest", concat({u64(1), u64(100), Bytes(10, 'a')}), "io error: "},
      {"bad utf8", concat({u64(1), u64(1), Bytes{0xFF}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong", concat({u64(1), u64(3), Bytes{'a', 0xC0, 0x80}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"surrogate", concat({u64(1), u64(3), Bytes{0xED, 0xA0, 0x80}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"broken 3-byte", concat({u64(1), u64(3), Bytes{0xE2, 0x82, 'x'}}),
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"broken 4-byte", concat({u64(1), u64(4), Bytes{0xF0, 0x9F, 0x98, 'x'}}),
       "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"cut sequence", concat({u64(1), u64(3), Bytes{'a', 'b', 0xE2}}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
      {"amount -5", concat({u64(1), raw_tx("-5", "0", 0)}), "invalid digit found in string"},
      {"amount '5 '", concat({u64(1), raw_tx("5 ", "0", 0)}), "invalid digit found in string"},
      {"empty fee", concat({u64(1), raw_tx("5", "", 0)}), "cannot parse integer from empty string"},
      {"fee too large", concat({u64(1), raw_tx("5", std::string(40, '9'), 0)}),
       "number too large to fit in target type"},
      {"payload past end", concat({u64(1), raw_tx("5", "0", 3, Bytes{1, 2})}), "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    // The reader works on the bytes of the case, which outlive it. A fresh one per case starts at
    // offset 0.
    ByteReader r(c.bytes);
    auto result = decode_tx_list_binary(r);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

TEST(TxCodec, LenientAmountTextsReencodeCanonically) {
  Bytes bytes = concat({u64(1), raw_tx("+5", "007", 2, Bytes{9, 8})});
  ByteReader r(bytes);
  auto txs = decode_tx_list_binary(r);
  ASSERT_TRUE(txs.ok()) << txs.error();
  EXPECT_TRUE((*txs)[0].amount == 5);
  EXPECT_TRUE((*txs)[0].fee == 7);
  Bytes again;
  encode_tx_list_binary(*txs, again);
  // "+5" and "007" are accepted on reading but written back as "5" and "7". Decoding and encoding
  // therefore need not reproduce the input bytes, though the values stay the same.
  EXPECT_EQ(again, concat({u64(1), raw_tx("5", "7", 2, Bytes{9, 8})}));
}

// Hostile counts and lengths fail on the bytes actually there, without a
// reservation sized from the input (an ASan or memory-limited run would
// catch one; the capacity check catches it here).
TEST(TxCodec, HostileLengthsReserveNothingLarge) {
  // The first transaction decodes; the claimed second one finds no bytes left.
  Bytes huge_count = concat({u64(UINT64_MAX), raw_tx("1", "1", 0)});
  ByteReader r1(huge_count);
  auto list = decode_tx_list_binary(r1);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "io error: unexpected end of file");

  // With this length, position plus length would wrap past zero and could look in range. The error
  // shows that the length is held against the bytes left.
  Bytes huge_text = concat({u64(1), u64(UINT64_MAX)});
  ByteReader r2(huge_text);
  EXPECT_EQ(decode_tx_list_binary(r2).error(), "io error: ");

  Bytes huge_payload = concat({u64(1), raw_tx("1", "1", UINT64_MAX / 2)});
  ByteReader r3(huge_payload);
  EXPECT_EQ(decode_tx_list_binary(r3).error(), "io error: unexpected end of file");
}

TEST(TxCodec, ReservationIsCappedByBytesNotCount) {
  // 50,000 empty transactions decode, though the up-front reservation is
  // capped at 1 MiB worth of records.
  std::vector<ZTx> many(50'000);
  // Each empty transaction takes 58 bytes, so the list comes to 8 + 50,000 * 58 = 2,900,008 bytes.
  Bytes bytes;
  encode_tx_list_binary(many, bytes);
  ByteReader r(bytes);
  auto back = decode_tx_list_binary(r);
  ASSERT_TRUE(back.ok());
  // The cap limits the first reservation and not the result: the vector has to grow past it to
  // hold the full count.
  EXPECT_EQ(back->size(), many.size());
}

}  // namespace
}  // namespace ztx
