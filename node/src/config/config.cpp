/*
 * Produces the node's Config, either from built-in defaults and the environment or from a TOML
 * file. For a file, load_config_file bounds and checks the bytes, parse_config_text parses them
 * and puts the PORT value into the parsed table, and read_field sends each key to a typed reader
 * that fills one member. Readers return a Status, and the first failure ends the load with a
 * message naming the key and, where known, its place. Keys without a reader are not errors: they
 * collect in unread_keys, from which unread_keys_line makes a warning.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>
#include <toml++/toml.h>

#include "config/env.hpp"
#include "ztypes/utf8.hpp"

namespace config {

// The API port must be settled first, because the P2P port is derived from it when P2P_PORT gives
// none.
Config default_config(bool testnet, ztypes::LogSink& log) {
  Config c;
  auto port = env_port("PORT");
  if (port) {
    c.api_port = *port;
  } else {
    log.err("PORT env var not set or invalid, using default 8080");
    c.api_port = 8080;
  }
  if (auto p2p = env_port("P2P_PORT")) {
    c.p2p_port = *p2p;
  } else {
    // Port 8080 gives 9080 on mainnet and 9081 on testnet. A high API port wraps round: 65000 on
    // testnet gives 66001 - 65536 = 465.
    c.p2p_port = static_cast<std::uint16_t>(c.api_port + (testnet ? 1001 : 1000));  // wraps in 16 bits
  }
  c.data_dir = env_text("DATA_DIR").value_or("./data");
  c.network = testnet ? "Testnet" : "Mainnet";
  c.genesis_block = testnet ? "testnet_genesis_hash" : "mainnet_genesis_hash";
  c.consensus = "ZSSP";
  c.min_stake = testnet ? 100 : 1000;
  c.block_time = 86400;
  c.validator_address = testnet ? kTestnetPlaceholderValidator : kMainnetPlaceholderValidator;
  c.initial_stake = 10000;
  c.evm_enabled = true;
  return c;
}

// Accepts an optional sign followed by decimal digits only, with no spaces or separators. An empty
// text and a lone sign are errors with different messages.
ztypes::Result<std::int64_t> parse_i64_text(std::string_view text) {
  if (text.empty()) return ztypes::err("cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return ztypes::err("invalid digit found in string");
  }
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return ztypes::err("invalid digit found in string");
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division rounds toward
    // zero: at value -922337203685477580 the digit 8 passes and lands exactly on the minimum,
    // while for 9 the limit is -922337203685477579 and the number is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
      return ztypes::err(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" without a minus also accumulates to the minimum, whose negation does not
  // fit, so it is refused here; with a minus it has already been returned.
  if (value == std::numeric_limits<std::int64_t>::min()) return ztypes::err("number too large to fit in target type");
  return -value;
}

namespace {

// Each dereference relies on the case having matched the node's type, which is why value() cannot
// be empty there. The default case serves TOML's date, time and date-time nodes.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", *node.value<std::string>());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", *node.value<double>());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *node.value<bool>() ? "true" : "false");
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    default:
      return "datetime";
  }
}

std::string where(const toml::node& node) {
  const auto& src = node.source();
  if (src.begin.line == 0) return "";
  return fmt::format(" at line {} column {}", src.begin.line, src.begin.column);
}

// For a value of the wrong TOML type; invalid_value is for one of the right type but outside the
// accepted range.
ztypes::Error invalid_type(const toml::node& node, std::string_view expected, std::string_view key) {
  return ztypes::err(fmt::format("invalid type: {}, expected {} for key `{}`{}", describe(node), expected, key, where(node)));
}

ztypes::Error invalid_value(const toml::node& node, std::string_view expected, std::string_view key) {
  return ztypes::err(fmt::format("invalid value: {}, expected {} for key `{}`{}", describe(node), expected, key, where(node)));
}

// Like the other readers, writes the output only on success, so a refused value leaves the member
// unchanged.
ztypes::Status read_string(const toml::node& node, std::string_view key, std::string& out) {
  if (!node.is_string()) return invalid_type(node, "a string", key);
  out = *node.value<std::string>();
  return {};
}

template <class T>
ztypes::Status read_unsigned(const toml::node& node, std::string_view key, std::string_view type_name, T& out) {
  if (!node.is_integer()) return invalid_type(node, type_name, key);
  std::int64_t v = *node.value<std::int64_t>();
  // The sign is tested before the cast, which would turn -1 into the largest 64-bit number and let
  // it pass for a u64. For a u16, 65535 passes and 65536 is refused. TOML integers are signed, so
  // a u64 field can get at most 9223372036854775807 from the file.
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return invalid_value(node, type_name, key);
  out = static_cast<T>(v);
  return {};
}

// Keys in field order; the required ones are reported missing in this order.
struct FieldSpec {
  const char* key;
  bool required;
};
// Used only for the check for missing keys; the reading itself is dispatched in read_field. A new
// required key has to be added in both places, or its absence goes unreported.
constexpr FieldSpec kFields[] = {
    {"network", true},   {"genesis_block", true}, {"seed_nodes", true},     {"p2p_port", true},
    {"api_port", true},  {"consensus", true},     {"min_stake", true},      {"block_time", true},
    {"data_dir", true},  {"node_key", false},     {"validator_address", false}, {"initial_stake", false},
    {"evm_enabled", true},
};

ztypes::Status read_optional_text(const toml::node& node, std::string_view key, std::optional<std::string>& out) {
  std::string v;
  if (auto s = read_string(node, key, v); !s) return s;
  out = std::move(v);
  return {};
}

// Zero passes read_unsigned and needs its own refusal; negative numbers are already refused there,
// with the same wording.
ztypes::Status read_positive(const toml::node& node, std::string_view key, std::optional<std::uint64_t>& out) {
  std::uint64_t v = 0;
  if (auto s = read_unsigned(node, key, "a positive integer", v); !s) return s;
  if (v == 0) return invalid_value(node, "a positive integer", key);
  out = v;
  return {};
}

// The [bridge] table; keys it does not know are ignored, like the top level's,
// and named in `unread`.
ztypes::Status read_bridge_table(BridgeFileSettings& b, const toml::node& node, std::vector<std::string>& unread) {
  const toml::table* table = node.as_table();
  if (!table) return invalid_type(node, "a map", "bridge");
  for (const auto& [name, value] : *table) {
    // The dotted form, such as "bridge.oracles", goes into error messages and the unread list,
    // while the comparisons use the bare name.
    const std::string key = "bridge." + std::string(name.str());
    const std::string_view n = name.str();
    ztypes::Status s;
    if (n == "verification_api") s = read_optional_text(value, key, b.verification_api);
    else if (n == "explorer_timeout_secs") s = read_positive(value, key, b.explorer_timeout_secs);
    else if (n == "explorer_ca_file") s = read_optional_text(value, key, b.explorer_ca_file);
    else if (n == "custody_address") s = read_optional_text(value, key, b.custody_address);
    else if (n == "operator_address") s = read_optional_text(value, key, b.operator_address);
    else if (n == "oracle_threshold") s = read_positive(value, key, b.oracle_threshold);
    else if (n == "proof_marker") s = read_optional_text(value, key, b.proof_marker);
    else if (n == "zwbtc_contract") s = read_optional_text(value, key, b.zwbtc_contract);
    else if (n == "oracles") {
      const toml::array* arr = value.as_array();
      if (!arr) return invalid_type(value, "a sequence", key);
      // Collected aside and moved in at the end, so a non-string element returns an error without
      // leaving a partial list. An empty array is kept as a present but empty list.
      std::vector<std::string> oracles;
      for (const auto& el : *arr) {
        if (!el.is_string()) return invalid_type(el, "a string", key);
        oracles.push_back(*el.value<std::string>());
      }
      b.oracles = std::move(oracles);
    } else {
      // s keeps its default value here, which counts as success, so the loop goes on to the next
      // key.
      unread.push_back(key);
    }
    if (!s) return s;
  }
  return {};
}

// Fills the one member that belongs to the key. Texts are checked for type only: any string is
// accepted here for the network or consensus, for example.
ztypes::Status read_field(Config& c, std::string_view key, const toml::node& node) {
  if (key == "network") return read_string(node, key, c.network);
  if (key == "genesis_block") return read_string(node, key, c.genesis_block);
  if (key == "consensus") return read_string(node, key, c.consensus);
  if (key == "data_dir") return read_string(node, key, c.data_dir);
  if (key == "node_key") {
    std::string v;
    if (auto s = read_string(node, key, v); !s) return s;
    c.node_key = v;
    return {};
  }
  if (key == "validator_address") {
    std::string v;
    if (auto s = read_string(node, key, v); !s) return s;
    c.validator_address = v;
    return {};
  }
  if (key == "p2p_port") return read_unsigned(node, key, "u16", c.p2p_port);
  if (key == "api_port") return read_unsigned(node, key, "u16", c.api_port);
  if (key == "min_stake") return read_unsigned(node, key, "u64", c.min_stake);
  if (key == "block_time") return read_unsigned(node, key, "u64", c.block_time);
  if (key == "initial_stake") {
    std::uint64_t v = 0;
    if (auto s = read_unsigned(node, key, "u64", v); !s) return s;
    c.initial_stake = v;
    return {};
  }
  if (key == "evm_enabled") {
    if (!node.is_boolean()) return invalid_type(node, "a boolean", key);
    c.evm_enabled = *node.value<bool>();
    return {};
  }
  if (key == "seed_nodes") {
    const toml::array* arr = node.as_array();
    if (!arr) return invalid_type(node, "a sequence", key);
    // Makes the file's list replace whatever the member held instead of extending it.
    c.seed_nodes.clear();
    for (const auto& el : *arr) {
      if (!el.is_string()) return invalid_type(el, "a string", key);
      c.seed_nodes.push_back(*el.value<std::string>());
    }
    return {};
  }
  if (key == "bridge") return read_bridge_table(c.bridge, node, c.unread_keys);
  c.unread_keys.emplace_back(key);  // not a field: ignored, and named at start
  return {};
}

}  // namespace

// Failures come in a fixed order: TOML syntax, then the text of PORT, then the first bad value,
// then the first missing key.
ztypes::Result<Config> parse_config_text(const std::string& text, const std::string& source_path,
                                         const std::optional<std::string>& port_env) {
  toml::table doc;
  try {
    doc = toml::parse(text, source_path);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return ztypes::err(fmt::format("TOML parse error at line {}, column {}: {}", src.begin.line, src.begin.column,
                                   e.description()));
  }
  // Inserting the port into the table lets it override the file's api_port, satisfy the check for
  // required keys when the file has none, and pass through the same u16 range check: "70000"
  // parses here and is refused by read_field. Unlike default_config, which falls back to 8080, a
  // PORT that is empty or not a number fails the whole load.
  if (port_env) {
    auto port = parse_i64_text(*port_env);
    if (!port) return std::move(port).take_error();
    doc.insert_or_assign("api_port", *port);
  }
  Config c;
  // Present keys first, in the table's own (key-sorted) order; the first bad
  // value stops the read.
  for (const auto& [key, node] : doc) {
    if (auto s = read_field(c, key.str(), node); !s) return std::move(s).take_error();
  }
  // Reached only once every present key has been read, so a file holding nothing but min_stake =
  // -1 is reported for that value and not for its missing network.
  for (const auto& field : kFields) {
    if (field.required && !doc.contains(field.key)) return ztypes::err(fmt::format("missing field `{}`", field.key));
  }
  return c;
}

// Gives a warning and not an error: a configuration with unread keys is still usable. Nullopt
// means there is nothing to say.
std::optional<std::string> unread_keys_line(const Config& config, const std::string& path) {
  if (config.unread_keys.empty()) return std::nullopt;
  // The settings of the command line and the environment people write into the file.
  constexpr std::pair<std::string_view, std::string_view> kGivenElsewhere[] = {
      {"peers", "l'option --peers"},
      {"primary_node_url", "la variable PRIMARY_NODE_URL"},
      {"seed_peers", "la variable SEED_PEERS"},
      {"self_node_url", "la variable SELF_NODE_URL"},
      {"disable_upnp", "la variable DISABLE_UPNP"},
      {"https_port", "la variable HTTPS_PORT"},
      {"tls_cert_path", "la variable TLS_CERT_PATH"},
      {"tls_key_path", "la variable TLS_KEY_PATH"},
      {"public_dir", "la variable PUBLIC_DIR"},
      {"public_url", "la variable PUBLIC_URL"},
  };
  std::string keys;
  // Keys foo and peers come out as "foo, peers (se donne par l'option --peers)". The comparison
  // takes the full name, so a "bridge.peers" gets no hint.
  for (const auto& key : config.unread_keys) {
    keys += (keys.empty() ? "" : ", ") + key;
    for (const auto& [name, instead] : kGivenElsewhere)
      if (key == name) keys += fmt::format(" (se donne par {})", instead);
  }
  return fmt::format("⚠️  {} : clé(s) que le nœud ne lit pas, sans effet : {}", path, keys);
}

ztypes::Result<Config> load_config_file(const std::string& path) {
  // The error_code overloads do not throw. A path that does not exist is simply not a directory,
  // and the failed open below then supplies the system's reason.
  std::error_code ec;
  // Tested first because opening a directory for reading can succeed on Linux and fail only at the
  // first read, with a less useful message.
  if (std::filesystem::is_directory(path, ec)) return ztypes::err("Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno has to be read straight after the failed open, before another call can change it.
    return ztypes::err(ztypes::os_error_text(errno));
  }
  // An early refusal that spares reading a large file. The size may be unavailable, as for a pipe,
  // so an error is ignored and the limit inside the loop decides.
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxConfigFileBytes) return ztypes::err("file too large");
  std::string text;
  char buf[8192];
  // A short final read sets the fail state but still delivers bytes, which gcount() catches: a
  // file of 10000 bytes arrives as 8192 and then 1808, and the next read gives 0 and ends the
  // loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each block, so a file that grows or reports no size cannot exceed the limit by
    // more than one buffer in memory.
    if (text.size() > kMaxConfigFileBytes) return ztypes::err("file too large");
  }
  // Reaching the end also leaves the stream in a failed state, so only bad() tells a real read
  // error from a normal finish.
  if (in.bad()) return ztypes::err("read error");
  // Done on the whole text and not per block, since a multi-byte character may straddle two reads.
  if (!ztypes::is_valid_utf8(text)) return ztypes::err("stream did not contain valid UTF-8");
  return parse_config_text(text, path, env_text("PORT"));
}

}  // namespace config
