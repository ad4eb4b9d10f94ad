#pragma once
// The node key file `node_key` in the data directory: "zPub…:0x…:zSec…",
// created once with the OS random source, mode 0600, written atomically.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace config {

/// What start-up takes from the key file. The secret is not kept.
struct NodeIdentity {
  std::string node_id;      // native "zPub" address
  std::string evm_address;  // "0x" address
};

/// Largest key file read.
inline constexpr std::uintmax_t kMaxNodeKeyBytes = 4096;

/// Splits a key file text into the node id and EVM address. Nothing is trimmed
/// or validated beyond the part count. Error: "Invalid node key format".
ztypes::Result<NodeIdentity> parse_node_key_text(std::string_view text);

/// A fresh key's file text: native address, EVM address and secret key joined by ":".
ztypes::Result<std::string> generate_node_key_text();

/// Reads `data_dir`/node_key, creating it first when absent. The error text is
/// the whole line to print ("Failed to read node key: …", "Failed to write node
/// key: …", "Invalid node key format"); it never holds the secret. Warns on
/// `log` when an existing file is readable by other accounts. Starts racing on
/// one directory all read the one key written first. `before_naming` runs
/// when a new key is whole on disk, just before it takes its name (tests
/// make another start's key appear there).
ztypes::Result<NodeIdentity> load_or_create_node_key(const std::filesystem::path& data_dir, ztypes::LogSink& log,
                                                     const std::function<void()>& before_naming = {});

}  // namespace config
