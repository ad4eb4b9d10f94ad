#pragma once
// The "/api" handlers take an account in either text form and keep it under
// the native one.
#include <string>
#include <string_view>

#include "ztypes/zsign.hpp"

namespace zapi {

/// "0x" + 40 characters becomes "zPub" + the same characters in lower case;
/// every other text (other lengths, "0X", the native form) comes back as sent.
inline std::string normalize_to_native_address(std::string_view text) {
  if (text.size() > 1 && text.substr(0, 2) == "0x") {
    auto converted = ztypes::evm_to_native_address(text);
    if (converted.ok()) return *converted;
  }
  return std::string(text);
}

/// "zPub" followed by exactly 40 ASCII hexadecimal digits of either case.
inline bool is_native_address(std::string_view text) {
  if (text.size() != 44 || text.substr(0, 4) != "zPub") return false;
  for (char c : text.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace zapi
