#pragma once
// The relay a node that does not write becomes: it passes each write to the
// primary over HTTP and holds the answer until the primary's block is here.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/record.hpp"
#include "util/shared.hpp"
#include "node/relay.hpp"

namespace zchain {
struct Blockchain;
}
namespace http_sync {
class BlockArrivals;
class CarriedBlocks;
class PrimaryStandings;
}
namespace peer_checks {
class SignatureCache;
}

namespace znode {

/// Where a passed-on write's time went at the relay: waiting for a relay
/// thread, the primary's round trip, checking and taking the blocks its
/// answer carried, then waiting for its block.
struct RelayWriteTimes {
  std::chrono::microseconds queued{0};
  std::chrono::microseconds primary{0};
  std::chrono::microseconds blocks{0};
  std::chrono::microseconds waited{0};
};

struct RelaySettings {
  /// Where writes go, tried in order; the next one only when the previous
  /// could not be reached at all (it then surely did not act on the write).
  std::vector<std::string> primaries;
  std::shared_ptr<util::Record<zchain::Blockchain>> chain;  // appends the blocks a primary carries
  /// Asks this node's catch-up to look at its peers now.
  std::function<void()> sync_now;
  /// Tells this node's catch-up the tip a primary named in its answer, so
  /// the blocks up to it are asked for at once.
  std::function<void(const std::string& primary, std::uint64_t index)> primary_tip;
  /// Where the blocks the primary's answers carry wait for their turn
  /// (shared with the catch-up); none: they are not taken from answers.
  std::shared_ptr<http_sync::CarriedBlocks> carried;
  /// Signalled by the catch-up when blocks arrive: waiting answers look then.
  /// None: they look every few milliseconds.
  std::shared_ptr<http_sync::BlockArrivals> arrivals;
  /// The node's memory of checked signatures, for the blocks the primary's
  /// answers carry (none: every signature is checked).
  std::shared_ptr<peer_checks::SignatureCache> signatures;
  /// Where the catch-up found each primary against this node's chain: no
  /// write goes to one on another branch or network (shared with the
  /// catch-up; none: every primary is written to).
  std::shared_ptr<http_sync::PrimaryStandings> standings;
  /// How long a write waits for the catch-up's look at a primary not looked
  /// at since it went silent (or since this node started) before it goes on.
  std::chrono::milliseconds look_wait{3'000};
  /// How long an answer waits for the primary's block to arrive here.
  std::chrono::milliseconds block_wait{10'000};
  /// Time limit of one request to the primary.
  std::chrono::milliseconds request_timeout{30'000};
  /// Writes passed on at once; past it the relay refuses at once. Each has a
  /// thread of its own, so none waits behind another's block.
  std::size_t max_in_flight = 64;
  std::size_t threads = 64;
  /// The primary's answer as it comes, without waiting for its block (the
  /// test build's benchmark ceiling; never in a node that serves users).
  bool answer_at_once = false;
  /// Told each passed-on write's times once it is answered (the test build's
  /// benchmark); may be none.
  std::function<void(const RelayWriteTimes&)> on_write;
};

/// The relay over its settings; its threads live as long as it does.
std::shared_ptr<node::WriteRelay> make_write_relay(RelaySettings settings);

/// A write this node refuses itself, in the form the route's clients read: a
/// JSON-RPC error on the JSON-RPC paths, else {"error", "success": false}.
zapi::http::Response write_refusal(const zapi::http::Request& request, int status, const std::string& text);

}  // namespace znode
