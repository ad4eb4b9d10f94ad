#pragma once
// The network a peer names. Both networks share one genesis block and the
// frames carry no identity, so each node tells each peer its chain id and
// genesis first thing on every connection, in a Ping whose text cannot be a
// peer address: an older node looks it up in its peer table, finds nothing
// and goes on. A peer that names another network or genesis is dropped and
// nothing it sent is taken; one that names nothing is served as before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "znet/network.hpp"

namespace znet {

/// "zanvo-network <chain id in decimal> <genesis hash>": the blanks keep it
/// from ever being a peer address (those are printable without blanks).
inline constexpr std::string_view kIdentityPrefix = "zanvo-network ";
/// Longest identity text read; a genesis hash is far shorter.
inline constexpr std::size_t kMaxIdentityText = 200;

/// The Ping text naming a network.
std::string identity_text(const NetworkIdentity& identity);
/// The network a Ping text names; none for any other text, a malformed
/// identity included (it names nothing).
std::optional<NetworkIdentity> read_identity_text(std::string_view text);

/// What a connection's peer said of its network.
enum class PeerNaming { Nothing, Ours, Other };

/// Judges a Ping from connection `connection` of `from` (its reader calls it
/// as the frame comes, hands nothing later on and ends the connection on
/// Other). When it names another network or genesis, the connection is
/// marked, so that whatever it sent still waiting in the inbox is dropped,
/// and a line names the peer, once per host and network named and within the
/// host's share of lines (see peer_line).
PeerNaming judge_peer_naming(Network& net, const std::string& from, std::uint64_t connection,
                             std::string_view ping_text);

/// Whether the messages of this connection are dropped.
bool named_other_network(const Network& net, const std::string& from, std::uint64_t connection);

}  // namespace znet
