#pragma once
// The node configuration: built-in defaults per network, or a TOML file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/bridge_settings.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace config {

/// The configuration record (13 keys, in the file's key names, and the
/// optional [bridge] table).
struct Config {
  std::string network;
  std::string genesis_block;
  std::vector<std::string> seed_nodes;
  std::uint16_t p2p_port = 0;
  std::uint16_t api_port = 0;
  std::string consensus;
  std::uint64_t min_stake = 0;
  std::uint64_t block_time = 0;
  std::string data_dir;
  std::optional<std::string> node_key;
  std::optional<std::string> validator_address;
  std::optional<std::uint64_t> initial_stake;
  bool evm_enabled = true;
  BridgeFileSettings bridge;
  /// The file's keys that are none of the above, in the reader's key order
  /// ("bridge." before those of that table): the node reads nothing of them,
  /// and says so at start.
  std::vector<std::string> unread_keys;
};

/// Placeholder validator addresses of the defaults; start-up replaces them with
/// the node's own EVM address.
inline constexpr const char* kMainnetPlaceholderValidator = "0x1234567890abcdef1234567890abcdef12345678";
inline constexpr const char* kTestnetPlaceholderValidator = "0xabcdef1234567890abcdef1234567890abcdef12";

/// Largest configuration file read.
inline constexpr std::uintmax_t kMaxConfigFileBytes = 1 << 20;

/// The built-in defaults of a network, with PORT, P2P_PORT and DATA_DIR from the
/// environment. Never fails; writes one warning line on `log` when PORT gives
/// no port.
Config default_config(bool testnet, ztypes::LogSink& log);

/// Reads the TOML file at `path` (PORT, when set, replaces `api_port`). The
/// error text is what follows "Failed to load config from {path}: ".
ztypes::Result<Config> load_config_file(const std::string& path);

/// Reads a configuration from TOML text (as load_config_file after reading the
/// file); `port_env` is the PORT value to apply, if any.
ztypes::Result<Config> parse_config_text(const std::string& text, const std::string& source_path,
                                         const std::optional<std::string>& port_env);

/// The start line that names a file's unread keys, with where such a
/// setting is given instead when the node has one of that name (`peers` is
/// --peers, `primary_node_url` the variable PRIMARY_NODE_URL); none when
/// every key is read.
std::optional<std::string> unread_keys_line(const Config& config, const std::string& path);

/// Reads a signed 64-bit decimal integer: an optional sign, then digits, nothing
/// else. Errors carry the four fixed texts of the integer reader.
ztypes::Result<std::int64_t> parse_i64_text(std::string_view text);

}  // namespace config
