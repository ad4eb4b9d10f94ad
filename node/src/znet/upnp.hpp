#pragma once
// Asking a home router, once at start-up, to forward the node's ports, and
// telling the operator its public address. The gateway is reached through
// IgdClient, so the lines can be checked against a scripted gateway.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace znet {

/// The UPnP Internet Gateway Device operations the task needs.
class IgdClient {
 public:
  virtual ~IgdClient() = default;
  /// Searches for a gateway; on success its socket address as "address:port".
  /// No answer within the time-out gives "No response within timeout".
  virtual ztypes::Result<std::string> discover(int timeout_ms) = 0;
  virtual ztypes::Status add_port_mapping(std::uint16_t external_port, const std::string& internal_address,
                                          std::uint16_t internal_port, std::uint32_t lease_seconds,
                                          const std::string& description) = 0;
  virtual ztypes::Result<std::string> external_ip() = 0;
};

/// The client over miniupnpc (SSDP on 239.255.255.250:1900, WANIPConnection:1).
/// `multicast_if` picks the interface address the search leaves by (empty:
/// the system's choice).
std::unique_ptr<IgdClient> make_miniupnpc_client(const std::string& multicast_if = "");

struct UpnpArgs {
  std::uint16_t http_port = 0;
  std::uint16_t p2p_port = 0;
  std::uint16_t https_port = 0;
  bool https_on = false;
  /// This machine's LAN address, or none when it has none but loopback.
  std::optional<std::string> lan_address;
  std::string fallback_lan_address = "127.0.0.1";
  int search_timeout_ms = 10'000;
};

inline constexpr std::uint32_t kLeaseSeconds = 3600;

/// Search, the mappings (HTTP, P2P, then HTTPS when on), the external address
/// banner. Prints its progress on `log`; keeps no state.
void upnp_task(const UpnpArgs& args, IgdClient& igd, ztypes::LogSink& log);

/// The local address of a UDP socket "connected" to the probe (nothing is sent).
std::optional<std::string> find_lan_address(const std::string& probe_ip, std::uint16_t probe_port = 80);

/// The first IPv4 address of an interface that is up, neither loopback
/// (127.0.0.0/8) nor link-local.
std::optional<std::string> interface_lan_address();

/// This machine's LAN address: the one the probe's route leaves from, else,
/// on a machine without a route there, an address of its interfaces.
std::optional<std::string> this_machine_lan_address(const std::string& probe_ip, std::uint16_t probe_port = 80);

}  // namespace znet
