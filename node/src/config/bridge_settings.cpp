#include "config/bridge_settings.hpp"

#include <charconv>

#include "config/env.hpp"

namespace config {
namespace {

std::optional<std::uint64_t> positive_u64(const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

BridgeSettingsRead bridge_settings_from_environment() {
  BridgeSettingsRead read;
  auto& s = read.settings;
  auto text = [&](const char* name, std::string& field) {
    if (auto v = env_text(name); v && !v->empty()) {
      field = *v;
      read.set_names.emplace_back(name);
    }
  };
  auto number = [&](const char* name, std::uint64_t& field) {
    auto v = env_text(name);
    if (!v || v->empty()) return;
    if (auto n = positive_u64(*v)) {
      field = *n;
      read.set_names.emplace_back(name);
    } else {
      read.problems.push_back(std::string(name) + " is not a positive integer; default kept");
    }
  };
  text("BRIDGE_VERIFICATION_API", s.verification_api);
  while (!s.verification_api.empty() && s.verification_api.back() == '/') s.verification_api.pop_back();
  number("BRIDGE_EXPLORER_TIMEOUT_SECS", s.explorer_timeout_secs);
  text("BRIDGE_EXPLORER_CA_FILE", s.explorer_ca_file);
  text("BRIDGE_CUSTODY_ADDRESS", s.custody_address);
  text("BRIDGE_OPERATOR_ADDRESS", s.operator_address);
  text("BRIDGE_PROOF_MARKER", s.proof_marker);
  text("BRIDGE_ZWBTC_CONTRACT", s.zwbtc_contract);
  number("BRIDGE_ORACLE_THRESHOLD", s.oracle_threshold);
  if (auto v = env_text("BRIDGE_ORACLES"); v && !v->empty()) {
    std::vector<std::string> oracles;
    std::size_t start = 0;
    while (start <= v->size()) {
      const std::size_t comma = v->find(',', start);
      std::string item(trim_unicode(std::string_view(*v).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (!item.empty()) oracles.push_back(std::move(item));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!oracles.empty()) {
      s.oracles = std::move(oracles);
      read.set_names.emplace_back("BRIDGE_ORACLES");
    }
  }
  return read;
}

}  // namespace config
