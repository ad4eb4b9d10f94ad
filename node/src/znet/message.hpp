#pragma once
// The peer protocol's message and frame: seven kinds, a little-endian payload
// behind a big-endian u32 length. Pure functions, no I/O.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zcore/zblock/zblock.hpp"
#include "zcore/ztx/ztx.hpp"
#include "ztypes/result.hpp"

namespace znet {

using Bytes = std::vector<std::uint8_t>;

struct NewBlock {
  zblock::ZBlock block;
  bool operator==(const NewBlock&) const = default;
};
struct Height {
  std::uint64_t height = 0;
  bool operator==(const Height&) const = default;
};
struct GetBlocks {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const GetBlocks&) const = default;
};
struct Blocks {
  std::vector<zblock::ZBlock> blocks;
  bool operator==(const Blocks&) const = default;
};
struct Ping {
  std::string text;
  bool operator==(const Ping&) const = default;
};
struct Peers {
  std::vector<std::string> addresses;
  bool operator==(const Peers&) const = default;
};
struct Transactions {
  std::vector<ztx::ZTx> transactions;
  bool operator==(const Transactions&) const = default;
};

/// The variant index is the wire index.
using P2pMessage = std::variant<NewBlock, Height, GetBlocks, Blocks, Ping, Peers, Transactions>;

/// Largest payload a receiver accepts, and a sender queues (16 MiB).
inline constexpr std::size_t kMaxFramePayload = 16 * 1024 * 1024;
/// Most list elements reserved ahead of the data while decoding.
inline constexpr std::size_t kMaxReservedBlocks = 7281;
inline constexpr std::size_t kMaxReservedTexts = 43690;

/// Exact payload size of a message.
std::size_t p2p_message_size(const P2pMessage& message);

/// The payload of a message (one allocation). Refused when the payload would
/// exceed kMaxFramePayload, since no receiver would take it.
ztypes::Result<Bytes> encode_p2p_message(const P2pMessage& message);

/// Length as u32 big-endian, then the payload.
Bytes frame_p2p_message(std::span<const std::uint8_t> payload);

/// encode then frame, with a single allocation for the frame.
ztypes::Result<Bytes> encode_frame(const P2pMessage& message);

/// The message at the start of one frame's payload; trailing bytes are ignored.
ztypes::Result<P2pMessage> decode_p2p_message(std::span<const std::uint8_t> payload);

/// The announced payload length of a frame header (first 4 bytes, big-endian).
std::uint32_t frame_length(const std::uint8_t* header);

}  // namespace znet
