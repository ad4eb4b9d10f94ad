/*
 * Builds the bridge's settings by laying the environment over the configuration file's values,
 * field by field. Small lambdas, one per kind of value, write the file's value first and the
 * variable second, so the order of the two steps is what gives the variable precedence. Each also
 * records the names that took effect and, for numbers, the variables it refused. Nothing here
 * fails: a bad or empty value leaves the field as it was.
 */
#include "config/bridge_settings.hpp"

#include <charconv>

#include "config/env.hpp"

namespace config {
namespace {

// The whole text must be a decimal number from 1 up to the 64-bit maximum. "30" gives 30; "30s", "
// 30", "-5", "0", an empty text and an overflowing number all give nullopt.
std::optional<std::uint64_t> positive_u64(const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

BridgeSettingsRead read_bridge_settings(const BridgeFileSettings& file) {
  BridgeSettingsRead read;
  auto& s = read.settings;
  // The file's value first, then the variable over it.
  auto text = [&](const char* name, const char* key, const std::optional<std::string>& from_file, std::string& field) {
    // When both sources hold a value, set_names gets both names, "bridge.custody_address" and
    // "BRIDGE_CUSTODY_ADDRESS" for instance, although the field keeps the variable's.
    if (from_file && !from_file->empty()) {
      field = *from_file;
      read.set_names.push_back(std::string("bridge.") + key);
    }
    if (auto v = env_text(name); v && !v->empty()) {
      field = *v;
      read.set_names.emplace_back(name);
    }
  };
  auto number = [&](const char* name, const char* key, const std::optional<std::uint64_t>& from_file,
                    std::uint64_t& field) {
    // Zero is not tested here for the file's number; the TOML reader's read_positive refuses it
    // earlier.
    if (from_file) {
      field = *from_file;
      read.set_names.push_back(std::string("bridge.") + key);
    }
    auto v = env_text(name);
    if (!v || v->empty()) return;
    if (auto n = positive_u64(*v)) {
      field = *n;
      read.set_names.emplace_back(name);
    } else {
      // The field is left alone, so a threshold of 4 in the file survives
      // BRIDGE_ORACLE_THRESHOLD="0", and the message says which value stayed.
      read.problems.push_back(std::string(name) + " is not a positive integer; " +
                              (from_file ? "configuration file value kept" : "default kept"));
    }
  };
  // The trailing slashes are cut after both sources have been applied, so the trimming covers
  // whichever one won.
  text("BRIDGE_VERIFICATION_API", "verification_api", file.verification_api, s.verification_api);
  while (!s.verification_api.empty() && s.verification_api.back() == '/') s.verification_api.pop_back();
  number("BRIDGE_EXPLORER_TIMEOUT_SECS", "explorer_timeout_secs", file.explorer_timeout_secs, s.explorer_timeout_secs);
  text("BRIDGE_EXPLORER_CA_FILE", "explorer_ca_file", file.explorer_ca_file, s.explorer_ca_file);
  text("BRIDGE_CUSTODY_ADDRESS", "custody_address", file.custody_address, s.custody_address);
  text("BRIDGE_OPERATOR_ADDRESS", "operator_address", file.operator_address, s.operator_address);
  text("BRIDGE_PROOF_MARKER", "proof_marker", file.proof_marker, s.proof_marker);
  text("BRIDGE_ZWBTC_CONTRACT", "zwbtc_contract", file.zwbtc_contract, s.zwbtc_contract);
  number("BRIDGE_ORACLE_THRESHOLD", "oracle_threshold", file.oracle_threshold, s.oracle_threshold);
  auto take_oracles = [&](std::string_view list, const std::string& name) {
    std::vector<std::string> oracles;
    std::size_t start = 0;
    // The bound includes list.size() so that the empty piece after a final comma is still a valid
    // substr; the break on a missing comma ends the loop. "a, ,b," gives {"a", "b"}.
    while (start <= list.size()) {
      const std::size_t comma = list.find(',', start);
      std::string item(trim_unicode(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (!item.empty()) oracles.push_back(std::move(item));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // A list with nothing but commas and blanks counts as unset and keeps the earlier oracles. A
    // usable one replaces them whole; the two lists are not merged.
    if (!oracles.empty()) {
      s.oracles = std::move(oracles);
      read.set_names.push_back(name);
    }
  };
  // Must come before the variable's list, which overwrites this one.
  if (file.oracles) {
    std::vector<std::string> oracles;
    for (const auto& item : *file.oracles)
      if (auto trimmed = trim_unicode(item); !trimmed.empty()) oracles.emplace_back(trimmed);
    if (!oracles.empty()) {
      s.oracles = std::move(oracles);
      read.set_names.emplace_back("bridge.oracles");
    }
  }
  if (auto v = env_text("BRIDGE_ORACLES"); v && !v->empty()) take_oracles(*v, "BRIDGE_ORACLES");
  return read;
}

}  // namespace config
