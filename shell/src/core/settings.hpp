#pragma once
// What the desktop program fixes when it is built: identity, window, content
// security policy and the updater's endpoint and key. Nothing here is read at
// run time.
#include <cstdint>
#include <string>
#include <string_view>

namespace zshell {

inline constexpr std::string_view kProductTitle = "Zanvo Network Chain";
inline constexpr std::string_view kVersion = "3.2.1";
inline constexpr std::string_view kPackageName = "zanvo-network-chain-app";
/// Reverse-domain identifier; the node's data lives under a folder of this name.
inline constexpr std::string_view kIdentifier = "com.zanvonetworkchain.node";

inline constexpr std::string_view kLocalNodeUrl = "http://127.0.0.1:8080";
inline constexpr std::string_view kLocalNodePort = "8080";
inline constexpr std::uint16_t kLocalNodePortNumber = 8080;
inline constexpr std::string_view kNodeP2pPort = "9080";
inline constexpr std::string_view kNodeNetwork = "mainnet";
inline constexpr std::string_view kSourceLabel = "local";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kStartPage = "index.html";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;

/// Scheme and host of the embedded pages ("zanvo://localhost/index.html").
inline constexpr std::string_view kAssetScheme = "zanvo";
inline constexpr std::string_view kAssetHost = "localhost";

/// Build settings (CMake cache variables).
std::string_view default_seed_peers();
std::string_view public_node_host();
std::string_view relay_node_host();
/// The node on the local network the start page tries when none answers on loopback.
std::string_view lan_node_base();
std::string_view font_style_host();
std::string_view font_file_host();
std::string_view updater_endpoint();
/// Base64 of the minisign public-key file that signs the updates.
std::string_view updater_pubkey();

/// The one policy of every page, before nonces and hashes are added.
std::string content_security_policy();

}  // namespace zshell
