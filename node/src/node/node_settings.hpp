#pragma once
// What answers read from the node's surroundings, fixed at start-up: the
// environment settings some answers show, and the node's wall clock and log.
// Two nodes in one process each have their own.
#include <memory>
#include <optional>
#include <string>

#include "ztypes/clock.hpp"
#include "ztypes/log.hpp"

namespace node {

struct NodeSettings {
  bool relay = false;                           // the node's role, decided once at start from all its settings
  /// A random name this node keeps while it runs, sent on the requests it
  /// makes to the nodes its entries name: one that comes back to it shows
  /// that the entry leads to this node. Empty: none is sent or recognised.
  std::string self_id;
  std::optional<std::string> public_url;        // PUBLIC_URL: the promotional link's base
  std::optional<std::string> port;              // PORT: the link's base without PUBLIC_URL
  std::optional<std::string> public_dir;        // PUBLIC_DIR: the first page folder
  std::shared_ptr<const ztypes::Clock> clock;
  std::shared_ptr<ztypes::LogSink> log;
};

/// The environment's values (each valid UTF-8 or unset) over the system clock
/// and the console.
NodeSettings node_settings_from_env();

/// No environment values, over the system clock and the console.
NodeSettings default_node_settings();

}  // namespace node
