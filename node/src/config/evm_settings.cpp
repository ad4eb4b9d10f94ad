/*
 * Turns a comma-separated environment value into 20-byte addresses. Each piece is trimmed and then
 * either decoded into the minters or reported as a problem, so one bad entry does not discard the
 * rest. Order and duplicates are kept as given.
 */
#include "config/evm_settings.hpp"

#include <optional>

#include "config/env.hpp"

namespace config {
namespace {

std::optional<std::array<std::uint8_t, 20>> address_bytes(std::string_view item) {
  // The "x" may be in either case, but "zPub" must match exactly.
  if (item.starts_with("0x") || item.starts_with("0X")) item.remove_prefix(2);
  else if (item.starts_with("zPub")) item.remove_prefix(4);
  else return std::nullopt;
  if (item.size() != 40) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 20> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(item[2 * i]), lo = nibble(item[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

ZwbtcMintersRead parse_zwbtc_minters(std::string_view text) {
  ZwbtcMintersRead read;
  std::size_t start = 0;
  // The bound includes text.size(), so a trailing comma yields one last blank piece, skipped like
  // any other.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) {
      if (auto a = address_bytes(item)) read.minters.push_back(*a);
      // The value is an address, not a secret: naming it helps find the typo.
      else read.problems.push_back("ZWBTC_MINTERS entry \"" + std::string(item) + "\" is not an address; left out");
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return read;
}

ZwbtcMintersRead zwbtc_minters_from_environment() {
  auto v = env_text("ZWBTC_MINTERS");
  if (!v) return {};
  return parse_zwbtc_minters(*v);
}

}  // namespace config
