/*
 * Turns a peer message into bytes and back. Encoding visits the variant twice: a first pass adds
 * up the exact size, which is checked against the frame limit and used to reserve the buffer, and
 * a second pass writes the fields. Decoding reads the u32 kind, then that kind's fields through
 * one reader that moves forward, and gives up at the first error. The size pass, the write pass
 * and the decoder describe the same layout, so a change to a message has to be made in all three.
 */
#include "znet/message.hpp"

#include <fmt/format.h>

#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/utf8.hpp"

namespace znet {

namespace {

constexpr std::size_t kIndexSize = 4;

// A text is a u64 length followed by its bytes, so "abc" takes 8 + 3 = 11.
std::size_t text_size(const std::string& text) { return 8 + text.size(); }

// Each overload must give the number of bytes WritePass appends for the same kind. The frame
// header is written from this size before the payload exists, so a difference would make the
// receiver cut the stream at the wrong place.
struct SizePass {
  std::size_t operator()(const NewBlock& m) const {
    std::size_t n = 0;
    zblock::block_encoded_size(m.block, n);
    return n;
  }
  std::size_t operator()(const Height&) const { return 8; }
  std::size_t operator()(const GetBlocks&) const { return 16; }
  std::size_t operator()(const Blocks& m) const {
    std::size_t n = 8;
    for (const auto& b : m.blocks) zblock::block_encoded_size(b, n);
    return n;
  }
  std::size_t operator()(const Ping& m) const { return text_size(m.text); }
  std::size_t operator()(const Peers& m) const {
    // The 8 is the u64 count ahead of the list: two addresses of 10 bytes give 8 + 18 + 18 = 44.
    std::size_t n = 8;
    for (const auto& a : m.addresses) n += text_size(a);
    return n;
  }
  std::size_t operator()(const Transactions& m) const { return ztx::tx_list_encoded_size(m.transactions); }
};

struct WritePass {
  Bytes& out;
  void operator()(const NewBlock& m) const { zblock::encode_block_binary(m.block, out); }
  void operator()(const Height& m) const { ztx::write_u64(out, m.height); }
  void operator()(const GetBlocks& m) const {
    ztx::write_u64(out, m.from);
    ztx::write_u64(out, m.to);
  }
  void operator()(const Blocks& m) const {
    ztx::write_u64(out, m.blocks.size());
    for (const auto& b : m.blocks) zblock::encode_block_binary(b, out);
  }
  void operator()(const Ping& m) const { ztx::write_text(out, m.text); }
  void operator()(const Peers& m) const {
    ztx::write_u64(out, m.addresses.size());
    for (const auto& a : m.addresses) ztx::write_text(out, a);
  }
  void operator()(const Transactions& m) const { ztx::encode_tx_list_binary(m.transactions, out); }
};

// Most significant byte first, unlike the payload: a length of 300 gives 0, 0, 1, 44.
void write_header(Bytes& out, std::size_t length) {
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
}

ztypes::Status check_size(std::size_t size) {
  if (size > kMaxFramePayload)
    return ztypes::err(fmt::format("message too large ({} bytes, limit {})", size, kMaxFramePayload));
  return {};
}

// The reader moves past the text's bytes only once they have proved to be UTF-8; on an error the
// callers drop the whole message.
ztypes::Result<std::string> read_utf8_text(ztx::ByteReader& r) {
  auto length = ztx::read_u64(r);
  if (!length) return std::move(length).take_error();
  // Compared with what is left, so a huge length neither overflows nor allocates.
  if (*length > r.remaining()) return ztypes::err("io error: unexpected end of file");
  // This view borrows the reader's buffer; the copy is made at the return, after the checks.
  std::string_view bytes(reinterpret_cast<const char*>(r.data + r.pos), static_cast<std::size_t>(*length));
  if (auto valid = ztypes::check_utf8(bytes); !valid) return ztypes::err("string is not valid utf8: " + valid.error());
  r.pos += static_cast<std::size_t>(*length);
  return std::string(bytes);
}

// The case numbers follow the order of the alternatives in P2pMessage, because encoding writes
// index(). Reordering the variant without these cases would decode one kind as another.
ztypes::Result<P2pMessage> decode_body(std::uint32_t kind, ztx::ByteReader& r) {
  switch (kind) {
    case 0: {
      auto block = zblock::decode_block_binary(r);
      if (!block) return std::move(block).take_error();
      return P2pMessage{NewBlock{std::move(*block)}};
    }
    case 1: {
      auto h = ztx::read_u64(r);
      if (!h) return std::move(h).take_error();
      return P2pMessage{Height{*h}};
    }
    case 2: {
      auto from = ztx::read_u64(r);
      if (!from) return std::move(from).take_error();
      auto to = ztx::read_u64(r);
      if (!to) return std::move(to).take_error();
      return P2pMessage{GetBlocks{*from, *to}};
    }
    case 3: {
      auto count = ztx::read_u64(r);
      if (!count) return std::move(count).take_error();
      Blocks m;
      // The count is the sender's claim, so it sets the reservation only up to a cap. The loop
      // still runs to the full count and stops at the first block that does not decode.
      m.blocks.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxReservedBlocks)));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto block = zblock::decode_block_binary(r);
        if (!block) return std::move(block).take_error();
        m.blocks.push_back(std::move(*block));
      }
      return P2pMessage{std::move(m)};
    }
    case 4: {
      auto text = read_utf8_text(r);
      if (!text) return std::move(text).take_error();
      return P2pMessage{Ping{std::move(*text)}};
    }
    case 5: {
      auto count = ztx::read_u64(r);
      if (!count) return std::move(count).take_error();
      Peers m;
      m.addresses.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxReservedTexts)));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto text = read_utf8_text(r);
        if (!text) return std::move(text).take_error();
        m.addresses.push_back(std::move(*text));
      }
      return P2pMessage{std::move(m)};
    }
    case 6: {
      auto txs = ztx::decode_tx_list_binary(r);
      if (!txs) return std::move(txs).take_error();
      return P2pMessage{Transactions{std::move(*txs)}};
    }
    default:
      return ztypes::err(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 7", kind));
  }
}

}  // namespace

