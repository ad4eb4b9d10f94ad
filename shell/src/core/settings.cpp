/*
 * Hands out the values fixed by core/build_settings.hpp and joins some of them into the content
 * security policy. The accessors keep the build names out of the rest of the program, and the
 * policy reads the hosts through them.
 */
#include "core/settings.hpp"

#include "core/build_settings.hpp"

namespace zshell {

std::string_view default_seed_peers() { return ZSHELL_SEED_PEERS; }
std::string_view public_node_host() { return ZSHELL_PUBLIC_NODE_HOST; }
std::string_view relay_node_host() { return ZSHELL_RELAY_NODE_HOST; }
std::string_view lan_node_base() { return ZSHELL_LAN_NODE_BASE; }
std::string_view font_style_host() { return ZSHELL_FONT_STYLE_HOST; }
std::string_view font_file_host() { return ZSHELL_FONT_FILE_HOST; }
std::string_view updater_endpoint() { return ZSHELL_UPDATER_ENDPOINT; }
std::string_view updater_pubkey() { return ZSHELL_UPDATER_PUBKEY; }

std::string content_security_policy() {
  std::string nodes = "'self' http://localhost:* http://127.0.0.1:* https://";
  nodes += public_node_host();
  nodes += " https://";
  nodes += relay_node_host();
  nodes += " ";
  nodes += lan_node_base();
  std::string policy;
  policy += "default-src " + nodes + "; ";
  // A connect-src of its own replaces default-src for connections, so the nodes are repeated here
  // before the loopback WebSocket is added.
  policy += "connect-src " + nodes + " ws://127.0.0.1:*; ";
  policy += "script-src 'self' 'unsafe-inline' 'unsafe-eval'; ";
  policy += "style-src 'self' 'unsafe-inline' https://" + std::string(font_style_host()) + "; ";
  policy += "img-src 'self' data: https:; ";
  policy += "font-src 'self' data: https://" + std::string(font_file_host()) + ";";
  return policy;
}

}  // namespace zshell
