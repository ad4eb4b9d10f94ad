#pragma once
// Small operating-system services of the node program.
#include <cstdint>
#include <string>

#include "ztypes/result.hpp"

namespace znode {

/// Raises the soft limit of open files to the hard limit (the HTTP server
/// keeps many connections); returns the new soft limit.
std::uint64_t raise_open_file_limit();

/// Binds and listens on 0.0.0.0:port (SO_REUSEADDR, system backlog); the
/// socket descriptor, or the system's error text.
ztypes::Result<int> bind_http_listener(std::uint16_t port);

/// The port a listening socket is bound to.
std::uint16_t bound_port(int fd);

}  // namespace znode