std::size_t p2p_message_size(const P2pMessage& message) { return kIndexSize + std::visit(SizePass{}, message); }

ztypes::Result<Bytes> encode_p2p_message(const P2pMessage& message) {
  const std::size_t size = p2p_message_size(message);
  if (auto fits = check_size(size); !fits) return std::move(fits).take_error();
  Bytes out;
  out.reserve(size);
  ztx::write_u32(out, static_cast<std::uint32_t>(message.index()));
  std::visit(WritePass{out}, message);
  return out;
}

// Takes the payload as it is; the size limit is applied in encode_p2p_message, not here.
Bytes frame_p2p_message(std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  write_header(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Gives the same bytes as framing the result of encode_p2p_message. The header can go first
// because the size is known before the payload is written.
ztypes::Result<Bytes> encode_frame(const P2pMessage& message) {
  const std::size_t size = p2p_message_size(message);
  if (auto fits = check_size(size); !fits) return std::move(fits).take_error();
  Bytes out;
  out.reserve(4 + size);
  write_header(out, size);
  ztx::write_u32(out, static_cast<std::uint32_t>(message.index()));
  std::visit(WritePass{out}, message);
  return out;
}

ztypes::Result<P2pMessage> decode_p2p_message(std::span<const std::uint8_t> payload) {
  ztx::ByteReader r(payload.data(), payload.size());
  auto kind = ztx::read_u32(r);
  if (!kind) return std::move(kind).take_error();
  return decode_body(*kind, r);
}

// Needs four readable bytes. They are widened to u32 before the shift, since a plain byte would
// become an int and 128 or more shifted by 24 would reach its sign bit.
std::uint32_t frame_length(const std::uint8_t* header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
         std::uint32_t{header[3]};
}

}  // namespace znet
