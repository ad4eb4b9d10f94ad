/*
 * Parses the peer address as IPv6 and writes it again from its bytes, so that different spellings
 * of one network give one key; text that does not parse comes back unchanged.
 */
#include "zapi/client_key.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace zapi {

std::string client_key(std::string_view remote_address) {
  std::string text(remote_address);
  // inet_pton does not accept brackets, so "[2001:db8:1:2::5]" has to lose them first.
  if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in6_addr v6{};
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(remote_address);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN] = {0};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    in_addr v4{};
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string(remote_address);
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::string(remote_address);
  return std::string(out) + "/64";
}

}  // namespace zapi
