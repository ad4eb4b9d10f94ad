/*
 * Builds a node's settings in two layers: a fresh clock and log first, then the environment's
 * texts on top.
 */
#include "node/node_settings.hpp"

#include "config/env.hpp"
#include "util/console.hpp"

namespace node {

NodeSettings default_node_settings() {
  NodeSettings settings;
  settings.clock = std::make_shared<util::SystemClock>();
  settings.log = std::make_shared<util::ConsoleSink>();
  return settings;
}

NodeSettings node_settings_from_env() {
  NodeSettings settings = default_node_settings();
  // relay and self_id keep their defaults here.
  settings.public_url = config::env_text("PUBLIC_URL");
  settings.port = config::env_text("PORT");
  settings.public_dir = config::env_text("PUBLIC_DIR");
  return settings;
}

}  // namespace node
