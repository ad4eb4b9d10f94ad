// The peer frame and message layout, byte for byte, and the decoder's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zcore/zblock/zblock_codec.hpp"
#include "znet/message.hpp"
#include "ztypes/hex.hpp"

namespace {

// The largest single allocation while `counting` is on.
std::atomic<bool> counting{false};
// Raised by operator new and reset before each measured decode. Atomic because the replaced
// operator serves every thread in the program, not just the test's.
std::atomic<std::size_t> largest{0};

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global allocator for the whole test binary, so allocations made inside the decoder
// and the standard containers are seen too. A size of 0 asks malloc for 1 byte, since malloc(0)
// may return null while operator new must return a valid pointer or throw.
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load();
    // On failure compare_exchange_weak reloads the current maximum into seen, so the loop ends
    // once the stored value is at least size and never lowers it.
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both delete forms must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace znet;

// Spaces only group the digits for reading: "0000000C 01" gives 00 00 00 0C 01. An odd last digit
// is dropped silently.
Bytes bytes_of(std::string_view hex_text) {
  Bytes out;
  std::string digits;
  for (char c : hex_text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Only the index varies between samples; every other field is fixed, so two calls with the same
// index compare equal.
zblock::ZBlock sample_block(std::uint64_t index) {
  zblock::ZBlock b;
  b.index = index;
  b.previous_hash = "zTxprev";
  b.timestamp = {1772323200, 123000000};
  b.validator_signature = "zPubvalidator";
  ztx::ZTx tx;
  tx.sender = "zPubaaaa";
  tx.receiver = "zPubbbbb";
  tx.amount = 12345;
  tx.fee = 1;
  tx.nonce = 7;
  tx.signature = "zSig00";
  tx.data_payload = {1, 2, 3};
  b.transactions.push_back(tx);
  return b;
}

// Builds the frame in two steps, payload first and then the length prefix, as a reference for
// encode_frame.
Bytes frame_of(const P2pMessage& m) {
  auto payload = encode_p2p_message(m);
  EXPECT_TRUE(payload.ok());
  return frame_p2p_message(*payload);
}

TEST(PeerFrame, WorkedExamplesEncodeToTheExactBytes) {
  struct Case {
    const char* name;
    P2pMessage message;
    const char* hex;
  };
  // The length prefix is big-endian and leaves out its own 4 bytes; the payload's integers are
  // little-endian. For Height 5 the prefix is 0x0C = 12: 4 bytes of kind plus 8 of height. The
  // 1000 in GetBlocks is 0x03E8, sent as E8 03.
  const Case cases[] = {
      {"Height 5", Height{5}, "0000000C 01000000 0500000000000000"},
      {"Ping heartbeat", Ping{"heartbeat"}, "00000015 04000000 0900000000000000 686561727462656174"},
      {"empty Peers", Peers{}, "0000000C 05000000 0000000000000000"},
      {"GetBlocks 0..1000", GetBlocks{0, 1000}, "00000014 02000000 0000000000000000 E803000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_of(c.message), bytes_of(c.hex)) << c.name;
    auto framed = encode_frame(c.message);
    ASSERT_TRUE(framed.ok());
    EXPECT_EQ(*framed, bytes_of(c.hex)) << c.name << " (single-allocation path)";
  }
}

TEST(PeerFrame, EveryKindSurvivesEncodeFrameDecode) {
  ztx::ZTx tx = sample_block(1).transactions.front();
  // The codec carries values without judging them: a range that runs backwards, an empty address
  // and the largest height must all come back unchanged.
  const P2pMessage cases[] = {
      NewBlock{sample_block(3)},
      Height{0},
      Height{UINT64_MAX},
      GetBlocks{5, 3},
      Blocks{},
      Blocks{{sample_block(1), sample_block(2)}},
      Ping{""},
      Ping{"héllo"},
      Peers{},
      Peers{{"127.0.0.1:9", "", "node.example:30303"}},
      Transactions{},
      Transactions{{tx, tx}},
  };
  for (const auto& message : cases) {
    Bytes frame = frame_of(message);
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(frame_length(frame.data()), frame.size() - 4);
    EXPECT_EQ(p2p_message_size(message), frame.size() - 4);
    auto decoded = decode_p2p_message(std::span(frame).subspan(4));
    ASSERT_TRUE(decoded.ok()) << "kind " << message.index() << ": " << decoded.error();
    EXPECT_EQ(*decoded, message) << "kind " << message.index();
  }
}

TEST(PeerFrame, DecoderRefusesShortUnknownAndInvalidPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* error_part;  // "" when the payload decodes
  };
  Bytes ping_ok = bytes_of("04000000 0200000000000000 6869");
  // The length is right, but FF and FE never occur in UTF-8, so only the text check can refuse
  // this one.
  Bytes ping_bad = bytes_of("04000000 0200000000000000 FFFE");
  Bytes huge_text = bytes_of("04000000 FFFFFFFFFFFFFFFF 41");
  // Height takes 12 bytes; the four after it are ignored rather than refused.
  Bytes height_extra = bytes_of("01000000 0500000000000000 DEADBEEF");
  const Case cases[] = {
      {"empty", {}, "unexpected end"},
      {"three bytes", {1, 0, 0}, "unexpected end"},
      {"kind 7", bytes_of("07000000"), "integer `7`, expected variant index 0 <= i < 7"},
      {"kind 9", bytes_of("09000000"), "integer `9`"},
      {"Height short", bytes_of("01000000 05000000"), "unexpected end"},
      {"Ping valid", ping_ok, ""},
      {"Ping invalid utf-8", ping_bad, "utf"},
      {"text length 2^64-1", huge_text, "unexpected end"},
      {"Height with trailing bytes", height_extra, ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_p2p_message(c.payload);
    if (std::string(c.error_part).empty()) {
      EXPECT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << c.name << ": " << decoded.error();
    }
  }
  EXPECT_EQ(std::get<Height>(*decode_p2p_message(height_extra)).height, 5u);
}

TEST(PeerFrame, ListCountsFromTheWireDoNotReserveMemory) {
  // A Blocks payload that claims a million blocks but holds two, and a Peers
  // payload that claims 2^64-1 texts but holds none.
  Bytes blocks = bytes_of("03000000 40420F0000000000");
  // Appends after the header, whose count 40420F is 0x0F4240 = 1,000,000, so decoding runs out of
  // input at the third block.
  for (int i = 0; i < 2; ++i) zblock::encode_block_binary(sample_block(static_cast<std::uint64_t>(i)), blocks);
  Bytes peers = bytes_of("05000000 FFFFFFFFFFFFFFFF");
  struct Case {
    const char* name;
    const Bytes& payload;
    std::size_t allowed;
  };
  const Case cases[] = {
      {"Blocks", blocks, kMaxReservedBlocks * sizeof(zblock::ZBlock)},
      {"Peers", peers, kMaxReservedTexts * sizeof(std::string)},
  };
  for (const auto& c : cases) {
    // Counting covers the decode alone; the allocations of the checks below would otherwise blur
    // the figure.
    largest = 0;
    counting = true;
    auto decoded = decode_p2p_message(c.payload);
    counting = false;
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_NE(decoded.error().find("unexpected end"), std::string::npos) << c.name << ": " << decoded.error();
    EXPECT_LE(largest.load(), c.allowed) << c.name;
    // Zero would mean the replaced operator new was not in use, and the upper bound would then
    // pass without proving anything.
    EXPECT_GT(largest.load(), 0u) << c.name;
  }
}

TEST(PeerFrame, SenderRefusesPayloadsAboveSixteenMebibytes) {
  // A Ping whose payload is exactly 16 MiB is framed; one byte more is refused.
  const std::size_t text_at_limit = kMaxFramePayload - 4 - 8;
  auto at_limit = encode_frame(Ping{std::string(text_at_limit, 'a')});
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(frame_length(at_limit->data()), 16'777'216u);
  auto over = encode_frame(Ping{std::string(text_at_limit + 1, 'a')});
  ASSERT_FALSE(over.ok());
  // The limit holds in the payload encoder as well, not only in the one that frames.
  EXPECT_FALSE(encode_p2p_message(Ping{std::string(text_at_limit + 1, 'a')}).ok());
}

}  // namespace
