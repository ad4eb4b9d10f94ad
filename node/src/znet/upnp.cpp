/*
 * Asks a gateway to forward the node's TCP ports to this machine, and finds the LAN address such
 * forwards can point at. The search has to come first, since the mappings and the external address
 * are requested from the gateway it found. Results and failures go to the log, and the caller gets
 * nothing back. The address helpers stand apart from the task: one asks the routing table, one
 * walks the interfaces, and the last tries them in that order.
 */
#include "znet/upnp.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace znet {

void upnp_task(const UpnpArgs& args, IgdClient& igd, ztypes::LogSink& log) {
  const std::string lan = args.lan_address.value_or(args.fallback_lan_address);
  // A failed search ends the task, after printing the rules an operator can enter by hand.
  auto gateway = igd.discover(args.search_timeout_ms);
  if (!gateway) {
    log.err(fmt::format("UPnP: pas de routeur UPnP trouve ({})", gateway.error()));
    log.err("   Pour l'acces Internet, configurez le port forwarding:");
    log.err(fmt::format("   TCP {} -> {}:{}", args.http_port, lan, args.http_port));
    log.err(fmt::format("   TCP {} -> {}:{}", args.p2p_port, lan, args.p2p_port));
    return;
  }
  log.out(fmt::format("UPnP: routeur trouve a {}", *gateway));
  // External and internal port are the same number, so 8080 on the router leads to 8080 on lan. A
  // refusal is logged and dropped here, so the next port is still tried.
  auto map = [&](std::uint16_t port, const char* label, const char* description) {
    auto mapped = igd.add_port_mapping(port, lan, port, kLeaseSeconds, description);
    if (mapped) log.out(fmt::format("UPnP: port {} ({}) ouvert sur le routeur", port, label));
    else log.err(fmt::format("UPnP: port {} {}: {}", port, label, mapped.error()));
  };
  map(args.http_port, "HTTP", "Zanvo HTTP API");
  map(args.p2p_port, "P2P", "Zanvo P2P");
  if (args.https_on) map(args.https_port, "HTTPS", "Zanvo HTTPS");
  auto external = igd.external_ip();
  if (!external) {
    log.err(fmt::format("UPnP: impossible d'obtenir l'IP externe: {}", external.error()));
    return;
  }
  const std::string rule(47, '=');
  log.out(rule);
  log.out(fmt::format("IP externe: {}", *external));
  log.out("Accessible depuis Internet:");
  log.out(fmt::format("   http://{}:{}", *external, args.http_port));
  if (args.https_on) log.out(fmt::format("   https://{}:{}", *external, args.https_port));
  log.out(rule);
}

std::optional<std::string> find_lan_address(const std::string& probe_ip, std::uint16_t probe_port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(probe_port);
  // inet_pton gives 1 only for a dotted IPv4 address; a host name or an IPv6 text ends here,
  // before a socket is opened.
  if (::inet_pton(AF_INET, probe_ip.c_str(), &target.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // From here on there is one way out, so the descriptor is closed whether or not the calls below
  // succeed.
  std::optional<std::string> result;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // A UDP connect only picks the route; no packet leaves.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) result = buf;
  }
  ::close(fd);
  return result;
}

std::optional<std::string> interface_lan_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before its family is
    // read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    const std::uint32_t host_order = ntohl(address.s_addr);
    // Loopback and link-local addresses are nobody's forwarding target.
    if ((host_order >> 24) == 127 || (host_order >> 16) == 0xA9FE || host_order == 0) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, buf, sizeof buf)) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<std::string> this_machine_lan_address(const std::string& probe_ip, std::uint16_t probe_port) {
  // The route is preferred because, with several interfaces, it picks the one used towards the
  // probe, while the list gives just the first that fits.
  if (auto routed = find_lan_address(probe_ip, probe_port)) return routed;
  return interface_lan_address();
}

}  // namespace znet
