/*
 * Writes a node's network identity as a Ping text, reads it back, and judges what a peer's Ping
 * says. The judging compares the parsed identity with the node's own, and on a mismatch records
 * the connection in the shared foreign_peers, takes the peer out of the peer table and may report
 * it. Messages already queued are matched later against that record by address and connection
 * number, so the mark must be made before they are looked up. Both records there are bounded, the
 * oldest entry leaving first.
 */
#include "znet/peer_identity.hpp"

#include <fmt/format.h>

#include "zcore/zfork_guard/fork_guard.hpp"
#include "ztypes/log.hpp"

namespace znet {

namespace {

// Connections remembered as foreign: far more than can have messages left in
// the inbox once they are closed.
constexpr std::size_t kRememberedConnections = 1024;
// Hosts and networks already reported, the newest kept: far more than the
// peers' lines a minute let through.
constexpr std::size_t kRememberedReports = 4096;
constexpr std::size_t kLongestChainId = 20;  // digits of 2^64 - 1

std::optional<std::uint64_t> read_chain_id(std::string_view digits) {
  // A lone "0" passes but "07" does not, so each id has a single spelling.
  if (digits.empty() || digits.size() > kLongestChainId || (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes; digit 6 lowers
    // it to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool printable_word(std::string_view text) {
  if (text.empty()) return false;
  // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned.
  for (char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

std::string shown_genesis(std::string_view hash) {
  // Cut before escaping, so that the cut cannot split an escape sequence.
  return ztypes::escape_peer_text(zfork_guard::cut_utf8(hash, 20));
}

std::string other_network_line(const std::string& from, const NetworkIdentity& named, const NetworkIdentity& ours) {
  const std::string peer = ztypes::escape_peer_text(from);
  if (named.chain_id != ours.chain_id)
    return fmt::format(
        "⚠️ P2P: peer {} d'un autre réseau (chain id {}, ici {}), déconnecté : aucun de ses blocs ni de ses "
        "transactions n'est pris",
        peer, named.chain_id, ours.chain_id);
  return fmt::format(
      "⚠️ P2P: peer {} d'un autre genesis ({}, ici {}), déconnecté : aucun de ses blocs ni de ses transactions "
      "n'est pris",
      peer, shown_genesis(named.genesis_hash), shown_genesis(ours.genesis_hash));
}

}  // namespace

std::string identity_text(const NetworkIdentity& identity) {
  return fmt::format("{}{} {}", kIdentityPrefix, identity.chain_id, identity.genesis_hash);
}

std::optional<NetworkIdentity> read_identity_text(std::string_view text) {
  if (text.size() > kMaxIdentityText || !text.starts_with(kIdentityPrefix)) return std::nullopt;
  text.remove_prefix(kIdentityPrefix.size());
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto chain_id = read_chain_id(text.substr(0, blank));
  // Only the first blank separates; a second one stays in the genesis and makes printable_word
  // refuse the text.
  const std::string_view genesis = text.substr(blank + 1);
  if (!chain_id || !printable_word(genesis)) return std::nullopt;
  return NetworkIdentity{*chain_id, std::string(genesis)};
}

PeerNaming judge_peer_naming(Network& net, const std::string& from, std::uint64_t connection,
                             std::string_view ping_text) {
  auto named = read_identity_text(ping_text);
  if (!named) return PeerNaming::Nothing;
  if (*named == net.identity) return PeerNaming::Ours;
  const bool first_report = net.foreign_peers->with([&](ForeignPeers& foreign) {
    // A repeated naming adds nothing to the order, which keeps set and queue in step: one queue
    // entry per marked connection.
    if (foreign.connections.emplace(from, connection).second) {
      foreign.order.emplace_back(from, connection);
      if (foreign.order.size() > kRememberedConnections) {
        foreign.connections.erase(foreign.order.front());
        foreign.order.pop_front();
      }
    }
    auto report = fmt::format("{}\n{}\n{}", peer_host(from), named->chain_id, named->genesis_hash);
    // A repeat does not renew the entry's age; once evicted, the same host and network count as
    // new again.
    if (!foreign.reported.insert(report).second) return false;
    foreign.reported_order.push_back(std::move(report));
    if (foreign.reported_order.size() > kRememberedReports) {
      foreign.reported.erase(foreign.reported_order.front());
      foreign.reported_order.pop_front();
    }
    return true;
  });
  // Not a peer of this network: its address goes to no one in a peer list.
  net.peers->with([&](PeerTable& peers) { peers.erase(from); });
  // A host naming a new network on each connection is held to its share like any other line it causes.
  if (first_report) peer_line(net, from, false, other_network_line(from, *named, net.identity), PeerLineKind::Identity);
  return PeerNaming::Other;
}

bool named_other_network(const Network& net, const std::string& from, std::uint64_t connection) {
  return net.foreign_peers->with([&](const ForeignPeers& foreign) {
    // The empty test spares building a key, with its copy of the address, while no connection is
    // marked.
    return !foreign.connections.empty() && foreign.connections.contains({from, connection});
  });
}

}  // namespace znet
