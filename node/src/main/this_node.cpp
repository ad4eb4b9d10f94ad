#include "main/this_node.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "config/env.hpp"
#include "http_client/http_client.hpp"
#include "main/reach_out.hpp"
#include "zapi/http/message.hpp"

namespace znode {

namespace {

// A loopback address, the unspecified one (which reaches this machine), or
// one of its interfaces'.
bool is_this_machine(const in_addr& address) {
  const std::uint32_t host_order = ntohl(address.s_addr);
  if ((host_order >> 24) == 127 || host_order == 0) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next)
    found = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address.s_addr;
  ::freeifaddrs(list);
  return found;
}

// The name's IPv4 addresses, or none when it is not resolved in time. A
// lookup still running then is left to the resolver with what it uses.
std::vector<in_addr> resolve_ipv4(const std::string& name, std::chrono::milliseconds patience) {
  struct Lookup {
    std::string name;
    addrinfo hints{};
    gaicb request{};
  };
  auto lookup = std::make_unique<Lookup>();
  lookup->name = name;
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      if (::gai_cancel(&lookup->request) != EAI_CANCELED) static_cast<void>(lookup.release());
      return {};
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    const gaicb* const waiting[] = {&lookup->request};
    ::gai_suspend(waiting, 1, &wait);
  }
  std::vector<in_addr> addresses;
  if (::gai_error(&lookup->request) != 0) return addresses;
  for (const addrinfo* entry = lookup->request.ar_result; entry; entry = entry->ai_next)
    if (entry->ai_family == AF_INET) addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
  ::freeaddrinfo(lookup->request.ar_result);
  return addresses;
}

std::string machine_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

bool leads_to_this_machine(const std::string& host, std::chrono::milliseconds patience) {
  // An IPv6 address, in its brackets or not.
  if (host.empty() || host.front() == '[') return false;
  in_addr numeric{};
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return is_this_machine(numeric);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return false;
  if (zapi::http::iequals(host, "localhost") || zapi::http::iequals(host, machine_host_name())) return true;
  return resolves_to_this_machine(host, patience);
}

bool resolves_to_this_machine(const std::string& name, std::chrono::milliseconds patience) {
  const std::vector<in_addr> addresses = resolve_ipv4(name, patience);
  // A name that also leads elsewhere (one name for several nodes) is not this node's alone.
  return !addresses.empty() &&
         std::all_of(addresses.begin(), addresses.end(), [](const in_addr& a) { return is_this_machine(a); });
}

bool names_this_node(const std::string& url, std::uint16_t http_port) {
  const std::string read = peer_entry_url(url);
  if (auto self_env = config::env_text("SELF_NODE_URL")) {
    const std::string self = peer_entry_url(*self_env);
    if (!self.empty() && zapi::http::iequals(self, read)) return true;
  }
  const auto named = http_client::parse_url(read);
  if (!named || named->scheme != "http" || named->port != http_port) return false;
  return leads_to_this_machine(named->host);
}

}  // namespace znode
