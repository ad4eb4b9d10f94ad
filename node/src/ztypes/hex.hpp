#pragma once
// Hexadecimal text codec: writes lower case, reads either case.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ztypes/result.hpp"

namespace ztypes {

/// Lower-case hex of the bytes, two digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

/// Appends the lower-case hex of the bytes to out.
void hex_append(std::string& out, std::span<const std::uint8_t> bytes);

/// Decodes hex of either case. Fails with "Odd number of digits" (checked
/// first) or "Invalid character 'c' at position i" for the first bad
/// character, i being its byte position in the text.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

/// Decodes into a buffer of exactly out.size() bytes; a text of another
/// decoded length fails with "Invalid string length" (after the odd-length
/// check, before the character check).
Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

/// The character at byte position pos shown like a character literal:
/// 'g', '\t', '\'', '\u{1}'; a non-ASCII character is shown whole.
std::string char_literal_at(std::string_view text, std::size_t pos);

}  // namespace ztypes
