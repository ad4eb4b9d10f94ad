#pragma once
// A network has one writing node, its primary. Any other node is a relay: it
// passes every request that would append a block to the primary as it came,
// and answers with the primary's answer once the block holding the write has
// reached it. Reads stay local.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/shared.hpp"
#include "zapi/http/message.hpp"

namespace zchain {
struct Blockchain;
}

namespace zapi {

/// Set on a request a relay passes on: how many relays it went through.
inline constexpr std::string_view kRelayHopsHeader = "x-zanvo-relay-hops";
/// Set on the answer to such a request: the answering node's newest block
/// after the request ran, by index and hash.
inline constexpr std::string_view kTipIndexHeader = "x-zanvo-tip-index";
inline constexpr std::string_view kTipHashHeader = "x-zanvo-tip-hash";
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
};

struct RelaySettings {
  /// Where writes go, tried in order; the next one only when the previous
  /// could not be reached at all (it then surely did not act on the write).
  std::vector<std::string> primaries;
  std::shared_ptr<util::Shared<zchain::Blockchain>> chain;
  /// Asks this node's catch-up to look at its peers now.
  std::function<void()> sync_now;
  /// How long an answer waits for the primary's block to arrive here.
  std::chrono::milliseconds block_wait{10'000};
  /// Time limit of one request to the primary.
  std::chrono::milliseconds request_timeout{30'000};
  /// Writes passed on at once; past it the relay refuses at once.
  std::size_t max_in_flight = 64;
  std::size_t threads = 8;
};

/// The relay over its settings; its threads live as long as it does.
std::shared_ptr<WriteRelay> make_write_relay(RelaySettings settings);

}  // namespace zapi
