#pragma once
// A network has one writing node, its primary. Any other node is a relay: it
// passes every request that would append a block to the primary as it came,
// and answers with the primary's answer once the block holding the write has
// reached it. Reads stay local. The relay itself is built by start-up
// (main/write_relay.hpp): it talks to the primary with the shared HTTP client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zapi/http/message.hpp"

namespace node {

/// Set on a request a relay passes on: how many relays it went through.
inline constexpr std::string_view kRelayHopsHeader = "x-zanvo-relay-hops";
/// Set on the answer to such a request: the answering node's newest block
/// after the request ran, by index and hash.
inline constexpr std::string_view kTipIndexHeader = "x-zanvo-tip-index";
inline constexpr std::string_view kTipHashHeader = "x-zanvo-tip-hash";
/// Set beside them when records wait for the answering node's next block
/// (a stake, a claim): their number. Such a write is visible at a relay only
/// once that block is.
inline constexpr std::string_view kTipPendingHeader = "x-zanvo-tip-pending";
/// Set beside them when the request wrote nothing (a refusal): no block of
/// its is to come, and the relay passes the answer back at once.
inline constexpr std::string_view kWroteNothingHeader = "x-zanvo-wrote-nothing";
/// Set by a relay on a request it passes on: its chain's height.
inline constexpr std::string_view kRelayHeightHeader = "x-zanvo-relay-height";
/// Set by a relay on a request it passes on: a random name it keeps while it
/// runs, so the primary sends each of its blocks to that relay once instead
/// of with every answer that leaves after it was made.
inline constexpr std::string_view kRelayIdHeader = "x-zanvo-relay-id";
/// Set beside the tip on an answer held for the store's sync: the blocks
/// made while the request ran and the few before it that the relay lacks,
/// their canonical bytes one after the other in hex, as many as fit. The
/// relay takes them without asking for them (a write answered before the
/// one made just before it still finds that one here); the sync covers them
/// before the answer leaves.
inline constexpr std::string_view kCarriedBlocksHeader = "x-zanvo-blocks";
/// The most bytes of blocks an answer carries, and the most blocks made
/// before the request that it carries: every block is some write's own and
/// travels with that write's answer, so a few more only cost both nodes
/// the encoding and the checks of blocks already on their way.
inline constexpr std::size_t kMaxCarriedBlockBytes = 8 * 1024;
inline constexpr std::uint64_t kMostCarriedBefore = 2;
/// Set by the relay on the answer it passes back: the primary's height, and
/// whether this node held the primary's block when it answered.
inline constexpr std::string_view kPrimaryHeightHeader = "x-zanvo-primary-height";
inline constexpr std::string_view kRelaySyncedHeader = "x-zanvo-relay-synced";
/// A request that went through this many relays is refused: relays that name
/// each other would otherwise pass it round for ever.
inline constexpr unsigned kMaxRelayHops = 4;

class WriteRelay {
 public:
  virtual ~WriteRelay() = default;
  /// Passes the request on; `send` gets the answer once, from any thread.
  virtual void forward(zapi::http::Request request, zapi::http::Send send) = 0;
  /// Whether writes go to `forward` now. A node without a validator of its
  /// own that nothing joins seals its writes until it follows a network.
  virtual bool engaged() const { return true; }
};

/// Whether this node seals the writes it is sent (none goes to `relay`).
inline bool seals_writes(const WriteRelay* relay) { return !relay || !relay->engaged(); }

}  // namespace node
