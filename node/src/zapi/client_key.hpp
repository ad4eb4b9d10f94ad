#pragma once
// Who a request comes from, for the limits kept per client: the peer's IPv4
// address, or the /64 network of an IPv6 one (one subscriber holds a whole
// /64, so its single addresses would be free for the taking).
#include <string>
#include <string_view>

namespace zapi {

/// "203.0.113.7" as it is; "2001:db8:1:2::5" and every address of its /64 as
/// "2001:db8:1:2::/64"; an IPv4-mapped IPv6 address as its IPv4 text. Any
/// other text is its own key ("" stays "").
std::string client_key(std::string_view remote_address);

}  // namespace zapi
