#pragma once
// Whether a peer entry names this node itself, by its name or its address:
// such an entry is set aside at start. What no name shows (a proxy, an
// address translated on the way) the node learns from its own requests that
// come back to it (node/relay.hpp, kCameBackHeader).
#include <chrono>
#include <cstdint>
#include <string>

namespace znode {

/// Whether a read entry names this node: SELF_NODE_URL (letter case aside),
/// or an http URL at this node's HTTP port whose host is "localhost", this
/// machine's host name, or an IPv4 address or name that leads to this
/// machine. An IPv6 address never does: the HTTP listener takes IPv4 only,
/// so such an entry cannot reach this node.
bool names_this_node(const std::string& url, std::uint16_t http_port);

/// Whether `host` (a name, or an IPv4 address in dotted form) is this
/// machine's: "localhost", the machine's host name, a loopback or the
/// unspecified address, or one of its interfaces'; a name once resolved.
bool leads_to_this_machine(const std::string& host,
                           std::chrono::milliseconds patience = std::chrono::milliseconds(1500));

/// Whether a name resolves, within `patience`, to addresses that are all
/// this machine's (the start does not wait on a slow name server: a name
/// not resolved in time does not).
bool resolves_to_this_machine(const std::string& name, std::chrono::milliseconds patience);

}  // namespace znode
