// The node's configuration file (TOML) and its key file. A configuration that
// is read is written back as TOML here and must read back to the same values;
// a key file that is read gives back its own parts.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/node_key.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_config: %s\n", what);
  std::abort();
}

// A TOML basic string.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\u{:04X}", c);
    else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string render(const config::Config& c) {
  std::string seeds = "[";
  for (std::size_t i = 0; i < c.seed_nodes.size(); ++i) seeds += (i ? ", " : "") + toml_string(c.seed_nodes[i]);
  seeds += "]";
  std::string out = fmt::format(
      "network = {}\ngenesis_block = {}\nseed_nodes = {}\np2p_port = {}\napi_port = {}\nconsensus = {}\n"
      "min_stake = {}\nblock_time = {}\ndata_dir = {}\nevm_enabled = {}\n",
      toml_string(c.network), toml_string(c.genesis_block), seeds, c.p2p_port, c.api_port, toml_string(c.consensus), c.min_stake,
      c.block_time, toml_string(c.data_dir), c.evm_enabled ? "true" : "false");
  if (c.node_key) out += "node_key = " + toml_string(*c.node_key) + "\n";
  if (c.validator_address) out += "validator_address = " + toml_string(*c.validator_address) + "\n";
  if (c.initial_stake) out += fmt::format("initial_stake = {}\n", *c.initial_stake);
  return out;
}

bool same(const config::Config& a, const config::Config& b) {
  return a.network == b.network && a.genesis_block == b.genesis_block && a.seed_nodes == b.seed_nodes &&
         a.p2p_port == b.p2p_port && a.api_port == b.api_port && a.consensus == b.consensus &&
         a.min_stake == b.min_stake && a.block_time == b.block_time && a.data_dir == b.data_dir &&
         a.node_key == b.node_key && a.validator_address == b.validator_address &&
         a.initial_stake == b.initial_stake && a.evm_enabled == b.evm_enabled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = config::parse_config_text(text, "fuzz.toml", std::nullopt); parsed.ok()) {
    const std::string written = render(*parsed);
    auto again = config::parse_config_text(written, "fuzz.toml", std::nullopt);
    if (!again.ok()) {
      std::fprintf(stderr, "%s\n--\n%s\n", written.c_str(), again.error().c_str());
      fail("a configuration written back does not read");
    }
    if (!same(*parsed, *again)) fail("a configuration written back reads differently");
  }
  if (auto key = config::parse_node_key_text(text); key.ok()) {
    // Three parts or more: the first two as they stand. Two: the EVM form is
    // made from the native one's digits.
    const auto first = text.find(':'), second = text.find(':', first + 1);
    const bool derived = second == std::string::npos;
    const std::string evm = derived ? "0x" + text.substr(4, std::min<std::size_t>(40, first - 4))
                                    : text.substr(first + 1, second - first - 1);
    if (key->node_id != text.substr(0, first) || key->evm_address != evm) fail("a key file's parts moved");
  }
  return 0;
}
