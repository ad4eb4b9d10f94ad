#pragma once
// Reading the process environment: a variable whose bytes are not valid UTF-8
// counts as unset, and ports follow one text rule everywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config {

/// The variable's value when it is set and valid UTF-8, else nothing.
std::optional<std::string> env_text(const char* name);

/// A port text: a non-empty run of ASCII digits, optionally one "+" in front,
/// value at most 65535 (leading zeros allowed). Anything else gives nothing.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

/// env_text(name) read by the port rule.
std::optional<std::uint16_t> env_port(const char* name);

/// The text without Unicode white space (White_Space property) at either end.
std::string_view trim_unicode(std::string_view text);

}  // namespace config
